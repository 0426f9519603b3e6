#include "console.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cinttypes>
#include <csignal>
#include <ctime>
#include <istream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "platform/machine/loader/handover_option.h"
#include "platform/machine/loader/loader.h"
#include "platform/machine/loader/product_table.h"
#include "platform/sys/system.h"
#include "sim/kernel.h"

namespace kvatpc {

namespace {

constexpr std::uint64_t kSectorSize = 512;

// Reports of the platform that mean the machine itself is gone.
bool fatal(const sim::Violation& v) { return v.kind == "panic" || v.kind == "bug"; }

// "hda" for "/dev/hda" and "hda".
std::string deviceName(std::string_view device) {
  if (device.starts_with("/dev/")) device.remove_prefix(5);
  return std::string(device);
}

std::string join(const std::vector<std::string>& words, std::size_t from, char separator = ' ') {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += separator;
    out += words[i];
  }
  return out;
}

bool parseNumber(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// A byte count as dd takes it: digits with an optional binary suffix (K, M, G).
bool parseBytes(std::string_view text, std::uint64_t& value) {
  unsigned shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k': case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      default: break;
    }
  }
  if (shift != 0) text.remove_suffix(1);
  if (!parseNumber(text, value) || value > (~std::uint64_t{0} >> shift)) return false;
  value <<= shift;
  return true;
}

// \n, \t, \\ and \xHH in the text of `write`.
bool unescape(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        unsigned value = 0;
        if (i + 2 >= text.size()) return false;
        const auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (ec != std::errc() || end != text.data() + i + 3) return false;
        out += static_cast<char>(value);
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

std::string modeText(std::uint32_t mode) {
  std::string s(10, '-');
  switch (mode & kvat::sys::kTypeMask) {
    case kvat::sys::kTypeDirectory: s[0] = 'd'; break;
    case kvat::sys::kTypeBlockDevice: s[0] = 'b'; break;
    case kvat::sys::kTypeCharDevice: s[0] = 'c'; break;
    default: break;
  }
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if (mode & (0400u >> i)) s[static_cast<std::size_t>(i) + 1] = rwx[i];
  }
  if (mode & 04000) s[3] = (mode & 0100) ? 's' : 'S';
  if (mode & 02000) s[6] = (mode & 0010) ? 's' : 'S';
  if (mode & 01000) s[9] = (mode & 0001) ? 't' : 'T';
  return s;
}

std::string owner(std::uint32_t id) { return id == 0 ? "root" : std::to_string(id); }

// The machine's disk nodes belong to group 6, "disk" as on the systems it stands for.
std::string group(std::uint32_t id) { return id == 6 ? "disk" : owner(id); }

std::string timeText(std::int64_t t) {
  const std::time_t when = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

// "hexdump -C" folds a run of lines equal to the one before into one "*".
std::string foldRepeats(const std::string& dump) {
  std::istringstream lines(dump);
  std::string line, out, previous;
  bool folding = false;
  while (std::getline(lines, line)) {
    const std::size_t gap = line.find(' ');
    const std::string body = gap == std::string::npos ? std::string() : line.substr(gap);
    if (!body.empty() && body == previous) {
      if (!folding) out += "*\n";
      folding = true;
      continue;
    }
    folding = false;
    previous = body;
    out += line + "\n";
  }
  return out;
}

int signalNumber(std::string_view name) {
  static const std::map<std::string_view, int> names = {
      {"HUP", SIGHUP}, {"INT", SIGINT}, {"QUIT", SIGQUIT}, {"KILL", SIGKILL}, {"USR1", SIGUSR1},
      {"USR2", SIGUSR2}, {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"CHLD", SIGCHLD}};
  if (name.starts_with("SIG")) name.remove_prefix(3);
  if (const auto found = names.find(name); found != names.end()) return found->second;
  std::uint64_t number = 0;
  if (parseNumber(name, number) && number <= static_cast<std::uint64_t>(sim::vfs::kMaxSignal)) {
    return static_cast<int>(number);
  }
  return -1;
}

}  // namespace

std::string hideKeys(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    const bool itemStart = i == 0 || line[i - 1] == ' ' || line[i - 1] == ',' || line[i - 1] == '=' ||
                           line[i - 1] == '"' || line[i - 1] == '\'';
    const std::string_view rest = line.substr(i);
    if (itemStart && (rest.starts_with("hd=") || rest.starts_with("fd=") || rest.starts_with("rd="))) {
      const std::size_t colon = rest.find_first_of(":, \t\"'");
      if (colon != std::string_view::npos && rest[colon] == ':') {
        std::size_t end = colon + 1;
        while (end < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[end]))) ++end;
        if (end > colon + 1) {
          out += rest.substr(0, colon + 1);
          out += "<key>";
          i += end;
          continue;
        }
      }
    }
    out += line[i++];
  }
  return out;
}

