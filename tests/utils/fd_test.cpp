#include "utils/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "utils/sigpipe.h"

namespace gw {
namespace {

std::atomic<int> fd_test_interrupts{0};
void CountFdTestInterrupt(int) { fd_test_interrupts.fetch_add(1); }

// A buffer larger than a pipe holds, so the writer blocks, is interrupted by signals (no
// SA_RESTART) and is left partial writes: every byte still arrives once, in order.
TEST(WriteAllTest, WholeBufferThroughBlockingAndInterruptedWrites) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = CountFdTestInterrupt;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd reader(fds[0]), writer(fds[1]);

  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  std::atomic<bool> done{false};
  int result = -1;
  std::thread t([&] {
    result = WriteAll(writer.get(), data);
    done = true;
  });
  std::string got;
  char buf[4096];
  while (got.size() < data.size()) {
    ssize_t n = ::read(reader.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
    if (!done) ::pthread_kill(t.native_handle(), SIGUSR1);
  }
  t.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(got == data);
  EXPECT_GT(fd_test_interrupts.load(), 0);
}

// A failure returns the errno of the write that failed; nothing to write is success at once.
TEST(WriteAllTest, FailuresReturnTheErrno) {
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  EXPECT_EQ(WriteAll(-1, ""), 0);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd reader(fds[0]), writer(fds[1]);
  EXPECT_EQ(WriteAll(writer.get(), std::string(1 << 20, 'x')), EAGAIN);  // full, non-blocking

  reader.reset();
  ScopedSigpipeBlock no_sigpipe;
  EXPECT_EQ(WriteAll(writer.get(), "x"), EPIPE);
}

}  // namespace
}  // namespace gw
