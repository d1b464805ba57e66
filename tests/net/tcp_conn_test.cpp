#include "net/tcp_conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "net/loopback_pair.h"
#include "support/bytes.h"

namespace gw {
namespace {

using gw::testing::MakeLoopbackPair;
using gw::testing::ReadExactly;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

using testing::Bytes;

TEST(TcpConnTest, AddressesOfBothEnds) {
  auto p = MakeLoopbackPair();
  // MakeLoopbackPair hands back empty optionals when a step of it fails, so both ends are checked
  // before they are dereferenced.
  ASSERT_TRUE(p.client && p.server);
  EXPECT_EQ(p.client->LocalAddr(), p.server->RemoteAddr());
  EXPECT_EQ(p.client->RemoteAddr(), p.server->LocalAddr());
  EXPECT_TRUE(p.client->LocalAddr().starts_with("127.0.0.1:"));
  EXPECT_NE(p.client->LocalAddr(), p.client->RemoteAddr());
}

// Nagle's algorithm can only hold back a write that follows another: the option is set before the
// second write that sends bytes, by either kind of write, and a one-write exchange never pays it.
TEST(TcpConnTest, NoDelayFromTheSecondWriteOn) {
  auto no_delay = [](int fd) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
    return v != 0;
  };
  for (bool now : {false, true}) {
    SCOPED_TRACE(now ? "WriteNow" : "Write");
    auto p = MakeLoopbackPair();
    ASSERT_TRUE(p.client && p.server);
    auto msg = Bytes("ab");
    auto write = [&] { return now ? p.client->WriteNow(msg) : p.client->Write(msg); };
    EXPECT_FALSE(no_delay(p.client->fd()));
    ASSERT_TRUE(write());
    EXPECT_FALSE(no_delay(p.client->fd()));
    ASSERT_TRUE(write());
    EXPECT_TRUE(no_delay(p.client->fd()));
    // Both two-byte writes must arrive whole and in order, with the option being set between them.
    EXPECT_EQ(ReadExactly(*p.server, 4, 4), Bytes("abab"));
  }
}

TEST(TcpConnTest, BytesArriveAndEndOfStreamIsEof) {
  auto p = MakeLoopbackPair();
  ASSERT_TRUE(p.client && p.server);
  auto msg = Bytes("hello over loopback");
  auto w = p.client->Write(msg);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, msg.size());
  // Reads of at most 4 bytes take the 19-byte message in five or more steps, so bytes left over by
  // one read must still be there for the next.
  EXPECT_EQ(ReadExactly(*p.server, msg.size(), 4), msg);
  ASSERT_TRUE(p.client->Close());
  uint8_t buf[8];
  auto r = p.server->Read(buf);
  // End of stream comes back as an error, not as a successful read of zero bytes.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "EOF");
  EXPECT_TRUE(r.error().IsEof());
}

TEST(TcpConnTest, ReadDeadlinePassesWithTimeoutError) {
  auto p = MakeLoopbackPair();
  ASSERT_TRUE(p.client && p.server);
  // Taken before the deadline is computed from it, so a read that returns early shows up as less
  // than 150 ms.
  const auto start = steady_clock::now();
  ASSERT_TRUE(p.client->SetDeadline(start + milliseconds(150)));
  uint8_t buf[8];
  auto r = p.client->Read(buf);
  const auto waited = steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout());
  EXPECT_EQ(r.error().Text(),
            "read tcp " + p.client->LocalAddr() + "->" + p.client->RemoteAddr() + ": i/o timeout");
  EXPECT_GE(waited, milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(10));  // bounded, not a speed goal
}

TEST(TcpConnTest, DeadlineAlreadyPastFailsEvenWithDataWaiting) {
  auto p = MakeLoopbackPair();
  ASSERT_TRUE(p.client && p.server);
  auto msg = Bytes("x");
  ASSERT_TRUE(p.server->Write(msg));
  ASSERT_TRUE(p.client->SetReadDeadline(steady_clock::now() - milliseconds(1)));
  uint8_t buf[1];
  auto r = p.client->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout());
  // Lifting the deadline makes the waiting byte readable.
  ASSERT_TRUE(p.client->SetReadDeadline(kNoDeadline));
  // The read that timed out must not have consumed the byte.
  EXPECT_EQ(ReadExactly(*p.client, 1), msg);
}

TEST(TcpConnTest, WriteDeadlinePassesWhenThePeerDoesNotRead) {
  auto p = MakeLoopbackPair();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.client->SetWriteDeadline(steady_clock::now() + milliseconds(200)));
  std::vector<uint8_t> big(32 << 20);  // far more than both socket buffers hold
  auto w = p.client->Write(big);
  // Some of the bytes have gone into the buffers by now, yet the outcome is an error and not a
  // short count.
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().IsTimeout());
  EXPECT_EQ(w.error().Text(),
            "write tcp " + p.client->LocalAddr() + "->" + p.client->RemoteAddr() + ": i/o timeout");
}

// A handler that does nothing still interrupts a blocking system call, which an ignored signal
// would not do.
void NoopHandler(int) {}

TEST(TcpConnTest, SignalsDoNotBreakAWait) {
  struct sigaction sa {};
  sa.sa_handler = NoopHandler;  // no SA_RESTART: waits see EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  auto p = MakeLoopbackPair();
  ASSERT_TRUE(p.client && p.server);

  std::atomic<bool> done = false;
  std::optional<Result<size_t>> result;
  std::vector<uint8_t> buf(4);
  std::thread reader([&] {
    // A failed ASSERT here only leaves the lambda. The flag done then stays false and the check
    // after join() catches it.
    ASSERT_TRUE(p.client->SetDeadline(steady_clock::now() + std::chrono::seconds(10)));
    result = p.client->Read(buf);
    done = true;
  });
  const pthread_t handle = reader.native_handle();
  // Twenty signals 5 ms apart cover about 100 ms, so that some arrive while the reader is already
  // waiting.
  for (int k = 0; k < 20; ++k) {
    ::pthread_kill(handle, SIGUSR1);
    std::this_thread::sleep_for(milliseconds(5));  // spacing between signals, not a wait
  }
  auto msg = Bytes("ping");
  ASSERT_TRUE(p.server->Write(msg));
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(done);
  ASSERT_TRUE(*result) << result->error().Text();
  EXPECT_EQ(**result, 4u);
  EXPECT_EQ(buf, msg);
}

TEST(TcpConnTest, ClosedConnectionRefusesEverything) {
  auto p = MakeLoopbackPair();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.client->Close());
  // The addresses must still be readable after Close, because the errors below name them.
  const std::string ends = p.client->LocalAddr() + "->" + p.client->RemoteAddr();
  auto c = p.client->Close();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "close tcp " + ends + ": use of closed network connection");
  uint8_t buf[1];
  auto r = p.client->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read tcp " + ends + ": use of closed network connection");
  EXPECT_FALSE(p.client->Write(buf));
  EXPECT_FALSE(p.client->SetDeadline(steady_clock::now()));
}

}  // namespace
}  // namespace gw