std::vector<std::string> splitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0; else word += c;
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        word += line[++i];
      } else {
        word += c;  // other escapes stay for the command to read (write's \n)
      }
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      inWord = true;
      if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '\\' && i + 1 < line.size()) {
        word += line[++i];
      } else {
        word += c;
      }
    }
  }
  if (quote != 0) throw std::invalid_argument("unmatched quote");
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::string_view commandHelp() {
  return R"(Console commands (paths are machine paths; /host is the machine folder's "host"):
  boot [--handover KEYSPEC]     power the machine on (commands that need it do so first);
                                with --handover the stand-in loader runs first: it
                                converts the boot disk as its product table asks, leaves
                                the hand-over block with KEYSPEC's keys and policy
                                (hd=ALG:HEXKEY,fd=ALG:HEXKEY,rd=ALG:HEXKEY,policy=BITS),
                                and the system loads the kvat module before it mounts
  reboot [--handover KEYSPEC]   power off and boot again
  table DISK field=value...     set fields of the product table in sectors 1 and 3
  poweroff                      power the machine off
  mount DEV DIR [TYPE]          mount a block device (TYPE ext2 by default)
  umount DIR                    unmount
  ls [-l] [PATH]                list a directory
  cat PATH                      print a file (a line end is added when it has none)
  write [-n] FILE TEXT...       write TEXT and a line end (-n: none) over FILE;
                                TEXT may hold \n, \t, \\ and \xHH
  dd if=PATH of=PATH [bs=N] [count=N] [skip=N] [seek=N]
                                copy blocks (bs 512 by default; K, M, G suffixes)
  hexdump DEV SECTOR [COUNT]    show 512-byte sectors of a device as hexdump -C does
  dmesg                         print the kernel log of this boot
  copy-in HOSTPATH PATH         copy a host file into the machine
  copy-out PATH HOSTPATH        copy a machine file out to the host
  sleep N                       let N seconds of machine time pass
  modprobe NAME [param=value...]  load a kernel module of the build
  rmmod [-f] NAME               unload a kernel module (-f: even while in use)
  kill [-SIG] PID               send a signal (TERM by default) to a process
  cd DIR                        working directory for programs and relative paths
  insert DRIVE IMAGE [ro]       put a medium in: DRIVE is a diskette drive (fd0) or a
                                USB card reader's slot (READER or READER:SLOT), IMAGE a
                                host file (relative to the machine folder) or "blank";
                                ro: write-protected
  eject DRIVE                   take the medium out (its image file is written back)
  plug NAME                     put a USB device of the description in its port
  plug KIND key=value...        connect a new USB device: KIND is stick, hub,
                                cardreader or device, with the keys of the description's
                                usb-storage, usb-hub, usb-cardreader or usb-device line:
                                  plug stick name=s2 at=usb1:2 image=s2.img subclass=4
                                usb-storage gives a stick its disk after a settle delay
                                of 5 seconds (sleep 5)
  unplug NAME                   take a USB device, and what is below it, out of its port
  help                          this text
  PROGRAM ARGS... [< PATH]      run a program of the machine as root, e.g. kvat_ctrl,
                                in the directory of cd (/root); standard input from the
                                machine file PATH, else empty
Quote words with "..." or '...'.  Lines starting with # are comments.
)";
}

