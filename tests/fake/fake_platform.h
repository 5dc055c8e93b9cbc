// SPDX-License-Identifier: MIT
// Recording fake of the platform, for unit tests of the daemon's code.
//
// Every platform call is recorded as one text, "name(arg,arg)", in call
// order; log lines are recorded as "log L<level>[<id>] <text>" in the same
// stream and, separately, as LogLine records. Results of platform calls are
// 0 unless a test sets them with fake_result().
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/cmd.h"
#include "platform/md.h"

struct LogLine {
    int id;
    int level;
    std::string text;
};

// Waits until `cond` holds, looking again at each change the fake sees (a
// call or a log line recorded, the end of a thread that opened an
// endpoint); false when it still does not hold after `ms`.
bool fake_wait(const std::function<bool()> &cond, int ms);
// Forgets all calls, log lines, results and profile values.
void fake_reset();
// Calls recorded since the last reset (log lines included).
std::vector<std::string> fake_calls();
// Calls whose text starts with `prefix`.
std::vector<std::string> fake_calls_of(const std::string &prefix);
// Calls made on the thread with kernel id `tid`.
std::vector<std::string> fake_calls_on(pid_t tid);
std::vector<LogLine> fake_logs();
// True when some log line's text equals `text` (with level, when >= 0).
bool fake_has_log(const std::string &text, int level = -1);
// Sets the result that platform function `name` returns from now on.
void fake_result(const std::string &name, int value);
// Profile values as the fake profile reader hands them out.
void fake_profile_set(int section, const std::string &key, const std::string &value);
// Control messages and driver messages sent, as "src>dst:code".
std::vector<std::string> fake_md_sent();
// The first menu handed to cmdSubMenuAdd since the reset, or null.
const menu_entry *fake_menu();
// Output printed with cmdf since the last reset.
std::string fake_cmd_output();
// The status the last handler set with cmdStatusSet (0 after fake_reset).
int fake_cmd_status();
// Runs the callback of the last timer added since the reset, once, as its
// loop would when it expires; false when there is none.
bool fake_fire_timer();
// Callbacks registered with md_listen_table_register, by kind.
md_event_cb fake_md_listener(unsigned kind);
