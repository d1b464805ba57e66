# Writes the build-time values of the daemon into OUT, touching the file only when a value changed
# or on the first build. Called on every build by the build_info target.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=7 HEAD
                OUTPUT_VARIABLE GIT_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE git_rc)
if(NOT git_rc EQUAL 0)
  set(GIT_REVISION "")
endif()
if(EXISTS ${OUT})
  file(READ ${OUT} previous)
  string(REGEX MATCH "kGitRevision = \"([^\"]*)\"" _ "${previous}")
  if(CMAKE_MATCH_1 STREQUAL GIT_REVISION AND previous MATCHES "kSoftwareVersion = \"${VERSION}\"")
    return()  # keep the first build's time while nothing else changed
  endif()
endif()
string(TIMESTAMP BUILD_TIME "%Y-%m-%dT%H:%M:%S")
string(TIMESTAMP API_VERSION "%s" UTC)
file(WRITE ${OUT} "// Generated at build time; do not edit.
#include \"build_info.h\"
namespace gw {
const char* const kSoftwareVersion = \"${VERSION}\";
const char* const kGitRevision = \"${GIT_REVISION}\";
const char* const kBuildTime = \"${BUILD_TIME}\";
const char* const kApiVersion = \"${API_VERSION}\";
}  // namespace gw
")
