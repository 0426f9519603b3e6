// Spinlocks and reader-writer spinlocks with their checks, and the interrupt flag.
//
// Mutual exclusion is real (threads spin, then yield).  Each acquisition is checked:
// recursion (a certain deadlock) is an oops; taking a lock while holding another is a
// "lock-nesting" report unless the pair was allowed by name; and the contexts a lock is
// taken in are collected, so that a lock used in an interrupt and elsewhere with that
// interrupt enabled is a "lock-context" report.
#include <chrono>
#include <set>
#include <thread>

#include "kernel/spinlock.h"
#include "platform/kernel/core.h"

namespace kcore {
namespace {

// Kind of each acquisition, stored in the held list; release_held_lock switches on it, and
// before_acquire lets two kRead entries for one lock coexist.
enum LockType { kSpin = 0, kRead = 1, kWrite = 2 };

// Per-lock history built up with fetch_or and cleared only by the init functions; kReported caps
// each lock at one lock-context report.
enum UsageBits : unsigned {
  kUsedInHardirq = 1,
  kHardirqUnsafe = 2,  // taken with interrupts enabled outside a hard interrupt
  kUsedInSoftirq = 4,
  kSoftirqUnsafe = 8,  // taken in process context with softirqs possible
  kReported = 0x100,
};

// Pairs of outer and inner name patterns that may nest without a report; m guards the set because
// allow_lock_nesting and every checked acquisition read or write it.
struct Nesting {
  std::mutex m;
  std::set<std::pair<std::string, std::string>, std::less<>> allowed;
};
Nesting& nesting() {
  static Nesting n;
  return n;
}

// "&dev->queue_lock" -> "dev->queue_lock"
std::string_view clean_name(const char* name) {
  // A null name becomes a placeholder; otherwise leading '&', '(' and spaces and trailing ')' and
  // spaces are stripped, so "(&dev->lock)" becomes "dev->lock".
  if (!name) return "(unnamed lock)";
  std::string_view n(name);
  while (!n.empty() && (n.front() == '&' || n.front() == '(' || n.front() == ' ')) n.remove_prefix(1);
  while (!n.empty() && (n.back() == ')' || n.back() == ' ')) n.remove_suffix(1);
  return n;
}

// The last component of a member path: "kvat_generic.list_lock" -> "list_lock".
std::string_view last_component(std::string_view n) {
  std::size_t dot = n.find_last_of('.');
  std::size_t arrow = n.rfind("->");
  std::size_t cut = std::string_view::npos;
  if (dot != std::string_view::npos) cut = dot + 1;
  // The later separator wins: "a.b->c" has its dot at 1 and its arrow at 3, so the cut is 5 and
  // the result is "c".
  if (arrow != std::string_view::npos && (cut == std::string_view::npos || arrow + 2 > cut)) cut = arrow + 2;
  return cut == std::string_view::npos ? n : n.substr(cut);
}

// A pattern matches the whole cleaned name or only its last member, so "list_lock" matches any
// lock whose final member is list_lock.
bool name_matches(std::string_view pattern, std::string_view name) {
  return pattern == name || pattern == last_component(name);
}

// A linear scan under the mutex; before_acquire calls this once for every lock already held.
bool nesting_allowed(const char* outer, const char* inner) {
  std::string_view o = clean_name(outer), i = clean_name(inner);
  Nesting& n = nesting();
  std::lock_guard lk(n.m);
  for (const auto& [ao, ai] : n.allowed)
    if (name_matches(ao, o) && name_matches(ai, i)) return true;
  return false;
}

// A hard interrupt records only kUsedInHardirq. Elsewhere, process context with interrupts on and
// bottom halves enabled records kHardirqUnsafe|kSoftirqUnsafe = 10.
void check_usage(std::atomic<unsigned>& usage, const char* name, const Context& c, const void* caller) {
  unsigned bits = 0;
  if (c.hardirq > 0) {
    bits |= kUsedInHardirq;
  } else {
    if (!c.irqs_off) bits |= kHardirqUnsafe;
    if (c.softirq > 0)
      bits |= kUsedInSoftirq;
    else if (!c.irqs_off && c.bh_disabled == 0)
      bits |= kSoftirqUnsafe;
  }
  // Fast path: when every bit of this context is already recorded, the lock's history cannot
  // change, so no read-modify-write is done.
  unsigned old = usage.load(std::memory_order_relaxed);
  if ((old & bits) == bits) return;
  // fetch_or returns the bits held before, so now also includes contexts recorded by other
  // threads.
  old = usage.fetch_or(bits);
  unsigned now = old | bits;
  const char* problem = nullptr;
  // The hard-interrupt conflict is checked first, and only one problem is named.
  if ((now & kUsedInHardirq) && (now & kHardirqUnsafe))
    problem = "is taken in hard-interrupt context and elsewhere with interrupts enabled";
  else if ((now & kUsedInSoftirq) && (now & kSoftirqUnsafe))
    problem = "is taken in softirq context and in process context with softirqs enabled";
  if (!problem || (old & kReported)) return;
  // Of several threads that see the conflict at once, only the one whose fetch_or first sets
  // kReported reports; the test on old only skips that second atomic.
  if (usage.fetch_or(kReported) & kReported) return;
  // Names the context of this acquisition, which completed the conflict; the other half was
  // recorded earlier.
  const char* context =
      c.hardirq ? "in hard-interrupt context" : c.softirq ? "in softirq context" : "in process context";
  report("lock-context", std::string(clean_name(name)) + " " + problem + " (now " + context + ", from " +
                             describe_address(caller) + ")");
}

// Runs before spinning, so a thread retaking a lock it holds is stopped instead of spinning on
// itself.
void before_acquire(const void* lock, const char* name, LockType type, std::atomic<unsigned>& usage,
                    const void* caller, bool trylock) {
  Context& c = ctx();
  for (int i = 0; i < c.nheld; ++i) {
    if (c.held[i].lock != lock) continue;
    // Only read-then-read passes; a write over a held read, or any mode over a held write, falls
    // through.
    if (type == kRead && c.held[i].type == kRead) continue;  // read locks may recurse
    // A trylock of a lock it already holds returns without the oops and without the nesting and
    // usage checks; for a spinlock the following compare-exchange then fails.
    if (trylock) return;
    oops("deadlock", std::string(clean_name(name)) + " taken again by the thread that holds it, from " +
                         describe_address(caller));
  }
  // Trylocks are exempt from nesting reports; every held lock whose pair is not allowed gives its
  // own report.
  if (!trylock) {
    for (int i = 0; i < c.nheld; ++i) {
      if (nesting_allowed(c.held[i].name, name)) continue;
      report("lock-nesting", std::string(clean_name(name)) + " taken while holding " +
                                 std::string(clean_name(c.held[i].name)) + ", from " + describe_address(caller));
    }
  }
  check_usage(usage, name, c, caller);
}

void push_held(const void* lock, const char* name, LockType type) {
  Context& c = ctx();
  // Past kMaxHeldLocks the acquisition still happens but is not recorded.
  if (c.nheld >= kMaxHeldLocks) {
    report("spinlock", "more than " + std::to_string(kMaxHeldLocks) + " locks held at once");
    return;
  }
  c.held[c.nheld++] = HeldLock{lock, name, type};
}

// Forgets the lock as held by this thread; false when it is not.
bool pop_held(const void* lock, const char* name, const void* caller) {
  Context& c = ctx();
  // Searches from the newest entry; shifting the later entries down keeps the list in acquisition
  // order.
  for (int i = c.nheld - 1; i >= 0; --i) {
    if (c.held[i].lock != lock) continue;
    for (int j = i; j + 1 < c.nheld; ++j) c.held[j] = c.held[j + 1];
    --c.nheld;
    return true;
  }
  report("spinlock", std::string(clean_name(name)) + " released by a thread that does not hold it, from " +
                         describe_address(caller));
  return false;
}

// Spins until `try_take` succeeds: busy for a short while, then yielding the host CPU.
// A simulated thread told to end gives up; a wait of seconds is reported once.
template <class TryTake>
void spin(TryTake try_take, const char* name) {
  if (try_take()) return;
  unsigned spins = 0;
  bool reported = false;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (try_take()) return;
    // The first 99 failed retries spin busily; after that each retry yields the CPU, and every
    // 1024th spin checks for a kill and the 10-second limit.
    if (++spins < 100) continue;
    std::this_thread::yield();
    if ((spins & 0x3ff) != 0) continue;
    sim_task* t = ctx().task;
    // Leaves by exception without the lock; before_acquire has run, but push_held has not.
    if (t && t->killed) throw ThreadKilled{};
    if (!reported && std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
      reported = true;
      report("lockup", std::string(clean_name(name)) + ": waited more than 10 seconds for this lock");
    }
  }
}

void spin_acquire(spinlock_t* lock) {
  spin(
      [lock] {
        // The relaxed load avoids writing the lock word while it is held; only an apparently free
        // lock is tried with the exchange.
        return lock->locked.load(std::memory_order_relaxed) == 0 &&
               lock->locked.exchange(1, std::memory_order_acquire) == 0;
      },
      lock->name);
  // Written after acquire by the new owner; spin_release resets it to -1 before the release store,
  // so that reset never overwrites the next owner's value.
  lock->owner_cpu.store(ctx().cpu, std::memory_order_relaxed);
}

void spin_release(spinlock_t* lock) {
  lock->owner_cpu.store(-1, std::memory_order_relaxed);
  lock->locked.store(0, std::memory_order_release);
}

void lock_spin(spinlock_t* lock, const void* caller) {
  before_acquire(lock, lock->name, kSpin, lock->usage, caller, false);
  spin_acquire(lock);
  push_held(lock, lock->name, kSpin);
}

void unlock_spin(spinlock_t* lock, const void* caller) {
  if (pop_held(lock, lock->name, caller)) spin_release(lock);
}

// state counts readers when it is 0 or above and is -1 while a writer holds the lock.
void read_acquire(rwlock_t* lock) {
  spin(
      [lock] {
        int s = lock->state.load(std::memory_order_relaxed);
        // A spurious failure of the weak compare-exchange just makes spin retry.
        return s >= 0 && lock->state.compare_exchange_weak(s, s + 1, std::memory_order_acquire);
      },
      lock->name);
}

void write_acquire(rwlock_t* lock) {
  spin(
      [lock] {
        // s is reset on every try because a failed compare-exchange overwrites it with the current
        // state.
        int s = 0;
        return lock->state.load(std::memory_order_relaxed) == 0 &&
               lock->state.compare_exchange_weak(s, -1, std::memory_order_acquire);
      },
      lock->name);
}

void lock_rw(rwlock_t* lock, LockType type, const void* caller) {
  before_acquire(lock, lock->name, type, lock->usage, caller, false);
  if (type == kRead)
    read_acquire(lock);
  else
    write_acquire(lock);
  push_held(lock, lock->name, type);
}

void unlock_rw(rwlock_t* lock, LockType type, const void* caller) {
  if (!pop_held(lock, lock->name, caller)) return;
  // The release follows the type passed in, not the type recorded when the lock was taken.
  if (type == kRead)
    lock->state.fetch_sub(1, std::memory_order_release);
  else
    lock->state.store(0, std::memory_order_release);
}

}  // namespace

