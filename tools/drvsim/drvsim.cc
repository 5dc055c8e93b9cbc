// SPDX-License-Identifier: MIT
// wlcoord-drvsim: plays the Wi-Fi driver on the daemon's driver link.
//
//   wlcoord-drvsim [--wiphys N] [--ifaces M] [--quiet] IFNAME
//
// Listens on the abstract socket "\0wlcoord-drv/IFNAME", answers the
// daemon's HELLO, then announces N wiphys (phy0.., indexes 0..) with M
// interfaces each (ath0, ath1, ...), unless the HELLO says that the daemon
// holds every report of the connection already. Commands on standard input, one per
// line (see usage()); every event is printed as one "drvsim: ..." line on
// standard output, so tests and the demo can follow. Ends on "quit" or at
// the end of its input. The protocol is in docs/driver-link.md.
#include <ctype.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "wlanif/frame.h"

namespace {

// The name is the key: cmd_add_wiphy() updates an entry that has it already, so a name stands in
// the table once. An index may repeat; the lookup by index then gives the first entry.
struct wiphy {
    std::string name;
    int32_t index;
    std::vector<std::string> ifaces;
};

// All state of the simulator, touched from one thread by the poll loop in main(), so nothing is
// locked. A `conn` of -1 means that no daemon is connected, and the senders and the loop test for
// it.
struct sim {
    int lfd = -1;
    int conn = -1;
    bool loaded = true;
    // Set by a HELLO that arrives while unloaded, with its number in `hello_seq`. The "load"
    // command answers it; close_conn() drops it, so that an answer never goes to a later
    // connection.
    bool hello_pending = false;
    uint32_t hello_seq = 0;
    bool quiet = false;
    std::vector<wiphy> wiphys;
    // Keyed by (src, value), so "stats" lists the counts sorted by src, then by value. The counts
    // outlive a connection: close_conn() leaves them alone.
    std::map<std::pair<uint32_t, uint32_t>, unsigned long long> payloads;
    unsigned long long payload_total = 0;
    std::mt19937 rng{(unsigned)getpid()};
    std::string in; // partial line from stdin
};

sim S;
// One byte longer than the largest frame. A longer packet is cut to the buffer by recv(), so a
// length of WCDL_MAX_FRAME + 1 is how read_packet() tells an oversized one.
alignas(8) uint8_t rx[WCDL_MAX_FRAME + 1];

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("drvsim: ", stdout);
    vfprintf(stdout, fmt, ap);
    fputc('\n', stdout);
    // Standard output to a pipe is block-buffered; without the flush a test waiting for a line
    // would not see it until the buffer filled.
    fflush(stdout);
    va_end(ap);
}

void usage();

// ---- sending ----

int send_buf(const wcdl_buf &w)
{
    // Without a daemon the report is dropped and nothing is printed, so a command still changes
    // the table and the next announcement carries the change.
    if (S.conn < 0)
        return -1;
    // One send() is one packet on this socket. MSG_NOSIGNAL turns a vanished peer into an EPIPE
    // error. The socket is a blocking one, so a daemon that reads slowly holds the simulator here.
    ssize_t n = send(S.conn, w.b, w.len, MSG_NOSIGNAL);
    // A failed send is only reported. The connection is closed from the reading side, in
    // read_packet().
    if (n != (ssize_t)w.len) {
        say("send failed: %s", n < 0 ? strerror(errno) : "short send");
        return -1;
    }
    return 0;
}

void send_wiphy_new(const wiphy &p)
{
    uint8_t buf[512];
    wcdl_buf w = {buf, sizeof buf, 0, 0, 0};
    wcdl_begin(&w, WCDL_WIPHY_NEW, 0);
    wcdl_put_str(&w, WCDL_A_WIPHY_NAME, p.name.c_str());
    wcdl_put_u32(&w, WCDL_A_WIPHY_INDEX, (uint32_t)p.index);
    // The two bands go inside one nested attribute, which has to be closed before wcdl_end()
    // finishes the message.
    size_t nest = wcdl_nest_begin(&w, WCDL_A_BANDS);
    for (uint8_t b = 0; b < 2; b++) {
        uint8_t band[WCDL_BAND_LEN];
        // Fills the band with the low byte of the index, so that the bands of different wiphys can
        // be told apart: index 3 gives bytes of 0x03, index 256 gives zeros again. The first byte
        // is then overwritten with 1 or 2.
        memset(band, (int)p.index, sizeof band);
        band[0] = (uint8_t)(b + 1); // band code
        wcdl_put(&w, WCDL_A_BAND, band, sizeof band);
    }
    wcdl_nest_end(&w, nest);
    wcdl_end(&w);
    send_buf(w);
}

