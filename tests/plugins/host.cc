// SPDX-License-Identifier: MIT
// The daemon stand-in of host.h.
#include "host.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>

#include "platform/dbg.h"
#include "platform/evloop.h"
#include "platform/md.h"
#include "wlcoord/wlcoord.h"

namespace {

// Settings the platform reads once: set before main, so before any
// platform call. Every level goes to a log file of this process.
struct host_env {
    std::string log_path;
    host_env()
    {
        // mkstemp replaces the X characters in place, so the template has to be a writable array;
        // the finished name is then read from the same buffer.
        char path[] = "/tmp/wc_plugin_test.XXXXXX";
        int fd = mkstemp(path);
        if (fd >= 0)
            close(fd);
        log_path = path;
        setenv("WCR_DBG_FILE", path, 1);
        setenv("WCR_DBG_LEVELS", "3", 1);
        setenv("WCR_PLUGIN_PERIOD_MS", "20", 1);
    }
    ~host_env() { unlink(log_path.c_str()); }
};
host_env env;

// Entries are appended and not removed here, so an index taken from size() stays valid as a mark.
// A reference into the vector may not survive the next push_back, so don't hold one while loop 0
// runs.
std::vector<host_msg> inbox; // main thread only (loop 0 runs there)

// Returns an empty string for a well-formed message, else the first problem found. Fields of `m`
// are filled on the way, so after a failure they hold what was parsed up to that point.
std::string check_netlink(const void *payload, host_msg *m)
{
    m->len = md_payload_len(payload);
    // This test must come before the cast: the header fields may be read only once the buffer is
    // known to hold a full header.
    if (m->len < NLMSG_HDRLEN)
        return "shorter than a netlink header";
    const auto *h = static_cast<const nlmsghdr *>(payload);
    if (h->nlmsg_len != m->len)
        return "nlmsg_len " + std::to_string(h->nlmsg_len) + " != buffer " + std::to_string(m->len);
    m->nl_type = h->nlmsg_type;
    m->nl_pid = h->nlmsg_pid;
    const auto *p = static_cast<const unsigned char *>(payload);
    size_t off = NLMSG_HDRLEN;
    while (off < m->len) {
        if (m->len - off < NLA_HDRLEN)
            return "truncated attribute header at " + std::to_string(off);
        nlattr a;
        memcpy(&a, p + off, sizeof a);
        // The lower bound also guarantees progress: a nla_len of 0 would leave `off` where it is
        // and the loop would not end.
        if (a.nla_len < NLA_HDRLEN || a.nla_len > m->len - off)
            return "attribute length " + std::to_string(a.nla_len) + " at " + std::to_string(off);
        // Only attributes with exactly four data bytes (nla_len 8) are recorded; others are
        // checked and stepped over.
        if (a.nla_len == NLA_HDRLEN + 4) {
            uint32_t v;
            memcpy(&v, p + off + NLA_HDRLEN, 4);
            m->attrs.emplace_back(a.nla_type, v);
        }
        off += NLA_ALIGN(a.nla_len);
    }
    // The last attribute must carry its padding too. With 7 bytes left and nla_len 7 the bounds
    // check passes, but the aligned step is 8, so `off` ends one past `len`.
    if (off != m->len)
        return "attributes overrun the message";
    return "";
}

void on_message(md_event *e)
{
    if (e->kind != MD_EVENT_MESSAGE || !e->msg)
        return;
    host_msg m{};
    m.src = md_msg_get_src_service(e->msg);
    m.type = e->msg->type;
    m.value = e->msg->value;
    if (m.type == MD_MSG_DRIVER)
        m.problem = e->msg->payload ? check_netlink(e->msg->payload, &m) : "no payload";
    inbox.push_back(m); // the module frees the payload after we return
}

void on_deadline(void *arg) { *static_cast<bool *>(arg) = true; }

} // namespace

void host_init()
{
    static bool done;
    if (done)
        return;
    done = true;
    dbgInit1(0, reinterpret_cast<const dbg_options *>(&wc_dbg_init_options[0]));
    wcs.dbg = dbgModuleFind(0, "wc_main");
    md_init(0);
    md_listen_table_register(0, MD_EVENT_MESSAGE, 0, on_message);
    md_do_listen_init_cb(0);
}

const std::vector<host_msg> &host_inbox() { return inbox; }

