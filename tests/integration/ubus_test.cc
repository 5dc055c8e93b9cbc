// SPDX-License-Identifier: MIT
// The daemon's ubus object against a real ubusd and the real ubus client,
// each test on a ubusd of its own: every method beside the shell command
// it runs, bad requests, the events across a restart, a failed set-up and
// a driver loss, ubusd going away and coming back, calls during restarts,
// and the shipped ACL.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/emulator.h"
#include "support/clock.h"
#include "support/daemon.h"
#include "support/run.h"
#include "support/ubus.h"
#include "support/status.h"

namespace {

using wct::Bus;
using wct::Daemon;
using wct::Process;
constexpr size_t npos = std::string::npos;

// UBUS_STATUS_* as the client's exit status (ubus -S).
constexpr int kOk = 0, kInvalidArgument = 2, kMethodNotFound = 3, kPermissionDenied = 6,
              kNotSupported = 8;

class Ubus : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!wct::isolated())
            GTEST_SKIP() << "needs root for a private network namespace";
        std::string why = Bus::missing();
        if (!why.empty())
            GTEST_SKIP() << why;
        WCT_SKIP_WITHOUT_SOCK_DIAG();
    }
    void TearDown() override
    {
        if (d_ && d_->pid() > 0) {
            d_->signal(SIGTERM);
            EXPECT_EQ(d_->wait_exit(20000), 0) << "orderly exit (and no leak under ASan)";
        }
        if (drv_.pid() > 0) {
            drv_.write_line("quit");
            drv_.wait_exit(5000);
        }
    }
    void start_drvsim()
    {
        ASSERT_TRUE(drv_.start({wct::bin_path("wlcoord-drvsim"), "--wiphys", "2", "--ifaces", "1",
                                "wlan0"}));
        ASSERT_NE(drv_.wait_output("drvsim: listening on"), npos);
    }
    void start_daemon(wct::Env env = {})
    {
        Daemon::Options o;
        o.config = Daemon::config_all_enabled("wlan0");
        o.env = env;
        o.env.push_back({"WCR_UBUS_SOCKET", bus_.socket()});
        d_ = std::make_unique<Daemon>(o);
        ASSERT_TRUE(d_->start());
    }
    // Bus, driver and daemon up, every service ready, the object on the bus.
    void start_all()
    {
        ASSERT_TRUE(bus_.start());
        start_drvsim();
        start_daemon();
        ASSERT_NE(d_->wait_log("ubus: connected to .*, object wlcoord added"), npos) << d_->log();
        ASSERT_TRUE(wait_all_ready()) << d_->cli({"services", "status"});
    }
    bool wait_all_ready(int timeout_ms = 10000)
    {
        int64_t deadline = wct::now_ms() + timeout_ms;
        for (;;) {
            wct::Status s = wct::status(*d_);
            if (s.handshake == "y" && wct::ready(s, {1, 2, 3, 4, 5}))
                return true;
            if (wct::now_ms() >= deadline)
                return false;
        }
    }
    Bus bus_;
    Process drv_;
    std::unique_ptr<Daemon> d_;
};

// Python's verdict on {"ubus": A, "shell": B}: what `script` prints.
std::string compare(const std::string &ubus, const std::string &shell, const std::string &script)
{
    return wct::python_on_json("{\"ubus\": " + ubus + ", \"shell\": " + shell + "}", script);
}