Console::Console(sim::PcConfig config, Sink out) : out_(std::move(out)), pc_(std::make_unique<sim::Pc>(std::move(config))) {
  commands_ = {
      {"boot", {&Console::cmdBoot, false, "boot [--handover KEYSPEC]"}},
      {"reboot", {&Console::cmdReboot, false, "reboot [--handover KEYSPEC]"}},
      {"table", {&Console::cmdTable, true, "table DISK field=value..."}},
      {"poweroff", {&Console::cmdPoweroff, false, "poweroff"}},
      {"mount", {&Console::cmdMount, true, "mount DEV DIR [TYPE]"}},
      {"umount", {&Console::cmdUmount, true, "umount DIR"}},
      {"ls", {&Console::cmdLs, true, "ls [-l] [PATH]"}},
      {"cat", {&Console::cmdCat, true, "cat PATH"}},
      {"write", {&Console::cmdWrite, true, "write [-n] FILE TEXT..."}},
      {"dd", {&Console::cmdDd, true, "dd if=PATH of=PATH [bs=N] [count=N] [skip=N] [seek=N]"}},
      {"hexdump", {&Console::cmdHexdump, true, "hexdump DEV SECTOR [COUNT]"}},
      {"dmesg", {&Console::cmdDmesg, false, "dmesg"}},
      {"copy-in", {&Console::cmdCopyIn, true, "copy-in HOSTPATH PATH"}},
      {"copy-out", {&Console::cmdCopyOut, true, "copy-out PATH HOSTPATH"}},
      {"sleep", {&Console::cmdSleep, false, "sleep SECONDS"}},
      {"modprobe", {&Console::cmdModprobe, true, "modprobe NAME [param=value...]"}},
      {"rmmod", {&Console::cmdRmmod, true, "rmmod [-f] NAME"}},
      {"kill", {&Console::cmdKill, true, "kill [-SIG] PID"}},
      {"cd", {&Console::cmdCd, true, "cd DIR"}},
      {"insert", {&Console::cmdInsert, true, "insert DRIVE IMAGE [ro]"}},
      {"eject", {&Console::cmdEject, true, "eject DRIVE"}},
      {"plug", {&Console::cmdPlug, true, "plug NAME | plug KIND key=value..."}},
      {"unplug", {&Console::cmdUnplug, true, "unplug NAME"}},
      {"help", {&Console::cmdHelp, false, "help"}},
  };
  for (Program& p : systemPrograms()) addProgram(std::move(p.name), std::move(p.entry));
}

Console::~Console() { shutdown(); }

void Console::shutdown() {
  if (pc_ == nullptr) return;
  if (failed_) {
    (void)pc_.release();  // deliberately kept: taking it down would wait for halted disks
    return;
  }
  powerOff();
  reportFaults();
}

void Console::addProgram(std::string name, sim::vfs::ProgramEntry entry) {
  programs_[name] = entry;
  pc_->addProgram(std::move(name), std::move(entry));
}

void Console::print(std::string_view text) {
  std::lock_guard guard(outLock_);
  out_(text);
}

void Console::error(std::string_view text) {
  std::string line(text);
  line += '\n';
  print(line);
}

void Console::failure(std::string_view command, std::string_view subject, int errnum) {
  std::string line(command);
  line += ": ";
  if (!subject.empty()) {
    line += subject;
    line += ": ";
  }
  error(line + kvat::sys::errorText(errnum));
}

void Console::usage(const Command& command) { error(std::string("usage: ") + command.usage); }

std::string Console::path(const std::string& p) const {
  if (p.starts_with('/')) return p;
  return cwd_ == "/" ? "/" + p : cwd_ + "/" + p;
}

// ---------------------------------------------------------------------------------
// Running lines

void Console::runScript(std::istream& in, bool echo, std::string_view prompt) {
  std::string line;
  while (!failed_ && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    if (echo) {
      print(line[first] == '#' ? line + "\n" : std::string(prompt) + hideKeys(line) + "\n");
    }
    execute(line);
  }
}

bool Console::execute(std::string_view line) {
  if (failed_ || pc_ == nullptr) return false;
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos || line[first] == '#') return true;
  Args args;
  try {
    args = splitWords(line);
  } catch (const std::invalid_argument& e) {
    error(std::string("kvat-pc: ") + e.what());
    return true;
  }
  if (args.empty()) return true;

  std::string message;
  bool panicked = false;
  try {
    panicked = sim::catch_panic([&] { dispatch(args); }, &message);
  } catch (const std::exception& e) {
    // The platform refused what the command asked (an impossible description, say).
    error(args[0] + ": " + e.what());
  }
  if (panicked) {
    error("kvat-pc: the machine has stopped: " + message);
    failed_ = true;
  }
  reportFaults();
  return !failed_;
}

void Console::reportFaults() {
  for (const sim::Violation& v : sim::take_violations()) {
    if (fatal(v)) {
      if (failed_) continue;  // already told
      failed_ = true;
      error("kvat-pc: the machine has stopped: " + v.text);
    } else {
      reported_ = true;
      error("kvat-pc: kernel fault (" + v.kind + "): " + v.text);
    }
  }
}

