// Services the simulated kernel's own pieces share: execution contexts and tasks,
// reports, the allocation ledger, module ownership of code addresses, and hooks for
// boot, shutdown and module unload.  Platform code only: neither the driver nor the
// harness includes this.
#pragma once

#include <atomic>
#include <cstdarg>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/sched.h"
#include "kernel/spinlock.h"
#include "sim/kernel.h"

struct sim_module;

// The simulated kernel's record of a task; `pub` is what the driver sees as a
// task_struct.  Records live until shutdown, so a stale task_struct* stays readable.
struct sim_task {
  task_struct pub{};
  std::mutex m;
  std::condition_variable cv;
  // Written under m; read without it by a task that polls for its wake-up.
  std::atomic<long> state{TASK_RUNNING};
  std::atomic<unsigned long> pending{0};  // signal bits, 1 << sig
  std::atomic<unsigned long> allowed{~0UL};
  bool kthread = false;      // started by kernel_thread (set before it runs)
  bool sim_thread = false;   // a host thread the simulated kernel owns (likewise)
  std::atomic<bool> daemon{false};  // daemonized: only allowed signals arrive
  std::atomic<bool> freezable{false};
  std::atomic<bool> alive{true};
  std::atomic<bool> killed{false};  // shutdown: every wait ends by unwinding
  std::atomic<bool> frozen{false};
  std::atomic<bool> asleep{false};  // inside schedule(), waiting to be woken
  bool blocked = false;             // waiting on cv (guarded by m)
  const void* thread_fn = nullptr;  // kernel_thread's function, for the unload check
  std::vector<std::pair<std::uintptr_t, std::size_t>> user_ranges;  // guarded by m
};