// status and radio give what "services show" and "radio show" give in
// JSON (numbers as numbers); the methods and their arguments are listed.
TEST_F(Ubus, StatusAndRadioAnswerWhatTheShellShows)
{
    start_all();
    std::string list;
    ASSERT_EQ(bus_.ubus({"-v", "list", "wlcoord"}, &list, 10000, 0, false), kOk);
    for (const char *m : {"\"status\":{}", "\"radio\":{}", "\"reinit\":{\"service\":\"String\"}",
                          "\"restart\":{\"service\":\"String\"}",
                          "\"log_level\":{\"module\":\"String\",\"level\":\"Integer\"}"})
        EXPECT_NE(list.find(m), npos) << m << " in\n" << list;

    std::string u, s;
    ASSERT_EQ(bus_.call("status", "", &u), kOk) << u;
    int st = -1;
    s = d_->cli({"-j", "services", "show"}, &st);
    ASSERT_EQ(st, 0) << s;
    // Uptimes may tick between the two reads.
    EXPECT_EQ(compare(u, s,
                      "for x in (d['ubus'], d['shell']):\n"
                      "  for r in x['services']: r.pop('uptime_s')\n"
                      "assert d['ubus'] == d['shell'], d\n"
                      "assert d['ubus']['driver']['handshake'] is True\n"
                      "print(len(d['ubus']['services']), d['ubus']['pid'] > 0)\n"),
              "5 True\n")
        << u << "\n" << s;

    ASSERT_EQ(bus_.call("radio", "", &u), kOk) << u;
    s = d_->cli({"-j", "radio", "show"}, &st);
    ASSERT_EQ(st, 0) << s;
    EXPECT_EQ(compare(u, s,
                      "assert d['ubus'] == d['shell'], d\n"
                      "l = d['ubus']['link'][0]\n"
                      "print(l['record'], l['connected'], l['handshake'], type(l['sent']).__name__,"
                      " d['ubus']['wiphy_count'])\n"),
              "link 1 complete int 2\n")
        << u << "\n" << s;
}

// reinit and restart take the shell's paths and say what the shell says;
// what the shell refuses is refused with its words; log_level sets levels.
TEST_F(Ubus, CommandsTakeTheShellsPathsAndAnswers)
{
    start_all();
    struct Case {
        const char *method, *args;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {"reinit", R"({"service": "PMLO"})", kNotSupported,
         "Unable to reinit single service: 1, please use all"},
        {"restart", R"({"service": "ENERGYSVC"})", kNotSupported,
         "Unable to stop single service: 5, please all"},
        {"log_level", R"({"module": "PMLO", "level": 2})", kOk, "level of PMLO set to 2"},
        {"log_level", R"({"level": 3})", kOk, "level of every module set to 3"},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(bus_.call(c.method, c.args, &out), c.status) << c.method << " " << c.args;
        EXPECT_EQ(wct::python_on_json(out, "print(d['message'])"), std::string(c.message) + "\n")
            << c.method << " " << c.args << ": " << out;
    }
    std::string levels;
    int st = -1;
    levels = d_->cli({"log", "show"}, &st);
    EXPECT_NE(levels.find("PMLO"), npos) << levels;
    EXPECT_TRUE(std::regex_search(levels, std::regex("PMLO +id 1 +3\\n"))) << levels;

    size_t from = d_->log().size();
    std::string out;
    ASSERT_EQ(bus_.call("reinit", R"({"service": "all"})", &out), kOk) << out;
    EXPECT_EQ(wct::python_on_json(out, "print(d['message'])"), "Prepare re-init all services\n");
    EXPECT_NE(d_->wait_log("All services deinit completed", 10000, from), npos);
    ASSERT_TRUE(wait_all_ready());

    ASSERT_EQ(bus_.call("restart", R"({"service": "all"})", &out), kOk) << out;
    EXPECT_EQ(wct::python_on_json(out, "print(d['message'])"), "Prepare restart all services\n");
    ASSERT_TRUE(wait_all_ready());
    ASSERT_EQ(bus_.call("status", "", &out), kOk);
    EXPECT_EQ(wct::python_on_json(out, "print([s['creations'] for s in d['services']])"),
              "[2, 2, 2, 2, 2]\n")
        << out;
}

