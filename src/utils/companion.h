// The daemon's companion programs: what it runs that is installed with it, in lib/gatewarden
// beside the directory of the daemon's binary (/usr/bin/gatewarden: /usr/lib/gatewarden/), or in
// lib/gatewarden below it (a build directory). Found from where the running binary is, so that an
// installation under any prefix, a package and a build directory all work without a setting, a
// relocated installation carries its companions and a daemon never runs another version's. No
// setting or environment variable changes where they come from.
//
// A companion receives the robot's credentials, so a file that someone else could have written is
// never used: the file and every directory on its way from "/" must belong to root or to the
// daemon's own user, and nobody else may write them (a directory that others may write is passed
// through only with the sticky bit, as /tmp, where they cannot replace what is not theirs).
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace gw {

// The canonical path of the companion called name: the first of
// <dir's parent>/lib/gatewarden/<name> and <dir>/lib/gatewarden/<name> that exists, dir being the
// running binary's directory, once CheckOwnedFile accepts it. Errors: "cannot find <name> (looked
// in <first dir> and <second dir>)" when neither exists; CheckOwnedFile's error when the one found
// is refused.
Result<std::string> CompanionPath(std::string_view name);

// Resolves the absolute path one component at a time and checks every entry on the way, symbolic
// links and the directories they lead to included: each belongs to root or to the effective user,
// no directory is writable by its group or by others unless it has the sticky bit, and the file at
// the end is a regular file that only its owner may write. Returns the canonical path. Errors
// name the entry and the reason: "<path>: owned by uid 1000", "<path>: writable by others",
// "<path>: writable by its group", "<path>: not a regular file", "<path>: <errno text>".
Result<std::string> CheckOwnedFile(std::string_view path);

}  // namespace gw
