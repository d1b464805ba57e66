/*
 * Captures the caller's stack as text and logs it as one error.
 */
#include "log/stack_trace.h"

#include "log/log.h"
#include "utils/call_stack.h"

namespace gw::log {

void PrintStack() { Errorf("[PANIC_STACK]:{}", CaptureStack(4096)); }

}  // namespace gw::log
