// The start-up routine of the daemon: command line, version, configuration, local address, then
// the services in their order. It returns only when start-up ends early; otherwise it blocks for
// ever and the process runs until it is killed.
#pragma once

#include <string>

#include "config/config.h"

namespace gw {

// The one validated configuration; written before any background thread starts, then only read.
extern Config g_config;
// The chosen local address: local_ip as configured, else the first IPv4 address of eth0, else "".
extern std::string g_local_ip;

// The first usable IPv4 address of the interface in dotted-decimal form, or "" after logging
// "getIPStringFromInterface failed, err:%v" at error level.
std::string GetIpStringFromInterface(const std::string& name);

// Runs the daemon; returns the process's exit status when start-up ends before running.
int RunMain(int argc, char** argv);

}  // namespace gw
