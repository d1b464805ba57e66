#include "utils/call_stack.h"

#include <gtest/gtest.h>

#include "log/stack_trace.h"
#include "support/log_capture.h"

namespace gw {
namespace {

std::string Recurse(int depth, size_t max) {
  return depth == 0 ? CaptureStack(max) : Recurse(depth - 1, max) + "";
}

TEST(CallStackTest, StackIsCutAtTheLimit) {
  std::string deep = Recurse(150, 4096);
  EXPECT_EQ(deep.size(), 4096u);  // 150 frames are well over 4096 bytes
  EXPECT_LE(Recurse(2, 100).size(), 100u);
}

TEST(CallStackTest, PrintStackLogsOneErrorLine) {
  testing::LogCapture capture;
  log::PrintStack();
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kError);
  EXPECT_TRUE(records[0].message.starts_with("[PANIC_STACK]:#0 ")) << records[0].message;
  EXPECT_LE(records[0].message.size(), std::string("[PANIC_STACK]:").size() + 4096);
  EXPECT_NE(records[0].message.find("PrintStack"), std::string::npos);
}

}  // namespace
}  // namespace gw
