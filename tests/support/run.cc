// SPDX-License-Identifier: MIT
#include "support/run.h"

#include "support/clock.h"

#include <signal.h>

namespace wct {

namespace {

// Waits for the end; kills the process when it does not come.
int finish(Process &p, int timeout_ms)
{
    int st = p.wait_exit(timeout_ms);
    // A -1 means a time-out or an exit that could not be seen. The second wait gives the killed
    // process 2 s to end; its result is dropped, so the caller still gets -1 and not 137 (128 +
    // 9).
    if (st == -1) {
        p.kill(SIGKILL);
        p.wait_exit(2000);
    }
    return st;
}

}  // namespace

int run(const std::vector<std::string> &argv, std::string *out, int timeout_ms, const Env &env,
        bool with_stderr)
{
    Process p;
    if (!p.start(argv, env, with_stderr))
        return -1;
    // A child that reads its input gets end of file here, instead of waiting until the deadline.
    p.close_stdin();
    int st = finish(p, timeout_ms);
    if (out)
        *out = p.output();
    return st;
}

Ran run_with_input(const std::vector<std::string> &argv, const std::string &input, int timeout_ms,
                   const Env &env)
{
    Ran r;
    Process::Options o;
    o.env = env;
    o.stderr_pipe = true;
    Process p;
    double t0 = now_us();
    if (!p.start(argv, o)) {
        r.fate = p.fate();
        return r;
    }
    r.fed = input.empty() || p.write(input);
    p.close_stdin();
    r.status = p.wait_exit(timeout_ms);
    // Taken before finish() kills, or a run that timed out would read as killed by signal 9.
    r.fate = p.fate();
    r.ms = (now_us() - t0) / 1000;
    finish(p, 0);  // kills it when the deadline came first
    r.out = p.output();
    r.err = p.error();
    return r;
}

std::string python_on_json(const std::string &json, const std::string &script)
{
    Process p;
    if (!p.start({"/usr/bin/python3", "-c", "import json,sys\nd=json.load(sys.stdin)\n" + script},
                 {}, true))
        return "";
    p.write_line(json);
    p.close_stdin();
    int st = p.wait_exit(20000);
    // Standard error is in the output too, so a failed parse's traceback must not be returned.
    return st == 0 ? p.output() : "";
}

}  // namespace wct
