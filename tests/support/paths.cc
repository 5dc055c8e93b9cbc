// SPDX-License-Identifier: MIT
#include "support/paths.h"

namespace wct {

// Joins paths onto folders fixed at compile time by WCT_BUILD_DIR and WCT_PLUGIN_DIR, without
// checking that they exist.
std::string bin_path(const std::string &tool)
{
    return std::string(WCT_BUILD_DIR) + "/bin/" + tool;
}
std::string build_path(const std::string &rel) { return std::string(WCT_BUILD_DIR) + "/" + rel; }
std::string plugin_dir() { return WCT_PLUGIN_DIR; }

}  // namespace wct
