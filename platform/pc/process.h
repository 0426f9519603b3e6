// Simulated processes: their records, how they end, and how a program is started.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/system.h"
#include "platform/pc/process_random.h"

struct files_struct;

namespace sim::pc {

// A program: the entry of a simulated process, main() shaped.
using ProgramEntry = std::function<int(int argc, char** argv)>;

// Thrown by exit() and by a signal that ends the process; caught at the program's
// entry, so that the process ends where it was without ending the host process.
// Deliberately not a std::exception: code that catches those lets it pass.
struct ProcessExit {
  int status = 0;  // exit status, 0..255
  int signal = 0;  // the signal that ended the process, or 0
};

// How a process ended.
struct ExitStatus {
  int status = 0;
  int signal = 0;
  bool operator==(const ExitStatus&) const = default;
};

inline constexpr int kMaxSignal = 64;

class MachineSystem;

// One simulated process.  Records stay until the machine powers off, so that its exit
// status can still be asked for.
struct Process {
  int pid = 0;
  int ppid = 0;
  std::string name;

  // Guarded by the machine's process-table lock.
  int pgid = 0;
  int sid = 0;
  bool exited = false;
  ExitStatus exit;
  MachineSystem* thread = nullptr;  // the thread running it, while it runs

  // Touched only by its own thread (or before it runs).
  unsigned uid = 0;
  std::string cwd = "/";
  files_struct* files = nullptr;
  std::array<kvat::sys::System::SignalHandler, kMaxSignal + 1> handlers{};
  unsigned long blocked = 0;  // signals whose handler runs now
  long cpuTicks = 0;
  ProcessRandom random;

  std::atomic<unsigned> umask{022};
  std::atomic<unsigned long> pending{0};  // raised signals, 1 << sig
};

// The standard streams of a started program and who it runs as.
struct RunOptions {
  using Sink = std::function<void(std::string_view)>;
  std::string input;   // standard input; end of file after it
  Sink out;            // standard output; null: kept in the result
  Sink err;            // standard error; null: kept in the result
  unsigned uid = 0;
  std::string cwd = "/";
  bool terminal = false;  // stdout line-buffered, as on a terminal
};

struct RunResult {
  int pid = 0;
  ExitStatus exit;
  std::string out;  // what the program wrote, when RunOptions had no sink
  std::string err;
};

}  // namespace sim::pc
