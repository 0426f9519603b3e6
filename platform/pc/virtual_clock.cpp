/*
 * Implements the clock with awake_, a count of joined participants that are not sleeping, where a
 * released sleep counts as awake. Every call that can bring awake_ to zero calls advanceIfIdle.
 * That call moves now_ to the earliest deadline or event, fires the events that are due, releases
 * the sleepers that are due and wakes them. All state is guarded by lock_.
 */
#include "platform/pc/virtual_clock.h"

#include <algorithm>
#include <limits>

namespace sim::pc {

std::int64_t VirtualClock::now() const {
  std::lock_guard guard(lock_);
  return now_;
}

void VirtualClock::join(Participant& p) {
  std::lock_guard guard(lock_);
  // Joining twice does not count the participant twice.
  if (p.joined) return;
  p.joined = true;
  p.sleeping = false;
  p.released = false;
  p.interrupted = false;
  ++awake_;
}

void VirtualClock::leave(Participant& p) {
  std::lock_guard guard(lock_);
  if (!p.joined) return;
  p.joined = false;
  --awake_;
  // Drops the participant's pending events so that none fires for it after it has left.
  std::erase_if(events_, [&p](const Event& e) { return e.target == &p; });
  advanceIfIdle();
}

bool VirtualClock::sleepUntil(Participant& p, std::int64_t deadline) {
  std::unique_lock guard(lock_);
  // A pending interrupt is used up, and the call returns true without sleeping. A participant that
  // has not joined gets false at once.
  if (p.interrupted || !p.joined) {
    p.interrupted = false;
    return p.joined;
  }
  if (deadline <= now_) return false;
  p.sleeping = true;
  p.released = false;
  p.deadline = deadline;
  sleepers_.push_back(&p);
  // It stops counting itself awake before time can move; if everyone else already sleeps,
  // advanceIfIdle may release this very sleep before the wait below.
  --awake_;
  advanceIfIdle();
  wake_.wait(guard, [&p] { return p.released; });
  // Whoever released the sleep counted it awake again already.
  p.sleeping = false;
  p.released = false;
  std::erase(sleepers_, &p);
  const bool interrupted = p.interrupted;
  p.interrupted = false;
  return interrupted;
}

void VirtualClock::interruptLocked(Participant& p) {
  p.interrupted = true;
  if (p.sleeping && !p.released) {
    p.released = true;
    ++awake_;
    wake_.notify_all();
  }
}

void VirtualClock::interrupt(Participant& p) {
  std::lock_guard guard(lock_);
  interruptLocked(p);
}

void VirtualClock::clearInterrupt(Participant& p) {
  std::lock_guard guard(lock_);
  p.interrupted = false;
}

void VirtualClock::schedule(std::int64_t when, Participant& p, std::function<void()> fire) {
  std::lock_guard guard(lock_);
  if (!p.joined) return;
  events_.push_back(Event{when, &p, std::move(fire)});
  advanceIfIdle();
}

void VirtualClock::advanceIfIdle() {
  // For example, with sleepers due at 100 and 160 and now_ at 50, time jumps to 100 and releases
  // the first sleeper, which ends the loop.
  while (awake_ == 0) {
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    for (const Participant* p : sleepers_) {
      // A kNever sleeper does not hold time at any point.
      if (!p->released && p->deadline != kNever) next = std::min(next, p->deadline);
    }
    for (const Event& e : events_) next = std::min(next, e.when);
    if (next == std::numeric_limits<std::int64_t>::max()) return;
    // max keeps time from going back when an event is already in the past.
    now_ = std::max(now_, next);

    // Events first: a signal due in the same second as the end of a sleep interrupts it.
    for (auto it = events_.begin(); it != events_.end();) {
      if (it->when > now_) {
        ++it;
        continue;
      }
      Event event = std::move(*it);
      it = events_.erase(it);
      if (event.fire) event.fire();
      // An interrupt also releases a sleeper whose deadline falls in the same second, so the loop
      // below skips it and sleepUntil reports it as interrupted.
      interruptLocked(*event.target);
    }
    for (Participant* p : sleepers_) {
      if (!p->released && p->deadline <= now_) {
        p->released = true;
        ++awake_;
      }
    }
    wake_.notify_all();
  }
}

}  // namespace sim::pc