// Wrong types, unknown names and huge strings get an error status; the
// daemon goes on answering.
TEST_F(Ubus, BadRequestsGetAnErrorAndTheDaemonGoesOn)
{
    start_all();
    const std::string huge(100000, 'x');
    struct Case {
        std::string method, args;
        int status;
    };
    const Case cases[] = {
        {"nosuch", "", kMethodNotFound},
        {"reinit", "{}", kInvalidArgument},
        {"reinit", R"({"service": 1})", kInvalidArgument},
        {"reinit", R"({"service": ["all"]})", kInvalidArgument},
        {"reinit", R"({"service": "bogus"})", kInvalidArgument},
        {"reinit", R"({"service": "all extra"})", kInvalidArgument},
        {"restart", R"({"service": "all;reinit"})", kInvalidArgument},
        {"restart", "{\"service\": \"" + huge + "\"}", kInvalidArgument},
        {"log_level", R"({"level": "2"})", kInvalidArgument},
        {"log_level", R"({"module": "PMLO"})", kInvalidArgument},
        {"log_level", R"({"module": "NOPE", "level": 2})", kInvalidArgument},
        {"log_level", R"({"module": "PMLO", "level": 1000})", kInvalidArgument},
        {"log_level", R"({"level": 99999999999})", kInvalidArgument},
        {"log_level", R"({"module": "PMLO=1 2", "level": 1})", kInvalidArgument},
        {"log_level", "{\"module\": \"" + huge + "\", \"level\": 1}", kInvalidArgument},
        {"status", "{\"junk\": \"" + huge + "\"}", kOk},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(bus_.call(c.method, c.args, &out), c.status)
            << c.method << " " << c.args.substr(0, 80) << ": " << out.substr(0, 200);
        if (c.status == kInvalidArgument) {  // every refusal says why
            EXPECT_NE(wct::python_on_json(out, "print(d['message'])"), "") << c.method << out;
        }
    }
    std::string out;
    EXPECT_EQ(bus_.call("status", "", &out), kOk);
    EXPECT_TRUE(wait_all_ready());
    EXPECT_EQ(d_->count_log("log level of .* set"), 0) << "no refused request changed a level";
}

// One event, as ubus -S listen prints it: { "wlcoord.service": {...} }.
struct Event {
    std::string type, state, name, reason;
    int id = -1, wiphys = -1;
};

// `ubus listen` on the test's bus, and what it heard.
class Listener {
public:
    explicit Listener(Bus &bus) : bus_(bus) {}
    ~Listener()
    {
        if (p_.pid() > 0) {
            p_.kill(SIGTERM);
            p_.wait_exit();
        }
    }
    // Starts it and waits until it hears: ubusd tells no client when a
    // listener is registered, so a probe event is sent until one arrives.
    bool start(const std::vector<std::string> &patterns, uid_t uid = 0)
    {
        if (!bus_.listen(&p_, patterns, uid))
            return false;
        int64_t deadline = wct::now_ms() + 5000;
        while (wct::now_ms() < deadline) {
            if (bus_.ubus({"send", patterns[0], R"({"state": "probe"})"}) != kOk)
                return false;
            if (p_.wait_output("\"probe\"", 100) != npos)
                return true;
        }
        return false;
    }
    size_t mark() { return p_.output().size(); }
    std::string text() { return p_.output(); }
    // Waits until `want` events of `type` in `state` came after `from`.
    bool wait(const char *type, const char *state, int want, size_t from = 0)
    {
        const std::string re =
            std::string("\"") + type + "\": \\{[^}]*\"state\":\"" + state + "\"";
        int64_t deadline = wct::now_ms() + 10000;
        for (;;) {
            std::string out = p_.output().substr(from);
            std::regex r(re);
            if (std::distance(std::sregex_iterator(out.begin(), out.end(), r),
                              std::sregex_iterator()) >= want)
                return true;
            int left = (int)(deadline - wct::now_ms());
            if (left <= 0 || p_.wait_output(re, left, from + out.size()) == npos)
                return false;
        }
    }
    // The events after `from`, in order.
    std::vector<Event> events(size_t from = 0)
    {
        std::string out = p_.output().substr(from);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        std::string got = wct::python_on_json(
            "[" + std::regex_replace(out, std::regex("\n"), ",") + "]",
            "for e in d:\n"
            "  for t, v in e.items():\n"
            "    print(t, v.get('state'), v.get('id', -1), v.get('name', '-'),"
            " v.get('wiphys', -1), '|' + v.get('reason', ''))\n");
        std::vector<Event> v;
        std::regex line("(\\S+) (\\S+) (-?\\d+) (\\S+) (-?\\d+) \\|(.*)");
        for (std::sregex_iterator m(got.begin(), got.end(), line), end; m != end; ++m) {
            Event e;
            e.type = (*m)[1];
            e.state = (*m)[2];
            e.id = std::stoi((*m)[3]);
            e.name = (*m)[4];
            e.wiphys = std::stoi((*m)[5]);
            e.reason = (*m)[6];
            v.push_back(e);
        }
        return v;
    }

private:
    Bus &bus_;
    Process p_;
};