void Console::dispatch(const Args& args) {
  const auto found = commands_.find(args[0]);
  if (found == commands_.end()) {
    if (programs_.contains(args[0])) {
      if (ensureOn()) runProgram(args);
      return;
    }
    error("kvat-pc: " + args[0] + ": command not found");
    return;
  }
  const Command& command = found->second;
  if (command.needsMachine && !ensureOn()) return;
  current_ = &command;
  (this->*command.handler)(args);
}

bool Console::ensureOn() {
  if (!pc_->poweredOn()) powerOn({});
  return pc_->poweredOn();
}

// ---------------------------------------------------------------------------------
// Power

// The boot disk is the first hard disk of the description, as the BIOS numbers them.
sim::Disk* Console::bootDisk() {
  for (const sim::DiskSpec& spec : pc_->config().hardware.disks) {
    if (spec.bus == sim::Bus::Ide || spec.bus == sim::Bus::Scsi) return pc_->hardware().disk(spec.name);
  }
  return nullptr;
}

std::optional<Console::BootRequest> Console::parseBoot(const Args& args) {
  BootRequest request;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Only the option's name is ever shown: its value holds keys.
    const std::string& word = args[i];
    const std::size_t eq = word.find('=');
    const std::string option = word.starts_with("--") ? word.substr(0, eq) : word;
    std::string value;
    if (eq != std::string::npos && word.starts_with("--")) {
      value = word.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    }
    if (option != "--handover") {
      error(args[0] + ": unknown option " + option);
      return std::nullopt;
    }
    if (value.empty()) {
      error(args[0] + ": " + option + " needs a key specification");
      return std::nullopt;
    }
    if (request.handover) {
      error(args[0] + ": " + option + " given twice");
      return std::nullopt;
    }
    try {
      request.handover = sim::loader::parse_handover_option(value);
    } catch (const std::invalid_argument& e) {
      error(args[0] + ": " + option + ": " + e.what());
      return std::nullopt;
    }
  }
  return request;
}

void Console::powerOn(const BootRequest& request) {
  // The file systems are mounted once the loader and the driver have had their turn.
  sim::PcConfig& config = pc_->config();
  const std::string root = std::exchange(config.root, std::string());
  try {
    pc_->powerOn();
  } catch (const std::exception& e) {
    config.root = root;
    error(std::string("boot: ") + e.what());
    pc_->powerOff();
    error(config.hostname + " is off.");
    return;
  }
  config.root = root;
  pc_->holdClock(true);  // machine time waits for the console between its commands

  if (request.handover) {
    sim::Disk* disk = bootDisk();
    try {
      if (disk == nullptr) throw std::runtime_error("loader: no hard disk to start from");
      sim::loader::run_loader(*disk, *request.handover, [this](std::string_view line) {
        print(std::string(line) + "\n");
      });
    } catch (const std::runtime_error& e) {
      error(e.what());
      pc_->powerOff();
      error(config.hostname + " is off.");
      return;
    }
    // An installed system loads the driver before it mounts what it encrypts.
    if (const int rc = sim::insmod("kvat"); rc < 0) failure("boot", "modprobe kvat", -rc);
  }

  if (!root.empty()) {
    if (auto ok = pc_->mountFileSystems(); !ok) {
      if (!pc_->vfs().mountTable().starts_with(root + " / ")) {
        failure("boot", root + " on /", ok.error());
        pc_->powerOff();
        error(config.hostname + " is off.");
        return;
      }
      failure("boot", "not every file system of the description is mounted (dmesg tells which)", ok.error());
    }
  }
  std::string mounted;
  std::istringstream table(pc_->vfs().mountTable());
  std::string source, target, type, rest;
  while (table >> source >> target >> type && std::getline(table, rest)) {
    if (!source.starts_with("/dev/")) continue;
    mounted += (mounted.empty() ? "" : ", ") + source + " on " + target;
  }
  print(config.hostname + " is up" + (mounted.empty() ? "" : "; mounted " + mounted) + ".\n");
}

void Console::powerOff() {
  if (!pc_->poweredOn()) return;
  pc_->powerOff();
  print(pc_->config().hostname + " is off.\n");
}

void Console::cmdBoot(const Args& args) {
  const auto request = parseBoot(args);
  if (!request) return;
  if (pc_->poweredOn()) {
    error("boot: " + pc_->config().hostname + " is running already (use reboot)");
    return;
  }
  powerOn(*request);
}

void Console::cmdReboot(const Args& args) {
  const auto request = parseBoot(args);
  if (!request) return;
  powerOff();
  powerOn(*request);
}