// Releases the lock by the type it was recorded with, without touching any held list or reporting;
// the default branch covers kWrite.
void release_held_lock(const HeldLock& h) {
  switch (h.type) {
    case kSpin:
      spin_release(static_cast<spinlock_t*>(const_cast<void*>(h.lock)));
      break;
    case kRead:
      static_cast<rwlock_t*>(const_cast<void*>(h.lock))->state.fetch_sub(1);
      break;
    default:
      static_cast<rwlock_t*>(const_cast<void*>(h.lock))->state.store(0);
      break;
  }
}

// Clears only the allowed nesting pairs; the state and usage bits of existing locks stay as they
// are.
void locks_reset() {
  Nesting& n = nesting();
  std::lock_guard lk(n.m);
  n.allowed.clear();
}

}  // namespace kcore

using kcore::ctx;

// The return address of the public entry point, so reports name the code that called spin_lock and
// not this file.
#define CALLER __builtin_return_address(0)

// Zeroing usage starts the lock's context history afresh.
void __spin_lock_init(spinlock_t* lock, const char* name) {
  lock->locked.store(0);
  lock->name = name;
  lock->owner_cpu.store(-1);
  lock->usage.store(0);
}

void spin_lock(spinlock_t* lock) { kcore::lock_spin(lock, CALLER); }

