// Call-stack capture for the fault guard of the monitors.
#pragma once

#include <string>

namespace gw {

// The calling thread's call stack as text, cut after max_bytes bytes (even inside a line).
std::string CaptureStack(size_t max_bytes = 4096);

// Logs the calling thread's call stack (at most 4096 bytes) at error level: "[PANIC_STACK]:%s".
void PrintStack();

}  // namespace gw
