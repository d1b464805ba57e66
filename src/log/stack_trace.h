// Logging of the calling thread's call stack, for fault guards.
#pragma once

namespace gw::log {

// Logs the calling thread's call stack (at most 4096 bytes) at error level, as one entry
// "[PANIC_STACK]:" followed by the frames.
void PrintStack();

}  // namespace gw::log
