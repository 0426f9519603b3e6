/*
 * Runs a simulated PC from the host side. loadPcConfig turns a text description into a PcConfig,
 * and Pc powers the machine on by booting the kernel, building the hardware and peripherals, and
 * mounting a root ext2 file system plus /dev, /proc and an optional host folder. Device nodes come
 * from a fixed list plus the block subsystem's current gendisks, so disks and partitions that
 * appear later are still found by name. Programs run as processes on their own MachineSystem
 * threads: processLock_ guards the process table and thread list, and consoleLock_ with the
 * virtual clock keeps console waits and sleeps in step with process time. Most console operations
 * go through the VFS from root(), and removable media are written back to their images on unmount
 * and power-off.
 */
#include "platform/pc/pc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "kernel/blkdev.h"
#include "kernel/fd.h"
#include "kernel/genhd.h"
#include "kernel/kobject.h"
#include "kernel/printk.h"
#include "kernel/wait.h"
#include "platform/kernel/block_internal.h"
#include "platform/vfs/dev_filesystem.h"
#include "platform/vfs/ext2_filesystem.h"
#include "platform/vfs/host_filesystem.h"
#include "platform/vfs/host_folder.h"
#include "platform/pc/machine_system.h"
#include "platform/vfs/proc_filesystem.h"
#include "sim/vfs.h"

