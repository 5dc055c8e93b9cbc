// SPDX-License-Identifier: MIT
// The driver link against wlcoord-drvsim: handshake, reports into the radio
// table, payloads out, the hold of the handshake while a deinitialise
// cycle runs, driver loss and reconnection, bad input, peer credentials.
//
// The test thread plays the daemon's main thread: it runs loop 0, on which
// the link lives; drvsim's output is watched on the same loop, so every
// wait is a run of the loop until a condition holds or a deadline passes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/emulator.h"
#include "support/as_user.h"
#include "support/process.h"
#include "platform/dbg.h"
#include "platform/evloop.h"
#include "platform/md.h"
#include "platform/wlanif.h"
#include "wlcoord/service.h"
#include "wlcoord/state.h"

namespace {

std::string g_ifname;

// Runs loop 0 until `pred` holds or `ms` have passed.
bool pump_until(const std::function<bool()> &pred, int ms = 5000)
{
    static bool expired;
    expired = false;
    int t = evloopTimerAdd(0, (uint32_t)ms, 0, [](void *) { expired = true; }, nullptr);
    while (!pred() && !expired)
        evloopOnce(0);
    if (!expired && t > 0)
        evloopTimerDel(0, t);
    return pred();
}

// wlcoord-drvsim, its output read on loop 0.
class Drvsim {
public:
    bool start(const std::vector<std::string> &args, uid_t uid = 0)
    {
        std::vector<std::string> argv = {WCT_DRVSIM};
        argv.insert(argv.end(), args.begin(), args.end());
        wct::Process::Options o;
        o.uid = uid;
        if (!proc_.start(argv, o))
            return false;
        running_ = true;
        out_ = proc_.take_out_fd();
        evloopFdAdd(0, out_, EPOLLIN, on_out, this);
        return pump_until([this] { return has("listening on"); });
    }
    ~Drvsim() { stop(); }

    void stop()
    {
        if (!running_)
            return;
        running_ = false;
        proc_.close_stdin();
        if (!pump_until([this] { return eof_; }, 5000))
            proc_.kill(SIGKILL);
        proc_.wait_exit(10000);
        evloopFdDel(0, out_);
        close(out_);
    }
    void cmd(const std::string &line) { ASSERT_TRUE(proc_.write_line(line)); }
    bool has(const std::string &text, size_t from = 0) const
    {
        return out.find(text, from) != std::string::npos;
    }
    pid_t pid() const { return proc_.pid(); }
    // What became of it, for a failure's message.
    std::string fate()
    {
        proc_.running();
        return proc_.fate() + "; output: " + out;
    }
    bool wait(const std::string &text, size_t from = 0, int ms = 5000)
    {
        return pump_until([&] { return has(text, from); }, ms);
    }
    // The same without running loop 0: the link reads nothing meanwhile.
    bool wait_unpumped(const std::string &text, size_t from = 0, int ms = 5000)
    {
        for (int waited = 0; !has(text, from) && waited < ms; waited += 10) {
            pollfd p = {out_, POLLIN, 0};
            if (poll(&p, 1, 10) > 0)
                on_out(out_, 0, this);
        }
        return has(text, from);
    }
    std::string out;

private:
    static void on_out(int fd, uint32_t, void *arg)
    {
        auto *self = static_cast<Drvsim *>(arg);
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            self->out.append(buf, (size_t)n);
        if (n == 0) {
            self->eof_ = true;
            evloopFdDel(0, fd);
        }
    }
    wct::Process proc_;
    bool running_ = false;
    int out_ = -1;
    bool eof_ = false;
};

bool bit0() { return (wc_init_done_get() & 1u) != 0; }

int valid_ifaces(int slot)
{
    wlanif_radio_rdlock();
    int n = wcs.wiphy[slot].if_count;
    wlanif_radio_unlock();
    return n;
}

int bands(int slot)
{
    int n = 0;
    wlanif_radio_rdlock();
    for (wc_band_record *b = wcs.wiphy[slot].bands; b; b = b->next)
        n++;
    wlanif_radio_unlock();
    return n;
}

void *nl_payload(size_t buflen, uint32_t nl_len)
{
    auto *p = static_cast<uint8_t *>(md_payload_alloc(buflen));
    memset(p, 0xab, buflen);
    nlmsghdr h = {};
    h.nlmsg_len = nl_len;
    h.nlmsg_type = 0x20;
    memcpy(p, &h, buflen < sizeof h ? buflen : sizeof h);
    return p;
}

class DriverLink : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("WCR_DBG_LEVELS", "0", 1);
        setenv("WCR_DRIVER_LINK", "sim", 1);
        static const dbg_options opt = {"WC", "WCR_DBG_LEVELS"};
        dbgInit1(0, &opt);
        wcs.dbg = dbgModuleFind(0, "wc_main");
        md_init(0);
        evloopRunPrepare(0);
        g_ifname = "lt" + std::to_string(getpid() % 10000000);
        memset(wcs.nl_ifname, 0, sizeof wcs.nl_ifname);
        memcpy(wcs.nl_ifname, g_ifname.data(), g_ifname.size());
        ASSERT_EQ(wlanif_init(), 0);
    }

    // A drvsim with a completed handshake and its wiphys in the table.
    void connect(Drvsim &d, const std::vector<std::string> &args, int wiphys)
    {
        std::vector<std::string> a = args;
        a.push_back(g_ifname);
        ASSERT_TRUE(d.start(a)) << d.fate();
        ASSERT_TRUE(d.wait("connected")) << d.out;
        // After a driver loss the handshake waits for the end of the
        // deinitialise cycle; the daemon's main thread then resets it.
        // A second HELLO makes the first one's ACK stale, which the link
        // must ignore.
        wlanif_reset_handshake();
        ASSERT_TRUE(d.wait("handshake")) << d.out;
        ASSERT_TRUE(pump_until([&] { return bit0() && wcs.wiphy_count == wiphys; }))
            << d.out;
        // drvsim reads everything pending before a command: once it has
        // answered this one, both HELLOs' lines are in its output.
        size_t m = d.out.size();
        d.cmd("stats");
        ASSERT_TRUE(d.wait("stats total", m)) << d.out;
    }
    void TearDown() override
    {
        if (!drv_.has("connected"))
            return;
        drv_.stop();
        pump_until([] { return wcs.wiphy_count == 0 && !bit0(); });
    }
    Drvsim drv_;
};

