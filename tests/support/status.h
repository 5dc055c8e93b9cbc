// SPDX-License-Identifier: MIT
// The "services status" table as the operator sees it through wlcoord-cli:
// read strictly (every line rebuilt from its values must equal the line
// received) and waited on.
#pragma once

#include <initializer_list>
#include <string>

#include "support/daemon.h"
#include "support/run.h"

namespace wct {

// Row names of the table, by service id (0 is the main thread's header).
extern const char *const kNames[6];
// The column titles line.
extern const char kTitles[];

// A field as the table prints it: padded on the right to 10.
std::string pad10(const std::string &s);
std::string pad10(unsigned v);

struct Row {
    unsigned id = 0, tid = 0;
    std::string created, init, joinable;
};

struct Status {
    unsigned main_tid = 0;
    std::string handshake;
    Row rows[6];
};

// Parses a status table; false (with the reason and the text in *why) when
// it is not well formed byte for byte.
bool parse_status(const std::string &text, Status *st, std::string *why = nullptr);

// The status as wlcoord-cli shows it now; all fields empty when it is not
// a well-formed table.
Status status(Daemon &d);

// Every service in `ids` reads created and initialised.
bool ready(const Status &s, std::initializer_list<int> ids);

// Waits until `ready` holds for `ids` (20 s at most); the cli round trip
// paces the polling.
bool wait_ready(Daemon &d, std::initializer_list<int> ids);

} // namespace wct