void send_wiphy_del(const std::string &name)
{
    uint8_t buf[64];
    wcdl_buf w = {buf, sizeof buf, 0, 0, 0};
    wcdl_begin(&w, WCDL_WIPHY_DEL, 0);
    wcdl_put_str(&w, WCDL_A_WIPHY_NAME, name.c_str());
    wcdl_end(&w);
    send_buf(w);
}

// Names the wiphy by its index, whereas send_if_del() names it by its name; the commands "add-if"
// and "del-if" take their first word accordingly.
void send_if_new(int32_t index, const std::string &ifname)
{
    uint8_t buf[128];
    wcdl_buf w = {buf, sizeof buf, 0, 0, 0};
    uint8_t data[WCDL_IF_DATA_LEN];
    memset(data, 0, sizeof data);
    // The first four bytes of the data carry the index in the byte order of the host; the rest
    // stays zero.
    memcpy(data, &index, sizeof index);
    wcdl_begin(&w, WCDL_IF_NEW, 0);
    wcdl_put_u32(&w, WCDL_A_WIPHY_INDEX, (uint32_t)index);
    wcdl_put_str(&w, WCDL_A_IFNAME, ifname.c_str());
    wcdl_put(&w, WCDL_A_IF_DATA, data, sizeof data);
    wcdl_end(&w);
    send_buf(w);
}

void send_if_del(const std::string &wiphy_name, const std::string &ifname)
{
    uint8_t buf[128];
    wcdl_buf w = {buf, sizeof buf, 0, 0, 0};
    wcdl_begin(&w, WCDL_IF_DEL, 0);
    wcdl_put_str(&w, WCDL_A_WIPHY_NAME, wiphy_name.c_str());
    wcdl_put_str(&w, WCDL_A_IFNAME, ifname.c_str());
    wcdl_end(&w);
    send_buf(w);
}

void announce_all()
{
    // A wiphy goes out before its interfaces, because each interface report refers to it by index.
    for (const wiphy &p : S.wiphys) {
        send_wiphy_new(p);
        for (const std::string &i : p.ifaces)
            send_if_new(p.index, i);
    }
    say("announced %zu wiphys", S.wiphys.size());
}

// Answers HELLO `seq` and announces every wiphy, unless the daemon said it
// holds every report of this connection already (`in_sync`).
void send_ack(uint32_t seq, bool in_sync)
{
    uint8_t buf[64];
    wcdl_buf w = {buf, sizeof buf, 0, 0, 0};
    wcdl_begin(&w, WCDL_HELLO_ACK, seq);
    wcdl_put_u32(&w, WCDL_A_VERSION, WCDL_VERSION);
    wcdl_end(&w);
    // The answer repeats the number of the HELLO it belongs to and goes out ahead of the reports.
    // The handshake line is printed only when the answer was sent.
    if (send_buf(w) == 0)
        say("handshake seq=%u%s", seq, in_sync ? " (daemon in sync)" : "");
    if (!in_sync)
        announce_all();
}

// The pointer leads into the vector, so it holds only until an entry is added or erased. Null when
// no wiphy has that name.
wiphy *find_wiphy(const std::string &name)
{
    for (wiphy &p : S.wiphys)
        if (p.name == name)
            return &p;
    return nullptr;
}

wiphy *find_wiphy(int32_t index)
{
    for (wiphy &p : S.wiphys)
        if (p.index == index)
            return &p;
    return nullptr;
}

// ---- receiving ----

void on_message(const wcdl_msg &m)
{
    switch (m.type) {
    case WCDL_HELLO:
        // While unloaded there is nothing to announce, so the answer waits for "load". A second
        // HELLO in that time replaces the number of the first.
        if (S.loaded) {
            send_ack(m.seq, m.synced == 1);
        } else {
            S.hello_pending = true;
            S.hello_seq = m.seq;
            say("hello seq=%u held (unloaded)", m.seq);
        }
        return;
    case WCDL_PAYLOAD:
        // A new pair starts at zero. Counting goes on with --quiet, which suppresses only the line
        // for each payload.
        S.payloads[{m.src, m.value}]++;
        S.payload_total++;
        if (!S.quiet)
            say("payload src=%u value=%u len=%u", m.src, m.value, m.payload_len);
        return;
    default:
        say("unexpected message type 0x%x", (unsigned)m.type);
    }
}

