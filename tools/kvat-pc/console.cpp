#include "console.h"

#include <algorithm>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "abi/ids.h"
#include "lib/memory_wipe.h"
#include "platform/machine/loader/boot_disk.h"
#include "platform/machine/loader/handover_option.h"
#include "platform/machine/loader/loader.h"
#include "platform/machine/loader/product_table.h"
#include "platform/sys/system.h"
#include "sim/kernel.h"

namespace kvatpc {

namespace {

// Reports of the platform that mean the machine itself is gone.
bool fatal(const sim::Violation& v) { return v.kind == "panic" || v.kind == "bug"; }

}  // namespace

// The console's commands, in the order the help lists them.
std::span<const Console::Command> Console::commandTable() {
  static const Command table[] = {
      {"boot", &Console::cmdBoot, false, "boot [--login USER:PASSWORD | --handover KEYSPEC]",
       "power the machine on (commands that need it do so first);\n"
       "with --login the stand-in loader logs USER on with the\n"
       "password or reset code, takes the keys and policy from\n"
       "the user table the product table names (AES-256 for\n"
       "all three), converts the boot disk as the table asks and\n"
       "leaves them in the hand-over block; a refused logon does\n"
       "not start the encrypted disk.  --handover gives the\n"
       "loader KEYSPEC's keys and policy instead\n"
       "(hd=ALG:HEXKEY,fd=ALG:HEXKEY,rd=ALG:HEXKEY,policy=BITS).\n"
       "Either way the system loads the kvat module before it\n"
       "mounts\n"},
      {"reboot", &Console::cmdReboot, false, "reboot [--login USER:PASSWORD | --handover KEYSPEC]",
       "power off and boot again\n"},
      {"table", &Console::cmdTable, true, "table DISK field=value...",
       "set fields of the product table in sectors 1 and 3\n"},
      {"poweroff", &Console::cmdPoweroff, false, "poweroff", "power the machine off\n"},
      {"mount", &Console::cmdMount, true, "mount DEV DIR [TYPE]", "mount a block device (TYPE ext2 by default)\n"},
      {"umount", &Console::cmdUmount, true, "umount DIR", "unmount\n"},
      {"ls", &Console::cmdLs, true, "ls [-l] [PATH]", "list a directory\n"},
      {"cat", &Console::cmdCat, true, "cat PATH", "print a file (a line end is added when it has none)\n"},
      {"write", &Console::cmdWrite, true, "write [-n] FILE TEXT...",
       "write TEXT and a line end (-n: none) over FILE;\n"
       "TEXT may hold \\n, \\t, \\\\ and \\xHH\n"},
      {"dd", &Console::cmdDd, true, "dd if=PATH of=PATH [bs=N] [count=N] [skip=N] [seek=N]",
       "copy blocks (bs 512 by default; K, M, G suffixes)\n"},
      {"hexdump", &Console::cmdHexdump, true, "hexdump DEV SECTOR [COUNT]",
       "show 512-byte sectors of a device as hexdump -C does\n"},
      {"dmesg", &Console::cmdDmesg, false, "dmesg", "print the kernel log of this boot\n"},
      {"copy-in", &Console::cmdCopyIn, true, "copy-in HOSTPATH PATH", "copy a host file into the machine\n"},
      {"copy-out", &Console::cmdCopyOut, true, "copy-out PATH HOSTPATH", "copy a machine file out to the host\n"},
      {"sleep", &Console::cmdSleep, false, "sleep SECONDS", "let SECONDS of machine time pass\n"},
      {"modprobe", &Console::cmdModprobe, true, "modprobe NAME [param=value...]",
       "load a kernel module of the build\n"},
      {"rmmod", &Console::cmdRmmod, true, "rmmod [-f] NAME", "unload a kernel module (-f: even while in use)\n"},
      {"kill", &Console::cmdKill, true, "kill [-SIG] PID", "send a signal (TERM by default) to a process\n"},
      {"cd", &Console::cmdCd, true, "cd DIR", "working directory for programs and relative paths\n"},
      {"insert", &Console::cmdInsert, true, "insert DRIVE IMAGE [ro]",
       "put a medium in: DRIVE is a diskette drive (fd0) or a\n"
       "USB card reader's slot (READER or READER:SLOT), IMAGE a\n"
       "host file (relative to the machine folder) or \"blank\";\n"
       "ro: write-protected\n"},
      {"eject", &Console::cmdEject, true, "eject DRIVE", "take the medium out (its image file is written back)\n"},
      {"plug", &Console::cmdPlug, true, "plug NAME | plug KIND key=value...",
       "put a USB device of the description in its port, or\n"
       "connect a new one: KIND is stick, hub, cardreader or\n"
       "device, with the keys of the description's usb-storage,\n"
       "usb-hub, usb-cardreader or usb-device line:\n"
       "  plug stick name=s2 at=usb1:2 image=s2.img subclass=4\n"
       "usb-storage gives a stick its disk after a settle delay\n"
       "of 5 seconds (sleep 5)\n"},
      {"unplug", &Console::cmdUnplug, true, "unplug NAME",
       "take a USB device, and what is below it, out of its port\n"},
      {"as", &Console::cmdAs, true, "as UID PROGRAM ARGS...", "run a program as the user UID instead of root\n"},
      {"ln", &Console::cmdLn, true, "ln -s TARGET NAME",
       "a symbolic link NAME to the path TARGET (one with a\n"
       "'/'); or, for a program, NAME runs it and it sees NAME\n"
       "as its name (kvat_status is one already)\n"},
      {"rm", &Console::cmdRm, true, "rm PATH", "remove a file (or a fixed node of /dev)\n"},
      {"chmod", &Console::cmdChmod, true, "chmod MODE PATH", "change the permission bits (octal) of a file or node\n"},
      {"help", &Console::cmdHelp, false, "help", "this text\n"},
  };
  return table;
}

std::string commandHelp() {
  constexpr std::size_t kColumn = 32;  // where the descriptions start
  std::string text = "Console commands (paths are machine paths; /host is the machine folder's \"host\"):\n";
  const auto item = [&](std::string_view usage, std::string_view help) {
    std::string line = "  " + std::string(usage);
    if (line.size() + 2 > kColumn) {
      text += line + "\n";
      line.clear();
    }
    for (std::size_t at = 0; at < help.size();) {
      const std::size_t end = help.find('\n', at);
      line.resize(kColumn, ' ');
      text += line + std::string(help.substr(at, end - at)) + "\n";
      line.clear();
      at = end == std::string_view::npos ? help.size() : end + 1;
    }
  };
  for (const Console::Command& command : Console::commandTable()) item(command.usage, command.help);
  item("PROGRAM ARGS... [< PATH]",
       "run a program of the machine as root, e.g. kvat_ctrl,\n"
       "in the directory of cd (/root); standard input from the\n"
       "machine file PATH, else empty\n");
  return text + "Quote words with \"...\" or '...'.  Lines starting with # are comments.\n";
}

Console::Console(sim::PcConfig config, Sink out) : out_(std::move(out)), pc_(std::make_unique<sim::Pc>(std::move(config))) {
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

void Console::addProgram(std::string name, sim::pc::ProgramEntry entry) {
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

void Console::usage(const Command& command) { error("usage: " + std::string(command.usage)); }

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
  const auto table = commandTable();
  const auto found =
      std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == args[0]; });
  if (found == table.end()) {
    if (programs_.contains(args[0])) {
      if (ensureOn()) runProgram(args);
      return;
    }
    error("kvat-pc: " + args[0] + ": command not found");
    return;
  }
  const Command& command = *found;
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
    if (option != "--handover" && option != "--login") {
      error(args[0] + ": unknown option " + option);
      return std::nullopt;
    }
    if (value.empty()) {
      error(args[0] + ": " + option + (option == "--login" ? " needs USER:PASSWORD" : " needs a key specification"));
      return std::nullopt;
    }
    if (request.handover || request.login) {
      error(args[0] + ": --handover or --login, once");
      return std::nullopt;
    }
    try {
      if (option == "--login") {
        request.login = sim::loader::parse_login_option(value);
      } else {
        request.handover = sim::loader::parse_handover_option(value);
      }
    } catch (const std::invalid_argument& e) {
      error(args[0] + ": " + option + ": " + e.what());
      return std::nullopt;
    }
    kvat_wipe(value.data(), value.size());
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

  if (request.handover || request.login) {
    sim::Disk* disk = bootDisk();
    try {
      if (disk == nullptr) throw std::runtime_error("loader: no hard disk to start from");
      sim::loader::Handover handover;
      if (request.login) {
        // The real loader carries its own ciphers; this one uses AES-256 throughout.
        sim::loader::FirmwareDisk firmware(*disk);
        handover = sim::loader::logon(firmware, *request.login,
                                      {KELVATRA_ALGO_ID_AES_256, KELVATRA_ALGO_ID_AES_256, KELVATRA_ALGO_ID_AES_256});
        print("loader: " + request.login->user_id + " logged on\n");
      } else {
        handover = *request.handover;
      }
      sim::loader::run_loader(*disk, handover, [this](std::string_view line) {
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

void Console::cmdHelp(const Args&) { print(commandHelp()); }

}  // namespace kvatpc
