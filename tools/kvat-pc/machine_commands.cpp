// The console's commands on the running machine: files and file systems, time,
// modules, processes and the machine's programs.
#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <limits>

#include "abi/sector.h"
#include "console.h"
#include "platform/sys/system.h"
#include "sim/kernel.h"

namespace kvatpc {

namespace {

// Takes a name with or without the SIG prefix, matched case-sensitively against the table, or a
// plain number up to kMaxSignal: "SIGTERM" and "TERM" both give SIGTERM, "9" gives 9, "term" gives
// -1.
int signalNumber(std::string_view name) {
  static const std::map<std::string_view, int> names = {
      {"HUP", SIGHUP}, {"INT", SIGINT}, {"QUIT", SIGQUIT}, {"KILL", SIGKILL}, {"USR1", SIGUSR1},
      {"USR2", SIGUSR2}, {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"CHLD", SIGCHLD}};
  if (name.starts_with("SIG")) name.remove_prefix(3);
  if (const auto found = names.find(name); found != names.end()) return found->second;
  std::uint64_t number = 0;
  if (parseNumber(name, number) && number <= static_cast<std::uint64_t>(sim::pc::kMaxSignal)) {
    return static_cast<int>(number);
  }
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Files and file systems

void Console::cmdMount(const Args& args) {
  // mount [-r] DEV DIR [TYPE] [ro]
  Args words(args.begin() + 1, args.end());
  // Read-only can be asked for twice over, by "-r" first or "ro" last; either one, or both, sets
  // it.
  bool readOnly = false;
  if (!words.empty() && words.front() == "-r") {
    readOnly = true;
    words.erase(words.begin());
  }
  if (!words.empty() && words.back() == "ro") {
    readOnly = true;
    words.pop_back();
  }
  if (words.size() < 2 || words.size() > 3) return usage(*current_);
  // Without a type word the file system is taken as ext2.
  const std::string type = words.size() == 3 ? words[2] : "ext2";
  // The log's length before the mount is handed to showFileSystemWarnings, marking where the lines
  // of this mount begin.
  const std::size_t logged = sim::klog().size();
  auto ok = pc_->mount(path(words[0]), path(words[1]), type, readOnly);
  showFileSystemWarnings(logged);
  if (!ok) {
    failure("mount", words[0] + " on " + words[1], ok.error());
  }
}

void Console::cmdUmount(const Args& args) {
  if (args.size() != 2) return usage(*current_);
  if (auto ok = pc_->umount(path(args[1])); !ok) failure("umount", args[1], ok.error());
}

void Console::cmdLs(const Args& args) {
  bool longForm = false, all = false, itself = false;
  std::string target;
  // Flags may be grouped ("-la", "-ld"); a second target, a lone "-" or any other letter is a
  // usage error.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].size() > 1 && args[i].starts_with('-') &&
        args[i].find_first_not_of("lad", 1) == std::string::npos) {
      longForm = longForm || args[i].find('l') != std::string::npos;
      all = all || args[i].find('a') != std::string::npos;
      itself = itself || args[i].find('d') != std::string::npos;
    } else if (target.empty() && !args[i].starts_with('-')) {
      target = args[i];
    } else {
      return usage(*current_);
    }
  }
  // With -d and no target the current folder itself is shown; otherwise its contents are listed.
  if (target.empty()) target = itself ? "." : cwd_;
  const std::string full = target == "." ? cwd_ : path(target);
  std::vector<sim::Listing> listing;
  // lstat first, so a symbolic link is looked at as itself before it is followed.
  auto st = pc_->vfs().lstat({}, "/", full);
  if (!st) return failure("ls", target, st.error());
  if (itself || !st->isDirectory()) {
    // The name as given, as ls shows it; a link is shown as the link.
    sim::Listing entry{target, *st, {}};
    if (st->isSymlink()) entry.link = pc_->vfs().readlink({}, "/", full).valueOr("");
    // When the link leads to a directory, st is replaced and the entry is not pushed, so listing
    // stays empty and the directory's contents are listed below.
    if (st->isSymlink() && !itself) {
      // Without -d a link to a directory lists the directory.
      if (auto to = pc_->vfs().stat({}, "/", full); to && to->isDirectory()) st = to;
    }
    if (itself || !st->isDirectory()) listing.push_back(std::move(entry));
  }
  // Still empty: full is a directory (or a link to one) whose entries are to be listed.
  if (listing.empty()) {
    auto entries = pc_->ls(full);
    if (!entries) return failure("ls", target, entries.error());
    for (sim::Listing& entry : *entries) {
      if (all || !entry.name.starts_with('.')) listing.push_back(std::move(entry));
    }
    if (all) {
      // . and .. first, as ls sorts them.
      std::vector<sim::Listing> dots;
      for (const char* dot : {".", ".."}) {
        auto dotStat = pc_->vfs().stat({}, "/", full + "/" + dot);
        // A dot entry whose stat fails is left out rather than failing the listing.
        if (dotStat) dots.push_back(sim::Listing{dot, *dotStat, {}});
      }
      listing.insert(listing.begin(), dots.begin(), dots.end());
    }
  }
  std::string text;
  for (const sim::Listing& entry : listing) {
    const std::string& name = entry.name;
    if (!longForm) {
      text += name + "\n";
      continue;
    }
    const kvat::sys::Stat& es = entry.stat;
    char size[32];
    // Device files show "major, minor" in the size column instead of a byte count.
    if ((es.mode & kvat::sys::kTypeMask) == kvat::sys::kTypeBlockDevice ||
        (es.mode & kvat::sys::kTypeMask) == kvat::sys::kTypeCharDevice) {
      // glibc's encoding: major in bits 8..19, minor in 0..7 and 20..31
      const auto major = static_cast<unsigned>((es.rdev >> 8) & 0xFFF);
      // For rdev 0x00100801: major is (0x1008 & 0xFFF) = 8, and minor is 0x01 | 0x100 = 257, its
      // bits 8..19 taken from rdev's bits 20..31.
      const auto minor = static_cast<unsigned>((es.rdev & 0xFF) | ((es.rdev >> 12) & 0xFFF00));
      std::snprintf(size, sizeof size, "%4u, %3u", major, minor);
    } else {
      std::snprintf(size, sizeof size, "%9" PRId64, es.size);
    }
    char line[96];
    std::snprintf(line, sizeof line, "%s %2u %-4s %-4s %s %s ", modeText(es.mode).c_str(), es.nlink,
                  owner(es.uid).c_str(), group(es.gid).c_str(), size, timeText(es.mtime).c_str());
    text += line + name + (entry.link.empty() ? "" : " -> " + entry.link) + "\n";
  }
  print(text);
}

void Console::cmdCat(const Args& args) {
  if (args.size() != 2) return usage(*current_);
  // Starts as a line end, so an empty file adds no newline at 551.
  char last = '\n';
  std::uint64_t shown = 0;
  bool binary = false;
  auto read = pc_->stream(path(args[1]), [&](std::span<const std::byte> chunk) {
    const std::string_view text(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    // Raw bytes would reach the terminal as its control sequences.
    const std::size_t bad = std::find_if(text.begin(), text.end(), [](char c) {
                              const auto b = static_cast<unsigned char>(c);
                              // Tab, line feed, carriage return, form feed, backspace and vertical
                              // tab pass; any other byte below 0x20, and DEL, counts as binary.
                              return (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != '\b' &&
                                      b != '\v') ||
                                     b == 0x7F;
                            }) - text.begin();
    // The text before the first such byte is still shown, then returning false stops the stream;
    // shown then tells where the binary data began.
    if (bad < text.size()) {
      if (bad > 0) {
        print(text.substr(0, bad));
        last = text[bad - 1];
      }
      shown += bad;
      binary = true;
      return false;
    }
    print(text);
    shown += text.size();
    last = text.back();
    // Returning false on an interrupt ends the stream early without an error.
    return !interrupted();
  });
  if (!read) return failure("cat", args[1], read.error());
  // Output that did not end in a newline gets one, so what follows starts on a line of its own.
  if (last != '\n') print("\n");
  if (binary) {
    // Binary data at the very first byte says so without a byte offset.
    const std::string from = shown == 0 ? std::string() : " from byte " + std::to_string(shown) + " on";
    error("cat: " + args[1] + ": binary data" + from + ", not shown (copy-out takes the file to the host)");
  }
}

void Console::cmdWrite(const Args& args) {
  std::size_t at = 1;
  bool lineEnd = true;
  if (at < args.size() && args[at] == "-n") {
    lineEnd = false;
    ++at;
  }
  if (at >= args.size()) return usage(*current_);
  const std::string& file = args[at];
  std::string text;
  // The text's escapes are read here, from the words as typed: the same quoted or not.
  if (!unescape(join(rawArgs_, at + 1), text)) {
    error("write: bad escape in the text (\\n, \\t, \\\\ and \\xHH are known)");
    return;
  }
  if (lineEnd) text += '\n';
  if (auto ok = pc_->writeFile(path(file), text); !ok) failure("write", file, ok.error());
}

void Console::cmdDd(const Args& args) {
  std::string from, to;
  std::uint64_t blockSize = KVAT_SECTOR_SIZE, count = 0, skip = 0, seek = 0;
  bool counted = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::size_t eq = a.find('=');
    const std::string key = a.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : a.substr(eq + 1);
    // A word without '=', or with nothing after it, is a bad operand for every key.
    bool good = eq != std::string::npos && !value.empty();
    if (key == "if") {
      from = value;
    } else if (key == "of") {
      to = value;
    } else if (key == "bs") {
      // Block sizes from 1 byte to 64 MiB are taken.
      good = good && parseBytes(value, blockSize) && blockSize != 0 && blockSize <= (64u << 20);
    } else if (key == "count") {
      good = good && parseNumber(value, count);
      // counted tells an explicit count=0, which copies nothing at 615, from no count at all,
      // which also leaves count at 0 for pc_->dd.
      counted = true;
    } else if (key == "skip") {
      good = good && parseNumber(value, skip);
    } else if (key == "seek") {
      good = good && parseNumber(value, seek);
    } else {
      good = false;
    }
    if (!good) {
      error("dd: bad operand " + a);
      return usage(*current_);
    }
  }
  if (from.empty() || to.empty()) return usage(*current_);
  constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::int64_t>::max();
  // skip times blockSize must fit a signed 64-bit offset: with bs=512 the largest skip is
  // 18014398509481983.
  if (skip > kMaxOffset / blockSize || seek > kMaxOffset / blockSize) {
    error("dd: skip and seek must stay within 2^63 bytes");
    return;
  }
  std::uint64_t copied = 0;
  if (!counted || count != 0) {
    Moved moved;
    auto done = pc_->dd(path(from), path(to), blockSize, skip, seek, count, transfer("dd", moved));
    if (!done) {
      failure("dd", "copying " + from + " to " + to, done.error());
      // After a failure, the progress callback's last count says how far the copy got.
      if (moved.done > 0) print(std::to_string(moved.done) + " bytes copied\n");
      return;
    }
    copied = *done;
    // An interrupt that came before the end (or with no known end) is reported, though the bytes
    // copied are still printed.
    if (interrupted() && (moved.total == 0 || copied < moved.total)) {
      error("dd: stopped after " + movedText(moved));
    }
  }
  print(std::to_string(copied) + " bytes copied\n");
}

void Console::cmdHexdump(const Args& args) {
  if (args.size() < 3 || args.size() > 4) return usage(*current_);
  std::uint64_t sector = 0, count = 1;
  // count defaults to one sector and may not be zero.
  if (!parseNumber(args[2], sector) || (args.size() == 4 && (!parseNumber(args[3], count) || count == 0))) {
    return usage(*current_);
  }
  if (sector > (std::uint64_t{1} << 54) || count > (std::uint64_t{1} << 20)) {
    return failure("hexdump", args[1], ENXIO);  // beyond any disk the machine can have
  }
  // A bare name such as "sda" means "/dev/sda"; a word with a slash goes through path().
  const std::string device = args[1].find('/') == std::string::npos ? "/dev/" + args[1] : path(args[1]);
  auto bytes = pc_->readSectors(device, sector, count);
  if (!bytes) return failure("hexdump", args[1], bytes.error());
  // A read that succeeds with no bytes means the start sector is past the device's end.
  if (bytes->empty()) return failure("hexdump", args[1], ENXIO);  // past the end of the device
  // The dump's offsets start at the first requested sector's byte position.
  print(hexdumpText(*bytes, sector * KVAT_SECTOR_SIZE));
}

void Console::cmdDmesg(const Args& args) {
  if (args.size() > 1) return usage(*current_);
  std::string text;
  // The whole kernel log, one line each, in the order logged.
  for (const sim::LogLine& line : sim::klog()) text += line.text + "\n";
  print(text);
}

// A copy cut short says so, and how much of it the target holds: a failed write may
// have left part of its chunk there, so the target's own size tells.
void Console::cmdCopyIn(const Args& args) {
  if (args.size() != 3) return usage(*current_);
  Moved moved;
  // The new file gets mode 0644.
  auto ok = pc_->copyIn(hostPath(args[1]), path(args[2]), 0644, transfer("copy-in", moved));
  if (!ok) {
    failure("copy-in", args[1] + " to " + args[2], ok.error());
    auto st = pc_->vfs().stat({}, "/", path(args[2]));
    if (moved.done > 0 && st && st->isRegular()) {
      // The target's real size replaces the progress count, since a failed write may have left
      // part of a chunk.
      moved.done = static_cast<std::uint64_t>(st->size);
      error("copy-in: " + args[2] + " holds the first " + movedText(moved) + " only");
    }
  } else if (interrupted() && (moved.total == 0 || moved.done < moved.total)) {
    error("copy-in: stopped after " + movedText(moved) + "; " + args[2] + " holds only those");
  }
}

void Console::cmdCopyOut(const Args& args) {
  if (args.size() != 3) return usage(*current_);
  const std::filesystem::path target = hostPath(args[2]);
  // machineFile compares canonical paths and file identity, so another spelling of an image's path
  // is refused too.
  if (machineFile(target)) {
    error("copy-out: " + args[2] + ": a file of the machine itself (its description or an image); " +
          "choose another name");
    return;
  }
  Moved moved;
  auto ok = pc_->copyOut(path(args[1]), target, transfer("copy-out", moved));
  if (!ok) {
    failure("copy-out", args[1] + " to " + args[2], ok.error());
    std::error_code unknown;
    const std::uintmax_t size = std::filesystem::file_size(target, unknown);
    // When the target's size cannot be read, the partial-size line is left out.
    if (moved.done > 0 && !unknown) {
      moved.done = size;
      error("copy-out: " + args[2] + " holds the first " + movedText(moved) + " only");
    }
  } else if (interrupted() && (moved.total == 0 || moved.done < moved.total)) {
    error("copy-out: stopped after " + movedText(moved) + "; " + args[2] + " holds only those");
  }
}

// Long enough to wait for: such a transfer shows how far it is.
constexpr std::uint64_t kLongTransfer = 16u << 20;

// The returned callback keeps a reference to moved, so moved must outlive the transfer; each call
// records the counts, may print a progress line, and stops the transfer once interrupted() is
// true.
sim::Pc::Progress Console::transfer(std::string command, Moved& moved) {
  return [this, command = std::move(command), &moved](std::uint64_t done, std::uint64_t total) {
    moved.done = done;
    moved.total = total;
    // Totals between 1 byte and 16 MiB print no progress at all.
    if (total >= kLongTransfer) {
      // In steps of ten percent, as the loader shows its conversion.
      if (moved.nextLine == 0) moved.nextLine = 10;
      // For a 100 MiB total with 35 MiB done, percent is 35: lines for 10%, 20% and 30% are
      // printed and nextLine becomes 40; min keeps done past total from going over 100%.
      const std::uint64_t percent = std::min<std::uint64_t>(done, total) * 100 / total;
      for (; moved.nextLine <= percent && moved.nextLine <= 100; moved.nextLine += 10) {
        print(command + ": " + std::to_string(moved.nextLine) + "% (" + movedText(moved) + ")\n");
      }
    } else if (total == 0) {
      // No end known (/dev/zero, a pipe): a line each time the count has doubled.
      if (moved.nextLine == 0) moved.nextLine = kLongTransfer * 4;
      if (done >= moved.nextLine) {
        print(command + ": " + movedText(moved) + "\n");
        while (moved.nextLine <= done) moved.nextLine *= 2;
      }
    }
    return !interrupted();
  };
}

std::string Console::movedText(const Moved& moved) {
  // done 5, total 10 gives "5 of 10 bytes"; total 0 gives "5 bytes".
  return std::to_string(moved.done) + (moved.total == 0 ? "" : " of " + std::to_string(moved.total)) + " bytes";
}

// ---------------------------------------------------------------------------------
// Time, modules, processes

void Console::cmdSleep(const Args& args) {
  std::uint64_t seconds = 0;
  // Ten years of seconds (315360000) is the longest sleep taken.
  if (args.size() != 2 || !parseNumber(args[1], seconds) || seconds > 10u * 365 * 24 * 3600) {
    return usage(*current_);
  }
  // Second by second, so that the kernel's clock keeps step with the processes' one;
  // within each second every timer due runs in turn (a polling kernel thread makes
  // all of its passes), so a transcript is the same on every run.  Machine time
  // passes while the machine is off too.
  const unsigned long hz = static_cast<unsigned long>(sim::kernel_hz());
  // An interrupt is seen between seconds, so a sleep stops within one second of it.
  for (std::uint64_t i = 0; i < seconds && !interrupted(); ++i) {
    pc_->sleep(1);
    // With the machine off only the processes' clock moves; the kernel's jiffies and devices wait.
    if (pc_->poweredOn()) {
      sim::advance_jiffies_settled(hz);
      pc_->settleDevices();
    }
  }
}

void Console::cmdModprobe(const Args& args) {
  if (args.size() < 2 || args[1].starts_with('-')) return usage(*current_);
  if (!sim::is_module_name(args[1])) {
    error("modprobe: " + args[1] + ": not a module name; modprobe loads only the modules of the build, " +
          "by name (such as kvat), never a file");
    return;
  }
  // Every word after the module name is passed to insmod as its parameters.
  const int rc = sim::insmod(args[1], join(args, 2));
  // -ENOENT from a module that is in the build is not this case and falls to the generic failure
  // below.
  if (rc == -ENOENT && !sim::module_available(args[1])) {
    error("modprobe: " + args[1] + ": no such module in the build");
  } else if (rc < 0) {
    failure("modprobe", args[1], -rc);
  }
}

void Console::cmdRmmod(const Args& args) {
  // -f may stand before or after the one module name.
  bool force = false;
  std::string name;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-f") {
      force = true;
    } else if (name.empty() && !args[i].starts_with('-')) {
      name = args[i];
    } else {
      return usage(*current_);
    }
  }
  if (name.empty()) return usage(*current_);
  // Whether the module has an exit function is read before rmmod runs.
  const bool has_exit = sim::module_symbol(name, "__module_exitcall") != nullptr;
  const int rc = sim::rmmod(name, force);
  // A 2.4 kernel says -EBUSY for a module in use as well as for one without an exit.
  if (rc == -EWOULDBLOCK || (rc == -EBUSY && has_exit)) {
    // What Linux's rmmod says in other words: the use count is not zero.  A driver
    // that encrypts the running system takes a reference on itself when it starts.
    error("rmmod: " + name + ": the module is in use (its use count is not zero: open devices, or a " +
          "reference the module holds on itself while it runs); rmmod -f unloads it anyway");
  } else if (rc == -EBUSY) {
    // -EBUSY without an exit function: no force can help, so this message differs from the one
    // above.
    error("rmmod: " + name + ": the module has no exit function and cannot be unloaded");
  } else if (rc < 0) {
    failure("rmmod", name, -rc);
  }
}