void Console::cmdTable(const Args& args) {
  if (args.size() < 3) return usage(*current_);
  sim::Disk* disk = pc_->hardware().disk(deviceName(args[1]));
  if (disk == nullptr) return failure("table", args[1], ENXIO);
  try {
    sim::loader::table_command(*disk, std::span(args).subspan(2));
  } catch (const std::exception& e) {
    error(e.what());
  }
}

void Console::cmdPoweroff(const Args& args) {
  if (args.size() > 1) return usage(*current_);
  if (!pc_->poweredOn()) {
    error("poweroff: " + pc_->config().hostname + " is off already");
    return;
  }
  powerOff();
}

// ---------------------------------------------------------------------------------
// Files and file systems

void Console::cmdMount(const Args& args) {
  if (args.size() < 3 || args.size() > 4) return usage(*current_);
  const std::string type = args.size() == 4 ? args[3] : "ext2";
  if (auto ok = pc_->mount(path(args[1]), path(args[2]), type); !ok) {
    failure("mount", args[1] + " on " + args[2], ok.error());
  }
}

void Console::cmdUmount(const Args& args) {
  if (args.size() != 2) return usage(*current_);
  if (auto ok = pc_->umount(path(args[1])); !ok) failure("umount", args[1], ok.error());
}

void Console::cmdLs(const Args& args) {
  bool longForm = false;
  std::string target;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-l") {
      longForm = true;
    } else if (target.empty() && !args[i].starts_with('-')) {
      target = args[i];
    } else {
      return usage(*current_);
    }
  }
  if (target.empty()) target = cwd_;
  auto listing = pc_->ls(path(target));
  if (!listing) return failure("ls", target, listing.error());
  std::string text;
  for (const sim::Listing& entry : *listing) {
    const std::string& name = entry.name == path(target) ? target : entry.name;
    if (!longForm) {
      text += name + "\n";
      continue;
    }
    const kvat::sys::Stat& st = entry.stat;
    char size[32];
    if ((st.mode & kvat::sys::kTypeMask) == kvat::sys::kTypeBlockDevice ||
        (st.mode & kvat::sys::kTypeMask) == kvat::sys::kTypeCharDevice) {
      // glibc's encoding: major in bits 8..19, minor in 0..7 and 20..31
      const auto major = static_cast<unsigned>((st.rdev >> 8) & 0xFFF);
      const auto minor = static_cast<unsigned>((st.rdev & 0xFF) | ((st.rdev >> 12) & 0xFFF00));
      std::snprintf(size, sizeof size, "%4u, %3u", major, minor);
    } else {
      std::snprintf(size, sizeof size, "%9" PRId64, st.size);
    }
    char line[96];
    std::snprintf(line, sizeof line, "%s %2u %-4s %-4s %s %s ", modeText(st.mode).c_str(), st.nlink,
                  owner(st.uid).c_str(), group(st.gid).c_str(), size, timeText(st.mtime).c_str());
    text += line + name + "\n";
  }
  print(text);
}

void Console::cmdCat(const Args& args) {
  if (args.size() != 2) return usage(*current_);
  auto content = pc_->cat(path(args[1]));
  if (!content) return failure("cat", args[1], content.error());
  if (!content->empty() && content->back() != '\n') *content += '\n';
  print(*content);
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
  if (!unescape(join(args, at + 1), text)) {
    error("write: bad escape in the text (\\n, \\t, \\\\ and \\xHH are known)");
    return;
  }
  if (lineEnd) text += '\n';
  if (auto ok = pc_->writeFile(path(file), text); !ok) failure("write", file, ok.error());
}