// Index of the first event from `from` on that matches, or -1.
int find(const std::vector<Event> &v, const char *type, const char *state, int id = -1,
         size_t from = 0)
{
    for (size_t i = from; i < v.size(); i++)
        if (v[i].type == type && v[i].state == state && (id < 0 || v[i].id == id))
            return (int)i;
    return -1;
}

// A restart: each service exits, is created and initialised again, in
// that order; a driver unload and load: "lost" with no wiphy, then "back".
TEST_F(Ubus, EventsFollowARestartAndADriverLoss)
{
    start_all();
    Listener listen(bus_);
    ASSERT_TRUE(listen.start({"wlcoord.service", "wlcoord.driver"}));
    size_t mark = listen.mark();

    int st = -1;
    d_->cli({"services", "restart", "all"}, &st);
    ASSERT_EQ(st, 0);
    ASSERT_TRUE(listen.wait("wlcoord.service", "initialised", 5, mark)) << listen.text();
    std::vector<Event> ev = listen.events(mark);
    const char *names[] = {"", "PMLO", "DETSCHED", "ERP_SERVICE", "ADMCTRL", "ENERGYSVC"};
    for (int id = 1; id <= 5; id++) {
        int ex = find(ev, "wlcoord.service", "exited", id);
        int cr = find(ev, "wlcoord.service", "created", id);
        int in = find(ev, "wlcoord.service", "initialised", id);
        EXPECT_TRUE(ex >= 0 && ex < cr && cr < in) << "service " << id << ": " << ex << " " << cr
                                                   << " " << in << "\n" << listen.text();
        if (cr >= 0) {
            EXPECT_EQ(ev[(size_t)cr].name, names[id]);
        }
    }
    EXPECT_EQ(find(ev, "wlcoord.driver", "lost"), -1) << "a restart is no driver loss";

    mark = listen.mark();
    ASSERT_TRUE(drv_.write_line("unload"));
    ASSERT_TRUE(listen.wait("wlcoord.driver", "lost", 1, mark)) << listen.text();
    ASSERT_TRUE(drv_.write_line("load"));
    ASSERT_TRUE(listen.wait("wlcoord.driver", "back", 1, mark)) << listen.text();
    ev = listen.events(mark);
    int lost = find(ev, "wlcoord.driver", "lost"), back = find(ev, "wlcoord.driver", "back");
    ASSERT_TRUE(lost >= 0 && lost < back) << listen.text();
    EXPECT_EQ(ev[(size_t)lost].wiphys, 0);
    EXPECT_GE(ev[(size_t)back].wiphys, 0);
    EXPECT_EQ(find(ev, "wlcoord.driver", "lost", -1, (size_t)lost + 1), -1) << "one loss, told once";
    ASSERT_TRUE(wait_all_ready());
}

// A set-up that fails is told as "failed", with the failure the status
// shows.
TEST_F(Ubus, AFailedSetUpIsToldWithItsReason)
{
    if (!WCT_FAULTS)
        GTEST_SKIP() << "needs fault injection (WCR_FAIL): configure with -DWLCOORD_FAULTS=ON";
    ASSERT_TRUE(bus_.start());
    Listener listen(bus_);
    ASSERT_TRUE(listen.start({"wlcoord.service"}));
    start_drvsim();
    start_daemon({{"WCR_FAIL", "wlanif_service_init:3"}});
    ASSERT_TRUE(listen.wait("wlcoord.service", "failed", 1)) << listen.text();
    std::vector<Event> ev = listen.events();
    int f = find(ev, "wlcoord.service", "failed");
    ASSERT_GE(f, 0);
    EXPECT_EQ(ev[(size_t)f].id, 3);
    EXPECT_TRUE(std::regex_search(ev[(size_t)f].reason,
                                  std::regex("^wc_erp_service : \\d+ : wlanif init failed$")))
        << ev[(size_t)f].reason;
    std::string out;
    ASSERT_EQ(bus_.call("status", "", &out), kOk);
    EXPECT_EQ(wct::python_on_json(out, "print(d['services'][2]['last_failure'])"),
              ev[(size_t)f].reason + "\n");
}

