// Values fixed when the daemon is built (written by cmake/build_info.cmake); any may be empty.
#pragma once

namespace gw {

extern const char* const kSoftwareVersion;  // the project version
extern const char* const kGitRevision;      // 7 hexadecimal digits of the commit, or empty
extern const char* const kBuildTime;        // local time of the build, YYYY-MM-DDTHH:MM:SS
extern const char* const kApiVersion;       // Unix seconds of the build

}  // namespace gw
