// The harness side of the simulated kernel: what tests, the simulated machine and the
// console use to start, drive, inspect and check it.  Driver code never includes this.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// ---------------------------------------------------------------------------------
// Start and stop

enum class Schedule {
  Threads,        // tasklets on per-CPU softirq threads, completions on interrupt threads
  Deterministic,  // one CPU; softirqs and completions run inline, in order
  Stress,         // like Threads, with random delays and completion order
};

struct KernelConfig {
  int cpus = 2;
  Schedule schedule = Schedule::Threads;
  int hz = 1000;
  unsigned stress_seed = 1;
  bool ticker = false;  // advance jiffies in real time; otherwise only by hand
};

// Boots a fresh simulated kernel (the calling thread becomes a process-context task).
// Shutting down stops every simulated thread, unloads nothing, and clears all state.
void boot(const KernelConfig& config = {});
void shutdown();
bool running();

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

struct Violation {
  std::string kind;  // "sleep-in-atomic", "lock-nesting", "leak", "unloaded-call",
                     // "lowmem", "panic", "bug", "mempool", "slab", "tasklet", ...
  std::string text;
};

std::vector<Violation> violations();
// Returns and forgets the reports so far.
std::vector<Violation> take_violations();
// Declares that taking `inner` while holding `outer` (spinlock names) is allowed.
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
// Printed as they come, to standard error (for the console and debugging).
void set_klog_echo(bool on);

// ---------------------------------------------------------------------------------
// Memory: ledger and fault injection

enum class AllocKind { Kmalloc, Cache, Page, Mempool, Bio, Any };

struct Allocation {
  AllocKind kind;
  std::size_t size;
  std::string owner;  // module name, or "kernel"
  std::string site;   // cache name or a code address
};

std::vector<Allocation> outstanding(std::string_view owner = {});

struct FaultRule {
  AllocKind kind = AllocKind::Any;
  std::string site;      // cache name, or empty for any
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

// ---------------------------------------------------------------------------------
// Execution contexts, for tests that need to act as an interrupt or softirq.

void run_in_hardirq(const std::function<void()>& fn);
void run_in_softirq(const std::function<void()>& fn);
// Waits until every softirq queue is empty and no tasklet runs.
void drain_softirqs();
// Asks freezable tasks to freeze, and lets them go again.
void freeze();
void thaw();
// Makes the calling host thread a simulated task in process context (for test threads
// that submit I/O or call into the driver) for the life of the object.
class AttachedTask {
 public:
  explicit AttachedTask(std::string_view comm);
  ~AttachedTask();
  AttachedTask(const AttachedTask&) = delete;
  AttachedTask& operator=(const AttachedTask&) = delete;
};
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

// Loads a module from the module directory (or `path`) with "name=value" parameters.
// Returns the init function's result, or a loader error (-ENOENT, -EINVAL, -EEXIST).
int insmod(std::string_view name, std::string_view params = {});
// Forced removal runs the exit function even while the module holds references.
// Returns 0, -EWOULDBLOCK (references held) or -ENOENT.
int rmmod(std::string_view name, bool force = false);
bool module_loaded(std::string_view name);
void set_module_dir(std::string_view dir);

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