namespace kcore {

// ---------------------------------------------------------------------------------
// Unwinding.  A panic or BUG inside sim::catch_panic throws PanicUnwind up to it; a
// simulated thread told to end (at shutdown) unwinds to its entry by ThreadKilled.
struct PanicUnwind {
  std::string text;
};
struct ThreadKilled {};

// ---------------------------------------------------------------------------------
// The configuration of the running kernel.
const sim::KernelConfig& config();
bool deterministic();
bool stress();
bool booted();
// Incremented at every shutdown; per-thread records of an older generation are stale.
extern std::atomic<std::uint64_t> g_generation;
inline std::uint64_t generation() { return g_generation.load(std::memory_order_acquire); }

// Hooks of other pieces (registered from static initialisers).
void on_boot(std::function<void()> fn);
void on_shutdown(std::function<void()> fn);

// ---------------------------------------------------------------------------------
// Execution context of the calling thread.
constexpr int kMaxHeldLocks = 16;

struct HeldLock {
  const void* lock;
  const char* name;
  int type;  // spinlock, read lock or write lock
};
// Releases a lock without the checks (for a context that unwound while holding it).
void release_held_lock(const HeldLock& h);

// A small generator for the stress schedule's delays (constant-initialised, unlike
// the standard engines, so that the per-thread record needs no dynamic set-up).
struct Rng {
  std::uint32_t state = 1;
  void seed(std::uint32_t s) { state = s ? s : 1; }
  std::uint32_t operator()() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

struct Context {
  std::uint64_t gen = 0;
  sim_task* task = nullptr;
  int hardirq = 0;
  int softirq = 0;
  int preempt = 0;  // atomic sections that are not locks (kmap_atomic)
  int bh_disabled = 0;
  bool irqs_off = false;
  int nheld = 0;
  HeldLock held[kMaxHeldLocks]{};
  int cpu = 0;
  bool softirq_raised = false;  // a tasklet was queued for this CPU's next softirq point
  int catch_depth = 0;
  unsigned char kmap_depth[16]{};  // atomic mappings held per slot
  const sim_module* owner_override = nullptr;
  bool owner_override_set = false;
  unsigned long addr_limit = 0;  // 0: USER_DS
  Rng rng;
};

// The calling thread's context, read on every lock and allocation.  The library is
// loaded with the program, never by dlopen, so this may live in the static TLS block.
extern constinit thread_local Context t_ctx __attribute__((tls_model("initial-exec")));
// Makes the calling thread a task in process context (the first time the kernel sees
// it, or after a reboot).
Context& attach_thread();
inline Context& ctx() {
  Context& c = t_ctx;
  if (c.task == nullptr || c.gen != generation()) [[unlikely]]
    return attach_thread();
  return c;
}
sim_task* current_task();
bool atomic_now(const Context& c);
// Describes why the context is atomic ("softirq", "2 spinlocks held (a, b)", ...).
std::string atomic_reason(const Context& c);

// Reports a call that may sleep made where sleeping is forbidden.
void check_sleep(const char* what, const void* caller);

// Saved context for catch_panic and for running something in another context.
struct SavedContext {
  int hardirq, softirq, preempt, bh_disabled, nheld;
  bool irqs_off;
  unsigned char kmap_depth[16];
  HeldLock held[kMaxHeldLocks];
};
SavedContext save_context();
void restore_context(const SavedContext& s);

// Runs fn in hard-interrupt context (interrupts off) on the calling thread.
void hardirq_call(const std::function<void()>& fn);

// Tasks.
sim_task* new_task(std::string_view comm, bool sim_thread);
void set_thread_task(sim_task* t, int cpu);
// A task whose thread has ended: no longer found by pid.
void retire_task(sim_task* t);
sim_task* find_task_pid(int pid);
std::vector<sim_task*> live_tasks();
int cpu_count();
void set_comm(sim_task* t, std::string_view comm);
std::string get_comm(sim_task* t);

// Wakes a task sleeping in either state (only an interruptible one when
// `interruptible_only`); returns true when it was asleep.
bool wake_task(sim_task* t, bool interruptible_only = false);
// Sleeps the calling task until its state is TASK_RUNNING (the core of schedule()).
void sleep_current();
// Blocks a simulated thread for good (after a panic); ends by unwinding at shutdown.
[[noreturn]] void park_thread();

// ---------------------------------------------------------------------------------
// Reports and oopses.
void report(std::string_view kind, std::string text);
// Logs "Kernel panic: <text>", reports it under `kind` and ends the current context:
// unwinding to catch_panic, parking a simulated thread, or aborting the harness.
[[noreturn]] void oops(std::string_view kind, const std::string& text, bool halt = false);
bool halted();
void clear_reports();
void log_line(int level, std::string text);
void clear_log();
std::string vformat(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// ---------------------------------------------------------------------------------
// Modules and code ownership.
const sim_module* module_at(const void* addr);       // loaded or unloaded, or null
const sim_module* owner_for(const void* caller);     // override, else module_at
std::string module_name(const sim_module* m);        // "kernel" for null
// "kvat+0x1a2b" or "libkvat_kernel.so+0x..." for an address, for reports.
std::string describe_address(const void* addr);

// Makes allocations of the calling thread count as `owner`'s (a pool's owner, say).
class OwnerScope {
 public:
  explicit OwnerScope(const sim_module* owner);
  ~OwnerScope();
  OwnerScope(const OwnerScope&) = delete;
  OwnerScope& operator=(const OwnerScope&) = delete;

 private:
  const sim_module* saved_;
  bool saved_set_;
};

// Called after a module's exit (or failed init) with the module, so that each piece
// can report what the module left behind.
void on_module_gone(std::function<void(const sim_module*)> fn);
void run_module_gone_checks(const sim_module* m);
// True when the address lies in the module's mapped image (text or data).
bool module_contains(const sim_module* m, const void* addr);

// Whether this build runs under AddressSanitizer or ThreadSanitizer (GCC says so with a
// macro, clang only through __has_feature): memory the simulated kernel would keep for
// reuse then goes back to the host, so that the sanitizer sees it freed.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
inline constexpr bool kThreadSanitizer = false;
#endif
inline constexpr bool kSanitized = kAddressSanitizer || kThreadSanitizer;

// A lock of the simulated kernel's own bookkeeping, held for a few dozen instructions
// at a time on every allocation: a waiter spins rather than sleeps, and an unlock is
// a plain store.
class BookkeepingLock {
 public:
  void lock() {
    for (unsigned spins = 0; held_.exchange(true, std::memory_order_acquire);) {
      while (held_.load(std::memory_order_relaxed)) {
        if (++spins % 256 == 0) {
          std::this_thread::yield();
        } else {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        }
      }
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// ---------------------------------------------------------------------------------
// Ledger of outstanding allocations and fault injection.
struct LedgerEntry {
  sim::AllocKind kind = sim::AllocKind::Any;
  std::size_t size = 0;
  const sim_module* owner = nullptr;
  const void* caller = nullptr;
  std::string site;               // cache name, or empty (then the caller's address)
  const void* tag = nullptr;      // the cache of a cache object, the pool of a pool, ...
  bool reported = false;          // already reported as a leak
  void (*release)(void* p, const void* tag) = nullptr;  // frees it at shutdown
};
void ledger_add(const void* p, LedgerEntry e);
// Removes and returns the entry; false when there is none of that kind.
bool ledger_remove(const void* p, sim::AllocKind kind, LedgerEntry* out = nullptr);
// Reports every entry owned by the module as a leak.
void report_module_leaks(const sim_module* m);
// True when an injected fault says this allocation fails.
bool inject_failure(sim::AllocKind kind, std::string_view site, const sim_module* owner,
                    bool may_sleep);
void ledger_release_all();
void ledger_reset();

// Blocks of slab objects, 64-byte aligned (recycled_blocks.cpp): a block given back
// with its size may be handed out again for that size.  Blocks come from and may go
// back to the host allocator, so std::free releases any of them.
void* take_block(std::size_t bytes);
void give_block(void* p, std::size_t bytes);

// Frees made in a tasklet are carried out later, in a batch of the freeing thread
// (free_batches.cpp): `finish` does the free's bookkeeping and gives the block back.
// Elsewhere it runs at once.
using FinishFree = void (*)(void* p, const void* tag, const void* caller);
void free_later(FinishFree finish, void* p, const void* tag, const void* caller);
// Carries out the calling thread's batch: when it leaves its tasklets, before it sleeps.
void settle_frees();
// Carries out every thread's batch: before the ledger, a cache's count of live objects
// or the reports are read.
void settle_all_frees();

// ---------------------------------------------------------------------------------
// Deterministic-schedule hooks: run deferred interrupts and softirqs on the calling
// thread when its context allows (no lock held, interrupts on).
void safe_point();
void run_pending_softirqs();
// Called by a task of the threads schedule that is about to sleep: runs the tasklets
// queued on its CPU there and then, as the CPU would switch to its softirq thread
// next.  True when it ran any.
bool run_local_softirqs_before_sleep();
// A softirq point of the threads schedule: runs what the calling thread raised for its
// CPU, unless its context holds softirqs off.
void run_raised_softirqs();
void run_pending_hardirqs();
bool softirqs_pending();
void queue_deferred_hardirq(std::function<void()> fn, std::function<void()> done);

// Softirq executors (tasklet.cpp).
void softirq_start();
void softirq_stop();
void report_module_tasklets(const sim_module* m);

// Time (time.cpp).
std::uint32_t jiffies_now();
// Arms a timer that wakes the task `timeout` jiffies from now; returns its expiry.
std::uint32_t timers_add(sim_task* t, long timeout);
void timers_remove(sim_task* t);
void time_start();
void time_stop();

// Kernel threads (kthread.cpp).
void kthreads_stop();
void freezer_reset();

// Locks (locks.cpp), caches (memory.cpp), modules (module_loader.cpp), tasks.
void locks_reset();
void caches_reset();
void modules_release();
void tasks_release();

// Low memory (lowmem.cpp).
void lowmem_release();

// A random delay of the stress schedule (no-op otherwise).
void stress_delay();

}  // namespace kcore
