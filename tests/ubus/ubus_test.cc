// SPDX-License-Identifier: MIT
// Calls the platform makes on its bus connection (plat_ubus_call), with a
// real ubusd and the smallest object on it; the test's thread is the main
// thread and runs loop 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "platform/evloop.h"
#include "support/process.h"
#include "support/run.h"
#include "support/ubus.h"
#include "ubus/ubus.h"

namespace {

constexpr int kOk = 0, kTimeout = 7;

struct Answer {
    bool done = false;
    int status = -1;
    std::string reply;
};

void on_answer(void *arg, int status, const char *reply)
{
    Answer *a = static_cast<Answer *>(arg);
    a->done = true;
    a->status = status;
    a->reply = reply ? reply : "(none)";
}

void on_deadline(void *arg) { *static_cast<bool *>(arg) = true; }

// Runs loop 0 until the answer is in or 5 s have passed.
bool wait_answer(const Answer &a)
{
    bool late = false;
    int t = evloopTimerAdd(0, 5000, 0, on_deadline, &late);
    while (!a.done && !late)
        evloopOnce(0);
    if (!late)
        evloopTimerDel(0, t);
    return a.done;
}

// Runs loop 0 until the connection is up again or 5 s have passed.
bool wait_connected()
{
    bool late = false;
    int t = evloopTimerAdd(0, 5000, 0, on_deadline, &late);
    while (!plat_ubus_connected() && !late)
        evloopOnce(0);
    if (!late)
        evloopTimerDel(0, t);
    return plat_ubus_connected();
}

// One bus for the process: the platform connects once per process.
class UbusCall : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!wct::Bus::missing().empty())
            return;
        bus_ = new wct::Bus;
        object_ = new wct::Process;
        if (!bus_->start() || !bus_->start_object(object_))
            return;
        setenv("WCR_UBUS_SOCKET", bus_->socket().c_str(), 1);
        plat_ubus_start();
    }
    static void TearDownTestSuite()
    {
        delete object_;
        delete bus_;
    }
    void SetUp() override
    {
        std::string why = wct::Bus::missing();
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_EQ(plat_ubus_connected(), 1);
    }
    static wct::Bus *bus_;
    static wct::Process *object_;
};
wct::Bus *UbusCall::bus_;
wct::Process *UbusCall::object_;

// An answer comes to the callback on loop 0, with the reply as JSON.
TEST_F(UbusCall, TheAnswerComesOnTheMainLoop)
{
    Answer a;
    ASSERT_EQ(plat_ubus_call("wct", "echo", R"({"n": 7, "s": "x\"y"})", on_answer, &a), 0);
    EXPECT_FALSE(a.done) << "nothing is waited for in the call";
    ASSERT_TRUE(wait_answer(a));
    EXPECT_EQ(a.status, kOk);
    EXPECT_EQ(wct::python_on_json(a.reply, "print(d['n'], d['s'])"), "7 x\"y\n") << a.reply;

    Answer b;
    ASSERT_EQ(plat_ubus_call("wct", "ping", nullptr, on_answer, &b), 0);
    ASSERT_TRUE(wait_answer(b));
    EXPECT_EQ(b.status, kOk);
    EXPECT_EQ(b.reply, "(none)");
}

// What cannot be sent is refused at once, and no callback runs.
TEST_F(UbusCall, WhatCannotBeSentIsRefused)
{
    Answer a;
    EXPECT_EQ(plat_ubus_call("nosuch", "ping", nullptr, on_answer, &a), -1);
    EXPECT_EQ(plat_ubus_call("wct", "echo", "not json", on_answer, &a), -1);
    EXPECT_EQ(plat_ubus_call("wct", "echo", "[1, 2]", on_answer, &a), -1);
    int from_other = 0;
    std::thread([&] { from_other = plat_ubus_call("wct", "ping", nullptr, on_answer, &a); }).join();
    EXPECT_EQ(from_other, -1) << "only the main thread calls";
    EXPECT_FALSE(a.done);
}

// A call still open when ubusd goes away ends with a time-out status.
TEST_F(UbusCall, AnOpenCallEndsWhenTheBusGoes)
{
    object_->kill(SIGSTOP);  // the object takes the call and never answers
    Answer a;
    ASSERT_EQ(plat_ubus_call("wct", "ping", nullptr, on_answer, &a), 0);
    bus_->kill(SIGKILL);
    ASSERT_TRUE(wait_answer(a));
    EXPECT_EQ(a.status, kTimeout);
    EXPECT_EQ(plat_ubus_connected(), 0);
    object_->kill(SIGKILL);
    object_->wait_exit();
    // The bus back for the tests after this one.
    ASSERT_TRUE(bus_->start());
    ASSERT_TRUE(wait_connected());
    ASSERT_TRUE(bus_->start_object(object_));
}

}  // namespace