bool host_pump_until(const std::function<bool()> &done, int timeout_ms)
{
    bool expired = false;
    int timer = evloopTimerAdd(0, (uint32_t)timeout_ms, 0, on_deadline, &expired);
    // Without the timer nothing would bound the wait, so the loop is not entered and the present
    // state is the answer.
    if (timer < 0)
        return done();
    while (!done() && !expired)
        evloopOnce(0);
    // The callback writes to `expired` in this stack frame, so a timer that has not fired must be
    // removed before returning.
    if (!expired)
        evloopTimerDel(0, timer);
    // Asked again after the loop, so a message that arrives in the same pass as the deadline still
    // counts.
    return done();
}

int host_wait_report(uint32_t src, size_t from)
{
    int found = -1;
    host_pump_until([&] {
        // `from` itself is included: a mark of 4, taken as the inbox size, makes index 4, the next
        // message to arrive, the first candidate.
        for (size_t i = from; i < inbox.size(); ++i) {
            if (inbox[i].type == MD_MSG_DRIVER && inbox[i].src == src) {
                found = (int)i;
                return true;
            }
        }
        return false;
    });
    return found;
}

bool host_wait_deinit_done(uint32_t src, size_t from)
{
    return host_pump_until([&] {
        for (size_t i = from; i < inbox.size(); ++i)
            if (inbox[i].type == MD_MSG_CONTROL && inbox[i].value == CTRL_DEINIT_DONE &&
                inbox[i].src == src)
                return true;
        return false;
    });
}

// The wider return type keeps -1 distinct from every u32 value: 0xffffffff comes back as
// 4294967295.
int64_t host_attr(const host_msg &m, uint16_t type)
{
    for (const auto &a : m.attrs)
        if (a.first == type)
            return a.second;
    return -1;
}

bool host_log_has(const std::string &text)
{
    // The whole file is searched on each call, so lines logged by earlier tests in this process
    // match as well.
    std::ifstream f(env.log_path);
    std::string line;
    while (std::getline(f, line))
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

bool host_mapped(const std::string &path)
{
    std::ifstream f("/proc/self/maps");
    std::string line;
    // The path ends a maps line, so the tails are compared; the size test keeps the subtraction
    // from wrapping.
    while (std::getline(f, line))
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
            return true;
    return false;
}

void host_radio_fill()
{
    const char *names[] = {"phy0", "phy1", "phy2"};
    for (int32_t i = 0; i < 3; ++i)
        wc_add_to_wiphy_list(names[i], 4, i);
    const char *ifs[][2] = {{"wlan0", "wlan0-1"}, {"wlan1", nullptr}};
    for (int32_t w = 0; w < 2; ++w) {
        for (const char *name : ifs[w]) {
            if (!name)
                continue;
            wc_interface_entry rec{};
            strncpy(rec.name, name, sizeof rec.name - 1);
            rec.name_len = (int32_t)strlen(rec.name);
            rec.valid = 1;
            wc_add_to_interface_list(&rec, w);
        }
    }
}

void host_radio_clear() { wc_reset_wiphy_list(); }

// thread_ is declared last in the class, so the mutex, the condition variable and the flags exist
// before run() can touch them. Keep that order.
service_thread::service_thread(uint32_t id, std::function<int()> entry, bool hook_first)
    : id_(id), entry_(std::move(entry)), hook_first_(hook_first), thread_([this] { run(); })
{
}

service_thread::~service_thread()
{
    if (!thread_.joinable())
        return;
    md_send_ctrl_msg_to_service(0, id_, CTRL_EXIT);
    thread_.join();
}

void service_thread::run()
{
    dbgInit1((int)id_, reinterpret_cast<const dbg_options *>(&wc_dbg_init_options[id_]));
    md_init((int)id_);
    if (hook_first_)
        md_do_listen_init_cb((int)id_);
    int r = entry_();
    {
        // The result is published before the loop starts, so entry_result() can return while the
        // service is still running.
        std::lock_guard<std::mutex> g(mu_);
        have_result_ = true;
        result_ = r;
    }
    cv_.notify_all();
    if (r == 0) {
        if (!hook_first_)
            md_do_listen_init_cb((int)id_);
        evloopRunPrepare((int)id_);
        while (!evloopIsAbort((int)id_))
            evloopOnce((int)id_);
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        ended_ = true;
    }
    cv_.notify_all();
}

int service_thread::entry_result(int timeout_ms)
{
    std::unique_lock<std::mutex> g(mu_);
    if (!cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return have_result_; }))
        return INT_MIN;
    return result_;
}

bool service_thread::wait_ended(int timeout_ms)
{
    std::unique_lock<std::mutex> g(mu_);
    if (!cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return ended_; }))
        return false;
    g.unlock();
    // The join also covers whatever the thread does after setting ended_. It leaves thread_
    // unjoinable, so the destructor sends nothing, and this method must not be called again after
    // returning true.
    thread_.join();
    return true;
}