void close_conn(const char *why)
{
    // The -1 ends the read loop in on_conn_readable(), takes the socket out of the next poll set
    // and lets on_accept() admit another daemon.
    close(S.conn);
    S.conn = -1;
    S.hello_pending = false;
    say("daemon disconnected (%s)", why);
}

// Handles one packet; returns false when nothing more is to be read now.
bool read_packet()
{
    // The socket itself blocks, so the flag is needed: once the queue is empty recv() fails with
    // EAGAIN, which ends the drain without closing the connection.
    ssize_t n = recv(S.conn, rx, sizeof rx, MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            close_conn(strerror(errno));
        return false;
    }
    if (n == 0) {
        // A length of 0 means either an empty packet or the end of the link. Only a hang-up flag
        // tells the end; without one the empty packet is skipped and reading goes on.
        pollfd p = {S.conn, POLLIN | POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            close_conn("end of link");
            return false;
        }
        return true;
    }
    if ((size_t)n > WCDL_MAX_FRAME) {
        say("oversized frame dropped");
        return true;
    }
    size_t off = 0, moff, mlen;
    const char *err = "";
    int r;
    // One packet may hold several messages, and `off` carries the position from one call to the
    // next. A message that does not parse is skipped by itself; a broken frame ends the loop, but
    // the messages before it have already been handled.
    while ((r = wcdl_next(rx, (size_t)n, &off, &moff, &mlen, &err)) == 1) {
        wcdl_msg m;
        if (wcdl_parse(rx + moff, mlen, &m, &err) < 0) {
            say("bad message dropped: %s", err);
            continue;
        }
        on_message(m);
    }
    if (r < 0)
        say("bad frame dropped: %s", err);
    return true;
}

// Reads what the daemon sent before a command that came in at the same
// time is looked at, so "stats" counts every payload already sent.
void on_conn_readable()
{
    // The limit keeps a daemon that sends without pause from shutting out the commands. What is
    // left makes the next poll() return at once. The test of `conn` covers a close inside
    // read_packet().
    for (int i = 0; i < 4096 && S.conn >= 0; i++)
        if (!read_packet())
            return;
}

bool peer_allowed(int fd)
{
    ucred cr;
    socklen_t len = sizeof cr;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) < 0) {
        say("cannot read peer credentials: %s", strerror(errno));
        return false;
    }
    // An abstract socket has no file permissions, so any local process could connect. Only root
    // and the simulator's own effective user are let in.
    if (cr.uid != 0 && cr.uid != geteuid()) {
        say("peer pid=%d uid=%u refused", (int)cr.pid, (unsigned)cr.uid);
        return false;
    }
    return true;
}

void on_accept()
{
    int fd = accept4(S.lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    if (!peer_allowed(fd)) {
        close(fd);
        return;
    }
    // One daemon at a time: the newcomer is closed and the link in place stays as it was.
    if (S.conn >= 0) {
        say("second daemon refused");
        close(fd);
        return;
    }
    int sz = 4 * 1024 * 1024;
    // The forced variant may exceed the system's limit but needs a privilege; without it the plain
    // option is tried, which the kernel caps. A larger buffer lets more reports queue before
    // send() blocks.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sz, sizeof sz) < 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    S.conn = fd;
    ucred cr;
    socklen_t len = sizeof cr;
    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len);
    say("connected pid=%d", (int)cr.pid);
}

// ---- commands ----

