#include "console.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "abi/ids.h"
#include "lib/memory_wipe.h"
#include "platform/machine/loader/boot_disk.h"
#include "platform/machine/loader/handover_option.h"
#include "platform/machine/loader/input_files.h"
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
      {"boot", &Console::cmdBoot, false, "boot [--from fd0] [--login USER:PASSWORD | --handover KEYSPEC]",
       "power the machine on (commands that need it do so first);\n"
       "with --login the stand-in loader, started by the loader's\n"
       "MBR in the boot disk's sector 0, logs USER on with the\n"
       "password or reset code, takes the keys and policy from\n"
       "the user table the product table names (AES-256 for\n"
       "all three), converts each hard disk as its table asks\n"
       "(a cut there resumes at the next boot) and\n"
       "leaves them in the hand-over block; a refused logon does\n"
       "not start the encrypted disk.  --handover gives the\n"
       "loader KEYSPEC's keys and policy instead\n"
       "(hd=ALG:HEXKEY,fd=ALG:HEXKEY,rd=ALG:HEXKEY,policy=BITS).\n"
       "--from fd0 starts the loader from an emergency diskette.\n"
       "Either way the system loads the kvat module before it\n"
       "mounts\n"},
      {"reboot", &Console::cmdReboot, false, "reboot [--from fd0] [--login USER:PASSWORD | --handover KEYSPEC]",
       "power off and boot again\n"},
      {"table", &Console::cmdTable, false, "table DISK [field=value...]",
       "show the product table in sector 1, or set its fields\n"
       "there and in its copy in sector 3 (the machine may be off)\n"},
      {"poweroff", &Console::cmdPoweroff, false, "poweroff", "power the machine off\n"},
      {"fsck", &Console::cmdFsck, false, "fsck [-n | -y] PART",
       "check and repair the file system of a partition (hda1)\n"
       "or whole disk with the host's e2fsck or fsck.fat:\n"
       "repairs what is safe, -y all, -n nothing.  With the\n"
       "machine off it checks the image (not an encrypted\n"
       "disk's); on the running machine an unmounted one, read\n"
       "and written back through its device (so through the\n"
       "driver).  The boot checks an encrypted disk's file\n"
       "systems that were not cleanly unmounted the same way\n"
       "before it mounts them\n"},
      {"mount", &Console::cmdMount, true, "mount [-r] DEV DIR [TYPE] [ro]",
       "mount a block device (TYPE ext2 by default; -r or ro:\n"
       "read-only, as a write-protected medium needs)\n"},
      {"umount", &Console::cmdUmount, true, "umount DIR",
       "unmount (a diskette's or card's image file is written\n"
       "back then)\n"},
      {"ls", &Console::cmdLs, true, "ls [-lad] [PATH]",
       "list a directory (-l: long form; -a: with the names\n"
       "starting with '.'; -d: the directory itself)\n"},
      {"cat", &Console::cmdCat, true, "cat PATH",
       "print a file (a line end is added when it has none);\n"
       "binary data is not shown (copy-out takes it to the host)\n"},
      {"write", &Console::cmdWrite, true, "write [-n] FILE TEXT...",
       "write TEXT and a line end (-n: none) over FILE;\n"
       "TEXT may hold \\n, \\t, \\\\ and \\xHH\n"},
      {"dd", &Console::cmdDd, true, "dd if=PATH of=PATH [bs=N] [count=N] [skip=N] [seek=N]",
       "copy blocks (bs 512 by default; K, M, G suffixes);\n"
       "a file written is cut at the seek first, as dd\n"
       "cuts it; a long copy shows its progress\n"},
      {"hexdump", &Console::cmdHexdump, true, "hexdump DEV SECTOR [COUNT]",
       "show 512-byte sectors of a device as hexdump -C does\n"},
      {"dmesg", &Console::cmdDmesg, false, "dmesg", "print the kernel log of this boot\n"},
      {"copy-in", &Console::cmdCopyIn, true, "copy-in HOSTPATH PATH",
       "copy a host file into the machine (HOSTPATH relative\n"
       "to the machine folder, as for insert)\n"},
      {"copy-out", &Console::cmdCopyOut, true, "copy-out PATH HOSTPATH",
       "copy a machine file out to the host (HOSTPATH relative\n"
       "to the machine folder; never over its images)\n"},
      {"sleep", &Console::cmdSleep, false, "sleep SECONDS",
       "let SECONDS seconds of machine time pass (also while\n"
       "it is off); every timer and kernel thread due runs\n"},
      {"modprobe", &Console::cmdModprobe, true, "modprobe NAME [param=value...]",
       "load a kernel module of the build\n"},
      {"rmmod", &Console::cmdRmmod, true, "rmmod [-f] NAME", "unload a kernel module (-f: even while in use)\n"},
      {"kill", &Console::cmdKill, true, "kill [-SIG] PID", "send a signal (TERM by default) to a process\n"},
      {"cd", &Console::cmdCd, true, "cd DIR", "working directory for programs and relative paths\n"},
      {"insert", &Console::cmdInsert, true, "insert DRIVE IMAGE [ro]",
       "put a medium in: DRIVE is a diskette drive (fd0) or a\n"
       "USB card reader's slot (READER or READER:SLOT), IMAGE a\n"
       "host file (relative to the machine folder) or \"blank\";\n"
       "ro: write-protected.  It stays in until eject or power-\n"
       "off: at power-on a drive holds what machine.conf names.\n"
       "The kvat driver writes nothing to a new card until its\n"
       "polling thread has decided its state: sleep 2 first\n"},
      {"eject", &Console::cmdEject, true, "eject DRIVE", "take the medium out (its image file is written back)\n"},
      {"plug", &Console::cmdPlug, true, "plug NAME | plug KIND key=value...",
       "put a USB device of the description in its port, or\n"
       "connect a new one: KIND is stick, hub, cardreader or\n"
       "device, with the keys of the description's usb-storage,\n"
       "usb-hub, usb-cardreader or usb-device line:\n"
       "  plug stick name=s2 at=usb1:2 image=s2.img subclass=4\n"
       "usb-storage gives a stick its disk after a settle delay\n"
       "of 5 seconds, and the kvat driver takes the disk about\n"
       "3 seconds later (its polling thread's passes): sleep 8\n"
       "before using a new stick under the driver\n"},
      {"unplug", &Console::cmdUnplug, true, "unplug NAME",
       "take a USB device, and what is below it, out of its port\n"},
      {"as", &Console::cmdAs, true, "as UID PROGRAM ARGS...", "run a program as the user UID instead of root\n"},
      {"ln", &Console::cmdLn, true, "ln -s TARGET NAME",
       "a symbolic link NAME to the path TARGET (one with a\n"
       "'/'); or, for a program, NAME runs it and it sees NAME\n"
       "as its name (kvat_status is one already)\n"},
      {"rm", &Console::cmdRm, true, "rm PATH", "remove a file (or a fixed node of /dev)\n"},
      {"mkdir", &Console::cmdMkdir, true, "mkdir [-p] DIR...", "make directories (-p: their parents too)\n"},
      {"mkfs", &Console::cmdMkfs, true, "mkfs [-t ext2|vfat] DEV",
       "make a file system (ext2 by default; vfat: FAT12/16\n"
       "through the host's mkfs.fat) on an unmounted block\n"
       "device, a blank stick or diskette say; written through\n"
       "the device, so encrypted where the driver encrypts it\n"},
      {"ps", &Console::cmdPs, true, "ps", "list the machine's running processes\n"},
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

