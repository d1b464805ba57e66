/*
 * Checks that a listener asked for port 0 reports the port it really got, that Accept gives up
 * after its time-out and fails after Close, and that closing frees the port.
 */
#include "net/tcp_listener.h"

#include <gtest/gtest.h>

namespace gw {
namespace {

using std::chrono::milliseconds;

TEST(TcpListenerTest, AcceptTimesOutAndRefusesAfterClose) {
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->Addr().ends_with(":0"));
  auto a = l->Accept(milliseconds(50));
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().IsTimeout());
  EXPECT_EQ(a.error().Text(), "accept tcp " + l->Addr() + ": i/o timeout");
  ASSERT_TRUE(l->Close());
  EXPECT_FALSE(l->Accept(milliseconds(50)));
  auto again = TcpListener::Listen(l->Addr());  // the port is free again
  EXPECT_TRUE(again) << again.error().Text();
}

}  // namespace
}  // namespace gw
