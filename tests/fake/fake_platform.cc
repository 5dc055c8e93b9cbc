// SPDX-License-Identifier: MIT
#include "fake_platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "platform/crash.h"
#include "platform/db_mgr.h"
#include "platform/dbg.h"
#include "runtime/dbg_limited.h"
#include "runtime/internal.h"
#include "platform/erp.h"
#include "platform/evloop.h"
#include "platform/fail.h"
#include "platform/liveness.h"
#include "platform/mesh.h"
#include "platform/notify.h"
#include "platform/pidfile.h"
#include "platform/profile.h"
#include "platform/relayfs.h"
#include "platform/svc.h"
#include "platform/wlanif.h"
#include "wlcoord/service.h"

namespace {

std::mutex mu;
std::vector<std::string> calls;
std::vector<pid_t> call_threads;
std::vector<LogLine> logs;
std::map<std::string, int> results;
std::map<std::pair<int, std::string>, std::string> profile;
std::vector<std::string> md_sent;
const menu_entry *menu;
std::string cmd_out;
int cmd_status;
std::map<unsigned, md_event_cb> listeners;
evloop_timer_cb last_timer;  // the last timer added, and its argument
void *last_timer_arg;
dbg_module module_rec = {"wc_main", 0, 0};
// Loop model: a loop runs until its abort flag is set, by evloopAbort or by
// a CTRL_EXIT sent to it. As in the real message module, a CTRL_EXIT
// reaches the thread of its id if that thread has opened its endpoint
// (md_init) or has been created and not started yet, so that one sent
// right after a creation is not lost; sent to an id without a thread it is
// dropped. A thread's end clears what was left for it, so the next thread
// of the id starts with the flag clear.
std::condition_variable loop_cv;
bool loop_abort[8];
bool loop_open[8];  // a thread of the id has called md_init and not ended

// Call with mu held. Loops of different ids share one condition variable, so all are woken and
// each checks its own flag.
void abort_loop(uint32_t id)
{
    if (id < 8)
        loop_abort[id] = true;
    loop_cv.notify_all();
}

// CTRL_EXIT, with mu held.
void exit_loop(uint32_t id)
{
    if (id >= 8)
        return;
    // The range test comes first, so only ids 1 to 5 are looked up in the created bitmap. Id 0,
    // the main thread, has no bit there and is always accepted below.
    bool waiting = id >= 1 && id <= 5 && (wc_created_get() & (1u << id)) && !wc_exited_get(id);
    if (loop_open[id] || waiting || id == 0)
        abort_loop(id);
}

// What fake_wait waits on: a count of the changes a test may wait for (a
// call or log line recorded, a thread that opened an endpoint ended),
// with mu held, and its signal.
unsigned long changes;
std::condition_variable change_cv;

// Call with mu held. A growing count, unlike a flag, lets several waiters each compare it with the
// value they saw last.
void changed()
{
    changes++;
    change_cv.notify_all();
}

// Ends the generation of the id the calling thread opened, when it ends.
struct generation_end {
    // Stays -1 in a thread that never calls md_init, and the destructor then does nothing.
    int id = -1;
    ~generation_end()
    {
        if (id < 0 || id >= 8)
            return;
        std::lock_guard<std::mutex> g(mu);
        // Both flags go under the same lock, so a new thread of this id cannot inherit an old
        // abort.
        loop_open[id] = false;
        loop_abort[id] = false;
        changed();   // the thread's last stores are done
    }
};
thread_local generation_end this_generation;

// Call with mu held. Log lines pass through here as well, which keeps them in one sequence with
// the calls.
void push_call(std::string c)
{
    // For death tests: the child's calls are visible only on its stderr.
    if (getenv("FAKE_TRACE"))
        fprintf(stderr, "%s\n", c.c_str());
    calls.push_back(std::move(c));
    // The kernel thread id, the same value a test passes to fake_calls_on.
    call_threads.push_back(gettid());
    changed();
}

__attribute__((format(printf, 1, 0))) std::string fmt(const char *f, va_list ap)
{
    // Longer text is cut to 2047 characters.
    char buf[2048];
    vsnprintf(buf, sizeof buf, f, ap);
    return buf;
}

std::string join(const char *name, std::initializer_list<std::string> args)
{
    std::string s = std::string(name) + "(";
    bool first = true;
    for (const auto &a : args) {
        if (!first)
            s += ",";
        s += a;
        first = false;
    }
    return s + ")";
}

// Takes mu itself, so it must not be called with mu held: the mutex is not recursive. The preset
// result is found by name only and applies whatever the arguments are.
int record(const char *name, std::initializer_list<std::string> args = {})
{
    std::lock_guard<std::mutex> g(mu);
    push_call(join(name, args));
    auto it = results.find(name);
    return it == results.end() ? 0 : it->second;
}

// A null pointer gives null without quotes and so differs from the string "null".
std::string str(const char *s) { return s ? std::string("\"") + s + "\"" : "null"; }
std::string num(long long v) { return std::to_string(v); }

} // namespace

