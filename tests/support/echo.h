// SPDX-License-Identifier: MIT
// The baseline of a shell round trip in the benchmarks: a loopback TCP
// echo thread that answers each line with a fixed number of bytes in one
// write, as the shell answers a command.
#pragma once

#include <stddef.h>

namespace wct {

// A client connected to an echo that answers each line with `reply`
// bytes, or -1; the echo's thread runs on `cpu` (-1: where its creator
// runs). One echo per process.
int start_echo(size_t reply, int cpu = -1);

}  // namespace wct
