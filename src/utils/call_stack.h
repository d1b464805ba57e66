// Call-stack capture, for the fault guard of the monitors (log/stack_trace.h logs it).
#pragma once

#include <string>

namespace gw {

// The calling thread's call stack as text, cut after max_bytes bytes (even inside a line).
std::string CaptureStack(size_t max_bytes = 4096);

}  // namespace gw