bool fake_wait(const std::function<bool()> &cond, int ms)
{
    // Fixed once, so frequent changes cannot stretch the wait beyond ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> g(mu);
    for (;;) {
        // The count is taken before the look, so a change made during it
        // is not missed; `cond` reads the fake's records, so mu is free.
        unsigned long seen = changes;
        g.unlock();
        if (cond())
            return true;
        g.lock();
        // After the time limit the condition gets one last look, again without mu.
        if (!change_cv.wait_until(g, deadline, [&] { return changes != seen; })) {
            g.unlock();
            return cond();
        }
    }
}

void fake_reset()
{
    std::lock_guard<std::mutex> g(mu);
    calls.clear();
    call_threads.clear();
    logs.clear();
    results.clear();
    profile.clear();
    md_sent.clear();
    menu = nullptr;
    cmd_out.clear();
    cmd_status = 0;
    listeners.clear();
    last_timer = nullptr;
    last_timer_arg = nullptr;
    module_rec.on = 0;
    for (bool &b : loop_abort)
        b = false;
}

bool fake_fire_timer()
{
    evloop_timer_cb cb;
    void *arg;
    {
        std::lock_guard<std::mutex> g(mu);
        cb = last_timer;
        arg = last_timer_arg;
        last_timer = nullptr;
    }
    if (cb)
        cb(arg);
    return cb != nullptr;
}

// Returns a copy, so the caller can walk it while other threads go on recording.
std::vector<std::string> fake_calls()
{
    std::lock_guard<std::mutex> g(mu);
    return calls;
}

// Matches by prefix: "profile_get_opts" also finds the calls of profile_get_opts_int.
std::vector<std::string> fake_calls_of(const std::string &prefix)
{
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (const auto &c : calls)
        if (c.compare(0, prefix.size(), prefix) == 0)
            out.push_back(c);
    return out;
}

std::vector<std::string> fake_calls_on(pid_t t)
{
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (size_t i = 0; i < calls.size(); i++)
        if (call_threads[i] == t)
            out.push_back(calls[i]);
    return out;
}

std::vector<LogLine> fake_logs()
{
    std::lock_guard<std::mutex> g(mu);
    return logs;
}

// The text must match in full; a negative level accepts every level.
bool fake_has_log(const std::string &text, int level)
{
    std::lock_guard<std::mutex> g(mu);
    for (const auto &l : logs)
        if (l.text == text && (level < 0 || l.level == level))
            return true;
    return false;
}

// Holds for all later calls of that name until it is set again or fake_reset runs.
void fake_result(const std::string &name, int value)
{
    std::lock_guard<std::mutex> g(mu);
    results[name] = value;
}

void fake_profile_set(int section, const std::string &key, const std::string &value)
{
    std::lock_guard<std::mutex> g(mu);
    profile[{section, key}] = value;
}

std::vector<std::string> fake_md_sent()
{
    std::lock_guard<std::mutex> g(mu);
    return md_sent;
}

const menu_entry *fake_menu()
{
    std::lock_guard<std::mutex> g(mu);
    return menu;
}

int fake_cmd_status()
{
    std::lock_guard<std::mutex> g(mu);
    return cmd_status;
}

std::string fake_cmd_output()
{
    std::lock_guard<std::mutex> g(mu);
    return cmd_out;
}