void spin_unlock(spinlock_t* lock) {
  kcore::unlock_spin(lock, CALLER);
  // safe_point runs only after the lock and its held entry are both gone.
  kcore::safe_point();
}

// A single attempt with no spinning: returns 1 and records the lock when it was free, and returns
// 0 otherwise without recording it.
int spin_trylock(spinlock_t* lock) {
  kcore::before_acquire(lock, lock->name, kcore::kSpin, lock->usage, CALLER, true);
  int expected = 0;
  // Strong, since a spurious failure would be reported to the caller as a busy lock with no retry.
  if (!lock->locked.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return 0;
  lock->owner_cpu.store(ctx().cpu, std::memory_order_relaxed);
  kcore::push_held(lock, lock->name, kcore::kSpin);
  return 1;
}

int spin_is_locked(spinlock_t* lock) { return lock->locked.load() != 0; }

void spin_lock_bh(spinlock_t* lock) {
  // Raised before lock_spin so check_usage sees bottom halves disabled and records no
  // kSoftirqUnsafe.
  ++ctx().bh_disabled;
  kcore::lock_spin(lock, CALLER);
}

void spin_unlock_bh(spinlock_t* lock) {
  kcore::unlock_spin(lock, CALLER);
  kcore::Context& c = ctx();
  // An unbalanced unlock leaves the counter at zero rather than negative.
  if (c.bh_disabled > 0) --c.bh_disabled;
  kcore::safe_point();
}

void spin_lock_irq(spinlock_t* lock) {
  // Turned off before lock_spin so check_usage records no kHardirqUnsafe.
  ctx().irqs_off = true;
  kcore::lock_spin(lock, CALLER);
}

void spin_unlock_irq(spinlock_t* lock) {
  kcore::unlock_spin(lock, CALLER);
  // Enables interrupts unconditionally, whatever the state before spin_lock_irq.
  ctx().irqs_off = false;
  kcore::safe_point();
}

unsigned long __spin_lock_irqsave(spinlock_t* lock) {
  kcore::Context& c = ctx();
  // The saved state is 1 if interrupts were off and 0 if on. Nested pairs unwind correctly: an
  // outer save returns 0 and an inner one 1, so the inner restore leaves interrupts off and the
  // outer one turns them on.
  unsigned long flags = c.irqs_off ? 1 : 0;
  c.irqs_off = true;
  kcore::lock_spin(lock, CALLER);
  return flags;
}

void spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags) {
  kcore::unlock_spin(lock, CALLER);
  ctx().irqs_off = flags != 0;
  kcore::safe_point();
}