void Console::cmdKill(const Args& args) {
  int sig = SIGTERM;
  std::size_t at = 1;
  // A signal word is taken only in the three-word form, such as "kill -9 12"; "kill 12" sends
  // SIGTERM.
  if (args.size() == 3 && args[1].starts_with('-')) {
    sig = signalNumber(std::string_view(args[1]).substr(1));
    if (sig < 0) {
      error("kill: " + args[1] + ": invalid signal");
      return;
    }
    at = 2;
  }
  std::uint64_t pid = 0;
  // The pid must fit a non-negative int.
  if (args.size() != at + 1 || !parseNumber(args[at], pid) || pid > 0x7FFFFFFF) return usage(*current_);
  if (const int rc = pc_->kill(static_cast<int>(pid), sig); rc < 0) failure("kill", args[at], -rc);
}

void Console::cmdCd(const Args& args) {
  if (args.size() != 2) return usage(*current_);
  // realpath resolves links and dots, so cwd_ always holds the resolved path of an existing
  // directory.
  auto real = pc_->vfs().realpath({}, "/", path(args[1]));
  if (!real) return failure("cd", args[1], real.error());
  auto st = pc_->vfs().stat({}, "/", *real);
  if (!st) return failure("cd", args[1], st.error());
  if (!st->isDirectory()) return failure("cd", args[1], ENOTDIR);
  cwd_ = *real;
}

