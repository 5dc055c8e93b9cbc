// SPDX-License-Identifier: MIT
// A stand-in for the daemon around one service, for the tests of the
// service bodies (sample plug-ins, fault plug-ins, the built-in ERP body).
//
// The test's main thread plays service 0: it owns endpoint 0 and runs loop 0
// while it waits. A service_thread runs a service the way the daemon's
// thread functions do. The process logs every level to a file of its own,
// and the plug-ins' period is short (20 ms); see host.cc.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One message that reached endpoint 0.
struct host_msg {
    uint32_t src;
    uint32_t type;          // MD_MSG_DRIVER or MD_MSG_CONTROL
    uint32_t value;         // control code, or the driver message's value
    // Driver payloads, as parsed:
    std::string problem;    // empty when the netlink message is well formed
    size_t len;             // md_payload_len of the payload
    uint16_t nl_type;
    uint32_t nl_pid;
    std::vector<std::pair<uint16_t, uint32_t>> attrs; // u32 attributes
};

// Sets the process up as service 0 (log, endpoint 0 listener). Idempotent.
void host_init();

// Everything endpoint 0 received so far, in order.
const std::vector<host_msg> &host_inbox();

// Runs loop 0 on the calling (main) thread until `done()` holds or
// `timeout_ms` passed. Returns done().
bool host_pump_until(const std::function<bool()> &done, int timeout_ms = 10000);

// Waits for the next driver report from `src` after inbox position `from`;
// returns its index, or -1 at the deadline.
int host_wait_report(uint32_t src, size_t from);
// Waits for CTRL_DEINIT_DONE from `src` after inbox position `from`.
bool host_wait_deinit_done(uint32_t src, size_t from);

// The value of u32 attribute `type` of a driver message, or -1 when absent.
int64_t host_attr(const host_msg &m, uint16_t type);

// True when the log holds a line that contains `text`.
bool host_log_has(const std::string &text);

// True when the file `path` is mapped into this process.
bool host_mapped(const std::string &path);

// Fills the radio table: wiphy index 0 with two interfaces, 1 with one,
// 2 with none. Call while no service thread runs.
void host_radio_fill();
void host_radio_clear();

// The thread of service `id`, set up the way the daemon sets up its
// service threads: dbgInit1, md_init, the entry (with the endpoint hooked
// before it when `hook_first`, as the ERP thread does, else after it),
// evloopRunPrepare, then the loop until it is aborted. A failed entry ends
// the thread without running the loop.
class service_thread {
public:
    service_thread(uint32_t id, std::function<int()> entry, bool hook_first = false);
    ~service_thread();  // sends CTRL_EXIT if it still runs, then joins

    // Waits for the entry's result (INT32_MIN at the deadline).
    int entry_result(int timeout_ms = 10000);
    // Waits until the thread has left its loop (or failed its set-up), then
    // joins it. False at the deadline.
    bool wait_ended(int timeout_ms = 10000);

private:
    void run();

    uint32_t id_;
    std::function<int()> entry_;
    bool hook_first_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool have_result_ = false;
    int result_ = 0;
    bool ended_ = false;
    std::thread thread_;
};
