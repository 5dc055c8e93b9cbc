// SPDX-License-Identifier: MIT
// Running a program to its end.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace wct {

// Runs a command to its end; returns its exit status (128 + signal when
// killed, -1 when it did not end within `timeout_ms` and was killed) and
// its standard output (and error, with `with_stderr`).
int run(const std::vector<std::string> &argv, std::string *out = nullptr, int timeout_ms = 10000,
        const Env &env = {}, bool with_stderr = false);

// A run with `input` on its standard input and standard error kept apart.
struct Ran {
    int status = -1;
    std::string out, err;
    bool fed = false;  // all of the input was written
    // What became of it (Process::fate(), "running (...)" when the
    // deadline came first) and when, from the start: for a test's message.
    std::string fate;
    double ms = 0;
};
Ran run_with_input(const std::vector<std::string> &argv, const std::string &input,
                   int timeout_ms = 30000, const Env &env = {});

// Python's JSON parser reads `json` and runs `script` on it (as `d`);
// returns what the script printed, or "" when the text did not parse.
std::string python_on_json(const std::string &json, const std::string &script);

}  // namespace wct
