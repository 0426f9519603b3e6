// The simulated PC as a whole: its hardware (the disks of a machine description), the
// kernel it runs, its file systems and its processes, with the operations a console
// offers on them.
//
// Powering on boots the simulated kernel (unless told not to), builds the hardware,
// which registers the disks and reads their partition tables, mounts the root file
// system (ext2) at /, the device nodes at /dev, /proc, the host folder read-only at
// /host, and then the further mounts of the configuration.  Powering off ends every
// process, writes every file system back, unmounts them, takes the hardware down and
// shuts the kernel down.  Disks kept in image files survive a reboot; disks kept in
// memory do not.
//
// Programs run as simulated processes, each in its own host thread, with the machine
// backend of the system-call boundary installed there.  Console operations (ls, cat,
// mount...) run in the caller's thread with root's rights.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/machine/peripherals.h"
#include "platform/vfs/block_io.h"
#include "platform/vfs/dev_filesystem.h"
#include "platform/vfs/ext2_volume.h"
#include "platform/pc/process.h"
#include "platform/vfs/vfs.h"
#include "platform/pc/virtual_clock.h"
#include "sim/kernel.h"

namespace sim {

namespace pc {
class MachineSystem;
}

struct MountSpec {
  std::string source;  // "/dev/hda2"
  std::string target;  // "/boot"
  std::string type = "ext2";
  bool readOnly = false;
};

struct PcConfig {
  MachineDescription hardware;
  PeripheralsDescription peripherals;  // floppy drives, PCI, USB
  std::filesystem::path folder;    // of the description: where relative host paths start
  std::string root = "/dev/hda1";  // empty: no file systems at power-on
  std::vector<MountSpec> mounts;
  std::string hostFolder;          // mounted read-only at /host when set
  std::string hostname = "kvat-pc";
  std::int64_t startTime = 1704067200;  // 2024-01-01 00:00:00 UTC
  std::optional<std::uint64_t> randomSeed;  // processes' random streams repeat when set
  std::vector<vfs::DeviceNodeSpec> deviceNodes = standardDeviceNodes();
  bool bootKernel = true;  // false: the caller runs the kernel
  KernelConfig kernel;

  // null, zero, the control device (char 10,233, root only) and the whole disks the
  // tools probe: hda..hdf, sda..sdf, fd0, whether or not a disk is there.  The disks
  // the block layer knows add theirs while they are there (with their partitions, and
  // a floppy drive's format nodes such as fd0u1440).
  static std::vector<vfs::DeviceNodeSpec> standardDeviceNodes();
};

// Reads a description file: the hardware lines of the machine description (disks and
// peripherals) and these:
//   root device=/dev/hda1
//   mount source=/dev/hda2 target=/boot type=ext2 [readonly=yes]
//   host folder=input             (relative to the description's folder)
//   hostname name=kvat-pc
//   kernel version=2.4             (the kernel series; 2.6 when left out)
//   clock start=1704067200 [seed=42]
PcConfig loadPcConfig(const std::filesystem::path& description);

struct PartitionSpec {
  std::uint64_t start = 63;  // sectors
  std::uint64_t sectors = 0;
  std::uint8_t type = 0x83;
  bool bootable = false;
};

struct ProcessInfo {
  int pid = 0;
  int ppid = 0;
  std::string name;
  bool running = false;
  pc::ExitStatus exit;
};

struct Listing {
  std::string name;
  kvat::sys::Stat stat;  // of a symbolic link itself
  std::string link;      // a symbolic link's target
};

class Pc {
 public:
  template <class T>
  using Result = kvat::sys::Result<T>;

  explicit Pc(PcConfig config);
  ~Pc();  // powers off
  Pc(const Pc&) = delete;
  Pc& operator=(const Pc&) = delete;

  void powerOn();
  // What could not be written back: a line per diskette or card whose image on the
  // host did not take what the machine wrote to it (lost with the power).
  std::vector<std::string> powerOff();
  void reboot();
  bool poweredOn() const { return hardware_ != nullptr; }

  vfs::Vfs& vfs() { return *vfs_; }
  Machine& hardware() { return *hardware_; }
  // The floppy drives and the USB side; null while the machine is off.
  Peripherals* peripherals() { return peripherals_.get(); }
  // Waits until usb-storage has given disks to the devices whose settle delay has
  // passed (the kernel's time moves by hand), so that what follows sees them.
  void settleDevices();
  // Changes to the configuration count from the next power-on (or mountFileSystems()).
  PcConfig& config() { return config_; }

  // --- setting a machine up
  // Writes a partition table (primary partitions) into sector 0 of a disk and has the
  // block layer read it again.  The boot code in bytes 0..445 stays.
  Result<void> partition(std::string_view disk, const std::vector<PartitionSpec>& partitions);
  // Makes an ext2 file system on a block device ("/dev/hda1" or "hda1").
  Result<void> format(std::string_view device, const vfs::Ext2FormatOptions& options = {});
  // Mounts the configured file systems (what power-on does when `root` is set).
  Result<void> mountFileSystems();
  // /tmp (1777), /etc, /var/log, /var/run, /mnt, /root on the root file system.
  Result<void> createStandardDirectories();

