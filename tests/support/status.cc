// SPDX-License-Identifier: MIT
#include "support/status.h"

#include <stdio.h>

#include <chrono>
#include <sstream>

namespace wct {

// Turns the text of a status table into values and polls a daemon until chosen services are up.
// parse_status() takes the header, the titles and five rows in order; it scans loosely, then
// rebuilds the line through pad10() and compares, which is what catches wrong spacing. status()
// runs it on fresh cli output, ready() judges that snapshot, and wait_ready() repeats both until a
// deadline.
const char *const kNames[6] = {"WC", "PMLO", "DETSCHED", "ERP_SERVICE", "ADMCTRL", "ENERGYSVC"};
const char kTitles[] = "NAME      ID        ThreadID  Created   INIT_COMP JOINABLE  \n";

// Text of 10 characters or more comes back unchanged, with no space after it: "WC" gains 8 spaces,
// "ERP_SERVICE" (11) none.
std::string pad10(const std::string &s) { return s.size() >= 10 ? s : s + std::string(10 - s.size(), ' '); }
std::string pad10(unsigned v) { return pad10(std::to_string(v)); }

namespace {
bool yn(const std::string &s) { return s == "y" || s == "n"; }
} // namespace

bool parse_status(const std::string &text, Status *st, std::string *why)
{
    auto fail = [&](const std::string &w) {
        if (why)
            *why = w + " in:\n" + text;
        return false;
    };
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line))
        return fail("no header");
    {
        char hs[4] = "";
        if (sscanf(line.c_str(), "WC ThreadID: %u Init handshake comp: %1s", &st->main_tid, hs) != 2)
            return fail("bad header");
        st->handshake = hs;
        if (!yn(st->handshake) ||
            line != "WC ThreadID: " + pad10(st->main_tid) + " Init handshake comp: " + pad10(st->handshake))
            return fail("bad header");
    }
    if (!std::getline(in, line) || line + "\n" != kTitles)
        return fail("bad titles");
    for (int id = 1; id <= 5; id++) {
        if (!std::getline(in, line))
            return fail("missing row " + std::to_string(id));
        std::string name = kNames[id];
        if (line.compare(0, name.size(), name) != 0)
            return fail("bad name in row " + std::to_string(id));
        Row &r = st->rows[id];
        // Cut by the name's length, not at a space, since an 11-character name runs straight into
        // its id.
        std::istringstream f(line.substr(name.size()));
        if (!(f >> r.id >> r.tid >> r.created >> r.init >> r.joinable) || !yn(r.created) ||
            !yn(r.init) || !yn(r.joinable))
            return fail("bad fields in row " + std::to_string(id));
        if (line != pad10(name) + pad10(r.id) + pad10(r.tid) + pad10(r.created) + pad10(r.init) +
                        pad10(r.joinable))
            return fail("bad padding in row " + std::to_string(id));
    }
    // getline() also accepts a last row without its newline, so the end of the text is checked
    // separately.
    if (std::getline(in, line) || text.empty() || text.back() != '\n')
        return fail("trailing text");
    return true;
}

Status status(Daemon &d)
{
    Status s;
    // The parser fills the status as it goes; the reset keeps a half-read table from passing
    // ready().
    if (!parse_status(d.cli({"services", "status"}), &s))
        s = Status{};
    return s;
}

bool ready(const Status &s, std::initializer_list<int> ids)
{
    for (int id : ids)
        if (s.rows[id].created != "y" || s.rows[id].init != "y")
            return false;
    return true;
}

bool wait_ready(Daemon &d, std::initializer_list<int> ids)
{
    if (d.wait_log("Entering evloopRun, created") == std::string::npos)
        return false;
    // The 20 s start only after the log line was seen.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline)
        if (ready(status(d), ids))
            return true;
    return false;
}

} // namespace wct
