// SPDX-License-Identifier: MIT
// Fixture of the core unit tests: a clean daemon state and a clean fake
// platform before each test, no thread or open plug-in left after it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_platform.h"

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Lets service threads be created again once a test's shutdown began (the
// daemon never does: its process ends). Only while no service thread
// exists, so nothing reads the flag meanwhile; a test that calls it with one
// fails.
void services_shutdown_reset();

// Waits until `cond` holds or `ms` have passed, looking again whenever the
// fake platform records a call or a log line or a service thread ends.
bool wait_for(const std::function<bool()> &cond, int ms = 5000);

// The texts of the recorded calls and log lines with the source line
// numbers of "%s : %d :" reports replaced by N.
std::vector<std::string> normalized(const std::vector<std::string> &calls);

// Log texts only, in order; with `id` >= 0 only the lines written on
// behalf of that service.
std::vector<std::string> log_texts(int id = -1);

// Copies the stand-in plug-in `file` into the plug-in folder, or removes it.
void plugdir_put(const std::string &file, const std::string &from = "");
void plugdir_remove(const std::string &file);
void plugdir_fill();
