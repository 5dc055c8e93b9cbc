// SPDX-License-Identifier: MIT
// Linked as an object (wct_isolate) into the programs that run in
// namespaces of their own: the move happens before main, while the process
// has a single thread.
#include "support/isolate.h"

namespace {

__attribute__((constructor)) void isolate_before_main() { wct::isolate(); }

}  // namespace
