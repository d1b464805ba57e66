// The composition root of the daemon: command line, version, configuration, local address, then
// the modules built from the configuration's values in their order. It returns only when start-up
// ends early; otherwise it blocks for ever and the process runs until it is killed.
#pragma once

#include <string>

namespace gw {

// The first usable IPv4 address of the interface in dotted-decimal form, or "" after logging
// "getIPStringFromInterface failed, err:<reason>" at error level.
std::string GetIpStringFromInterface(const std::string& name);

// Runs the daemon; returns the process's exit status when start-up ends before running.
int RunMain(int argc, char** argv);

}  // namespace gw