void Console::cmdAs(const Args& args) {
  std::uint64_t uid = 0;
  // The uid must fit 32 bits, and the program is run under it as given.
  if (args.size() < 3 || !parseNumber(args[1], uid) || uid > 0xFFFFFFFF) return usage(*current_);
  if (!programs_.contains(args[2])) {
    error("as: " + args[2] + ": command not found");
    return;
  }
  runProgram(Args(args.begin() + 2, args.end()), static_cast<unsigned>(uid));
}

void Console::cmdLn(const Args& args) {
  if (args.size() != 4 || args[1] != "-s") return usage(*current_);
  // A target with a slash makes a symbolic link in the machine's file system, the target resolved
  // from cwd_.
  if (args[2].find('/') != std::string::npos) {
    if (auto done = pc_->vfs().symlink({}, cwd_, args[2], path(args[3])); !done)
      failure("ln", args[3], done.error());
    return;
  }
  // A bare name instead gives the console program a second name; the new name may not already be
  // one.
  const auto program = programs_.find(args[2]);
  if (program == programs_.end()) return failure("ln", args[2], ENOENT);
  if (programs_.contains(args[3])) return failure("ln", args[3], EEXIST);
  addProgram(args[3], program->second);
}

void Console::cmdRm(const Args& args) {
  if (args.size() != 2) return usage(*current_);
  if (auto done = pc_->vfs().unlink({}, "/", path(args[1])); !done) failure("rm", args[1], done.error());
}