TEST_F(DriverLink, HandshakeFillsTable)
{
    connect(drv_, {"--wiphys", "2", "--ifaces", "3"}, 2);
    ASSERT_TRUE(pump_until([] { return valid_ifaces(0) == 3 && valid_ifaces(1) == 3; }));
    wlanif_radio_rdlock();
    EXPECT_STREQ(wcs.wiphy[0].name, "phy0");
    EXPECT_STREQ(wcs.wiphy[1].name, "phy1");
    EXPECT_EQ(wcs.wiphy[1].index, 1);
    wlanif_radio_unlock();
    EXPECT_EQ(bands(0), 2);
    EXPECT_EQ(bands(1), 2);
    EXPECT_EQ(wcs.wiphy[0].bands->data[0], 1);

    // Interface and wiphy reports at run time.
    drv_.cmd("add-if 1 wlan9");
    ASSERT_TRUE(pump_until([] { return valid_ifaces(1) == 4; }));
    drv_.cmd("del-if phy1 wlan9");
    ASSERT_TRUE(pump_until([] { return valid_ifaces(1) == 3; }));
    drv_.cmd("add-wiphy phy7 7");
    ASSERT_TRUE(pump_until([] { return wcs.wiphy_count == 3; }));
    EXPECT_EQ(wcs.wiphy[2].index, 7);
    drv_.cmd("del-wiphy phy7");
    ASSERT_TRUE(pump_until([] { return wcs.wiphy_count == 2; }));
    EXPECT_TRUE(bit0());
}

TEST_F(DriverLink, PayloadsCarrySourceAndValueAndBadOnesAreDropped)
{
    connect(drv_, {"--wiphys", "1"}, 1);
    EXPECT_EQ(wlanif_send_service_nl_to_driver(1, 7, nullptr), -1);

    struct Case {
        size_t buflen;
        uint32_t nl_len;
        int result;
    } cases[] = {
        {32, 1000, -1},   // header claims more than the buffer
        {32, 8, -1},      // shorter than a header
        {8, 8, -1},       // buffer shorter than a header
        {64, 32, 0},      // only nlmsg_len bytes go out
        {32, 32, 0},
    };
    for (const Case &c : cases) {
        void *p = nl_payload(c.buflen, c.nl_len);
        EXPECT_EQ(wlanif_send_service_nl_to_driver(1, 7, p), c.result) << c.buflen << "/" << c.nl_len;
        md_payload_free(p);
    }
    void *p = nl_payload(48, 48);
    EXPECT_EQ(wlanif_send_service_nl_to_driver(4, 9, p), 0);
    md_payload_free(p);
    drv_.cmd("stats");
    ASSERT_TRUE(drv_.wait("stats total=3")) << drv_.out;
    EXPECT_TRUE(drv_.has("stats src=1 value=7 count=2"));
    EXPECT_TRUE(drv_.has("stats src=4 value=9 count=1"));
    EXPECT_TRUE(drv_.has("payload src=1 value=7 len=32"));
    EXPECT_FALSE(drv_.has("len=64"));
}

