#pragma once

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace gw {

// Blocks SIGPIPE on the calling thread for the object's lifetime, for writes that cannot ask for
// MSG_NOSIGNAL (a pipe, or a library's socket writes): a reader that went away gives EPIPE instead
// of ending the process. A SIGPIPE raised meanwhile is taken before the mask is restored.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    blocked_here_ = sigismember(&old_, SIGPIPE) == 0;
  }
  ~ScopedSigpipeBlock() {
    if (!blocked_here_) return;
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{};
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool blocked_here_ = false;
};

}  // namespace gw
