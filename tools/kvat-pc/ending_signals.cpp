/*
 * A detached thread sigwaits on the three blocked signals, keeps the first, hands each to the
 * handler under the lock and writes a wake byte.
 */
#include "ending_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <thread>

namespace kvatpc {

EndingSignals::EndingSignals() {
  sigemptyset(&set_);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, sig);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  // A closed terminal must not end the run at its next output before the power-off.
  std::signal(SIGPIPE, SIG_IGN);
  // On failure both ends stay -1, so wakeFd() reports -1 and the thread skips the write.
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  std::thread([this] {
    for (int sig = 0; sigwait(&set_, &sig) == 0;) {
      int none = 0;
      // Succeeds only while received_ is 0, so later signals never replace the first.
      received_.compare_exchange_strong(none, sig);
      {
        std::lock_guard guard(lock_);
        if (handler_) handler_(sig);
      }
      const char byte = 1;
      if (wake_[1] >= 0) (void)!::write(wake_[1], &byte, 1);
    }
  }).detach();
}

void EndingSignals::handle(Handler handler) {
  std::lock_guard guard(lock_);
  handler_ = std::move(handler);
}

EndingSignals& endingSignals() {
  static EndingSignals signals;
  return signals;
}

}  // namespace kvatpc