namespace sim {

using kvat::sys::Error;
using vfs::DeviceNodeSpec;
using vfs::OpenFile;
namespace sysflags = kvat::sys;

namespace {

// Group id given to every block node; with mode 0660 its members may read and write disks.
constexpr unsigned kDiskGroup = 6;
// Sector size in bytes, used for the partition table sector and for readSectors offsets.
constexpr std::uint32_t kSector = 512;

// Accepts both "/dev/sda1" and "sda1" and returns "sda1"; any other prefix is left as it is.
std::string_view deviceName(std::string_view device) {
  if (device.starts_with("/dev/")) device.remove_prefix(5);
  return device;
}

// An open file of a console operation, given back when the object goes.
struct FileRef {
  ::file* k = nullptr;
  // Default-constructed holds no file, so the destructor has nothing to release.
  FileRef() = default;
  explicit FileRef(::file* f) : k(f) {}
  // Copying is deleted so that each wrapped file gets exactly one fput.
  FileRef(const FileRef&) = delete;
  FileRef& operator=(const FileRef&) = delete;
  ~FileRef() {
    if (k != nullptr) fput(k);
  }
  OpenFile& operator*() const { return OpenFile::of(k); }
  OpenFile* operator->() const { return &OpenFile::of(k); }
};

// Repeats reads until the buffer is full or a read returns 0, so a short result means end of data;
// the first failing read returns its error even after some bytes were read.
kvat::sys::Result<std::size_t> readFully(OpenFile& file, std::span<std::byte> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = file.read(buffer.subspan(done));
    if (!n) return Error{n.error()};
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

// `written` counts what reached the file, also when a later part of the data fails.
kvat::sys::Result<void> writeFully(OpenFile& file, std::span<const std::byte> data, std::size_t* written = nullptr) {
  while (!data.empty()) {
    auto n = file.write(data);
    if (!n) return Error{n.error()};
    // A write that moves nothing would loop forever, so it is turned into EIO.
    if (*n == 0) return Error{EIO};
    data = data.subspan(*n);
    if (written != nullptr) *written += *n;
  }
  return {};
}

// Encodes one MBR CHS triple, with 255 heads and 63 sectors standing in for a zero geometry.
// Example with 255/63 and lba 16065: cylinder 16065/16065 = 1, head (16065/63)%255 = 255%255 = 0,
// sector 16065%63+1 = 1.
void encodeChs(std::uint8_t* out, std::uint64_t lba, const Geometry& g) {
  const std::uint64_t heads = g.heads != 0 ? g.heads : 255;
  const std::uint64_t sectors = g.sectors != 0 ? g.sectors : 63;
  std::uint64_t cylinder = lba / (heads * sectors);
  std::uint64_t head = (lba / sectors) % heads;
  std::uint64_t sector = lba % sectors + 1;
  // Past the 1023-cylinder limit of the format the triple is pinned to its largest value, as
  // partition tools do.
  if (cylinder > 1023) {
    cylinder = 1023;
    head = heads - 1;
    sector = sectors;
  }
  out[0] = static_cast<std::uint8_t>(head);
  // The sector takes the low six bits and cylinder bits 8 and 9 go to the top two bits: for
  // cylinder 1023, (1023>>2)&0xC0 = 0xC0.
  out[1] = static_cast<std::uint8_t>((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
  out[2] = static_cast<std::uint8_t>(cylinder & 0xFF);
}

// Little-endian low 32 bits of value; 0x12345678 is stored as 78 56 34 12, and anything above 32
// bits is dropped.
void putLe32(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Key=value words of a description line after its kind.
std::map<std::string, std::string> words(std::istringstream& line) {
  std::map<std::string, std::string> out;
  std::string word;
  while (line >> word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) throw std::runtime_error("expected key=value, got " + word);
    // A key that appears twice keeps its last value; "a=b=c" gives key "a" the value "b=c".
    out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

// The value of a key a line must have.
std::string required(const std::map<std::string, std::string>& words, const std::string& key) {
  const auto found = words.find(key);
  if (found == words.end()) throw std::runtime_error("missing " + key + "=");
  return found->second;
}

// Parses a required key as a whole number of type T; "12x", an empty value, a leading '+' or
// space, an out-of-range value and, for unsigned T, "-1" all throw.
template <class T>
T integer(const std::map<std::string, std::string>& words, const std::string& key) {
  const std::string text = required(words, key);
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw std::runtime_error("bad number " + key + "=" + text);
  }
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Configuration

std::vector<DeviceNodeSpec> PcConfig::standardDeviceNodes() {
  // Fixed nodes that exist whatever hardware is present; the disk names below get whole-disk nodes
  // only, and partition nodes come from presentDevices.
  std::vector<DeviceNodeSpec> nodes = {
      {"null", S_IFCHR, MKDEV(1, 3), 0666, 0, 0},
      {"zero", S_IFCHR, MKDEV(1, 5), 0666, 0, 0},
      {"kvat", S_IFCHR, MKDEV(10, 233), 0600, 0, 0},
      {"fd0", S_IFBLK, MKDEV(2, 0), 0660, 0, kDiskGroup},
  };
  const struct {
    const char* name;
    unsigned major, minor;
  } disks[] = {{"hda", 3, 0},  {"hdb", 3, 64},  {"hdc", 22, 0},  {"hdd", 22, 64},
               {"hde", 33, 0}, {"hdf", 33, 64}, {"sda", 8, 0},   {"sdb", 8, 16},
               {"sdc", 8, 32}, {"sdd", 8, 48},  {"sde", 8, 64},  {"sdf", 8, 80}};
  // Each disk node is a block device owned by root and kDiskGroup with mode 0660.
  for (const auto& d : disks) {
    nodes.push_back({d.name, S_IFBLK, MKDEV(d.major, d.minor), 0660, 0, kDiskGroup});
  }
  return nodes;
}

// Reads the description at once and dispatches each line on its first word; a failing line
// rethrows with "path:line:" in front of its message.
PcConfig loadPcConfig(const std::filesystem::path& description) {
  std::string text;
  if (int rc = vfs::readHostFile(description.string(), text); rc != 0) {
    throw std::runtime_error(description.string() + ": " + std::strerror(rc));
  }
  PcConfig config;
  // An empty root means powerOn mounts nothing, so a description without a root line gives a
  // machine with no file systems.
  config.root.clear();
  const std::filesystem::path folder = description.parent_path();
  std::string hardware;
  std::istringstream lines(text);
  std::string raw;
  int number = 0;
  // Text after '#' is dropped before the kind is read; an empty or comment-only line falls through
  // to the hardware text.
  while (std::getline(lines, raw)) {
    ++number;
    std::string line = raw.substr(0, raw.find('#'));
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    try {
      if (kind == "root") {
        config.root = required(words(in), "device");
      } else if (kind == "mount") {
        auto w = words(in);
        // The type defaults to ext2, and a mount is read-only only for the exact value "yes".
        config.mounts.push_back(MountSpec{required(w, "source"), required(w, "target"),
                                          w.contains("type") ? w["type"] : "ext2",
                                          w["readonly"] == "yes"});
      } else if (kind == "host") {
        // A relative folder is taken from the description's own folder.
        config.hostFolder = (folder / required(words(in), "folder")).string();
      } else if (kind == "hostname") {
        config.hostname = required(words(in), "name");
      } else if (kind == "kernel") {
        const std::string version = required(words(in), "version");
        if (version == "2.4") {
          config.kernel.version = KernelVersion::Linux24;
        } else if (version == "2.6") {
          config.kernel.version = KernelVersion::Linux26;
        } else {
          throw std::runtime_error("kernel version " + version + " is neither 2.4 nor 2.6");
        }
      } else if (kind == "clock") {
        auto w = words(in);
        if (w.contains("start")) config.startTime = integer<std::int64_t>(w, "start");
        if (w.contains("seed")) config.randomSeed = integer<std::uint64_t>(w, "seed");
      } else {
        // Lines of unknown kind, comments included, are passed on unchanged for the hardware
        // parsers to judge.
        hardware += raw;  // the machine description's own lines
      }
    } catch (const std::exception& e) {
      throw std::runtime_error(description.string() + ":" + std::to_string(number) + ": " + e.what());
    }
    hardware += '\n';  // keeps the line numbers of the hardware parser's messages
  }
  // The peripherals' lines first: the disk reader takes every line it is given for its own.
  std::string disks;
  // parse_peripherals takes its own lines and hands the rest back in disks, which alone go to the
  // machine description parser.
  config.peripherals = parse_peripherals(hardware, folder, &disks);
  config.hardware = parse_machine_description(disks, folder);
  config.folder = folder;
  return config;
}

// ---------------------------------------------------------------------------------
// Power

Pc::Pc(PcConfig config) : config_(std::move(config)), clock_(config_.startTime) {}

// The clock hold is released before powerOff so the console no longer takes part in the clock
// while the machine is torn down.
Pc::~Pc() {
  holdClock(false);
  powerOff();
}

// Does nothing when already on. If the root mount fails it throws with hardware_ already set, so a
// later powerOff still tears down what was built.
void Pc::powerOn() {
  if (hardware_ != nullptr) return;
  if (config_.bootKernel) {
    sim::boot(config_.kernel);
    kernelBooted_ = true;
  }
  hardware_ = std::make_unique<Machine>();
  hardware_->build(config_.hardware);
  peripherals_ = std::make_unique<Peripherals>(*hardware_, config_.peripherals);
  // The VFS reads time from the virtual clock, so file times follow simulated time and not the
  // host's.
  vfs_ = std::make_unique<vfs::Vfs>([this] { return clock_.now(); });
  if (!config_.root.empty()) {
    if (auto ok = mountFileSystems(); !ok) {
      throw std::runtime_error("cannot mount the root file system " + config_.root + ": " +
                               kvat::sys::errorText(ok.error()));
    }
  }
}

// Returns the messages of media that could not be written back; an empty list means every slot
// flushed or the machine was off.
std::vector<std::string> Pc::powerOff() {
  std::vector<std::string> lost;
  if (hardware_ == nullptr) return lost;
  // Processes end first so that no open file keeps the file systems busy while they are synced and
  // unmounted; errors from sync and unmount are ignored.
  endAllProcesses();
  if (vfs_ != nullptr) {
    (void)vfs_->sync();
    (void)vfs_->unmountAll();
    vfs_.reset();
  }
  // The media are written back here, where a failure can still be told.
  if (peripherals_ != nullptr) {
    // A failing slot is noted and the loop goes on, so every medium gets its write-back attempt.
    for (MediaSlot* slot : peripherals_->media_slots()) {
      try {
        slot->flush();
      } catch (const std::exception& e) {
        lost.push_back(e.what());
      }
    }
  }
  peripherals_.reset();
  hardware_.reset();
  {
    std::lock_guard guard(processLock_);
    processes_.clear();
  }
  // The kernel is shut down last, after all objects that use it are gone, and only if powerOn
  // booted it.
  if (kernelBooted_) {
    sim::shutdown();
    kernelBooted_ = false;
  }
  return lost;
}

void Pc::settleDevices() {
  if (peripherals_ != nullptr) peripherals_->usb().settle();
}

void Pc::reboot() {
  powerOff();
  powerOn();
}

// Sets pending bit 9 on each live process (the bit kill(pid, 9) sets) and interrupts its clock
// participant so a sleeping thread wakes to see it.
void Pc::endAllProcesses() {
  {
    std::lock_guard guard(processLock_);
    for (auto& [pid, p] : processes_) {
      if (p->exited || p->thread == nullptr) continue;
      p->pending.fetch_or(1UL << 9);
      clock_.interrupt(p->thread->participant());
    }
  }
  // The threads are moved out under the lock and destroyed outside it, because processEnded takes
  // processLock_ and a thread being joined under the lock could not record its end.
  std::vector<std::unique_ptr<pc::MachineSystem>> threads;
  {
    std::lock_guard guard(processLock_);
    threads.swap(threads_);
  }
  threads.clear();  // joins
}

// ---------------------------------------------------------------------------------
// Devices and file systems

namespace {

// The block subsystem's list, reached as outside code reaches it: through the set a
// new gendisk belongs to.  It lives as long as the kernel image, so one probe that
// succeeds is enough (and keeps the allocations of tests' fault rules to one).
::subsystem* blockSubsystem() {
  // Caches the first successful probe; a failed allocation returns null and leaves the cache
  // empty, so a later call probes again.
  static std::atomic<::subsystem*> found{nullptr};
  if (::subsystem* known = found.load()) return known;
  ::gendisk* probe = alloc_disk(1);
  if (probe == nullptr) return nullptr;
  ::subsystem* subsys = probe->kobj.kset->subsys;
  put_disk(probe);
  found.store(subsys);
  return subsys;
}

}  // namespace

// Empty while the machine is off or the block subsystem cannot be found. The subsystem's rwsem is
// held for reading over the whole walk.
std::vector<DeviceNodeSpec> Pc::presentDevices() {
  std::vector<DeviceNodeSpec> nodes;
  if (hardware_ == nullptr) return nodes;
  // The list rather than the machine's disks: USB disks come and go with their
  // devices, and the list's semaphore keeps each one there while it is looked at.
  ::subsystem* const subsys = blockSubsystem();
  if (subsys == nullptr) return nodes;
  auto node = [](std::string name, unsigned major, unsigned minor) {
    return DeviceNodeSpec{std::move(name), S_IFBLK, MKDEV(major, minor), 0660, 0, kDiskGroup};
  };
  down_read(&subsys->rwsem);
  ::list_head* pos;
  list_for_each(pos, &subsys->kset.list) {
    const ::gendisk* g = container_of(pos, ::gendisk, kobj.entry);
    const std::string name = g->disk_name;
    // A disk name containing '/' could not be a single node in /dev, so that disk gets no nodes at
    // all.
    if (name.find('/') != std::string::npos) continue;  // /dev here has no subfolders
    const unsigned major = static_cast<unsigned>(g->major);
    const unsigned first = static_cast<unsigned>(g->first_minor);
    nodes.push_back(node(name, major, first));
    if (major == FLOPPY_MAJOR) {
      // Each format of the drive has its node, all on the one gendisk.
      const int drive = fd_drive(first);
      // Formats from index 1 on each add a node named by the drive name plus that format's name,
      // on a minor from fd_minor; the floppy disk then skips the partition nodes.
      for (int format = 1; format < static_cast<int>(std::size(floppy_formats)); ++format) {
        nodes.push_back(node(name + floppy_formats[format].name, major, fd_minor(drive, format)));
      }
      continue;
    }
    // A name ending in a digit gets "p" before the partition number, so "xyz0" gives "xyz0p1"
    // while "sda" gives "sda1".
    const std::string prefix = std::isdigit(static_cast<unsigned char>(name.back())) ? name + "p" : name;
    // Partitions 1 to minors-1 sit on the minors after first_minor; with first_minor 16 and 16
    // minors, partitions 1 to 15 get minors 17 to 31, each only if its extent is found and not
    // empty.
    for (int i = 0; i + 1 < g->minors; ++i) {
      // Read under the partitions' lock: an open can read the disk's table again meanwhile.
      sector_t start = 0;
      sector_t size = 0;
      if (!sim::blk::part_extent(g, i + 1, &start, &size) || size == 0) continue;
      nodes.push_back(node(prefix + std::to_string(i + 1), major, first + static_cast<unsigned>(i) + 1));
    }
  }
  up_read(&subsys->rwsem);
  return nodes;
}

// Present devices are searched before the configured nodes, so a live disk wins over a configured
// node of the same name; only block nodes match.
Pc::Result<dev_t> Pc::deviceNumber(std::string_view device) {
  const std::string_view name = deviceName(device);
  for (const auto& list : {presentDevices(), config_.deviceNodes}) {
    for (const auto& node : list) {
      if (node.name == name && node.type == S_IFBLK) return node.dev;
    }
  }
  return Error{ENOENT};
}

// Mounts the configured root read-write as ext2, then /dev, /proc and the host folder, whose mount
// errors are ignored; a failure of the root itself returns at once.
Pc::Result<void> Pc::mountFileSystems() {
  if (hardware_ == nullptr) return Error{ENXIO};
  auto dev = deviceNumber(config_.root);
  if (!dev) return Error{dev.error()};
  auto rootFs = vfs::Ext2FileSystem::mount(*dev, "ext2", config_.root, false, vfs_->clock());
  if (!rootFs) return Error{rootFs.error()};
  if (auto ok = vfs_->mountRoot(std::move(*rootFs)); !ok) return ok;

  // Creates a mount point and treats an existing one as success; callers ignore its result and let
  // the mount report any problem.
  auto mountPoint = [this](std::string_view path) {
    auto made = vfs_->mkdir(root(), "/", path, 0755);
    return made || made.error() == EEXIST;
  };
  mountPoint("/dev");
  (void)vfs_->mountAt(std::make_unique<vfs::DevFileSystem>(
                          config_.deviceNodes, [this] { return presentDevices(); }, vfs_->clock()),
                      "/dev");
  mountPoint("/proc");
  (void)vfs_->mountAt(std::make_unique<vfs::ProcFileSystem>(*vfs_), "/proc");
  if (!config_.hostFolder.empty()) {
    mountPoint("/host");
    (void)vfs_->mountAt(std::make_unique<vfs::HostFileSystem>(config_.hostFolder), "/host");
  }

  // Every configured mount is tried; each failure is logged, and the first one is what the call
  // returns.
  Result<void> result;
  for (const MountSpec& m : config_.mounts) {
    mountPoint(m.target);
    auto ok = vfs_->mount(root(), "/", m.source, m.target, m.type, m.readOnly ? MS_RDONLY : 0);
    if (!ok) {
      printk(KERN_ERR "mount %s on %s failed: %s\n", m.source.c_str(), m.target.c_str(),
             kvat::sys::errorText(ok.error()).c_str());
      if (result) result = ok;
    }
  }
  return result;
}

// Makes each listed directory; an existing one keeps its mode, and any other mkdir error stops the
// rest.
Pc::Result<void> Pc::createStandardDirectories() {
  const struct {
    const char* path;
    unsigned mode;
  } dirs[] = {{"/tmp", 01777}, {"/etc", 0755},     {"/var", 0755}, {"/var/log", 0755},
              {"/var/run", 0755}, {"/mnt", 0755}, {"/root", 0700}};
  for (const auto& d : dirs) {
    auto made = vfs_->mkdir(root(), "/", d.path, d.mode);
    if (!made && made.error() != EEXIST) return made;
    // A directory made here gets its mode set again so the listed mode, such as 01777 on /tmp, is
    // exactly what it ends up with.
    if (made) {
      if (auto ok = vfs_->chmod(root(), "/", d.path, d.mode); !ok) return ok;
    }
  }
  return {};
}

// Writes a new MBR partition table of at most four entries to the named machine disk, keeping the
// first 446 bytes (the boot code) of the old sector 0.
Pc::Result<void> Pc::partition(std::string_view diskName, const std::vector<PartitionSpec>& partitions) {
  if (partitions.size() > 4) return Error{EINVAL};
  Disk* disk = hardware_ != nullptr ? hardware_->disk(diskName) : nullptr;
  if (disk == nullptr) return Error{ENXIO};
  const dev_t devt = disk->devt();
  {
    auto opened = vfs::OpenBlockDevice::open(devt, true);
    if (!opened) return Error{opened.error()};
    std::unique_ptr<vfs::OpenBlockDevice> device(*opened);
    std::vector<std::uint8_t> mbr(kSector);
    if (int rc = device->readSectors(0, mbr); rc != 0) return Error{-rc};
    // Clears the four 16-byte entries and the signature before filling them, so entries not given
    // end up empty.
    std::fill(mbr.begin() + 446, mbr.end(), 0);
    const Geometry g = disk->geometry();
    for (std::size_t i = 0; i < partitions.size(); ++i) {
      const PartitionSpec& p = partitions[i];
      // A zero-length partition or one that ends past the device is rejected; since the sector is
      // written only after the loop, nothing on the disk changes then.
      if (p.sectors == 0 || p.start + p.sectors > device->sectorCount()) return Error{EINVAL};
      // Entry layout: status, CHS of first sector, type, CHS of last sector, LBA start, sector
      // count. For i = 1 the entry starts at byte 462.
      std::uint8_t* e = mbr.data() + 446 + 16 * i;
      e[0] = p.bootable ? 0x80 : 0x00;
      encodeChs(e + 1, p.start, g);
      e[4] = p.type;
      encodeChs(e + 5, p.start + p.sectors - 1, g);
      putLe32(e + 8, p.start);
      putLe32(e + 12, p.sectors);
    }
    // The 0x55 0xAA boot signature at bytes 510 and 511 marks the table as valid.
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    if (int rc = device->writeSectors(0, mbr); rc != 0) return Error{-rc};
  }
  // The next open of the whole disk reads the table again.
  ::block_device* bdev = bdget(devt);
  if (bdev == nullptr) return Error{ENOMEM};
  sim::blk::invalidate_partitions(bdev);
  if (int rc = blkdev_get(bdev, FMODE_READ, 0); rc != 0) return Error{-rc};
  blkdev_put(bdev);
  return {};
}

Pc::Result<void> Pc::format(std::string_view device, const vfs::Ext2FormatOptions& options) {
  auto dev = deviceNumber(device);
  if (!dev) return Error{dev.error()};
  vfs::Ext2FormatOptions o = options;
  // A zero time in the options means "now" on the virtual clock.
  if (o.now == 0) o.now = clock_.now();
  return vfs::formatExt2(*dev, o);
}

// ---------------------------------------------------------------------------------
// Programs and processes

void Pc::addProgram(std::string name, pc::ProgramEntry entry) { programs_[std::move(name)] = std::move(entry); }

// A second process under the same pid replaces the first entry.
void Pc::registerProcess(std::unique_ptr<pc::Process> process, pc::MachineSystem* thread) {
  std::lock_guard guard(processLock_);
  process->thread = thread;
  const int pid = process->pid;
  processes_[pid] = std::move(process);
}

// Clearing thread stops kill and killLater from reaching a thread that is ending.
void Pc::processEnded(pc::Process& process, pc::ExitStatus exit) {
  std::lock_guard guard(processLock_);
  process.exited = true;
  process.exit = exit;
  process.thread = nullptr;
  processEnded_.notify_all();
  // The console waiting for it counts as awake again before anything else can sleep
  // (a forked child in this very thread, say), so that no time passes in between.
  if (consoleWaitsFor_ == process.pid) clock_.interrupt(console_);
}

// Throws if the program is unknown or the machine is off. The new process has parent 1, and
// descriptors 0, 1 and 2 wrap the caller's input, out and err streams.
int Pc::spawn(std::string_view program, std::vector<std::string> args, pc::RunOptions options) {
  const auto entry = programs_.find(program);
  if (entry == programs_.end()) throw std::invalid_argument("no program " + std::string(program));
  if (vfs_ == nullptr) throw std::logic_error("the machine is off");
  auto p = std::make_unique<pc::Process>();
  p->name = std::string(program);
  p->ppid = 1;
  p->uid = options.uid;
  p->cwd = options.cwd;
  p->files = files_alloc();
  files_install(p->files, vfs::StreamFile::input(std::move(options.input))->kernelFile(), 0);
  files_install(p->files, vfs::StreamFile::output(std::move(options.out))->kernelFile(), 1);
  files_install(p->files, vfs::StreamFile::output(std::move(options.err))->kernelFile(), 2);

  // The program name becomes argv[0].
  args.insert(args.begin(), std::string(program));
  auto thread = std::make_unique<pc::MachineSystem>(*this, std::move(p), entry->second, std::move(args),
                                                     options.terminal);
  const int pid = thread->start();
  std::vector<std::unique_ptr<pc::MachineSystem>> finished;
  {
    std::lock_guard guard(processLock_);
    // Finished threads are moved out, leaving null slots that the erase below removes.
    for (auto& t : threads_) {
      if (t->done()) finished.push_back(std::move(t));
    }
    std::erase(threads_, nullptr);
    threads_.push_back(std::move(thread));
  }
  return pid;  // `finished` joins the threads that ended, outside the lock
}

// Throws for an unknown pid. An exited process returns its status at once; its entry stays in the
// table.
pc::ExitStatus Pc::wait(int pid) {
  std::lock_guard console(consoleLock_);
  std::unique_lock guard(processLock_);
  const auto found = processes_.find(pid);
  if (found == processes_.end()) throw std::invalid_argument("no process " + std::to_string(pid));
  pc::Process& p = *found->second;
  // Without a console hold this is a plain wait on the condition variable that processEnded
  // notifies.
  if (!consoleHeld_) {
    processEnded_.wait(guard, [&p] { return p.exited; });
    return p.exit;
  }
  // A holding console sleeps without a deadline of its own until the process ends, so
  // that time moves only as the process's own sleeps need.
  consoleWaitsFor_ = pid;
  while (!p.exited) {
    // The process lock is released while sleeping so the ending process can take it in
    // processEnded and interrupt the console.
    guard.unlock();
    clock_.sleepUntil(console_, pc::VirtualClock::kNever);
    guard.lock();
  }
  consoleWaitsFor_ = 0;
  return p.exit;
}

// Output the caller gives no stream for is collected, and the call blocks until the process exits.
pc::RunResult Pc::run(std::string_view program, std::vector<std::string> args, pc::RunOptions options) {
  struct Capture {
    std::mutex lock;
    std::string out, err;
  };
  // Shared ownership lets the collectors stay valid for as long as any copy of the callbacks is
  // held by the process's stream files.
  auto capture = std::make_shared<Capture>();
  if (!options.out) {
    options.out = [capture](std::string_view s) {
      std::lock_guard guard(capture->lock);
      capture->out += s;
    };
  }
  if (!options.err) {
    options.err = [capture](std::string_view s) {
      std::lock_guard guard(capture->lock);
      capture->err += s;
    };
  }
  pc::RunResult result;
  result.pid = spawn(program, std::move(args), std::move(options));
  result.exit = wait(result.pid);
  // Read under the collectors' lock, since a writer could still be running when wait returns.
  std::lock_guard guard(capture->lock);
  result.out = capture->out;
  result.err = capture->err;
  return result;
}

// Signal 0 only checks that a live process exists. Any other signal sets bit sig of pending (15
// sets 0x8000) and wakes the thread; errors come back as negative errno values.
int Pc::kill(int pid, int sig) {
  if (sig < 0 || sig > pc::kMaxSignal) return -EINVAL;
  std::lock_guard guard(processLock_);
  const auto found = processes_.find(pid);
  if (found == processes_.end() || found->second->exited) return -ESRCH;
  pc::Process& p = *found->second;
  if (sig == 0) return 0;
  p.pending.fetch_or(1UL << sig);
  if (p.thread != nullptr) clock_.interrupt(p.thread->participant());
  return 0;
}

int Pc::killLater(int pid, int sig, std::int64_t seconds) {
  // Signal 0 is refused here since there is nothing to deliver. The bit is set when the clock
  // reaches now + seconds, for the target's own participant.
  if (sig <= 0 || sig > pc::kMaxSignal) return -EINVAL;
  std::lock_guard guard(processLock_);
  const auto found = processes_.find(pid);
  if (found == processes_.end() || found->second->exited || found->second->thread == nullptr) return -ESRCH;
  pc::Process* target = found->second.get();
  clock_.schedule(clock_.now() + seconds, target->thread->participant(),
                  [target, sig] { target->pending.fetch_or(1UL << sig); });
  return 0;
}

// A snapshot; an exited process still shows, with running false and its exit status.
std::optional<ProcessInfo> Pc::process(int pid) {
  std::lock_guard guard(processLock_);
  const auto found = processes_.find(pid);
  if (found == processes_.end()) return std::nullopt;
  const pc::Process& p = *found->second;
  return ProcessInfo{p.pid, p.ppid, p.name, !p.exited, p.exit};
}

std::vector<ProcessInfo> Pc::processes() {
  std::lock_guard guard(processLock_);
  std::vector<ProcessInfo> list;
  for (const auto& [pid, p] : processes_) list.push_back(ProcessInfo{p->pid, p->ppid, p->name, !p->exited, p->exit});
  return list;
}

// ---------------------------------------------------------------------------------
// Time

void Pc::sleep(std::int64_t seconds) {
  // A console that does not hold the clock joins it only for the length of this sleep.
  std::lock_guard guard(consoleLock_);
  if (!consoleHeld_) clock_.join(console_);
  const std::int64_t deadline = clock_.now() + seconds;
  // sleepUntil is called again each time it returns true, so the call ends only when it returns
  // false.
  while (clock_.sleepUntil(console_, deadline)) {
  }
  if (!consoleHeld_) clock_.leave(console_);
}

// Setting the state the console is already in does nothing, so join and leave are never doubled.
void Pc::holdClock(bool held) {
  std::lock_guard guard(consoleLock_);
  if (held == consoleHeld_) return;
  consoleHeld_ = held;
  if (held) {
    clock_.join(console_);
  } else {
    clock_.leave(console_);
  }
}

// ---------------------------------------------------------------------------------
// Console operations

Pc::Result<void> Pc::mount(std::string_view source, std::string_view target, std::string_view type,
                           bool readOnly) {
  return vfs_->mount(root(), "/", source, target, type, readOnly ? MS_RDONLY : 0);
}

// A removable medium is written back to its image once unmounted, so that the file
// on the host is whole while the medium stays in the drive.
Pc::Result<void> Pc::umount(std::string_view target) {
  // Finds the device mounted on the resolved target by reading "source target ..." lines of the
  // mount table; if several match, the last one wins.
  std::string source;
  if (auto real = vfs_->realpath(root(), "/", target)) {
    std::istringstream table(vfs_->mountTable());
    std::string from, on, rest;
    while (table >> from >> on && std::getline(table, rest)) {
      if (on == *real) source = from;
    }
  }
  if (auto ok = vfs_->umount(root(), "/", target); !ok) return ok;
  // Only a source under /dev can belong to a media slot; other sources need no write-back.
  if (source.starts_with("/dev/") && peripherals_ != nullptr) {
    std::string disk = source.substr(5);
    // Partition digits are trimmed to reach the disk, so "/dev/sdb1" gives "sdb"; floppy names
    // keep their digits, which name the drive.
    if (!disk.starts_with("fd")) disk.erase(disk.find_last_not_of("0123456789") + 1);  // sdb1: sdb
    if (MediaSlot* slot = peripherals_->media_slot(disk)) {
      try {
        slot->flush();
      } catch (const std::exception& e) {
        // The unmount has already happened by then, so the failure is thrown instead of returned
        // to keep the two outcomes apart.
        throw std::runtime_error(std::string(target) + " is unmounted, but " + e.what() +
                                 " (eject and the power-off write the medium back again)");
      }
    }
  }
  return {};
}

// A path that is not a directory lists as one entry named by the path as given; entries of a
// directory are named by their own names.
Pc::Result<std::vector<Listing>> Pc::ls(std::string_view path) {
  auto st = vfs_->stat(root(), "/", path);
  if (!st) return Error{st.error()};
  std::vector<Listing> listing;
  if (!st->isDirectory()) {
    listing.push_back(Listing{std::string(path), *st, {}});
    return listing;
  }
  auto entries = vfs_->readDir(root(), "/", path);
  if (!entries) return Error{entries.error()};
  for (const auto& e : *entries) {
    if (e.name == "." || e.name == "..") continue;
    std::string full(path);
    if (full.back() != '/') full += '/';
    full += e.name;
    // lstat lists a symlink as itself, and an entry that fails to stat is left out instead of
    // failing the listing.
    auto entry = vfs_->lstat(root(), "/", full);
    if (!entry) continue;
    Listing item{e.name, *entry, {}};
    if (entry->isSymlink()) item.link = vfs_->readlink(root(), "/", full).valueOr("");
    listing.push_back(std::move(item));
  }
  std::sort(listing.begin(), listing.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return listing;
}

Pc::Result<std::string> Pc::cat(std::string_view path) {
  std::string content;
  auto read = stream(path, [&](std::span<const std::byte> chunk) {
    content.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  });
  if (!read) return Error{read.error()};
  return content;
}

// Reads in 64 KiB chunks until end of file; when the callback returns false the call stops early
// and still succeeds.
Pc::Result<void> Pc::stream(std::string_view path, const Chunks& each) {
  auto opened = vfs_->open(root(), "/", path, sysflags::kReadOnly, 0);
  if (!opened) return Error{opened.error()};
  FileRef file(*opened);
  std::vector<std::byte> chunk(65536);
  for (;;) {
    auto n = file->read(chunk);
    if (!n) return Error{n.error()};
    if (*n == 0 || !each(std::span(chunk).first(*n))) return {};
  }
}

// Creates the file or truncates an existing one, so the content replaces whatever was there.
Pc::Result<void> Pc::writeFile(std::string_view path, std::string_view content, unsigned mode) {
  auto opened = vfs_->open(root(), "/", path, sysflags::kWriteOnly | sysflags::kCreate | sysflags::kTruncate,
                           mode);
  if (!opened) return Error{opened.error()};
  FileRef file(*opened);
  return writeFully(*file, std::as_bytes(std::span(content.data(), content.size())));
}

// Copies blockSize-byte blocks from skip blocks into the source to seek blocks into the target,
// for count blocks or, when count is 0, until the source ends; it returns the bytes copied.
Pc::Result<std::uint64_t> Pc::dd(std::string_view from, std::string_view to, std::size_t blockSize,
                                 std::uint64_t skip, std::uint64_t seek, std::uint64_t count,
                                 const Progress& each) {
  if (blockSize == 0) return Error{EINVAL};
  auto source = vfs_->open(root(), "/", from, sysflags::kReadOnly, 0);
  if (!source) return Error{source.error()};
  FileRef in(*source);
  // What the copy is to move: the blocks asked for, within what the source holds.
  std::uint64_t total = 0;
  // total is only for progress reports. Example: size 10000, block 512, skip 2 gives 10000 - 1024
  // = 8976, and count 4 caps it at 2048; if the size is unknown, count * blockSize or 0 is used.
  if (auto end = in->seek(0, sysflags::Whence::End); end && *end > 0) {
    const auto size = static_cast<std::uint64_t>(*end);
    total = size > skip * blockSize ? size - skip * blockSize : 0;
    if (count != 0) total = std::min(total, count * blockSize);
  } else if (count != 0) {
    total = count * blockSize;
  }
  auto target = vfs_->open(root(), "/", to, sysflags::kWriteOnly | sysflags::kCreate, 0644);
  if (!target) return Error{target.error()};
  FileRef out(*target);
  // This seek is needed even with skip 0, because the size probe above left the position at the
  // end.
  if (auto ok = in->seek(static_cast<std::int64_t>(skip * blockSize), sysflags::Whence::Set); !ok) {
    return Error{ok.error()};
  }
  // As dd does: a file is cut where the copy starts, or a shorter copy over a longer
  // file (a settings file, say) would leave the old file's tail behind its end.
  const auto start = static_cast<std::int64_t>(seek * blockSize);
  if (const vfs::Node* node = out->node();
      node != nullptr && node->isRegular() && vfs::Vfs::fstat(*out).size > start) {
    if (auto ok = vfs::Vfs::ftruncate(*out, start); !ok) return Error{ok.error()};
  }
  if (auto ok = out->seek(start, sysflags::Whence::Set); !ok) return Error{ok.error()};
  std::vector<std::byte> block(blockSize);
  std::uint64_t copied = 0;
  // A read shorter than a block means the source ended, so that block is written and the loop
  // stops.
  for (std::uint64_t done = 0; count == 0 || done < count; ++done) {
    auto n = readFully(*in, block);
    if (!n) return Error{n.error()};
    if (*n == 0) break;
    // A block that fits only in part (a full disk) is counted as far as it was written,
    // so that the copy's report says what the target holds.
    std::size_t written = 0;
    if (auto ok = writeFully(*out, std::span(block).first(*n), &written); !ok) {
      if (each && written > 0) each(copied + written, total);
      return Error{ok.error()};
    }
    copied += *n;
    if (each && !each(copied, total)) break;
    if (*n < blockSize) break;
  }
  return copied;
}

// Measures by seeking to the end, so devices, whose stat size may not give their length, get a
// length too.
Pc::Result<std::uint64_t> Pc::byteSize(std::string_view path) {
  auto opened = vfs_->open(root(), "/", path, sysflags::kReadOnly, 0);
  if (!opened) return Error{opened.error()};
  FileRef file(*opened);
  auto end = file->seek(0, sysflags::Whence::End);
  if (!end) return Error{end.error()};
  return static_cast<std::uint64_t>(*end);
}

// Returns fewer bytes than count * 512 when the device ends sooner; a start past the end gives an
// empty result or the seek's error.
Pc::Result<std::vector<std::uint8_t>> Pc::readSectors(std::string_view device, std::uint64_t first,
                                                     std::uint64_t count) {
  auto opened = vfs_->open(root(), "/", device, sysflags::kReadOnly, 0);
  if (!opened) return Error{opened.error()};
  FileRef file(*opened);
  if (auto ok = file->seek(static_cast<std::int64_t>(first * kSector), sysflags::Whence::Set); !ok) {
    return Error{ok.error()};
  }
  std::vector<std::byte> data(count * kSector);
  auto n = readFully(*file, data);
  if (!n) return Error{n.error()};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  return std::vector<std::uint8_t>(bytes, bytes + *n);
}

Pc::Result<void> Pc::copyIn(const std::filesystem::path& host, std::string_view path, unsigned mode,
                            const Progress& each) {
  // The host file is opened first and refused if it is a directory, so the guest file is not
  // created or truncated for nothing.
  const int in = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error{errno};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  struct stat st {};
  if (::fstat(in, &st) != 0) return Error{errno};
  if (S_ISDIR(st.st_mode)) return Error{EISDIR};
  auto opened = vfs_->open(root(), "/", path, sysflags::kWriteOnly | sysflags::kCreate | sysflags::kTruncate,
                           mode);
  if (!opened) return Error{opened.error()};
  FileRef file(*opened);
  // Only a regular host file has a known size; for others progress reports a total of 0.
  const std::uint64_t total = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  std::vector<std::byte> chunk(65536);
  for (std::uint64_t done = 0;;) {
    const ssize_t n = ::read(in, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{errno};
    if (n == 0) break;
    std::size_t written = 0;
    if (auto ok = writeFully(*file, std::span(chunk).first(static_cast<std::size_t>(n)), &written); !ok) {
      if (each && written > 0) each(done + written, total);
      return ok;
    }
    done += static_cast<std::uint64_t>(n);
    if (each && !each(done, total)) break;
  }
  return {};
}

// A missing or directory source returns before the host file is created or truncated.
Pc::Result<void> Pc::copyOut(std::string_view path, const std::filesystem::path& host, const Progress& each) {
  auto st = vfs_->stat(root(), "/", path);
  if (!st) return Error{st.error()};
  if (st->isDirectory()) return Error{EISDIR};
  const std::uint64_t total = st->isRegular() ? static_cast<std::uint64_t>(st->size) : byteSize(path).valueOr(0);
  std::uint64_t copied = 0;
  const int out = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return Error{errno};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{out};
  int failed = 0;
  // A host write error is kept in failed and stops the stream by returning false; stream then
  // reports success, so failed is checked afterward.
  auto read = stream(path, [&](std::span<const std::byte> chunk) {
    for (std::size_t done = 0; done < chunk.size();) {
      const ssize_t n = ::write(out, chunk.data() + done, chunk.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A write that moves nothing counts as EIO so the loop cannot spin.
      if (n <= 0) {
        failed = n < 0 ? errno : EIO;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    copied += chunk.size();
    return !each || each(copied, total);
  });
  if (!read) return Error{read.error()};
  if (failed != 0) return Error{failed};
  return {};
}

// Every failure to find the device, including a machine that is off, gives ENXIO; errors from the
// open itself pass through.
Pc::Result<std::unique_ptr<vfs::OpenBlockDevice>> Pc::openBlockDevice(std::string_view device, bool writable) {
  if (hardware_ == nullptr) return Error{ENXIO};
  auto dev = deviceNumber(device);
  if (!dev) return Error{ENXIO};
  auto opened = vfs::OpenBlockDevice::open(*dev, writable);
  if (!opened) return Error{opened.error()};
  return std::unique_ptr<vfs::OpenBlockDevice>(*opened);
}

Pc::Result<void> Pc::sync() { return vfs_->sync(); }

void Pc::logSyslog(std::string line) {
  std::lock_guard guard(syslogLock_);
  syslog_.push_back(std::move(line));
}

// Returns a copy, so the caller can read it while others keep logging.
std::vector<std::string> Pc::syslog() {
  std::lock_guard guard(syslogLock_);
  return syslog_;
}

}  // namespace sim
