// The harness side of the simulated kernel: what tests, the simulated machine and the
// console use to start, drive, inspect and check it.  Driver code never includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sim_task;

namespace sim {

// ---------------------------------------------------------------------------------
// Start and stop

enum class Schedule {
  Threads,        // tasklets on per-CPU softirq threads, completions on interrupt threads
  Deterministic,  // one CPU; softirqs and completions run inline, in order
  Stress,         // like Threads, with random delays and completion order
};

// The kernel series the machine runs.  2.6 is the default; a 2.4 kernel ticks at
// 100 Hz, fails a module whose init returns anything but 0 (a positive result
// becomes -EBUSY), and its disks take buffer heads (kernel/buffer_head.h).
enum class KernelVersion { Linux26, Linux24 };

struct KernelConfig {
  int cpus = 2;
  Schedule schedule = Schedule::Threads;
  int hz = 0;  // 0: the version's own (1000 for 2.6, 100 for 2.4)
  KernelVersion version = KernelVersion::Linux26;
  unsigned stress_seed = 1;
  bool ticker = false;  // advance jiffies in real time; otherwise only by hand
};

// Boots a fresh simulated kernel (the calling thread becomes a process-context task).
// Shutting down stops every simulated thread, unloads nothing, frees what is still
// allocated, and clears all state; the reports and the log of the run stay readable
// until the next boot.  Without a boot, kernel calls run as in the deterministic
// schedule, which is enough for unit tests of single functions.
void boot(const KernelConfig& config = {});
void shutdown();
bool running();
// The version of the running kernel (2.6 without a boot).
KernelVersion kernel_version();
// Ticks per second of the running kernel.
int kernel_hz();

// RAII form for tests: boots in the constructor, shuts down in the destructor.
class Kernel {
 public:
  explicit Kernel(const KernelConfig& config = {}) { boot(config); }
  ~Kernel() { shutdown(); }
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;
};

// ---------------------------------------------------------------------------------
// Reports: what a real kernel would punish, or what the code claims never happens.

// Kinds: "sleep-in-atomic"; "lock-nesting" (a spinlock taken under another);
// "lock-context" (a lock shared with an interrupt or softirq taken elsewhere with it
// enabled); "deadlock" (a lock taken again by its holder), "spinlock" (released by a
// non-holder), "lockup" (waited seconds for a lock); "leak", "tasklet", "kthread"
// (what a module left behind when it went); "unloaded-call"; "slab" (cache destroyed
// with objects alive); "bad-free"; "kmap"; "module" (module_put without reference);
// "lowmem"; "panic"; "bug"; and those of other pieces of the platform.
struct Violation {
  std::string kind;
  std::string text;
};

// Returns and forgets the reports so far.
std::vector<Violation> take_violations();
// Declares that taking `inner` while holding `outer` is allowed.  A lock's name is the
// text given to spin_lock_init/DEFINE_SPINLOCK without a leading '&'; a name given
// here also matches the last member of a path ("list_lock" matches
// "kvat_generic.list_lock").
void allow_lock_nesting(std::string_view outer, std::string_view inner);

// Runs `fn` on the calling thread and returns true if it panicked or hit a BUG
// (which ends `fn` there).  Outside such a call a panic on the harness thread
// aborts the test, and one on a simulated thread parks that thread.
bool catch_panic(const std::function<void()>& fn, std::string* message = nullptr);
bool panicked();

// ---------------------------------------------------------------------------------
// Kernel log

struct LogLine {
  int level;  // 0..7; 4 where the line had no prefix
  std::string text;  // without the prefix and the newline
};
std::vector<LogLine> klog();
std::vector<LogLine> take_klog();
bool klog_contains(std::string_view text);

// ---------------------------------------------------------------------------------
// Memory: ledger and fault injection

// Kmalloc: kmalloc blocks.  Cache: objects of a slab cache.  Page: pages.  Mempool: a
// pool (as a fault: the pool's own allocator failing in mempool_alloc, so that the
// reserve serves).  Bio: bios of the block layer.  SlabCache: a slab cache itself.
// Task: a kernel thread (as a fault: kernel_thread fails with -ENOMEM).
enum class AllocKind { Kmalloc, Cache, Page, Mempool, Bio, SlabCache, Task, Any };

struct Allocation {
  AllocKind kind;
  std::size_t size;
  std::string owner;  // module name, or "kernel"
  std::string site;   // cache name or a code address
};

std::vector<Allocation> outstanding(std::string_view owner = {});

struct FaultRule {
  AllocKind kind = AllocKind::Any;
  std::string site;      // cache name or owning module's name, or empty for any
  bool atomic_only = false;  // only allocations that may not sleep
  int skip = 0;          // let this many matching allocations succeed first
  int count = 1;         // then fail this many (-1: all)
};
void inject_alloc_failure(const FaultRule& rule);
void clear_alloc_failures();
// How many allocations the rules have failed so far.
int failed_allocations();

// ---------------------------------------------------------------------------------
// Time

unsigned long jiffies();
void advance_jiffies(unsigned long ticks);
// Lets `ticks` pass timer by timer: at each expiry the tasks due there run until they
// sleep again before time moves on, so that what a kernel thread does in that time
// is done when this returns, the same on every run.
void advance_jiffies_settled(unsigned long ticks);

// ---------------------------------------------------------------------------------
// Execution contexts, for tests that need to act as an interrupt or softirq.

void run_in_hardirq(const std::function<void()>& fn);
void run_in_softirq(const std::function<void()>& fn);
// Waits until every softirq queue is empty and no tasklet runs.
void drain_softirqs();
// Asks kernel threads to freeze (waking their interruptible sleeps, as the kernel
// does) and waits until all of them are frozen in try_to_freeze(); false when some
// did not get there within the time.  thaw() lets them go again.
bool freeze(int timeout_ms = 1000);
void thaw();
bool frozen(int pid);
// Makes the calling host thread a simulated task in process context (for test threads
// that submit I/O or call into the driver) for the life of the object.
class AttachedTask {
 public:
  explicit AttachedTask(std::string_view comm);
  ~AttachedTask();
  AttachedTask(const AttachedTask&) = delete;
  AttachedTask& operator=(const AttachedTask&) = delete;