Console::Console(sim::PcConfig config, Sink out, Sink err)
    : out_(std::move(out)), err_(std::move(err)), pc_(std::make_unique<sim::Pc>(std::move(config))) {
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

// Every error passes here, and every echoed line through runLine.  An error may quote
// a key the user put where no key belongs, so long runs of hexadecimal digits are
// hidden in errors too.  (The rules for command lines would take the console's own
// words for secrets: "--login needs USER:PASSWORD".)
void Console::error(std::string_view text) {
  std::string line = hideKeyDigits(text);
  line += '\n';
  printError(line);
}

void Console::printError(std::string_view text) {
  std::lock_guard guard(outLock_);
  (err_ ? err_ : out_)(text);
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
  while (!failed_ && !interrupted() && std::getline(in, line)) runLine(line, echo, prompt);
}

void Console::runLine(std::string_view line, bool echo, std::string_view prompt) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return;
  if (echo) {
    const std::string shown = hideKeys(line);
    print(line[first] == '#' ? shown + "\n" : std::string(prompt) + shown + "\n");
  }
  execute(line);
}

bool Console::execute(std::string_view line) {
  if (failed_ || pc_ == nullptr) return false;
  if (interrupted()) return true;  // the machine is to power off: nothing more starts
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos || line[first] == '#') return true;
  Args args;
  try {
    args = splitWords(line);
    rawArgs_ = splitWords(line, true);
  } catch (const std::invalid_argument& e) {
    error(std::string("kvat-pc: ") + e.what());
    return true;
  }
  if (args.empty()) return true;

  std::string message;
  bool panicked = false;
  struct Running {
    Console& console;
    Running(Console& c, const std::string& name) : console(c) {
      std::lock_guard guard(console.runLock_);
      console.running_ = name;
    }
    ~Running() {
      std::lock_guard guard(console.runLock_);
      console.running_.clear();
    }
  } running(*this, args[0]);
  try {
    panicked = sim::catch_panic(
        [&] {
          dispatch(args);
          if (!failed_ && pc_->poweredOn()) syncFileSystems();
        },
        &message);
  } catch (const std::bad_alloc&) {
    error(args[0] + ": out of memory");
  } catch (const std::exception& e) {
    // The platform refused what the command asked (an impossible description, say).
    // A bare library name ("stoll", "map::at") tells the user nothing.
    const std::string what = e.what();
    error(args[0] + ": " + (what.find(' ') == std::string::npos ? "the command cannot be carried out" : what));
  }
  if (panicked) {
    error("kvat-pc: the machine has stopped: " + message);
    failed_ = true;
  }
  reportFaults();
  return !failed_;
}

