// SPDX-License-Identifier: MIT
// The configuration read: interface name cases and the enable keys.
#include <string.h>

#include "core/core.h"
#include "core_fixture.h"

namespace {

// Feeds wc_main_read_config from the fake profile and checks what it leaves in wcs, in the log and
// in the list of recorded platform calls. The first test walks a table of interface names, from a
// short one to an absent key, and shows that the enable keys are read only when a name is present.
// The second gives every section its own enable value and follows each one to its field in wcs.
class ConfigTest : public CoreTest {};

struct NameCase {
    const char *what;
    const char *value;  // null: key absent
    // Expected length line, null when none may appear. The logged number is the name's length plus
    // two: "wlan0" has 5 characters and gives 7, and the empty name gives 2.
    const char *len_line;
    const char *stored;
    bool enables_read;
};

TEST_F(ConfigTest, InterfaceName)
{
    const NameCase cases[] = {
        {"plain", "wlan0", "wc_main_read_config: config file interface len = 7", "wlan0", true},
        {"twelve cut to nine", "abcdefghijkl", "wc_main_read_config: config file interface len = 14",
         "abcdefghi", true},
        {"nine stored whole", "abcdefghi", "wc_main_read_config: config file interface len = 11",
         "abcdefghi", true},
        {"empty", "", "wc_main_read_config: config file interface len = 2", "", false},
        {"absent", nullptr, nullptr, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once for the whole table, so each row clears the records, the profile and wcs
        // itself. Otherwise the "absent" row would still find the name set by an earlier one.
        fake_reset();
        memset(&wcs, 0, sizeof wcs);
        if (c.value)
            fake_profile_set(1, "NetlinkInterface", c.value);
        wc_main_read_config();

        std::vector<std::string> want;
        if (c.len_line)
            want.push_back(c.len_line);
        if (c.enables_read) {
            want.push_back(std::string("wc_main_read_config: config file interface = ") + c.stored);
            // No enable key in the file: the first "enable" default, 1.
            want.push_back("wc_main_read_config: config PMLO Enable = 1");
            want.push_back("wc_main_read_config: config Energysvc Enable = 1");
            want.push_back("wc_main_read_config: config AdmCtrl Enable = 1");
            want.push_back("wc_main_read_config: config detsched Enable = 1");
            want.push_back("wc_main_read_config: config ERP service = 1");
        } else {
            want.push_back("wc_main_read_config: No NL Interface configured");
        }
        // Compares the complete log in order, so an extra, missing or moved line fails the row.
        EXPECT_EQ(log_texts(), want);
        EXPECT_STREQ(wcs.nl_ifname, c.stored);
        EXPECT_EQ(fake_calls_of("profile_get_opts_int").size(), c.enables_read ? 5u : 0u);
        if (!c.enables_read) {
            // The OR is 0 only if all five fields are 0.
            EXPECT_EQ(wcs.pmlo_enable | wcs.energy_enable | wcs.admctrl_enable |
                          wcs.detsched_enable | wcs.erp_enable,
                      0);
        }
    }
}

TEST_F(ConfigTest, EnableValuesAreStoredAsGivenInSectionOrder)
{
    // The five enable values differ from one another, so a section stored in the wrong field shows
    // up. 7 and -1 also show that a value is not reduced to 0 or 1.
    fake_profile_set(1, "NetlinkInterface", "wlan0");
    fake_profile_set(3, "enable", "2");
    fake_profile_set(9, "enable", "0");
    fake_profile_set(8, "enable", "1");
    fake_profile_set(7, "enable", "7");
    fake_profile_set(4, "enable", "-1");
    wc_main_read_config();
    EXPECT_EQ(fake_calls_of("profile_get_opts_int"),
              (std::vector<std::string>{"profile_get_opts_int(0,3,\"enable\")",
                                        "profile_get_opts_int(0,9,\"enable\")",
                                        "profile_get_opts_int(0,8,\"enable\")",
                                        "profile_get_opts_int(0,7,\"enable\")",
                                        "profile_get_opts_int(0,4,\"enable\")"}));
    EXPECT_EQ(wcs.pmlo_enable, 2);
    EXPECT_EQ(wcs.energy_enable, 0);
    EXPECT_EQ(wcs.admctrl_enable, 1);
    EXPECT_EQ(wcs.detsched_enable, 7);
    EXPECT_EQ(wcs.erp_enable, -1);
    EXPECT_TRUE(fake_has_log("wc_main_read_config: config PMLO Enable = 2", 1));
    EXPECT_TRUE(fake_has_log("wc_main_read_config: config ERP service = -1", 1));
}

} // namespace