// ubusd killed (or ended) and started again after an attempt to reach
// it failed: the object answers again within 2 s, and the log has one line
// each way. A daemon started before its bus finds it once it is there.
TEST_F(Ubus, TheObjectComesBackWithItsBus)
{
    start_all();
    for (int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig);
        size_t from = d_->log().size();
        bus_.kill(sig);
        ASSERT_NE(d_->wait_log("ubus: connection to .* lost; connecting again", 5000, from), npos);
        // An attempt fails while the bus is away (a detail line, level 3).
        ASSERT_NE(d_->wait_log("L3: ubus: .* not reachable", 5000, from), npos);
        size_t lost = d_->log().size();
        int64_t t0 = wct::now_ms();
        ASSERT_TRUE(bus_.start());
        ASSERT_NE(d_->wait_log("ubus: connected to", 2000, lost), npos) << d_->log().substr(from);
        std::string out;
        ASSERT_EQ(bus_.call("status", "", &out), kOk) << out;
        EXPECT_LT(wct::now_ms() - t0, 2000);
        const std::string part = d_->log().substr(from);
        const std::regex told("L[01]: ubus: ");
        EXPECT_EQ(std::distance(std::sregex_iterator(part.begin(), part.end(), told),
                                std::sregex_iterator()),
                  2)
            << "one line each way at levels 0 and 1:\n"
            << part;
    }
}

// Bytes waiting to be read on the Unix sockets of process `pid` (ss).
long unix_recv_queue(pid_t pid)
{
    std::string out;
    wct::run({"ss", "-xnp"}, &out);
    long total = 0;
    std::istringstream in(out);
    const std::string who = "pid=" + std::to_string(pid) + ",";
    for (std::string line; std::getline(in, line);) {
        if (line.find(who) == npos)
            continue;
        std::istringstream w(line);
        std::string netid, state;
        long recv_q = 0;
        w >> netid >> state >> recv_q;
        total += recv_q;
    }
    return total;
}

// A call that ubusd handed on before it died is answered into a closed
// socket: libubus's write raises SIGPIPE, which must not end the daemon.
TEST_F(Ubus, AnAnswerToADeadBusDoesNotEndTheDaemon)
{
    start_all();
    ASSERT_TRUE(d_->signal(SIGSTOP));
    Process client;
    ASSERT_TRUE(client.start({Bus::client(), "-S", "-s", bus_.socket(), "-t", "5", "call",
                              "wlcoord", "status"}));
    // The call waits in the stopped daemon's socket.
    int64_t deadline = wct::now_ms() + 5000;
    while (unix_recv_queue(d_->pid()) == 0 && wct::now_ms() < deadline)
        client.wait_exit(10);
    ASSERT_GT(unix_recv_queue(d_->pid()), 0) << "the call never reached the daemon";
    bus_.kill(SIGKILL);
    size_t from = d_->log().size();
    ASSERT_TRUE(d_->signal(SIGCONT));
    ASSERT_NE(d_->wait_log("ubus: connection to .* lost", 5000, from), npos) << d_->log();
    EXPECT_TRUE(wait_all_ready()) << "the daemon lives on";
    client.wait_exit(10000);
}

TEST_F(Ubus, ADaemonStartedBeforeItsBusFindsIt)
{
    start_drvsim();
    start_daemon();
    ASSERT_NE(d_->wait_log("ubus: .* not reachable"), npos);
    ASSERT_TRUE(bus_.start());
    ASSERT_NE(d_->wait_log("ubus: connected to", 5000), npos);
    EXPECT_EQ(bus_.call("status"), kOk);
}