 private:
  ::sim_task* task_;
  ::sim_task* saved_;
  int saved_cpu_;
  std::uint64_t gen_;
};
// True while the task sleeps in the kernel (schedule(), a semaphore, a wait queue),
// waiting to be woken: lets a test act on a sleeper without guessing at timing.
bool task_sleeping(int pid);
// Sends a signal to a simulated task.
int send_signal(int pid, int sig);
// Finds a kernel thread by name; 0 when there is none.
int find_task(std::string_view comm);

// ---------------------------------------------------------------------------------
// Low memory

constexpr std::size_t kLowMemorySize = 0x120000;
std::span<std::uint8_t> low_memory();
// Remembers the present content; changed_bytes() lists each byte offset written since.
void snapshot_low_memory();
std::vector<std::size_t> changed_low_memory();

// ---------------------------------------------------------------------------------
// Modules

// Whether `name` can name a module: letters, digits, '_' and '-', as a module's own
// name is spelt (no path, no ".ko").
bool is_module_name(std::string_view name);
// Whether the module directory holds the module NAME (for the running kernel series).
bool module_available(std::string_view name);
// Loads NAME.ko from the module directory, and nothing else, with "name=value" integer
// parameters.  Returns the init function's result (a positive one leaves the module
// loaded), or a loader error: -ENOENT (no such module or unknown parameter), -EINVAL
// (not a module name, or a bad number), -EEXIST (already loaded), -ENOEXEC.
int insmod(std::string_view name, std::string_view params = {});
// Forced removal runs the exit function even while the module holds references.
// Returns 0, -EWOULDBLOCK (references held), -EBUSY (no exit function) or -ENOENT.
int rmmod(std::string_view name, bool force = false);
bool module_loaded(std::string_view name);
void set_module_dir(std::string_view dir);
// The address of a symbol of a loaded module (its globals, its functions), or null.
void* module_symbol(std::string_view module, const char* symbol);

// The kernel calls this before calling through a pointer a module handed over;
// false (and a report) when the pointer lies in a module that is no longer loaded.
bool check_call(const void* fn, const char* what);

// ---------------------------------------------------------------------------------
// User memory of the calling task: copy_from_user and copy_to_user succeed only inside
// ranges mapped here (the system-call boundary maps each argument for one call).
void map_user(const void* addr, std::size_t len);
void unmap_user(const void* addr);
class UserMapping {
 public:
  UserMapping(const void* addr, std::size_t len) : addr_(addr) { map_user(addr, len); }
  ~UserMapping() { unmap_user(addr_); }
  UserMapping(const UserMapping&) = delete;
  UserMapping& operator=(const UserMapping&) = delete;
 private:
  const void* addr_;
};

// ---------------------------------------------------------------------------------
// Capability of the calling task, for the privilege checks (uid 0 is the administrator).
void set_current_uid(unsigned uid);

}  // namespace sim