// The file systems keep their allocation maps in memory; they go to the disks after
// every command, so that a console killed between commands leaves every mounted file
// system consistent on its image (only "not cleanly unmounted").
void Console::syncFileSystems() {
  if (auto ok = pc_->sync(); !ok) {
    error("kvat-pc: the file systems' metadata could not be written back: " + kvat::sys::errorText(ok.error()));
  }
}

std::string Console::interrupt(int sig, const std::function<void(std::string_view)>& say) {
  const char* abbrev = sigabbrev_np(sig);
  const std::string name = abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
  const std::string said = "kvat-pc: " + name + ": ";
  std::lock_guard guard(runLock_);
  const bool first = interrupts_++ == 0;
  // The answer is out before the command can notice the interrupt and say where it
  // stopped.
  const auto answer = [&](std::string line) {
    if (say) say(line);
    return line;
  };
  if (converting_) {
    std::string line = answer(said + "the loader's conversion of the disk must not be cut: it goes on" +
                              (conversionAt_.empty() ? std::string() : " (" + conversionAt_ + " done)") +
                              (first ? ", then the machine powers off\n" : "; the power-off follows it\n"));
    if (first) interrupt_.store(sig);
    return line;
  }
  if (!first) {
    // What the power-off would do to the program anyway, now rather than after it.
    const bool ends = foreground_ != 0;
    std::string line =
        answer(said + "the power-off is under way" + (ends ? " (" + foregroundName_ + " is ended)" : "") + "\n");
    if (ends) (void)pc_->kill(foreground_, SIGKILL);
    return line;
  }
  if (foreground_ != 0) {
    std::string line = answer(said + foregroundName_ + " (pid " + std::to_string(foreground_) + ") gets " + name +
                              "; the machine powers off once it has ended\n");
    interrupt_.store(sig);
    (void)pc_->kill(foreground_, sig);
    return line;
  }
  std::string line = answer(said + (running_.empty() ? std::string() : "stopping " + running_ + ", then ") +
                            "powering the machine off\n");
  interrupt_.store(sig);
  return line;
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

// After a failed boot the machine stays off until the user boots it again: booting
// it keyless before each later command would only repeat the failure.
bool Console::ensureOn() {
  if (pc_->poweredOn()) return true;
  if (bootFailed_) {
    if (!offTold_) error("kvat-pc: " + pc_->config().hostname + " is off after a failed boot; " +
                         "commands that need it are skipped until boot or reboot");
    offTold_ = true;
    return false;
  }
  powerOn({});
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

// The hard disks the firmware offers the loader, in BIOS order: the boot disk, then
// the other fixed IDE and SCSI disks of the description (removable drives hold media
// the running system encrypts with another key).
std::vector<sim::Disk*> Console::firmwareDisks() {
  std::vector<sim::Disk*> disks;
  sim::Disk* boot = bootDisk();
  if (boot == nullptr) return disks;
  disks.push_back(boot);
  for (const sim::DiskSpec& spec : pc_->config().hardware.disks) {
    if (spec.bus != sim::Bus::Ide && spec.bus != sim::Bus::Scsi) continue;
    if (spec.removable || !spec.medium || spec.sector_size != KVAT_SECTOR_SIZE) continue;
    sim::Disk* disk = pc_->hardware().disk(spec.name);
    if (disk != nullptr && disk != boot) disks.push_back(disk);
  }
  return disks;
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
    if (option == "--from") {
      if (!value.starts_with("fd") || !request.from.empty()) {
        error(args[0] + ": --from takes a diskette drive (fd0), once");
        return std::nullopt;
      }
      request.from = value;
      continue;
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

// The firmware starts the loader only through the loader's MBR in the boot disk's sector
// 0: other boot code starts the system without anyone logging on.
static void requireLoaderMbr(sim::loader::BootDisk& disk, const std::string& name) {
  if (sim::loader::find_installed_loader(disk).mbr) return;
  throw std::runtime_error("firmware: " + name + ": sector 0 holds no loader MBR, so no loader asks for a logon (an "
                           "emergency diskette starts it: boot --from fd0)");
}

// Why a disk must not be used without the loader: its conversion was cut off, so its
// sectors on one side of the table's border are encrypted and on the other plain, and
// only the loader, which finishes it, hands the driver the key it needs to read them.
// Empty when the table asks for no such thing (or cannot be read).
static std::string conversionCutOff(sim::Disk& disk) {
  sim::loader::FirmwareDisk firmware(disk);
  try {
    const sim::loader::Sector sector = sim::loader::read_table_sector(firmware);
    if (!sim::loader::has_table(sector)) return {};
    const KELVATRA_MBR_TABLE table = sim::loader::table_of(sector);
    const unsigned state = table.hd_encryption_status;
    const bool encrypting = state == KELVATRA_HD_BACKGROUND_ENCRYPTION_IN_PROGRESS;
    if (!encrypting && state != KELVATRA_HD_BACKGROUND_DECRYPTION_IN_PROGRESS) return {};
    return disk.name() + ": the loader's " + (encrypting ? "encryption" : "decryption") +
           " of the disk stopped at sector " + std::to_string(table.next_sector_to_crypt) + " (product table state " +
           std::to_string(state) + "): without the loader the system would take its encrypted sectors for plain " +
           "ones; boot it with --login USER:PASSWORD, or --handover and its keys, and the loader finishes it";
  } catch (const std::runtime_error&) {
    return {};
  }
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
    return bootFailed();
  }
  config.root = root;
  pc_->holdClock(true);  // machine time waits for the console between its commands

  if (!request.from.empty()) {
    // The firmware starts whatever the diskette holds; only the loader's emergency
    // diskette gets as far as the hard disk.
    sim::Disk* diskette = pc_->hardware().disk(request.from);
    bool boots = false;
    if (diskette != nullptr) {
      sim::loader::FirmwareDisk firmware(*diskette);
      boots = sim::loader::find_emergency_loader(firmware).boots();
    }
    if (!boots) {
      error("boot: " + request.from + " holds no loader diskette (at power-on a drive holds the medium that "
            "machine.conf names)");
      return bootFailed();
    }
    print("firmware: starting the loader from " + request.from + "\n");
  }
  if (!request.handover && !request.login) {
    // Written past the loader, a half-converted disk is lost: the loader would later
    // convert plain writes among its unconverted sectors, or find its run spoilt and stop.
    for (sim::Disk* disk : firmwareDisks()) {
      if (const std::string why = conversionCutOff(*disk); !why.empty()) {
        error("boot: " + why);
        return bootFailed();
      }
    }
  }
  if (request.handover || request.login) {
    sim::Disk* disk = bootDisk();
    try {
      if (disk == nullptr) throw std::runtime_error("loader: no hard disk to start from");
      sim::loader::Handover handover;
      if (request.login) {
        // The real loader carries its own ciphers; this one uses AES-256 throughout.
        sim::loader::FirmwareDisk firmware(*disk);
        if (request.from.empty()) requireLoaderMbr(firmware, disk->name());
        handover = sim::loader::logon(firmware, *request.login,
                                      {KELVATRA_ALGO_ID_AES_256, KELVATRA_ALGO_ID_AES_256, KELVATRA_ALGO_ID_AES_256});
        print("loader: " + request.login->user_id + " logged on\n");
      } else {
        handover = *request.handover;
      }
      // An interrupt meanwhile finds the conversion and how far it is.
      struct Conversion {
        Console& console;
        ~Conversion() {
          std::lock_guard guard(console.runLock_);
          console.converting_ = false;
          console.conversionAt_.clear();
        }
      } conversion{*this};
      // The loader converts every hard disk the firmware offers, the boot disk first.
      std::vector<std::unique_ptr<sim::loader::FirmwareDisk>> firmware;
      std::vector<sim::loader::BootDisk*> disks;
      for (sim::Disk* d : firmwareDisks()) disks.push_back(firmware.emplace_back(
          std::make_unique<sim::loader::FirmwareDisk>(*d)).get());
      sim::loader::run_loader(disks, handover, [this](std::string_view line) {
        {
          std::lock_guard guard(runLock_);
          if (line.find("crypting") != std::string_view::npos) converting_ = true;
          if (line.ends_with('%')) {
            conversionAt_ = line.starts_with("loader: ") ? line.substr(8) : line;
          }
        }
        print(std::string(line) + "\n");
      });
    } catch (const std::runtime_error& e) {
      error(e.what());
      return bootFailed();
    }
    // An installed system loads the driver before it mounts what it encrypts.
    if (const int rc = sim::insmod("kvat"); rc < 0) failure("boot", "modprobe kvat", -rc);
  }

  if (!root.empty()) {
    checkBeforeMounting();
    const std::size_t logged = sim::klog().size();
    auto ok = pc_->mountFileSystems();
    showFileSystemWarnings(logged);
    if (!ok) {
      if (!pc_->vfs().mountTable().starts_with(root + " / ")) {
        if (const std::string why = encryptedRoot(request, ok.error()); !why.empty()) {
          error("boot: " + root + " on /: " + why);
        } else {
          failure("boot", root + " on /", ok.error());
        }
        return bootFailed();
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
  bootFailed_ = offTold_ = false;
}

// The file systems' warnings reach the console as a Linux console shows them (an
// unclean file system mounted read-write, above all).
void Console::showFileSystemWarnings(std::size_t logged) {
  const std::vector<sim::LogLine> log = sim::klog();
  for (std::size_t i = logged; i < log.size(); ++i) {
    if (!log[i].text.starts_with("EXT2-fs")) continue;
    print(log[i].text + "\n");
    // "EXT2-fs (hda1): warning: mounting unchecked fs, ...": say how to check it.
    const std::string& text = log[i].text;
    const std::size_t open = text.find('('), close = text.find(')');
    if (text.find("mounting unchecked fs") != std::string::npos && open != std::string::npos &&
        close != std::string::npos && close > open) {
      print(fsckHint(text.substr(open + 1, close - open - 1)));
    }
  }
}

void Console::bootFailed() {
  powerOffMachine();
  error(pc_->config().hostname + " is off.");
  bootFailed_ = startFailed_ = true;
  offTold_ = false;
}

// Why a root file system cannot be mounted when it is the boot disk's encrypted data:
// empty when the product table does not say the disk is encrypted.  With keys handed
// over it says which step failed: the driver's load, its take-over of the disk, or the
// keys themselves.
std::string Console::encryptedRoot(const BootRequest& request, int errnum) {
  sim::Disk* disk = bootDisk();
  if (disk == nullptr) return {};
  sim::loader::FirmwareDisk firmware(*disk);
  const sim::loader::Sector sector = sim::loader::read_table_sector(firmware);
  if (!sim::loader::has_table(sector) || sim::loader::table_of(sector).hd_encryption_status == 0) return {};
  const std::string encrypted = "the disk " + disk->name() + " is encrypted (its product table says so): ";
  if (!request.handover && !request.login) {
    return encrypted + "boot it with --login USER:PASSWORD, or --handover and its keys";
  }
  if (!sim::module_loaded("kvat")) return encrypted + "the kvat module must be loaded to read it";
  // No partition to mount says nothing about the keys: sector 0's partition table is gone.
  if (errnum == ENOENT || errnum == ENXIO) {
    return encrypted + "its partition to mount is not there (" + kvat::sys::errorText(errnum) +
           "): the partition table in sector 0 is lost, not the keys";
  }
  bool taken = false;
  for (const sim::LogLine& line : sim::klog()) {
    taken = taken || (line.text.starts_with("Kelvatra activated for disk:") &&
                      (line.text + " ").find(" " + disk->name() + " ") != std::string::npos);
  }
  if (!taken) return encrypted + "the kvat module did not take the disk (dmesg tells why)";
  const std::string keys = request.login ? "the keys of " + request.login->user_id + "'s record in the user table"
                                         : "the keys of --handover";
  return encrypted + "the kvat module reads it with " + keys + " and finds no file system (" +
         kvat::sys::errorText(errnum) + "): they are not the keys the disk is encrypted with";
}

void Console::powerOff() {
  if (!pc_->poweredOn()) return;
  powerOffMachine();
  print(pc_->config().hostname + " is off.\n");
}

void Console::powerOffMachine() {
  for (const std::string& lost : pc_->powerOff()) {
    error("kvat-pc: " + lost + ": what the machine wrote to the medium is lost with the power-off");
    mediumLost_ = true;
  }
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

namespace {

// A disk of the description while the machine is off: its image file, as the firmware
// would see it.
class ImageFileDisk final : public sim::loader::BootDisk {
 public:
  ImageFileDisk(std::string name, const std::filesystem::path& image) : name_(std::move(name)) {
    file_.open(image, std::ios::in | std::ios::out | std::ios::binary);
    if (!file_) throw std::runtime_error(image.string() + ": " + kvat::sys::errorText(errno));
    file_.seekg(0, std::ios::end);
    sectors_ = static_cast<std::uint64_t>(file_.tellg()) / 512;
  }
  std::string name() const override { return name_; }
  std::uint64_t sectors() const override { return sectors_; }
  unsigned sectors_per_track() const override { return 63; }
  void read(std::uint64_t sector, std::span<std::uint8_t> data) override {
    check(sector, data.size());
    file_.seekg(static_cast<std::streamoff>(sector * 512));
    file_.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!file_) throw std::runtime_error(name_ + ": cannot read sector " + std::to_string(sector));
  }
  void write(std::uint64_t sector, std::span<const std::uint8_t> data) override {
    check(sector, data.size());
    file_.seekp(static_cast<std::streamoff>(sector * 512));
    file_.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!file_.flush()) throw std::runtime_error(name_ + ": cannot write sector " + std::to_string(sector));
  }

 private:
  void check(std::uint64_t sector, std::size_t bytes) const {
    if (sector + bytes / 512 > sectors_) {
      throw std::runtime_error(name_ + ": sector " + std::to_string(sector) + " lies beyond the end of the disk");
    }
  }
  std::string name_;
  std::fstream file_;
  std::uint64_t sectors_ = 0;
};

}  // namespace

// The product table is firmware-level data: it is there to read and set whether the
// machine runs or not.
void Console::cmdTable(const Args& args) {
  if (args.size() < 2) return usage(*current_);
  const std::string name = deviceName(args[1]);
  std::unique_ptr<sim::loader::BootDisk> disk;
  if (pc_->poweredOn()) {
    sim::Disk* running = pc_->hardware().disk(name);
    if (running == nullptr) return failure("table", args[1], ENXIO);
    disk = std::make_unique<sim::loader::FirmwareDisk>(*running);
  } else {
    const auto& disks = pc_->config().hardware.disks;
    const auto spec = std::find_if(disks.begin(), disks.end(), [&](const sim::DiskSpec& d) { return d.name == name; });
    if (spec == disks.end()) return failure("table", args[1], ENXIO);
    if (spec->image.empty()) {
      error("table: " + args[1] + ": the disk is kept in memory: boot the machine first");
      return;
    }
    disk = std::make_unique<ImageFileDisk>(name, spec->image);
  }
  if (args.size() == 2) {
    const std::string table = sim::loader::describe_table(*disk);
    if (table.empty()) return error("table: " + args[1] + ": no product table in sector 1");
    return print(table);
  }
  try {
    sim::loader::set_table_fields(*disk, std::span(args).subspan(2));
  } catch (const std::exception& e) {
    error(e.what());  // names the assignment, never its value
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
