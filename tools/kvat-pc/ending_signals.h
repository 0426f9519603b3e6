// Ctrl-C, SIGTERM and SIGHUP, which end a console run or the demo after a clean
// power-off.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>

namespace kvatpc {

// The signals are taken by a thread of their own and blocked everywhere else: the first
// call of endingSignals() comes before the machine's threads start, and they inherit
// the mask.  The thread hands each signal to the handler at once, so that a running
// command stops, and wakes a line reader through a pipe.
class EndingSignals {
 public:
  using Handler = std::function<void(int sig)>;
  EndingSignals();
  EndingSignals(const EndingSignals&) = delete;
  EndingSignals& operator=(const EndingSignals&) = delete;

  // The first signal that came, or 0.
  int received() const { return received_.load(); }
  // Readable once a signal came (-1 when no pipe could be made).
  int wakeFd() const { return wake_[0]; }
  // Who is told of each signal from now on (none: nobody).
  void handle(Handler handler);

 private:
  sigset_t set_{};
  int wake_[2] = {-1, -1};
  std::atomic<int> received_{0};
  std::mutex lock_;
  Handler handler_;
};

// The process's one instance, made at the first call; it and its thread outlive every
// run.
EndingSignals& endingSignals();

}  // namespace kvatpc
