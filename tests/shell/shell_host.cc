// SPDX-License-Identifier: MIT
// A process that does nothing but serve the shell, for tests that stop it,
// limit it or start it on a taken port: `shell_host PORT`. Prints
// "started R PORT" (cshInit's result, the port served or 0) on stdout; the
// one command "run" prints "ran" to the operator and "host: ran" to stderr,
// where the shell's log lines go as well.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/cmd.h"

namespace {

void run_handler(void *ctx, const char *)
{
    fprintf(stderr, "host: ran\n");
    cmdf(ctx, "ran\n");
}
const char *const run_help[] = {"run -- say that it ran", nullptr};
const menu_entry run_entry = {"run", run_handler, nullptr, run_help};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    setvbuf(stderr, nullptr, _IONBF, 0);
    if (cmdSubMenuAdd(0, &run_entry) != 0)
        return 3;
    int r = cshInit(atoi(argv[1]));
    printf("started %d %d\n", r, cshPort());
    fflush(stdout);
    for (;;)
        pause();   // until the test kills it
}