  // --- programs and processes
  void addProgram(std::string name, pc::ProgramEntry entry);
  // Starts a program; its pid.  Throws std::invalid_argument for an unknown program.
  int spawn(std::string_view program, std::vector<std::string> args, pc::RunOptions options = {});
  // Waits until the process has ended (a process that forked ends at the fork).
  pc::ExitStatus wait(int pid);
  // spawn and wait, with what the program printed.
  pc::RunResult run(std::string_view program, std::vector<std::string> args, pc::RunOptions options = {});
  // 0, or -ESRCH when no running process has the pid.
  int kill(int pid, int sig);
  // Raises `sig` in `pid` once the machine's time has moved `seconds` on.
  int killLater(int pid, int sig, std::int64_t seconds);
  std::optional<ProcessInfo> process(int pid);
  std::vector<ProcessInfo> processes();

  // --- time
  std::int64_t now() const { return clock_.now(); }
  // Lets `seconds` of machine time pass, during which processes run and sleep.
  void sleep(std::int64_t seconds);
  // While held, machine time waits for the caller as for a running process (a console
  // between its commands); wait and run let time move as the awaited process sleeps,
  // sleep as its own sleep does.
  void holdClock(bool held);

  // --- console operations (as root, in the caller's thread)
  Result<void> mount(std::string_view source, std::string_view target, std::string_view type = "ext2",
                     bool readOnly = false);
  Result<void> umount(std::string_view target);
  Result<std::vector<Listing>> ls(std::string_view path);
  Result<std::string> cat(std::string_view path);
  // Reads a file chunk by chunk, each handed to `each` while it answers true: a file
  // of any size (or /dev/zero) costs one chunk of memory.
  using Chunks = std::function<bool(std::span<const std::byte>)>;
  Result<void> stream(std::string_view path, const Chunks& each);
  Result<void> writeFile(std::string_view path, std::string_view content, unsigned mode = 0644);
  // A long transfer's report after each block or chunk it has written: the bytes done
  // and the bytes it is to move (0 when the source gives no size, as /dev/zero).  The
  // transfer stops there, with what it has done, when the answer is false.
  using Progress = std::function<bool(std::uint64_t done, std::uint64_t total)>;
  // Copies `count` blocks (all when 0) of `blockSize` bytes, skipping `skip` blocks of
  // the source and `seek` of the target, which is not truncated.  Bytes copied.
  Result<std::uint64_t> dd(std::string_view from, std::string_view to, std::size_t blockSize = 512,
                           std::uint64_t skip = 0, std::uint64_t seek = 0, std::uint64_t count = 0,
                           const Progress& each = {});
  // The bytes of a file, or of a whole device.
  Result<std::uint64_t> byteSize(std::string_view path);
  // `count` 512-byte sectors of a device from sector `first`; fewer at its end.
  Result<std::vector<std::uint8_t>> readSectors(std::string_view device, std::uint64_t first,
                                                std::uint64_t count = 1);
  // Host file to machine file and back, chunk by chunk; `each`, when given, is told of
  // every chunk written (an endless source stops when it answers false).  A device as
  // the machine file is written from its start and keeps what lies beyond the copy.
  Result<void> copyIn(const std::filesystem::path& host, std::string_view path, unsigned mode = 0644,
                      const Progress& each = {});
  Result<void> copyOut(std::string_view path, const std::filesystem::path& host, const Progress& each = {});
  // A block device ("/dev/hda1" or "hda1") opened as a process opens its node, so that
  // what it reads and writes passes whatever has taken over the disk's queue; also
  // before the file systems are mounted, as a boot's checks need it.
  Result<std::unique_ptr<vfs::OpenBlockDevice>> openBlockDevice(std::string_view device, bool writable);
  Result<void> sync();
  std::vector<std::string> syslog();

 private:
  friend class pc::MachineSystem;

  vfs::Credentials root() const { return {}; }
  std::vector<vfs::DeviceNodeSpec> presentDevices();
  Result<dev_t> deviceNumber(std::string_view device);
  void endAllProcesses();
  // Process table, for the threads.
  void registerProcess(std::unique_ptr<pc::Process> process, pc::MachineSystem* thread);
  void processEnded(pc::Process& process, pc::ExitStatus exit);
  void logSyslog(std::string line);

  PcConfig config_;
  pc::VirtualClock clock_;
  std::unique_ptr<Machine> hardware_;
  std::unique_ptr<Peripherals> peripherals_;  // built on hardware_, taken down before it
  std::unique_ptr<vfs::Vfs> vfs_;
  std::map<std::string, pc::ProgramEntry, std::less<>> programs_;

  std::mutex processLock_;
  std::condition_variable processEnded_;
  std::map<int, std::unique_ptr<pc::Process>> processes_;
  std::vector<std::unique_ptr<pc::MachineSystem>> threads_;

  std::mutex consoleLock_;
  pc::VirtualClock::Participant console_;
  bool consoleHeld_ = false;
  int consoleWaitsFor_ = 0;  // guarded by processLock_

  std::mutex syslogLock_;
  std::vector<std::string> syslog_;
  bool kernelBooted_ = false;
};

}  // namespace sim