void Console::cmdMkdir(const Args& args) {
  bool parents = false;
  Args dirs;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-p") {
      parents = true;
    } else if (args[i].starts_with('-')) {
      return usage(*current_);
    } else {
      dirs.push_back(args[i]);
    }
  }
  if (dirs.empty()) return usage(*current_);
  for (const std::string& dir : dirs) {
    const std::string full = path(dir);
    // With -p each missing folder on the way is made; one that is there is no error.
    std::vector<std::string> steps;
    if (parents) {
      // Each leading prefix of the path: "/a/b/c" gives "/a" and "/a/b", before "/a/b/c" itself at
      // 866; the search starts at 1 to skip the root's slash.
      for (std::size_t at = full.find('/', 1); at != std::string::npos; at = full.find('/', at + 1)) {
        steps.push_back(full.substr(0, at));
      }
    }
    steps.push_back(full);
    for (const std::string& step : steps) {
      auto made = pc_->vfs().mkdir({}, "/", step, 0755);
      if (made) continue;
      // With -p an existing directory is passed over, while a file in the way still fails.
      if (parents && made.error() == EEXIST) {
        if (auto st = pc_->vfs().stat({}, "/", step); st && st->isDirectory()) continue;
      }
      failure("mkdir", dir, made.error());
      // A failure stops this folder's remaining steps; the folders after it are still tried.
      break;
    }
  }
}