void Console::cmdDd(const Args& args) {
  std::string from, to;
  std::uint64_t blockSize = kSectorSize, count = 0, skip = 0, seek = 0;
  bool counted = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::size_t eq = a.find('=');
    const std::string key = a.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : a.substr(eq + 1);
    bool good = eq != std::string::npos && !value.empty();
    if (key == "if") {
      from = value;
    } else if (key == "of") {
      to = value;
    } else if (key == "bs") {
      good = good && parseBytes(value, blockSize) && blockSize != 0 && blockSize <= (64u << 20);
    } else if (key == "count") {
      good = good && parseNumber(value, count);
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
  if (skip > kMaxOffset / blockSize || seek > kMaxOffset / blockSize) {
    error("dd: skip and seek must stay within 2^63 bytes");
    return;
  }
  std::uint64_t copied = 0;
  if (!counted || count != 0) {
    auto done = pc_->dd(path(from), path(to), blockSize, skip, seek, count);
    if (!done) return failure("dd", "copying " + from + " to " + to, done.error());
    copied = *done;
  }
  print(std::to_string(copied) + " bytes copied\n");
}

void Console::cmdHexdump(const Args& args) {
  if (args.size() < 3 || args.size() > 4) return usage(*current_);
  std::uint64_t sector = 0, count = 1;
  if (!parseNumber(args[2], sector) || (args.size() == 4 && (!parseNumber(args[3], count) || count == 0))) {
    return usage(*current_);
  }
  if (sector > (std::uint64_t{1} << 54) || count > (std::uint64_t{1} << 20)) {
    return failure("hexdump", args[1], ENXIO);  // beyond any disk the machine can have
  }
  const std::string device = args[1].find('/') == std::string::npos ? "/dev/" + args[1] : path(args[1]);
  std::string dump;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto one = pc_->hexdump(device, sector + i);
    if (!one) return failure("hexdump", args[1], one.error());
    if (one->empty() || one->find('|') == std::string::npos) {
      if (i == 0) return failure("hexdump", args[1], ENXIO);  // past the end of the device
      break;
    }
    // Each sector's dump ends with the offset after it; only the last one is kept.
    if (!dump.empty()) dump.erase(dump.rfind('\n', dump.size() - 2) + 1);
    dump += *one;
  }
  print(foldRepeats(dump));
}

void Console::cmdDmesg(const Args& args) {
  if (args.size() > 1) return usage(*current_);
  std::string text;
  for (const sim::LogLine& line : sim::klog()) text += line.text + "\n";
  print(text);
}

void Console::cmdCopyIn(const Args& args) {
  if (args.size() != 3) return usage(*current_);
  if (auto ok = pc_->copyIn(args[1], path(args[2])); !ok) {
    failure("copy-in", args[1] + " to " + args[2], ok.error());
  }
}

void Console::cmdCopyOut(const Args& args) {
  if (args.size() != 3) return usage(*current_);
  if (auto ok = pc_->copyOut(path(args[1]), args[2]); !ok) {
    failure("copy-out", args[1] + " to " + args[2], ok.error());
  }
}

// ---------------------------------------------------------------------------------
// Time, modules, processes

void Console::cmdSleep(const Args& args) {
  std::uint64_t seconds = 0;
  if (args.size() != 2 || !parseNumber(args[1], seconds) || seconds > 10u * 365 * 24 * 3600) {
    return usage(*current_);
  }
  // Second by second, so that the kernel's clock keeps step with the processes' one.
  const unsigned long hz = static_cast<unsigned long>(sim::kernel_hz());
  for (std::uint64_t i = 0; i < seconds; ++i) {
    pc_->sleep(1);
    if (pc_->poweredOn()) {
      sim::advance_jiffies(hz);
      pc_->settleDevices();
    }
  }
}

void Console::cmdModprobe(const Args& args) {
  if (args.size() < 2 || args[1].starts_with('-')) return usage(*current_);
  const int rc = sim::insmod(args[1], join(args, 2));
  if (rc < 0) failure("modprobe", args[1], -rc);
}

void Console::cmdRmmod(const Args& args) {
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
  if (const int rc = sim::rmmod(name, force); rc < 0) failure("rmmod", name, -rc);
}

void Console::cmdKill(const Args& args) {
  int sig = SIGTERM;
  std::size_t at = 1;
  if (args.size() == 3 && args[1].starts_with('-')) {
    sig = signalNumber(std::string_view(args[1]).substr(1));
    if (sig < 0) {
      error("kill: " + args[1] + ": invalid signal");
      return;
    }
    at = 2;
  }
  std::uint64_t pid = 0;
  if (args.size() != at + 1 || !parseNumber(args[at], pid) || pid > 0x7FFFFFFF) return usage(*current_);
  if (const int rc = pc_->kill(static_cast<int>(pid), sig); rc < 0) failure("kill", args[at], -rc);
}

void Console::cmdCd(const Args& args) {
  if (args.size() != 2) return usage(*current_);
  auto real = pc_->vfs().realpath({}, "/", path(args[1]));
  if (!real) return failure("cd", args[1], real.error());
  auto st = pc_->vfs().stat({}, "/", *real);
  if (!st) return failure("cd", args[1], st.error());
  if (!st->isDirectory()) return failure("cd", args[1], ENOTDIR);
  cwd_ = *real;
}

void Console::cmdHelp(const Args&) { print(commandHelp()); }

// ---------------------------------------------------------------------------------
// Removable media and USB