md_event_cb fake_md_listener(unsigned kind)
{
    std::lock_guard<std::mutex> g(mu);
    auto it = listeners.find(kind);
    return it == listeners.end() ? nullptr : it->second;
}

extern "C" {

// ---- debug log: every level enabled, lines recorded ----
volatile int dbg_level[DBG_MAX_IDS] = {3, 3, 3, 3, 3, 3, 3};

int dbgInit1(int id, const dbg_options *opt)
{
    return record("dbgInit1", {num(id), opt ? str(opt->module) : "null",
                               opt ? str(opt->level_key) : "null"});
}

dbg_module *dbgModuleFind(int id, const char *name)
{
    record("dbgModuleFind", {num(id), str(name)});
    return &module_rec;
}

static void log_line(int id, int level, const std::string &text)
{
    std::lock_guard<std::mutex> g(mu);
    logs.push_back({id, level, text});
    push_call("log L" + num(level) + "[" + num(id) + "] " + text);
}

void(Dbgf)(dbg_module *, int id, int level, const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    log_line(id, level, fmt(f, ap));
    va_end(ap);
}

// A line that outside input causes is recorded as any other: the limit
// is the real log's.
void dbg_limited(dbg_module *, int id, int level, const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    log_line(id, level, fmt(f, ap));
    va_end(ap);
}

// ---- event loop ----
int evloopRunPrepare(int id) { return record("evloopRunPrepare", {num(id)}); }
int evloopIsAbort(int id)
{
    std::lock_guard<std::mutex> g(mu);
    push_call(join("evloopIsAbort", {num(id)}));
    auto it = results.find("evloopIsAbort");
    if (it != results.end())
        return it->second;
    return id >= 0 && id < 8 && loop_abort[id];
}
int evloopOnce(int id)
{
    int r = record("evloopOnce", {num(id)});
    std::unique_lock<std::mutex> g(mu);
    loop_cv.wait_for(g, std::chrono::seconds(10), [&] { return id < 0 || id >= 8 || loop_abort[id]; });
    return r;
}
int evloopAbort(int id)
{
    int r = record("evloopAbort", {num(id)});
    std::lock_guard<std::mutex> g(mu);
    abort_loop((uint32_t)id);
    return r;
}
int evloopFdAdd(int id, int fd, uint32_t, evloop_fd_cb, void *) { return record("evloopFdAdd", {num(id), num(fd)}); }
int evloopFdMod(int id, int fd, uint32_t) { return record("evloopFdMod", {num(id), num(fd)}); }
int evloopFdDel(int id, int fd) { return record("evloopFdDel", {num(id), num(fd)}); }
int evloopTimerAdd(int id, uint32_t d, uint32_t p, evloop_timer_cb cb, void *arg)
{
    {
        std::lock_guard<std::mutex> g(mu);
        last_timer = cb;
        last_timer_arg = arg;
    }
    return record("evloopTimerAdd", {num(id), num(d), num(p)});
}
int evloopTimerDel(int id, int t) { return record("evloopTimerDel", {num(id), num(t)}); }
// The main loop's own one-shot timer: recorded as the timer it is.
int evloop_runner_timer_add(int id, uint32_t d, evloop_timer_cb cb, void *arg)
{
    return evloopTimerAdd(id, d, 0, cb, arg);
}

// ---- profile ----
int profile_init(int id, const char *path) { return record("profile_init", {num(id), str(path)}); }

const char *profile_get_opts(int id, int section, const char *key, const profile_default *defaults)
{
    record("profile_get_opts", {num(id), num(section), str(key)});
    std::lock_guard<std::mutex> g(mu);
    auto it = profile.find({section, key});
    // Points into the map's own string, so it is valid only until that key is set again or
    // fake_reset runs.
    if (it != profile.end())
        return it->second.c_str();
    // The table ends at a null key and may itself be null. The first entry with a matching key
    // wins, even if the same key appears again.
    for (const profile_default *d = defaults; d && d->key; d++)
        if (std::string(d->key) == key)
            return d->value;
    return nullptr;
}

int profile_reload(int id, const char *path, const profile_key *)
{
    return record("profile_reload", {num(id), str(path)}) == 0 ? 0 : -1;
}

int profile_get_opts_int(int id, int section, const char *key, const profile_default *defaults)
{
    record("profile_get_opts_int", {num(id), num(section), str(key)});
    std::lock_guard<std::mutex> g(mu);
    auto it = profile.find({section, key});
    // atoi keeps the sign, so "-1" gives -1; text that does not start with a number gives 0.
    if (it != profile.end())
        return atoi(it->second.c_str());
    for (const profile_default *d = defaults; d && d->key; d++)
        if (std::string(d->key) == key)
            return d->value ? atoi(d->value) : 0;
    return 0;
}

// ---- command shell ----
int cmdSubMenuAdd(int id, const menu_entry *m)
{
    int r = record("cmdSubMenuAdd", {num(id), m ? str(m->name) : "null"});
    std::lock_guard<std::mutex> g(mu);
    // Keeps the first menu only: start-up adds "services" and then "version", and fake_menu
    // returns "services".
    if (!menu)
        menu = m;
    return r;
}
int cshInit(int port) { return record("cshInit", {num(port)}); }

const char *cmdWordFirst(const char *text)
{
    // The result points into this string and is overwritten by the next call on the same thread.
    // For "  stop 3" it is "stop".
    static thread_local std::string word;
    if (!text)
        return nullptr;
    while (*text == ' ' || *text == '\t')
        text++;
    if (!*text)
        return nullptr;
    const char *e = text;
    while (*e && *e != ' ' && *e != '\t' && *e != '\r' && *e != '\n')
        e++;
    word.assign(text, e);
    return word.c_str();
}

int cmdf(void *, const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    std::string text = fmt(f, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(mu);
    cmd_out += text;
    // The length after formatting, so at most 2047.
    return (int)text.size();
}

int cmdJsonWanted(void *) { return 0; }

int cmdStatusSet(void *, int status)
{
    std::lock_guard<std::mutex> g(mu);
    cmd_status = status;
    return 0;
}

void cmdMenu(void *, const char *) {}
void cmdHelpShort(void *, const char *) {}
void cmdHelpLong(void *, const char *) {}
void cmdQuit(void *, const char *) {}
const char *const cmdHelpShortHelp[] = {"h -- short help", nullptr};
const char *const cmdHelpLongHelp[] = {"help -- long help", nullptr};
const char *const cmdQuitHelp[] = {"q -- quit", nullptr};

// ---- message module ----
int md_init(int id)
{
    int r = record("md_init", {num(id)});
    std::lock_guard<std::mutex> g(mu);
    if (id >= 0 && id < 8) {
        // From here on a CTRL_EXIT for this id reaches its loop.
        loop_open[id] = true;
        // Arms the thread-local destructor that clears the flags when this thread ends.
        this_generation.id = id;
    }
    return r;
}
int md_do_listen_init_cb(int id) { return record("md_do_listen_init_cb", {num(id)}); }
int md_listen_table_register(int id, uint32_t kind, uint32_t event_id, md_event_cb cb)
{
    int r = record("md_listen_table_register", {num(id), num(kind), num(event_id)});
    std::lock_guard<std::mutex> g(mu);
    listeners[kind] = cb;
    return r;
}
int md_send_ctrl_msg_to_service(uint32_t src, uint32_t dst, uint32_t code)
{
    int r = record("md_send_ctrl_msg_to_service", {num(src), num(dst), num(code)});
    std::lock_guard<std::mutex> g(mu);
    // Kept as "source>destination:code", for example "0>3:1".
    md_sent.push_back(num(src) + ">" + num(dst) + ":" + num(code));
    // The other codes are only recorded and have no effect on a loop.
    if (code == CTRL_EXIT)
        exit_loop(dst);
    return r;
}
int md_send_ctrl_msg_to_all_service(uint32_t code)
{
    int r = record("md_send_ctrl_msg_to_all_service", {num(code)});
    std::lock_guard<std::mutex> g(mu);
    md_sent.push_back("0>all:" + num(code));
    // Id 0 is left out: the broadcast does not end the main loop, which needs an evloopAbort of
    // its own.
    if (code == CTRL_EXIT)
        for (uint32_t id = 1; id <= 5; id++)
            exit_loop(id);
    return r;
}
uint32_t md_msg_get_src_service(const md_message *m) { return m ? m->md_src : 0; }
// Asks for at least one byte, since malloc(0) may return null and would look like a failure.
void *md_payload_alloc(size_t len) { return malloc(len ? len : 1); }
size_t md_payload_len(const void *) { return 0; }
void md_payload_free(void *p) { free(p); }
// Takes over the payload and frees it, so the caller must not use it afterwards. md_send_msg does
// the same.
int md_send_driver_msg(uint32_t src, uint32_t value, void *payload)
{
    free(payload);
    return record("md_send_driver_msg", {num(src), num(value)});
}
int md_send_msg(uint32_t src, uint32_t dst, uint32_t type, uint32_t value, void *payload)
{
    free(payload);
    return record("md_send_msg", {num(src), num(dst), num(type), num(value)});
}
int md_raise_terminate(void) { return record("md_raise_terminate"); }

int svc_register_ops(uint32_t id, const svc_ops *) { return record("svc_register_ops", {num(id)}); }
// Asked often (every CTRL_DEINIT_DONE, every health report): answered
// (fake_result) without a record.
static int answer(const char *fn)
{
    std::lock_guard<std::mutex> g(mu);
    auto it = results.find(fn);
    return it == results.end() ? 0 : it->second;
}
int svc_cycle_pending(void) { return answer("svc_cycle_pending"); }
int svc_reinit_failed(uint32_t) { return answer("svc_reinit_failed"); }

// ---- Wi-Fi interface library ----
int wlanif_init(void) { return record("wlanif_init"); }
int wlanif_service_init(uint32_t id) { return record("wlanif_service_init", {num(id)}); }
int wlanif_send_service_nl_to_driver(uint32_t src, uint32_t value, void *payload)
{
    // An address changes from run to run, so only "buf" or "null" is recorded. The payload is not
    // freed and stays with the caller.
    return record("wlanif_send_service_nl_to_driver", {num(src), num(value), payload ? "buf" : "null"});
}
int wlanif_reset_handshake(void) { return record("wlanif_reset_handshake"); }
// Takes no lock, so code between these two calls is not kept apart from other threads in these
// tests.
void wlanif_radio_rdlock(void) {}
void wlanif_radio_unlock(void) {}

// ---- small libraries ----
int db_mgr_init(void) { return record("db_mgr_init"); }
int db_mgr_service_init(uint32_t id) { return record("db_mgr_service_init", {num(id)}); }
// With FAKE_TRACE set, this is the last line the failed start-up test expects on stderr.
int db_mgr_deinit(void) { return record("db_mgr_deinit"); }
int mesh_iface_init(void) { return record("mesh_iface_init"); }
int erp_main_init(void) { return record("erp_main_init"); }
int add_relayfs_to_poll(int id) { return record("add_relayfs_to_poll", {num(id)}); }
int del_relayfs_frm_poll(int id) { return record("del_relayfs_frm_poll", {num(id)}); }
int plat_fail(const char *, int) { return 0; }

// Service-manager reports: none listens to the daemon under test. They are
// not recorded, so that the recorded call sequences stay those of the
// daemon's contract (the notify protocol has tests of its own).
int plat_notify(const char *) { return 1; }
int plat_notify_status(const char *, ...) { return 1; }
int plat_notify_start(int, plat_notify_health_fn) { return 0; }
void plat_notify_update(void) {}
int plat_notify_stopping(void) { return 1; }
void plat_notify_init_done(uint16_t, uint16_t) {}
int plat_liveness_start(int, const char *const[6]) { return 0; }
uint32_t plat_liveness_period_ms(void) { return 0; }
uint32_t plat_liveness_stuck_ms(int) { return 0; }
int plat_liveness_ok(void) { return 1; }
int plat_pidfile_write(void) { return 1; }
void plat_pidfile_remove(void) {}
// The crash report stays out of the daemon under test (a test that faults
// should end as the test framework sees it), unrecorded like the reports.
int plat_crash_init(void) { return 0; }
void plat_crash_objects_changed(void) {}

} // extern "C"