void Console::cmdPs(const Args& args) {
  if (args.size() != 1) return usage(*current_);
  std::string text = "  PID  PPID CMD\n";
  for (const sim::ProcessInfo& p : pc_->processes()) {
    // Processes no longer running are left out.
    if (!p.running) continue;
    char line[64];
    std::snprintf(line, sizeof line, "%5d %5d ", p.pid, p.ppid);
    text += line + p.name + "\n";
  }
  print(text);
}

void Console::cmdChmod(const Args& args) {
  std::uint64_t mode = 0;
  // The mode is read in octal, up to 07777.
  if (args.size() != 3 || !parseNumber(args[1], mode, 8) || mode > 07777) return usage(*current_);
  if (auto done = pc_->vfs().chmod({}, "/", path(args[2]), static_cast<unsigned>(mode)); !done)
    failure("chmod", args[2], done.error());
}

void Console::runProgram(const Args& given, unsigned uid) {
  Args args = given;
  sim::pc::RunOptions options;
  // "< PATH" at the end: standard input from a machine file (else it is empty).
  if (args.size() >= 2 && args[args.size() - 2] == "<") {
    auto input = pc_->cat(path(args.back()));
    if (!input) return failure(args[0], args.back(), input.error());
    options.input = std::move(*input);
    args.resize(args.size() - 2);
  } else if (std::find(args.begin(), args.end(), "<") != args.end()) {
    error("kvat-pc: \"< PATH\" goes at the end of the line");
    return;
  }
  options.uid = uid;
  options.cwd = cwd_;
  options.terminal = true;
  options.out = [this](std::string_view s) { print(s); };
  options.err = [this](std::string_view s) { printError(s); };
  int pid = 0;
  {
    // Started and named under the lock, so that an interrupt finds it or stops it coming.
    std::lock_guard guard(runLock_);
    // An interrupt that arrived before the spawn means nothing is started.
    if (interrupted()) return;
    pid = pc_->spawn(args[0], Args(args.begin() + 1, args.end()), std::move(options));
    foreground_ = pid;
    foregroundName_ = args[0];
  }
  // Clears foreground_ under the lock on every way out after the spawn, so a later interrupt does
  // not reach a process that has ended.
  struct Foreground {
    Console& console;
    ~Foreground() {
      std::lock_guard guard(console.runLock_);
      console.foreground_ = 0;
    }
  } foreground{*this};
  const sim::pc::ExitStatus exit = pc_->wait(pid);
  // A program ended by a signal reports the signal, not its status.
  if (exit.signal != 0) {
    error("(" + args[0] + " ended by signal " + std::to_string(exit.signal) + ")");
  } else if (exit.status != 0) {
    error("(" + args[0] + " exit status " + std::to_string(exit.status) + ")");
  }
}

}  // namespace kvatpc
