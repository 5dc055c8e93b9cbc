// SPDX-License-Identifier: MIT
// Paths of the build under test.
#pragma once

#include <string>

namespace wct {

std::string bin_path(const std::string &tool);   // <build>/bin/<tool>
std::string build_path(const std::string &rel);  // <build>/<rel>
std::string plugin_dir();                        // the daemon's plug-in folder

}  // namespace wct