namespace {

// Whether the machine knows a USB device of that name (plugged in or not).
bool knownUsbDevice(sim::Usb& usb, const std::string& name) {
  try {
    (void)usb.connected(name);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// The kinds of `plug KIND` and the description lines whose keys they take.
const std::map<std::string_view, std::string_view>& plugKinds() {
  static const std::map<std::string_view, std::string_view> kinds = {
      {"stick", "usb-storage"}, {"hub", "usb-hub"}, {"cardreader", "usb-cardreader"}, {"device", "usb-device"}};
  return kinds;
}

}  // namespace

std::filesystem::path Console::hostPath(const std::string& p) const {
  const std::filesystem::path given(p);
  return given.is_absolute() ? given : pc_->config().folder / given;
}

std::optional<Console::MediaDrive> Console::mediaDrive(const std::string& command, const std::string& word) {
  sim::Peripherals& peripherals = *pc_->peripherals();
  const std::string name = deviceName(word);
  MediaDrive drive;
  if (name.size() == 3 && name.starts_with("fd") && name[2] >= '0' && name[2] <= '7') {
    drive.floppy = name[2] - '0';
    if (peripherals.floppies().has_drive(drive.floppy)) return drive;
  } else {
    const std::size_t colon = name.rfind(':');
    drive.reader = name.substr(0, colon);
    std::uint64_t slot = 0;
    const bool goodSlot = colon == std::string::npos || (parseNumber(name.substr(colon + 1), slot) && slot < 8);
    drive.slot = static_cast<int>(slot);
    if (goodSlot && knownUsbDevice(peripherals.usb(), drive.reader)) return drive;
  }
  error(command + ": " + word + ": no such drive");
  return std::nullopt;
}

bool Console::mediumIn(const MediaDrive& drive) {
  sim::Peripherals& peripherals = *pc_->peripherals();
  if (drive.floppy >= 0) return peripherals.floppies().slot(drive.floppy).has_medium();
  // A card reader's slots are known to the kernel once usb-storage has scanned it.
  const sim::MediaSlot* slot = peripherals.usb().slot(drive.reader, drive.slot);
  return slot != nullptr && slot->has_medium();
}

void Console::cmdInsert(const Args& args) {
  if (args.size() < 3 || args.size() > 4 || (args.size() == 4 && args[3] != "ro")) return usage(*current_);
  const auto drive = mediaDrive("insert", args[1]);
  if (!drive) return;
  std::filesystem::path image;  // empty: a blank medium in memory
  if (args[2] != "blank") {
    image = hostPath(args[2]);
    std::error_code ec;
    const auto status = std::filesystem::status(image, ec);
    if (!std::filesystem::exists(status)) return failure("insert", args[2], ENOENT);
    if (std::filesystem::is_directory(status)) return failure("insert", args[2], EISDIR);
  }
  if (mediumIn(*drive)) {
    error("insert: " + args[1] + ": a medium is in the drive already (eject it first)");
    return;
  }
  const bool readOnly = args.size() == 4;
  sim::Peripherals& peripherals = *pc_->peripherals();
  try {
    if (drive->floppy >= 0) {
      peripherals.floppies().insert(drive->floppy, image, readOnly);
    } else {
      peripherals.usb().insert(drive->reader, drive->slot, image, readOnly);
    }
  } catch (const std::invalid_argument& e) {
    // An image larger than the drive takes, or a device without that card slot.
    error(std::string("insert: ") + (drive->floppy >= 0 ? args[2] + " does not fit " + args[1] : e.what()));
  } catch (const std::exception& e) {
    error(std::string("insert: ") + e.what());
  }
}

void Console::cmdEject(const Args& args) {
  if (args.size() != 2) return usage(*current_);
  const auto drive = mediaDrive("eject", args[1]);
  if (!drive) return;
  sim::Peripherals& peripherals = *pc_->peripherals();
  try {
    // A card reader's slot is known once usb-storage has scanned the reader.
    const bool known = drive->floppy >= 0 || peripherals.usb().slot(drive->reader, drive->slot) != nullptr;
    if (known && !mediumIn(*drive)) {
      error("eject: " + args[1] + ": the drive is empty");
      return;
    }
    if (drive->floppy >= 0) {
      peripherals.floppies().eject(drive->floppy);
    } else {
      peripherals.usb().eject(drive->reader, drive->slot);
    }
  } catch (const std::exception& e) {
    error(std::string("eject: ") + e.what());
  }
}

void Console::cmdPlug(const Args& args) {
  if (args.size() < 2) return usage(*current_);
  sim::Usb& usb = pc_->peripherals()->usb();
  const std::string& name = args[1];
  if (args.size() > 2 || (plugKinds().contains(name) && !knownUsbDevice(usb, name))) return plugNew(args);
  if (!knownUsbDevice(usb, name)) {
    error("plug: " + name + ": no such USB device");
    return;
  }
  if (usb.connected(name)) {
    error("plug: " + name + ": plugged in already");
    return;
  }
  try {
    usb.plug(name);
  } catch (const std::exception& e) {
    error(std::string("plug: ") + e.what());
  }
}

// `plug KIND key=value...`: the words make a description line of the kind's.
void Console::plugNew(const Args& args) {
  const auto kind = plugKinds().find(args[1]);
  if (kind == plugKinds().end()) {
    error("plug: " + args[1] + ": unknown kind (stick, hub, cardreader, device)");
    return;
  }
  std::string line(kind->second);
  for (std::size_t i = 2; i < args.size(); ++i) {
    // One word each: a blank or '#' would change what the line says.
    if (args[i].find_first_of(" \t#") != std::string::npos) {
      error("plug: " + args[i] + ": not a key=value word");
      return;
    }
    line += " " + args[i];
  }
  sim::UsbDeviceSpec spec;
  try {
    const sim::PeripheralsDescription described = sim::parse_peripherals(line, pc_->config().folder);
    spec = described.usb_devices.at(0);
  } catch (const std::runtime_error& e) {
    std::string why = e.what();
    if (const std::size_t colon = why.find(": "); why.starts_with("machine description line")) {
      why.erase(0, colon + 2);
    }
    error("plug: " + why);
    return;
  }
  sim::Usb& usb = pc_->peripherals()->usb();
  if (knownUsbDevice(usb, spec.name)) {
    error("plug: " + spec.name + ": the machine has a USB device of that name");
    return;
  }
  // A stick's image must be there unless its size says how large a new one is.
  for (const sim::UsbUnitSpec& unit : spec.units) {
    std::error_code ec;
    if (!spec.card_reader && unit.sectors == 0 && !std::filesystem::exists(unit.image, ec)) {
      const auto word =
          std::find_if(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("image="); });
      return failure("plug", word->substr(6), ENOENT);
    }
  }
  // The new device's port must be free now: a device the machine knows stays known.
  const std::size_t colon = spec.at.rfind(':');
  std::uint64_t port = 0;
  if (spec.plugged && colon != std::string::npos && parseNumber(spec.at.substr(colon + 1), port) && port >= 1 &&
      port <= USB_MAXCHILDREN) {
    const std::string parent = spec.at.substr(0, colon);
    struct usb_device* hub = nullptr;
    if (struct usb_bus* bus = usb.bus(parent)) {
      hub = bus->root_hub;
    } else if (knownUsbDevice(usb, parent)) {
      hub = usb.device(parent);
    }
    if (hub != nullptr && static_cast<int>(port) <= hub->maxchild && hub->children[port - 1].load() != nullptr) {
      error("plug: port " + spec.at + " is taken");
      return;
    }
  }
  try {
    usb.add_device(spec);
  } catch (const std::exception& e) {
    error(std::string("plug: ") + e.what());
  }
}

void Console::cmdUnplug(const Args& args) {
  if (args.size() != 2) return usage(*current_);
  sim::Usb& usb = pc_->peripherals()->usb();
  const std::string& name = args[1];
  if (!knownUsbDevice(usb, name)) {
    error("unplug: " + name + ": no such USB device");
    return;
  }
  if (!usb.connected(name)) {
    error("unplug: " + name + ": not plugged in");
    return;
  }
  usb.unplug(name);
}

void Console::runProgram(const Args& given) {
  Args args = given;
  sim::vfs::RunOptions options;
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
  options.uid = 0;
  options.cwd = cwd_;
  options.terminal = true;
  options.out = [this](std::string_view s) { print(s); };
  options.err = [this](std::string_view s) { print(s); };
  const int pid = pc_->spawn(args[0], Args(args.begin() + 1, args.end()), std::move(options));
  const sim::vfs::ExitStatus exit = pc_->wait(pid);
  if (exit.signal != 0) {
    error("(" + args[0] + " ended by signal " + std::to_string(exit.signal) + ")");
  } else if (exit.status != 0) {
    error("(" + args[0] + " exit status " + std::to_string(exit.status) + ")");
  }
}

}  // namespace kvatpc