bool parse_int(const std::string &s, long lo, long hi, long *out)
{
    // strtol() would read an empty string as 0 with nothing left over, so it is refused here.
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x and leading-zero octal: "16", "0x10" and "020" all give 16.
    // Left-over characters as in "12x", an overflow (seen through errno, hence the reset) and a
    // value outside lo..hi fail, and `*out` is then left alone.
    long v = strtol(s.c_str(), &end, 0);
    if (errno || *end || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool name_ok(const std::string &s, size_t field)
{
    // `field` counts the terminating null, so a field of 16 takes names of 1 to 15 bytes.
    return !s.empty() && s.size() < field;
}

// Sends the bytes as they are, without the message framing that the other senders build, so that
// tests can hand the daemon malformed packets.
void send_bytes(const std::vector<uint8_t> &b, const char *what)
{
    if (S.conn < 0) {
        say("not connected");
        return;
    }
    ssize_t n = send(S.conn, b.data(), b.size(), MSG_NOSIGNAL);
    if (n != (ssize_t)b.size())
        say("%s failed: %s", what, n < 0 ? strerror(errno) : "short send");
    else
        say("%s sent %zu", what, b.size());
}

// Each command takes the next two words of its line; a handler returns
// false when they are malformed.
using args = const std::string &;

bool cmd_add_wiphy(args a, args b)
{
    long v;
    if (!name_ok(a, WC_WIPHY_NAME_LEN) || !parse_int(b, INT32_MIN, INT32_MAX, &v))
        return false;
    // A known name gets the new index in place and keeps its interfaces, which is what keeps names
    // unique.
    wiphy *p = find_wiphy(a);
    if (p)
        p->index = (int32_t)v;
    else
        S.wiphys.push_back({a, (int32_t)v, {}});
    // Looked up again, since `p` is null for a new entry and adding one may have moved the vector.
    send_wiphy_new(*find_wiphy(a));
    say("add-wiphy %s %ld", a.c_str(), v);
    return true;
}

bool cmd_del_wiphy(args a, args)
{
    if (!name_ok(a, WC_WIPHY_NAME_LEN))
        return false;
    for (size_t i = 0; i < S.wiphys.size(); i++)
        if (S.wiphys[i].name == a)
            S.wiphys.erase(S.wiphys.begin() + (long)i);
    // Sent even when the table has no such wiphy, so a test can report the removal of one the
    // daemon does not know.
    send_wiphy_del(a);
    say("del-wiphy %s", a.c_str());
    return true;
}

bool cmd_add_if(args a, args b)
{
    long v;
    if (!parse_int(a, INT32_MIN, INT32_MAX, &v) || !name_ok(b, WC_IFACE_NAME_LEN))
        return false;
    // An index that no wiphy has is still reported to the daemon, but not recorded, so a later
    // announcement does not repeat that interface.
    if (wiphy *p = find_wiphy((int32_t)v))
        p->ifaces.push_back(b);
    send_if_new((int32_t)v, b);
    say("add-if %ld %s", v, b.c_str());
    return true;
}

bool cmd_del_if(args a, args b)
{
    if (!name_ok(a, WC_WIPHY_NAME_LEN) || !name_ok(b, WC_IFACE_NAME_LEN))
        return false;
    if (wiphy *p = find_wiphy(a))
        for (size_t i = 0; i < p->ifaces.size(); i++)
            if (p->ifaces[i] == b)
                p->ifaces.erase(p->ifaces.begin() + (long)i);
    send_if_del(a, b);
    say("del-if %s %s", a.c_str(), b.c_str());
    return true;
}

bool cmd_unload(args, args)
{
    // The table is kept, since "load" announces from it; only the removals go out. From here on a
    // HELLO is held.
    S.loaded = false;
    for (const wiphy &p : S.wiphys)
        send_wiphy_del(p.name);
    say("unloaded");
    return true;
}

bool cmd_load(args, args)
{
    S.loaded = true;
    say("loaded");
    // Every wiphy is back: announced with the answer to a held HELLO, or at
    // once, as a driver reports what changes.
    if (S.hello_pending && S.conn >= 0) {
        S.hello_pending = false;
        // False whatever the held HELLO said: the daemon has to hear of every wiphy again after
        // the removals.
        send_ack(S.hello_seq, false);
    } else if (S.conn >= 0) {
        announce_all();
    }
    return true;
}

bool cmd_stats(args, args)
{
    for (const auto &kv : S.payloads)
        say("stats src=%u value=%u count=%llu", kv.first.first, kv.first.second, kv.second);
    // The total comes last and is the sum of the lines before it, so a reader can take it as the
    // end of the list.
    say("stats total=%llu", S.payload_total);
    return true;
}

bool cmd_quit(args, args)
{
    say("quit");
    exit(0);
}

bool cmd_junk(args a, args)
{
    long v;
    if (!parse_int(a, 1, 1 << 20, &v))
        return false;
    std::vector<uint8_t> buf((size_t)v);
    for (auto &c : buf)
        c = (uint8_t)S.rng();
    send_bytes(buf, "junk");
    return true;
}

bool cmd_raw(args a, args)
{
    if (a.empty() || a.size() % 2 != 0)
        return false;
    std::vector<uint8_t> buf;
    // Two digits make one byte: "01ff" sends 0x01 and 0xff. The 0x put in front makes parse_int()
    // read the pair as hexadecimal.
    for (size_t i = 0; i < a.size(); i += 2) {
        long byte;
        if (!parse_int("0x" + a.substr(i, 2), 0, 255, &byte)) {
            say("bad hex");
            return true;
        }
        buf.push_back((uint8_t)byte);
    }
    send_bytes(buf, "raw");
    return true;
}

bool cmd_flood(args a, args)
{
    long n;
    if (!parse_int(a, 1, 100000000, &n))
        return false;
    // Interface churn on the first wiphy, with a repeated WIPHY_NEW every
    // third report (its bands are replaced each time); the table ends as it
    // began.
    const wiphy *p = S.wiphys.empty() ? nullptr : &S.wiphys[0];
    int32_t index = p ? p->index : 0;
    std::string wname = p ? p->name : "phy0";
    // The pattern of three is WIPHY_NEW, IF_NEW, IF_DEL; with no wiphy in the table an IF_DEL
    // stands in for the first. Nothing is read from the daemon meanwhile.
    for (long i = 0; i < n && S.conn >= 0; i++) {
        switch (i % 3) {
        case 0:
            if (p)
                send_wiphy_new(*p);
            else
                send_if_del(wname, "fl0");
            break;
        case 1:
            send_if_new(index, "fl0");
            break;
        default:
            send_if_del(wname, "fl0");
        }
    }
    // A count such as 2 stops right after an IF_NEW, so fl0 is removed once more to leave none
    // behind.
    send_if_del(wname, "fl0");
    say("flood sent %ld", n);
    return true;
}

struct command_entry {
    const char *name;
    bool (*handler)(args a, args b);
    const char *help;   // its line in usage(); null: not listed (test tools)
};

// command() compares the first word with these names in turn, and usage() prints the help texts in
// this order.
const command_entry commands[] = {
    {"add-wiphy", cmd_add_wiphy, "add-wiphy NAME INDEX     announce a wiphy"},
    {"del-wiphy", cmd_del_wiphy, "del-wiphy NAME           remove a wiphy"},
    {"add-if", cmd_add_if, "add-if WIPHY-INDEX NAME  announce an interface"},
    {"del-if", cmd_del_if, "del-if WIPHY-NAME NAME   remove an interface"},
    {"unload", cmd_unload, "unload                   remove every wiphy, hold the next HELLO"},
    {"load", cmd_load, "load                     announce every wiphy again (answers a held HELLO)"},
    {"stats", cmd_stats, "stats                    payload counts per service and value"},
    {"quit", cmd_quit, "quit                     end"},
    {"junk", cmd_junk, nullptr},    // JUNK-BYTES: random bytes as one packet
    {"raw", cmd_raw, nullptr},      // HEX: these bytes as one packet
    {"flood", cmd_flood, nullptr},  // COUNT: interface churn
};

// A word with its \xHH escapes decoded, so that a name may hold any byte
// (a line feed, an escape sequence): the operator's tools must show such
// names safely.
std::string unescape(const std::string &w)
{
    std::string o;
    for (size_t i = 0; i < w.size(); i++) {
        // Only a complete escape is decoded: a\x0ab becomes three bytes, with a line feed in the
        // middle, while \x4 at the end of a word stays as typed. The jump of 3 and the loop's own
        // step pass over its four characters.
        if (w[i] == '\\' && i + 3 < w.size() && w[i + 1] == 'x' &&
            isxdigit((unsigned char)w[i + 2]) && isxdigit((unsigned char)w[i + 3])) {
            o += (char)strtol(w.substr(i + 2, 2).c_str(), nullptr, 16);
            i += 3;
        } else {
            o += w[i];
        }
    }
    return o;
}

void command(const std::string &line)
{
    std::istringstream is(line);
    std::string cmd, a, b;
    is >> cmd >> a >> b;
    // Decoded after the split into words, so that \x20 puts a space inside a name instead of
    // ending it. A word not given is empty, which the handlers that need it refuse.
    a = unescape(a);
    b = unescape(b);
    if (cmd.empty())
        return;
    for (const command_entry &c : commands)
        if (cmd == c.name) {
            if (c.handler(a, b))
                return;
            break;
        }
    say("unknown or malformed command: %s", line.c_str());
}

// Returns false at the end of the input.
bool on_stdin()
{
    char buf[4096];
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0)
        return errno == EINTR || errno == EAGAIN;
    if (n == 0) {
        // A last line without a line feed is still run.
        if (!S.in.empty())
            command(S.in);
        return false;
    }
    S.in.append(buf, (size_t)n);
    size_t nl;
    // One read may bring several lines or part of one; the unfinished rest stays in S.in for the
    // next call.
    while ((nl = S.in.find('\n')) != std::string::npos) {
        std::string line = S.in.substr(0, nl);
        S.in.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        command(line);
    }
    // Reached with the complete lines taken out, so the limit applies to an unfinished line only
    // and bounds what is kept in memory.
    if (S.in.size() > 65536) {
        say("input line too long, dropped");
        S.in.clear();
    }
    return true;
}

void usage()
{
    fputs("usage: wlcoord-drvsim [--wiphys N] [--ifaces M] [--quiet] IFNAME\n"
          "commands on standard input:\n",
          stderr);
    for (const command_entry &c : commands)
        if (c.help)
            fprintf(stderr, "  %s\n", c.help);
    fprintf(stderr, "IFNAME has 1 to %d characters.\n", WC_NL_IFNAME_LEN - 1);
}

} // namespace