// 1,000 calls while restarts run, from the shell and from the bus: every
// call is answered, the daemon is whole afterwards and holds no more
// descriptors or threads than before.
TEST_F(Ubus, AThousandCallsDuringRestarts)
{
    start_all();
    // A first round of each kind, so that what is made once (the shell's
    // and the bus's own descriptors) is there before the figures.
    std::string out;
    ASSERT_EQ(bus_.call("restart", R"({"service": "all"})", &out), kOk);
    ASSERT_TRUE(wait_all_ready());
    int fds = d_->fd_count(), threads = d_->thread_count();

    std::atomic<bool> stop{false};
    std::atomic<int> restarts{0};
    std::thread restarter([&] {
        while (!stop) {
            int st = -1;
            d_->cli({"services", "restart", "all"}, &st);
            if (st == 0)
                restarts++;
        }
    });
    int failed = 0;
    for (int i = 0; i < 1000; i++) {
        std::string method = i % 100 == 99 ? "restart" : i % 2 ? "radio" : "status";
        int st = bus_.call(method, method == "restart" ? R"({"service": "all"})" : "", &out);
        if (st != kOk && failed++ < 5)
            ADD_FAILURE() << "call " << i << " " << method << ": " << st << " " << out;
    }
    stop = true;
    restarter.join();
    EXPECT_EQ(failed, 0);
    EXPECT_GT(restarts, 0);
    ASSERT_TRUE(wait_all_ready());
    // A session or a call that just ended may still be closing.
    int64_t deadline = wct::now_ms() + 10000;
    while ((d_->fd_count() > fds || d_->thread_count() > threads) && wct::now_ms() < deadline)
        d_->wait_log("\\n(?!)", 20);
    EXPECT_LE(d_->fd_count(), fds);
    EXPECT_LE(d_->thread_count(), threads);
    ASSERT_EQ(bus_.call("status", "", &out), kOk);
    EXPECT_EQ(wct::python_on_json(out, "print(all(s['initialised'] for s in d['services']))"),
              "True\n");
}

// The shipped ACL (its group made the test user's): that group reads the
// status and the radios and hears the events, and may not change anything.
TEST_F(Ubus, TheShippedAclLetsItsGroupOnlyRead)
{
    std::string acl = wct::read_file(WCT_SOURCE_DIR "/packaging/openwrt/files/wlcoord-acl.json");
    ASSERT_NE(acl.find("\"group\": \"wlcoord\""), npos) << acl;
    wct::TempDir dir("wct-acl.");
    acl.replace(acl.find("\"wlcoord\""), 9, "\"nogroup\"");
    ASSERT_TRUE(dir.write("wlcoord.json", acl));
    chmod(dir.file("wlcoord.json").c_str(), 0644);
    ASSERT_TRUE(bus_.start(dir.path()));
    start_drvsim();
    start_daemon();
    ASSERT_NE(d_->wait_log("ubus: connected to .*, object wlcoord added"), npos) << d_->log();
    ASSERT_TRUE(wait_all_ready());

    constexpr uid_t kNobody = 65534;  // group nogroup
    struct Case {
        std::vector<std::string> words;
        int status;
    };
    const Case cases[] = {
        {{"call", "wlcoord", "status"}, kOk},
        {{"call", "wlcoord", "radio"}, kOk},
        {{"call", "wlcoord", "restart", R"({"service": "all"})"}, kPermissionDenied},
        {{"call", "wlcoord", "reinit", R"({"service": "all"})"}, kPermissionDenied},
        {{"call", "wlcoord", "log_level", R"({"level": 3})"}, kPermissionDenied},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(bus_.ubus(c.words, &out, 10000, kNobody), c.status) << c.words[2] << out;
    }
    EXPECT_EQ(d_->count_log("Prepare re|level of"), 0) << "nothing was changed";

    Listener listen(bus_);
    ASSERT_TRUE(listen.start({"wlcoord.service"}, kNobody));
    std::string out;
    ASSERT_EQ(bus_.call("restart", R"({"service": "all"})", &out), kOk) << "root may";
    EXPECT_TRUE(listen.wait("wlcoord.service", "created", 5)) << listen.text();
}

}  // namespace
