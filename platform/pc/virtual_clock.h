// The simulated machine's time of day, in whole seconds, which only sleeping moves.
//
// Every running simulated process is a participant, and so may be anyone else who
// wants time to wait for it (the console between its commands).  Time stands still
// while any participant is awake; once all of them sleep it jumps to the earliest
// point something is due: the end of a sleep, or an event scheduled for that second.
// A daemon's ninety-minute pause therefore costs nothing, and a process alone on the
// machine never waits.
//
// A sleep ends early when its participant is interrupted (a signal).  An interrupt
// that comes while the participant is awake makes its next sleep return at once,
// unless clearInterrupt() is called before (when signals are delivered).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <climits>
#include <functional>
#include <mutex>
#include <vector>

namespace sim::pc {

class VirtualClock {
 public:
  class Participant {
   private:
    friend class VirtualClock;
    bool joined = false;
    bool sleeping = false;
    bool released = false;  // a sleep that is over, still counted awake
    bool interrupted = false;
    std::int64_t deadline = 0;
  };

  // A deadline that never comes: the sleep lasts until an interrupt, and time does not
  // wait for it.
  static constexpr std::int64_t kNever = INT64_MAX;

  explicit VirtualClock(std::int64_t start) : now_(start) {}

  std::int64_t now() const;

  void join(Participant& p);
  // Also forgets the events scheduled for it.
  void leave(Participant& p);

  // Sleeps until `deadline`; false when the time came, true when interrupted first.
  bool sleepUntil(Participant& p, std::int64_t deadline);
  void interrupt(Participant& p);
  void clearInterrupt(Participant& p);

  // At `when`, runs `fire` (under the clock's lock: it must only set flags) and
  // interrupts `p`; nothing happens for a participant that is not joined.  An event
  // in the past fires when time next moves, or at once when
  // nobody is awake.
  void schedule(std::int64_t when, Participant& p, std::function<void()> fire);

 private:
  struct Event {
    std::int64_t when;
    Participant* target;
    std::function<void()> fire;
  };
  void interruptLocked(Participant& p);
  void advanceIfIdle();  // with the lock held

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::int64_t now_;
  int awake_ = 0;
  std::vector<Participant*> sleepers_;
  std::vector<Event> events_;
};

}  // namespace sim::pc
