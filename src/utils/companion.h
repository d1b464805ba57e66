// The daemon's companion files: programs and modules it runs or loads that are installed with it,
// in lib/gatewarden beside the directory of the daemon's binary (/usr/bin/gatewarden:
// /usr/lib/gatewarden/), or in lib/gatewarden below it (a build directory). Found from where the
// running binary is, so that an installation under any prefix, a package and a build directory
// all work without a setting, and a daemon never runs another version's companions.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace gw {

// The path of the companion called name: the first of <dir's parent>/lib/gatewarden/<name> and
// <dir>/lib/gatewarden/<name> that exists, dir being the running binary's directory. Error:
// "cannot find <name> (looked in <first dir> and <second dir>)".
Result<std::string> CompanionPath(std::string_view name);

}  // namespace gw
