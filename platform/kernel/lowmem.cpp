// Low memory: the first 1 MiB + 128 KiB of physical memory, reached through __va().
//
// The area is mapped between two inaccessible guard pages, so code that walks off
// either end faults at once; the fault handler names the physical address and ends
// the process, since the faulting code cannot go on.  __va() of an address beyond the
// end is an oops of its own.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "kernel/io.h"
#include "platform/kernel/core.h"

namespace kcore {
namespace {

constexpr std::size_t kGuard = 4096;

struct LowMemory {
  std::mutex m;
  std::atomic<std::uint8_t*> base{nullptr};  // first byte of low memory
  std::vector<std::uint8_t> snapshot;
};
LowMemory& lowmem() {
  static LowMemory l;
  return l;
}

// Read by the fault handler: the mapping with its guards, or zeros.
std::atomic<std::uintptr_t> g_map_start{0};
std::atomic<std::uintptr_t> g_map_end{0};
struct sigaction g_previous;

void write_hex(char*& out, std::uintptr_t v) {
  char digits[2 * sizeof v];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v);
  *out++ = '0';
  *out++ = 'x';
  while (n) *out++ = digits[--n];
}

void on_fault(int sig, siginfo_t* info, void* uctx) {
  auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  std::uintptr_t start = g_map_start.load(), end = g_map_end.load();
  if (start && addr >= start && addr < end) {
    char msg[160];
    char* out = msg;
    auto put = [&out](const char* s) {
      while (*s) *out++ = *s++;
    };
    put("kvat-sim: access outside low memory: physical address ");
    std::uintptr_t first = start + kGuard;
    if (addr < first) {
      put("-");
      write_hex(out, first - addr);
    } else {
      write_hex(out, addr - first);
    }
    put(" (low memory is 0x0 to ");
    write_hex(out, sim::kLowMemorySize);
    put(")\n");
    ssize_t ignored = write(2, msg, static_cast<std::size_t>(out - msg));
    (void)ignored;
    std::abort();
  }
  // Not ours: hand the fault to whoever handled it before (a sanitizer, say).
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction) {
      g_previous.sa_sigaction(sig, info, uctx);
      return;
    }
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  signal(sig, SIG_DFL);  // the fault repeats on return and ends the process as usual
}

void install_fault_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &g_previous);
  });
}

std::uint8_t* ensure_mapped() {
  LowMemory& l = lowmem();
  std::uint8_t* base = l.base.load(std::memory_order_acquire);
  if (base) return base;
  std::lock_guard lk(l.m);
  base = l.base.load();
  if (base) return base;
  std::size_t total = sim::kLowMemorySize + 2 * kGuard;
  void* map = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) {
    std::perror("kvat-sim: mapping low memory");
    std::abort();
  }
  base = static_cast<std::uint8_t*>(map) + kGuard;
  if (mprotect(base, sim::kLowMemorySize, PROT_READ | PROT_WRITE) != 0) {
    std::perror("kvat-sim: mapping low memory");
    std::abort();
  }
  install_fault_handler();
  g_map_start = reinterpret_cast<std::uintptr_t>(map);
  g_map_end = reinterpret_cast<std::uintptr_t>(map) + total;
  l.base.store(base, std::memory_order_release);
  return base;
}

}  // namespace

void lowmem_release() {
  LowMemory& l = lowmem();
  std::lock_guard lk(l.m);
  std::uint8_t* base = l.base.exchange(nullptr);
  l.snapshot.clear();
  if (!base) return;
  g_map_start = 0;
  g_map_end = 0;
  munmap(base - kGuard, sim::kLowMemorySize + 2 * kGuard);
}

}  // namespace kcore

void* __va(unsigned long phys) {
  if (phys >= sim::kLowMemorySize) {
    char text[96];
    std::snprintf(text, sizeof text, "__va(0x%lx): beyond the end of low memory (0x%zx), from ", phys,
                  sim::kLowMemorySize);
    kcore::oops("lowmem", text + kcore::describe_address(__builtin_return_address(0)));
  }
  return kcore::ensure_mapped() + phys;
}

namespace sim {

std::span<std::uint8_t> low_memory() { return {kcore::ensure_mapped(), kLowMemorySize}; }

void snapshot_low_memory() {
  std::uint8_t* base = kcore::ensure_mapped();
  kcore::LowMemory& l = kcore::lowmem();
  std::lock_guard lk(l.m);
  l.snapshot.assign(base, base + kLowMemorySize);
}

std::vector<std::size_t> changed_low_memory() {
  std::uint8_t* base = kcore::ensure_mapped();
  kcore::LowMemory& l = kcore::lowmem();
  std::lock_guard lk(l.m);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < kLowMemorySize; ++i) {
    std::uint8_t before = l.snapshot.empty() ? 0 : l.snapshot[i];
    if (base[i] != before) out.push_back(i);
  }
  return out;
}

}  // namespace sim