int main(int argc, char **argv)
{
    long nwiphys = 1, nifaces = 1;
    const char *ifname = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if ((arg == "--wiphys" || arg == "--ifaces") && i + 1 < argc) {
            long v;
            // Zero is allowed for both counts: no wiphys, or wiphys without interfaces.
            long hi = arg == "--wiphys" ? WC_MAX_WIPHY : WC_MAX_IFACE;
            if (!parse_int(argv[++i], 0, hi, &v)) {
                usage();
                return 2;
            }
            (arg == "--wiphys" ? nwiphys : nifaces) = v;
        } else if (arg == "--quiet") {
            S.quiet = true;
        } else if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        } else if (!ifname && arg[0] != '-') {
            ifname = argv[i];
        } else {
            usage();
            return 2;
        }
    }
    // The length test matters for the socket address too, as the copy into sun_path below has no
    // bound of its own.
    if (!ifname || !name_ok(ifname, WC_NL_IFNAME_LEN)) {
        usage();
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);

    // Counts on across the wiphys, so interface names are unique: two wiphys with two interfaces
    // each give ath0 and ath1 to phy0, ath2 and ath3 to phy1.
    int k = 0;
    for (long w = 0; w < nwiphys; w++) {
        wiphy p{"phy" + std::to_string(w), (int32_t)w, {}};
        for (long i = 0; i < nifaces; i++)
            p.ifaces.push_back("ath" + std::to_string(k++));
        S.wiphys.push_back(p);
    }

    S.lfd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (S.lfd < 0) {
        perror("drvsim: socket");
        return 1;
    }
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string name = std::string("wlcoord-drv/") + ifname;
    // The zero byte left at the start of sun_path marks the name as abstract.
    memcpy(addr.sun_path + 1, name.data(), name.size());
    // Every byte within this length belongs to an abstract name, so the unused rest of sun_path
    // must stay out. For "wlan0" the length is 2 + 1 + 17 = 20.
    socklen_t alen = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(S.lfd, reinterpret_cast<sockaddr *>(&addr), alen) < 0 || listen(S.lfd, 4) < 0) {
        fprintf(stderr, "drvsim: cannot serve %s: %s\n", name.c_str(), strerror(errno));
        return 1;
    }
    say("listening on %s", name.c_str());

    bool input = true;
    for (;;) {
        // Rebuilt on each pass, because the connection comes and goes; `ci` and `ii` remember
        // which slot each descriptor got, or -1 for none.
        pollfd p[3];
        int n = 0;
        p[n++] = {S.lfd, POLLIN, 0};
        int ci = -1, ii = -1;
        if (S.conn >= 0) {
            ci = n;
            p[n++] = {S.conn, POLLIN, 0};
        }
        if (input) {
            ii = n;
            p[n++] = {0, POLLIN, 0};
        }
        if (poll(p, (nfds_t)n, -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("drvsim: poll");
            return 1;
        }
        if (p[0].revents & POLLIN)
            on_accept();
        if (ci >= 0 && S.conn >= 0 && (p[ci].revents & (POLLIN | POLLHUP | POLLERR)))
            on_conn_readable();
        // A pipe whose writer has gone may show POLLHUP without POLLIN; on_stdin() must then still
        // run, to read the end of the input.
        if (ii >= 0 && (p[ii].revents & (POLLIN | POLLHUP | POLLERR)) && !on_stdin()) {
            say("end of input");
            break;
        }
    }
    if (S.conn >= 0)
        close(S.conn);
    close(S.lfd);
    return 0;
}
