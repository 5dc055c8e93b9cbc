// SPDX-License-Identifier: MIT
// The interactive line input of a cli built without libedit (cli.h): the
// prompt, then a plain read of the terminal's line.
#include <stdio.h>

#include "cli.h"

const char cli_edit_usage[] =
    "Without command words, reads commands interactively (this build has no\n"
    "line editing); \"q\" leaves a menu and, at the top level, the shell;\n"
    "\"quit\" and \"exit\" leave the cli. When standard input is not a\n"
    "terminal, its lines are run one after the other without prompts.\n";

void cli_edit_begin(cli_ask, void *) {}

bool cli_edit_read(const char *prompt, const char *, char *line, size_t cap, bool *too_long)
{
    fputs(prompt, stdout);
    fflush(stdout);
    return cli_read_plain_line(line, cap, too_long);
}

void cli_edit_keep(const char *) {}

void cli_edit_end(void) {}