// Unlike a spinlock, an rwlock keeps no owner CPU.
void __rwlock_init(rwlock_t* lock, const char* name) {
  lock->state.store(0);
  lock->name = name;
  lock->usage.store(0);
}

void read_lock(rwlock_t* lock) { kcore::lock_rw(lock, kcore::kRead, CALLER); }
void read_unlock(rwlock_t* lock) {
  kcore::unlock_rw(lock, kcore::kRead, CALLER);
  kcore::safe_point();
}
void write_lock(rwlock_t* lock) { kcore::lock_rw(lock, kcore::kWrite, CALLER); }
void write_unlock(rwlock_t* lock) {
  kcore::unlock_rw(lock, kcore::kWrite, CALLER);
  kcore::safe_point();
}

unsigned long __read_lock_irqsave(rwlock_t* lock) {
  kcore::Context& c = ctx();
  unsigned long flags = c.irqs_off ? 1 : 0;
  c.irqs_off = true;
  kcore::lock_rw(lock, kcore::kRead, CALLER);
  return flags;
}
void read_unlock_irqrestore(rwlock_t* lock, unsigned long flags) {
  kcore::unlock_rw(lock, kcore::kRead, CALLER);
  ctx().irqs_off = flags != 0;
  kcore::safe_point();
}
unsigned long __write_lock_irqsave(rwlock_t* lock) {
  kcore::Context& c = ctx();
  unsigned long flags = c.irqs_off ? 1 : 0;
  c.irqs_off = true;
  kcore::lock_rw(lock, kcore::kWrite, CALLER);
  return flags;
}
void write_unlock_irqrestore(rwlock_t* lock, unsigned long flags) {
  kcore::unlock_rw(lock, kcore::kWrite, CALLER);
  ctx().irqs_off = flags != 0;
  kcore::safe_point();
}

// Uses the same 1-or-0 encoding as the irqsave lock functions, so their flags are interchangeable.
unsigned long __local_irq_save(void) {
  kcore::Context& c = ctx();
  unsigned long flags = c.irqs_off ? 1 : 0;
  c.irqs_off = true;
  return flags;
}

void local_irq_restore(unsigned long flags) {
  ctx().irqs_off = flags != 0;
  kcore::safe_point();
}

// Disabling needs no safe_point; only the enabling paths call it.
void local_irq_disable(void) { ctx().irqs_off = true; }

void local_irq_enable(void) {
  ctx().irqs_off = false;
  kcore::safe_point();
}

int irqs_disabled(void) { return ctx().irqs_off ? 1 : 0; }

// Disables nest as a count; each enable undoes one and never goes below zero.
void local_bh_disable(void) { ++ctx().bh_disabled; }

void local_bh_enable(void) {
  kcore::Context& c = ctx();
  if (c.bh_disabled > 0) --c.bh_disabled;
  kcore::safe_point();
}

namespace sim {

// Patterns are stored as given and compared with cleaned names, so a pattern written with '&' or
// parentheses never matches; a duplicate pair is kept once.
void allow_lock_nesting(std::string_view outer, std::string_view inner) {
  kcore::Nesting& n = kcore::nesting();
  std::lock_guard lk(n.m);
  n.allowed.emplace(std::string(outer), std::string(inner));
}

}  // namespace sim
