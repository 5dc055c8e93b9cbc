// SPDX-License-Identifier: MIT
// Profile reader: syntax, section map, defaults, and bad input of every kind.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/profile.h"

namespace {

// The defaults table as the daemon hands it: the same key, "enable", stands
// several times with different defaults; the first pair with the key wins.
const profile_default kDefaults[] = {
    {"NetlinkInterface", "wlnl0"},
    {"enable", "0"},
    {"enable", "1"},
    {"retries", "3"},
    {"bad_default", "x1"},
    {nullptr, nullptr},
};

class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/rt_profile_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
    }
    void TearDown() override
    {
        unlink(path_.c_str());
        profile_init(0, nullptr);
    }
    void load(const std::string &text)
    {
        FILE *f = fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        ASSERT_EQ(profile_init(0, path_.c_str()), 0);
    }
    static std::string get(int section, const char *key)
    {
        const char *v = profile_get_opts(0, section, key, kDefaults);
        return v ? v : "(null)";
    }
    std::string path_;
};

struct Case {
    const char *name;
    std::string text;
    int section;
    const char *key;
    const char *want;      // profile_get_opts
    int want_int;          // profile_get_opts_int
};

TEST_F(ProfileTest, LookupsFollowSectionsDefaultsAndSkipBadInput)
{
    const std::string big(2000, 'a');
    const Case cases[] = {
        {"value in its section", "[main]\nNetlinkInterface = wl7\n", 1, "NetlinkInterface", "wl7", 0},
        {"section map", "[pmlo]\nenable=1\n[erp]\nenable=2\n[detsched]\nenable=3\n"
                        "[admctrl]\nenable=4\n[energy]\nenable=5\n", 9, "enable", "5", 5},
        {"section map erp", "[pmlo]\nenable=1\n[erp]\nenable=2\n", 4, "enable", "2", 2},
        {"section names are case-insensitive", "[DetSched]\nenable=1\n", 7, "enable", "1", 1},
        {"missing key: first default of that key", "[pmlo]\nother=1\n", 3, "enable", "0", 0},
        {"same key in another section does not leak", "[pmlo]\nenable=1\n", 8, "enable", "0", 0},
        {"unknown section number: default", "[main]\nenable=1\n", 2, "enable", "0", 0},
        {"no default at all", "[main]\n", 1, "nokey", "(null)", 0},
        {"comments and blanks", "# c\n; c\n\n  [main]  \n\t# x\nretries = 7 \n", 1, "retries", "7", 7},
        {"value keeps inner ; and #", "[main]\nNetlinkInterface = a;b#c\n", 1, "NetlinkInterface",
         "a;b#c", 0},
        {"CRLF line ends", "[main]\r\nretries = 9\r\n", 1, "retries", "9", 9},
        {"later pair wins", "[main]\nretries=1\nretries=2\n", 1, "retries", "2", 2},
        {"last line without newline", "[main]\nretries=4", 1, "retries", "4", 4},
        {"non-integer: default used", "[main]\nretries = 12abc\n", 1, "retries", "12abc", 3},
        {"integer out of range: default", "[main]\nretries = 99999999999\n", 1, "retries",
         "99999999999", 3},
        {"negative integer", "[main]\nretries = -5\n", 1, "retries", "-5", -5},
        {"non-integer default gives 0", "[main]\n", 1, "bad_default", "x1", 0},
        {"line without '=' skipped", "[main]\njunk line\nretries=5\n", 1, "retries", "5", 5},
        {"missing ']' ignores its pairs", "[main]\nretries=5\n[erp\nretries=6\n", 1, "retries",
         "5", 5},
        {"missing ']' does not feed the previous section", "[pmlo]\n[erp\nenable=1\n", 3,
         "enable", "0", 0},
        {"text after ']'", "[main] x\nretries=6\n", 1, "retries", "3", 3},
        {"pairs before a header ignored", "retries=8\n[main]\n", 1, "retries", "3", 3},
        {"empty key", "[main]\n = 4\nretries=2\n", 1, "retries", "2", 2},
        {"empty value", "[main]\nNetlinkInterface =\n", 1, "NetlinkInterface", "", 0},
        {"binary junk line skipped", std::string("[main]\nretries=\x01\x02\xff\nretries") +
                                         std::string("\0=1\n", 4) + "NetlinkInterface=ok\n",
         1, "NetlinkInterface", "ok", 0},
        {"overlong line skipped whole", "[main]\nretries=" + big + "\nNetlinkInterface=wl1\n", 1,
         "NetlinkInterface", "wl1", 0},
        {"overlong line keeps its value out", "[main]\nretries=" + big + "\n", 1, "retries", "3",
         3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        load(c.text);
        EXPECT_EQ(get(c.section, c.key), c.want);
        EXPECT_EQ(profile_get_opts_int(0, c.section, c.key, kDefaults), c.want_int);
    }
}

TEST_F(ProfileTest, MissingOrNoFileGivesDefaults)
{
    EXPECT_EQ(profile_init(0, "/nonexistent/dir/wlcoord.conf"), -1);
    EXPECT_EQ(get(1, "NetlinkInterface"), "wlnl0");
    EXPECT_EQ(profile_get_opts_int(0, 3, "enable", kDefaults), 0);
    EXPECT_EQ(profile_init(0, nullptr), 0);
    EXPECT_EQ(get(1, "retries"), "3");
    EXPECT_EQ(profile_get_opts(0, 1, "retries", nullptr), nullptr);
    EXPECT_EQ(profile_get_opts(0, 1, nullptr, kDefaults), nullptr);
    EXPECT_EQ(profile_get_opts_int(0, 1, "retries", nullptr), 0);
}

TEST_F(ProfileTest, HugeSingleLineAndOversizedFileAreBounded)
{
    // A 1 MiB line: skipped, the reader stops at its size bound, no crash.
    load("[main]\nretries=" + std::string(1 << 20, '7') + "\n[erp]\nenable=1\n");
    EXPECT_EQ(profile_get_opts_int(0, 1, "retries", kDefaults), 3);
    EXPECT_EQ(profile_get_opts_int(0, 4, "enable", kDefaults), 0);  // beyond the bound
    // What comes before the bound is kept.
    std::string padding;
    for (int i = 0; i < 30000; ++i)
        padding += "# padding line\n";
    load("[main]\nretries=6\n" + padding + "[erp]\nenable=1\n");
    EXPECT_EQ(profile_get_opts_int(0, 1, "retries", kDefaults), 6);
    EXPECT_EQ(profile_get_opts_int(0, 4, "enable", kDefaults), 0);
}

TEST_F(ProfileTest, StringsLiveUntilTheNextInit)
{
    load("[main]\nNetlinkInterface=wl9\n");
    const char *a = profile_get_opts(0, 1, "NetlinkInterface", kDefaults);
    const char *b = profile_get_opts(0, 1, "NetlinkInterface", kDefaults);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a, "wl9");
}

}  // namespace
