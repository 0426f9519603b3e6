// kvat-pc: makes simulated PCs and drives them from a console.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "central_files_command.h"
#include "console.h"
#include "demo.h"
#include "ending_signals.h"
#include "machine_folder.h"
#include "platform/sys/system.h"
#include "sim/kernel.h"

namespace {

// Printed to standard error when no command is given. help prints it to standard output, followed
// by the central-files text and the console's command list.
constexpr std::string_view kUsage = R"(Usage:
  kvat-pc new DIR [OPTIONS]   make a machine in DIR (which must be new or empty)
  kvat-pc run DIR [SCRIPT]    run console commands on the machine in DIR, from SCRIPT
                              or standard input ("-")
  kvat-pc demo                a guided walk through a machine in a temporary folder
  kvat-pc help                this text

Options of new:
  --hostname=NAME      host name (pc1)
  --kernel=VERSION     the kernel series it runs: 2.6 (the default) or 2.4
  --size=SIZE          size of the boot disk hda (128M)
  --second=SIZE        size of its second partition hda2 (a quarter of the disk)
  --second-mount=DIR   where hda2 is mounted at boot (/boot)
  --disk=NAME[:SIZE]   a further blank disk: hdb..hdt (IDE) or sda.. (SCSI); 64M
  --floppy             a diskette drive fd0 with an ext2 1.44 MB diskette
  --usb=NAME[:SIZE]    a USB stick NAME on a UHCI host; 64M
  --usb-later=NAME[:SIZE]
                       the same, out of its port until the console plugs it
  --line=TEXT          a further line for the description, as it stands
  --seed=N             the same random numbers (keys, installation IDs) in every run,
                       for tests and reproducible runs; without it each run draws
                       them from the host's random source
SIZE is sectors, or bytes with a K, M, G or T suffix.  DIR gets machine.conf (the
description; edit it to change the machine), the sparse disk images, and "host",
the host folder the machine sees read only at /host.  hda holds an MBR, the root
file system on hda1 and a second file system on hda2 (ext2, 4096-byte blocks).
A signal (SIGINT, SIGTERM, SIGHUP) during new leaves DIR as it was and ends it with
128+N.

run: the machine is off at first.  "boot" powers it on; any command that needs it
running boots it first.  Each command line is shown after "kvat-pc> " unless you
type at a terminal.  A command that fails prints the error and the console goes on.
At the end the machine is powered off.  The exit status is 0, or 1 when the machine
failed (a kernel panic, or a fault the simulated kernel reported: the transcript
says which) or could not be started, or a power-off lost what it wrote to a diskette
or card (its image on the host did not take it); 2 for a wrong command line;
128+N when signal N (SIGINT, SIGTERM, SIGHUP) ended the run, after a clean
power-off: the running command ends first as the machine would end it (a program
of the machine gets the signal), except the loader's conversion of a disk, which
is never cut.
Errors go to standard error.  One console at a time uses a machine folder.  modprobe
loads the modules of the build by name; KVAT_PC_MODULE_DIR names another folder of
them.

)";