TEST_F(DriverLink, UnloadHoldsHandshakeUntilReset)
{
    connect(drv_, {"--wiphys", "2", "--ifaces", "1"}, 2);
    size_t mark = drv_.out.size();
    drv_.cmd("unload");
    ASSERT_TRUE(pump_until([] { return wcs.wiphy_count == 0; }));
    EXPECT_FALSE(bit0());

    // The link sends no HELLO before the cycle has ended, so a load now
    // has nothing to answer.
    drv_.cmd("load");
    drv_.cmd("stats");
    ASSERT_TRUE(drv_.wait("stats total", mark)) << drv_.out;
    EXPECT_FALSE(drv_.has("handshake", mark));
    EXPECT_FALSE(drv_.has("hello", mark));

    // The end of the cycle resets the handshake.
    drv_.cmd("unload");
    ASSERT_TRUE(drv_.wait("unloaded", drv_.out.size()));
    mark = drv_.out.size();
    wlanif_reset_handshake();
    ASSERT_TRUE(drv_.wait("held (unloaded)", mark)) << drv_.out;
    EXPECT_FALSE(bit0());
    drv_.cmd("load");
    ASSERT_TRUE(drv_.wait("handshake", mark));
    ASSERT_TRUE(pump_until([] { return bit0() && wcs.wiphy_count == 2; }));
}

// What the table says: wiphys, their valid interfaces and their band lists
// by contents.
std::string table_text()
{
    std::string t;
    wlanif_radio_rdlock();
    for (const auto &w : wcs.wiphy) {
        t += std::string(w.name) + " " + std::to_string(w.index) + " " + std::to_string(w.valid) +
             " " + std::to_string(w.if_count) + ":";
        int valid = 0;
        for (const auto &e : w.ifs) {
            if (e.valid != 1)
                continue; // a removed slot keeps whatever it held
            valid++;
            t += " " + std::string(e.name, strnlen(e.name, sizeof e.name)) + "/" +
                 std::to_string(e.data[0]);
        }
        if (valid != w.if_count)
            t += " COUNT MISMATCH";
        for (const wc_band_record *b = w.bands; b; b = b->next)
            t += " band" + std::to_string(b->data[0]);
        t += "\n";
    }
    t += "count " + std::to_string(wcs.wiphy_count);
    wlanif_radio_unlock();
    return t;
}

// A new handshake on a connection whose every report is in the table (a
// restart, the end of a deinitialise cycle) asks the driver for nothing
// again: it answers, announces nothing, and what it reports meanwhile is
// applied as always. A report the link could not use makes the next
// handshake ask for the whole state, also one lost while that handshake's
// HELLO is on its way.
TEST_F(DriverLink, ANewHandshakeAsksForTheWholeStateOnlyAfterAReportWasLost)
{
    connect(drv_, {"--wiphys", "2", "--ifaces", "2"}, 2);
    ASSERT_TRUE(pump_until([] { return valid_ifaces(0) == 2 && valid_ifaces(1) == 2; }));
    const std::string before = table_text();

    size_t mark = drv_.out.size();
    wlanif_reset_handshake();
    EXPECT_FALSE(bit0());
    drv_.cmd("add-if 1 ath9");
    ASSERT_TRUE(drv_.wait("(daemon in sync)", mark)) << drv_.out;
    ASSERT_TRUE(pump_until([] { return bit0() && valid_ifaces(1) == 3; })) << table_text();
    drv_.cmd("del-if phy1 ath9");
    drv_.cmd("stats");
    ASSERT_TRUE(drv_.wait("stats total", mark)) << drv_.out;
    EXPECT_FALSE(drv_.has("announced", mark)) << drv_.out;
    EXPECT_EQ(table_text(), before);

    // An interface of a wiphy the table does not have; the reports after
    // it show when the link has read it.
    drv_.cmd("add-if 42 lost0");
    drv_.cmd("add-if 1 ath9");
    ASSERT_TRUE(pump_until([] { return valid_ifaces(1) == 3; })) << table_text();
    drv_.cmd("del-if phy1 ath9");
    ASSERT_TRUE(pump_until([] { return valid_ifaces(1) == 2; })) << table_text();
    mark = drv_.out.size();
    wlanif_reset_handshake();
    ASSERT_TRUE(drv_.wait("announced 2 wiphys", mark)) << drv_.out;
    EXPECT_FALSE(drv_.has("in sync", mark)) << drv_.out;
    ASSERT_TRUE(pump_until([&] { return bit0() && table_text() == before; })) << table_text();

    // Lost before the answer to a HELLO that said the table was in sync:
    // the link asks again before the handshake counts.
    mark = drv_.out.size();
    drv_.cmd("add-if 42 lost1");
    ASSERT_TRUE(drv_.wait_unpumped("add-if 42 lost1", mark)) << drv_.out;
    wlanif_reset_handshake();
    ASSERT_TRUE(drv_.wait("announced 2 wiphys", mark)) << drv_.out;
    EXPECT_TRUE(drv_.has("(daemon in sync)", mark)) << drv_.out;
    ASSERT_TRUE(pump_until([&] { return bit0() && table_text() == before; })) << table_text();
}

