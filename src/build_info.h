// Values fixed when a program is built (written by cmake/build_info.cmake); any may be empty.
// Only the programs built with them (the daemon, the relay) may include this header.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <string>

#include "utils/fd.h"

namespace gw {

extern const char* const kSoftwareVersion;  // the project version
extern const char* const kGitRevision;      // 7 hexadecimal digits of the commit, or empty
extern const char* const kBuildTime;        // local time of the build, YYYY-MM-DDTHH:MM:SS
extern const char* const kApiVersion;       // Unix seconds of the build

// What -v prints: "Software version: <v>\nGit revision: <rev>\nBuild time: <time>(<seconds>)\n".
inline std::string VersionText() {
  return fmt::format("Software version: {}\nGit revision: {}\nBuild time: {}({})\n",
                     kSoftwareVersion, kGitRevision, kBuildTime, kApiVersion);
}

// -v: writes VersionText() to standard output; returns the exit status, 0.
inline int PrintVersion() {
  WriteAll(STDOUT_FILENO, VersionText());
  return 0;
}

}  // namespace gw