// Flushes after every write so that standard output and the error text from showError appear in
// the order they were produced.
void show(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Every command-line mistake ends with status 2, the value the usage text gives.
int usageError(const std::string& message) {
  std::fprintf(stderr, "kvat-pc: %s\n(see \"kvat-pc help\")\n", message.c_str());
  return 2;
}

// "NAME[:SIZE]"
template <class T>
T namedSize(const std::string& value) {
  // The name is everything before the first colon and the size everything after it. Without a
  // colon, the size keeps the type's default of 64M. "sdb:" leaves an empty size, which parseSize
  // refuses when createMachine checks the disks.
  T item;
  const std::size_t colon = value.find(':');
  item.name = value.substr(0, colon);
  if (colon != std::string::npos) item.size = value.substr(colon + 1);
  return item;
}

int commandNew(const std::vector<std::string>& args) {
  if (args.empty()) return usageError("new: which folder?");
  kvatpc::NewMachineOptions options;
  std::string folder;
  // Each argument is split at its first '=', and a word without "--" is the folder wherever it
  // stands. "--floppy" counts only when bare, so "--floppy=yes" ends as an unknown option.
  // "--size=" is reported as a missing value.
  for (const std::string& arg : args) {
    const std::size_t eq = arg.find('=');
    const std::string key = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
    const bool hasValue = eq != std::string::npos && !value.empty();
    if (!arg.starts_with("--")) {
      if (!folder.empty()) return usageError("new: one folder only");
      folder = arg;
    } else if (key == "--floppy" && eq == std::string::npos) {
      options.floppy = true;
    } else if (!hasValue) {
      return usageError("new: " + arg + ": unknown option or missing value");
    } else if (key == "--hostname") {
      options.hostname = value;
    } else if (key == "--kernel") {
      options.kernel = value;
    } else if (key == "--size") {
      options.hdaSize = value;
    } else if (key == "--second") {
      options.secondSize = value;
    } else if (key == "--second-mount") {
      options.secondMount = value;
    } else if (key == "--disk") {
      options.disks.push_back(namedSize<kvatpc::ExtraDisk>(value));
    } else if (key == "--usb" || key == "--usb-later") {
      options.usb.push_back(namedSize<kvatpc::UsbStick>(value));
      // Both options build the same stick; only --usb leaves it plugged at power-on.
      options.usb.back().plugged = key == "--usb";
    } else if (key == "--line") {
      options.extraLines.push_back(value);
    } else if (key == "--seed") {
      std::uint64_t seed = 0;
      // from_chars into an unsigned value refuses a sign and anything beyond 64 bits. The end
      // check refuses trailing text such as "12x".
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seed);
      if (ec != std::errc() || end != value.data() + value.size()) {
        return usageError("new: " + arg + ": the seed is a whole number");
      }
      options.seed = seed;
    } else {
      return usageError("new: " + arg + ": unknown option");
    }
  }
  if (folder.empty()) return usageError("new: which folder?");
  // Ctrl-C, SIGTERM or SIGHUP waits until the machine is made and then takes it away
  // again: ended at once, the folder would hold a machine half made, which boots into
  // an unreadable root.
  const kvatpc::EndingSignals& signals = kvatpc::endingSignals();
  std::error_code ec;
  // Read before createMachine makes the folder. This lets removeMadeMachine empty a folder that
  // was already there instead of deleting it.
  const bool existed = std::filesystem::exists(folder, ec);
  try {
    kvatpc::createMachine(folder, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvat-pc: new: %s\n", e.what());
    // By this point createMachine's guard has already taken away whatever it had made.
    return 1;
  }
  // A signal that came during creation is acted on only here, on a finished machine, which is then
  // removed whole.
  if (const int sig = signals.received(); sig != 0) {
    kvatpc::removeMadeMachine(folder, existed);
    // sigabbrev_np gives "INT" for SIGINT, so the message says "SIGINT". For a number it does not
    // know, it returns null and the text falls back to "signal N". SIGINT (2) ends with status
    // 130.
    const char* abbrev = sigabbrev_np(sig);
    std::fprintf(stderr, "kvat-pc: %s%s: new: the machine in %s is not made\n", abbrev != nullptr ? "SIG" : "signal ",
                 abbrev != nullptr ? abbrev : std::to_string(sig).c_str(), folder.c_str());
    return 128 + sig;
  }
  std::printf("Made machine %s in %s.\n", options.hostname.c_str(), folder.c_str());
  return 0;
}

// Reads lines from a file descriptor; gives up when a signal arrives meanwhile.
class LineReader {
 public:
  LineReader(int fd, const kvatpc::EndingSignals& signals) : fd_(fd), signals_(signals) {}
  // Returns the next line without its newline and checks for a signal before each line and each
  // wait. At end of input, a last line without a newline is still returned once: "a\nb" yields
  // "a", then "b", then false.
  bool next(std::string& line) {
    for (;;) {
      if (signals_.received() != 0) return false;
      if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      if (eof_) {
        if (buffer_.empty()) return false;
        line = std::exchange(buffer_, std::string());
        return true;
      }
      // Waits with no timeout on both the input and the signals' wake descriptor, so a signal ends
      // the wait even when no input comes. Without a wake descriptor, only the input is watched.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {signals_.wakeFd(), POLLIN, 0}};
      // A poll failure other than an interrupted call ends reading, just as end of input does.
      if (::poll(fds, signals_.wakeFd() >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return false;
      // When only the wake descriptor fired, the loop goes back to the signal check at its top,
      // which returns false.
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // A read error counts as end of input; any text still buffered is returned by the eof
      // branch.
      if (n <= 0) {
        eof_ = true;
      } else {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

 private:
  int fd_;
  const kvatpc::EndingSignals& signals_;
  std::string buffer_;
  bool eof_ = false;
};

// Flushes standard output first, so an error appears after the output that led to it.
void showError(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int commandRun(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return usageError("run: DIR [SCRIPT]");
  sim::PcConfig config;
  std::optional<kvatpc::MachineLock> lock;
  try {
    // The configuration is loaded, with its image checks, before the lock is taken. The lock then
    // stays in the optional until commandRun returns.
    config = kvatpc::loadMachine(args[0]);
    lock.emplace(args[0]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvat-pc: run: %s\n", e.what());
    return 1;
  }
  int fd = STDIN_FILENO;
  bool terminal = false;
  if (args.size() == 2 && args[1] != "-") {
    fd = ::open(args[1].c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // One error code comes from three checks in turn: open failing, fstat failing, or the path
    // being a directory, which is reported as EISDIR.
    const int error = fd < 0 ? errno : ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (error != 0) {
      std::fprintf(stderr, "kvat-pc: run: %s: %s\n", args[1].c_str(), kvat::sys::errorText(error).c_str());
      return 1;
    }
  } else {
    // Only standard input can count as a terminal, so a script file never gets the prompt or the
    // welcome line.
    terminal = ::isatty(STDIN_FILENO) != 0;
  }

  // The console powers the machine off first when a signal ends the run, so that the
  // file systems are written back as at any power-off.  Taken before the machine's
  // threads start, which inherit the mask.
  kvatpc::EndingSignals& signals = kvatpc::endingSignals();
  LineReader reader(fd, signals);
  // The handler reaches the console through the pointer captured by reference, for as long as the
  // handler stays installed.
  auto console = std::make_unique<kvatpc::Console>(std::move(config), show, showError);
  signals.handle([&console](int sig) { (void)console->interrupt(sig, showError); });
  // Declared after the console, this guard is destroyed before it, so the handler is removed
  // before the console it calls goes away.
  struct Unhandle {
    kvatpc::EndingSignals& signals;
    ~Unhandle() { signals.handle({}); }
  } unhandle{signals};
  if (terminal) show("kvat-pc console; \"help\" lists the commands.\n");
  std::string line;
  while (!console->stopped()) {
    if (terminal) show("kvat-pc> ");
    if (!reader.next(line)) {
      // At a terminal, a newline follows the last prompt when input ends. None is printed when a
      // signal ended reading, since the console reported that itself.
      if (terminal && signals.received() == 0) show("\n");
      break;
    }
    if (terminal) {
      console->execute(line);
    } else {
      console->runLine(line, true);
    }
    if (signals.received() != 0) break;
  }
  if (console->stopped()) {
    // A stopped machine may hold threads that never end: leave without taking it down.
    std::fflush(stdout);
    // std::_Exit runs no destructors and flushes no streams, hence the flush before it. Ending the
    // process closes the lock's descriptor, which releases the flock.
    std::_Exit(1);
  }
  if (const int sig = signals.received(); sig != 0) {
    console->shutdown();  // the console has said so when the signal came
    return 128 + sig;
  }
  console->shutdown();
  // A closed terminal gives the end of input and SIGHUP together: a signal that came
  // while the machine powered off was told ("powering the machine off") and ends the
  // run as one that came before.
  if (const int sig = signals.received(); sig != 0) return 128 + sig;
  // Status 1 for a failed machine, a failed start or a lost medium; otherwise 0.
  return console->failed() || console->startFailed() || console->mediumLost() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A host file-size limit (ulimit -f) must fail the write that meets it, as a full
  // disk does, so that the machine sees an I/O error and powers off cleanly: its
  // signal would end the console on the spot, with what the machine holds unwritten.
  std::signal(SIGXFSZ, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    // With no command at all, the usage goes to standard error and the status is 2.
    std::fputs(std::string(kUsage).c_str(), stderr);
    return 2;
  }
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "help" || command == "--help" || command == "-h") {
    show(kUsage);
    show(std::string("Files of the central administration for a machine:") + kvatpc::kCentralFilesUsage + "\n");
    show(kvatpc::commandHelp());
    return 0;
  }
  if (command == "new") return commandNew(rest);
  if (command == "run") {
    // The one way to other modules than the build's: the host user's own choice, never
    // a script's.
    if (const char* modules = std::getenv("KVAT_PC_MODULE_DIR"); modules != nullptr && *modules != '\0') {
      sim::set_module_dir(modules);
    }
    return commandRun(rest);
  }
  // user-file and update-file get the arguments that follow the command word.
  if (command == "user-file") return kvatpc::commandUserFile(rest);
  if (command == "update-file") return kvatpc::commandUpdateFile(rest);
  if (command == "demo") {
    if (!rest.empty()) return usageError("demo takes no arguments");
    try {
      return kvatpc::runDemo(show);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kvat-pc: demo: %s\n", e.what());
      return 1;
    }
  }
  return usageError(command + ": unknown command");
}