TEST_F(DriverLink, BadInputNeverCorruptsTheTable)
{
    connect(drv_, {"--wiphys", "1", "--ifaces", "2"}, 1);
    ASSERT_TRUE(drv_.wait("announced 1"));
    drv_.cmd("stats"); // everything announced has been read once this is seen
    ASSERT_TRUE(drv_.wait("stats total"));
    const std::string before = table_text();
    const char *bad[] = {
        "raw 0100",                                       // shorter than a header
        "raw 10000000120000000000000000000000",           // WIPHY_NEW without attributes
        "raw ff000000120000000000000000000000",           // length past the frame
        "raw 14000000990000000000000000000000ffffffff",   // unknown type
        "raw 180000001200000000000000000000000800020070687930", // name not terminated
        "raw 18000000120000000000000000000000ff00020070687930", // attribute past the end
        // IF_NEW with interface data of 5 bytes
        "raw 2c00000014000000000000000000000008000300000000000600050078000000090006000102030405000000",
        "junk 65536",
        "junk 200000", // more than a frame holds
        "junk 3",
    };
    for (const char *b : bad)
        drv_.cmd(b);
    drv_.cmd("flood 100000");
    ASSERT_TRUE(drv_.wait("flood sent 100000", 0, 30000)) << drv_.out;
    // The link still answers: a new handshake completes.
    size_t mark = drv_.out.size();
    wlanif_reset_handshake();
    ASSERT_TRUE(drv_.wait("handshake", mark, 30000));
    ASSERT_TRUE(pump_until([] { return bit0(); }, 30000));
    ASSERT_TRUE(pump_until([&] { return table_text() == before; })) << table_text() << "\n--\n"
                                                                     << before;
    EXPECT_EQ(bands(0), 2);
}

TEST_F(DriverLink, LossRemovesWiphysAndPayloadsAreDroppedUntilReconnect)
{
    connect(drv_, {"--wiphys", "3"}, 3);
    drv_.stop();
    ASSERT_TRUE(pump_until([] { return wcs.wiphy_count == 0; }));
    EXPECT_FALSE(bit0());
    void *p = nl_payload(32, 32);
    EXPECT_EQ(wlanif_send_service_nl_to_driver(2, 5, p), -1);
    md_payload_free(p);

    Drvsim again;
    connect(again, {"--wiphys", "1"}, 1);
    EXPECT_FALSE(again.has("payload"));
    again.stop();
    pump_until([] { return wcs.wiphy_count == 0; });
}

// A driver that stops reading for a while: payloads wait in the link's
// bounded queue and all reach it once it reads again; only past the bound
// are payloads refused.
TEST_F(DriverLink, PayloadsWaitWhileTheDriverLagsAndOnlyPastTheBoundAreDropped)
{
    connect(drv_, {"--wiphys", "1", "--quiet"}, 1);
    void *p = nl_payload(16384, 16384);
    ASSERT_EQ(kill(drv_.pid(), SIGSTOP), 0);
    int accepted = 0, refused = 0;
    for (int i = 0; i < 1000; i++) {
        if (wlanif_send_service_nl_to_driver(3, 1, p) == 0)
            accepted++;
        else
            refused++;
    }
    // The socket's buffers hold some, the queue 4 MiB more: far more than a
    // socket alone, far less than the flood.
    EXPECT_GT(accepted, 256);
    EXPECT_GT(refused, 0);
    ASSERT_EQ(kill(drv_.pid(), SIGCONT), 0);
    // Once the driver reads, every accepted payload reaches it.
    std::string want = "stats src=3 value=1 count=" + std::to_string(accepted);
    ASSERT_TRUE(pump_until([&] {
        size_t m = drv_.out.size();
        drv_.cmd("stats");
        return drv_.wait("stats total", m) && drv_.has(want, m);
    }, 20000)) << drv_.out.substr(drv_.out.size() > 2000 ? drv_.out.size() - 2000 : 0);
    // And the link is back to direct sends.
    EXPECT_EQ(wlanif_send_service_nl_to_driver(3, 2, p), 0);
    md_payload_free(p);
}

TEST_F(DriverLink, PeerOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the driver as another user";
    if (std::string why = wct::unreachable_for(65534); !why.empty())
        GTEST_SKIP() << why;
    Drvsim other;
    std::vector<std::string> a = {g_ifname};
    ASSERT_TRUE(other.start(a, 65534)) << other.fate();
    wlanif_reset_handshake();
    ASSERT_TRUE(other.wait("daemon disconnected", 0, 10000)) << other.out;
    EXPECT_FALSE(other.has("handshake"));
    EXPECT_FALSE(bit0());
}

} // namespace
