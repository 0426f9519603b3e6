/*
 * Makes, loads and locks machine folders for the console. createMachine checks the options with
 * checkNames and parseSize, writes a marker file and then the description from describeMachine,
 * and reads that description back through loadMachine without the image check. It then boots a
 * bare copy of the configuration to partition, format and fill the disks, powers it off and
 * deletes the marker. loadMachine, used by run, refuses a folder whose marker is still there and,
 * through checkImages, one whose named images are missing or shared. An Undo guard calls
 * removeMadeMachine when creation throws, and MachineLock holds an exclusive non-blocking flock on
 * the folder's directory descriptor for as long as it lives.
 */
#include "machine_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <stdexcept>

#include "platform/machine/loader/input_files.h"
#include "platform/sys/system.h"

namespace kvatpc {

namespace {

// Left by `new` while it makes a machine.
constexpr const char* kUnfinished = ".unfinished";

// Shared by createMachine and loadMachine, so both give the same remedy when the marker file is
// found.
std::string cutShort(const std::filesystem::path& folder) {
  return folder.string() + ": the \"new\" that made this machine was cut short; remove the folder and make it again";
}

constexpr std::uint64_t kFirstPartition = 63;  // after the first track, as DOS placed it
constexpr std::uint64_t kAlignment = 2048;     // the second partition starts on 1 MiB
constexpr const char* kFloppySize = "2880";    // sectors: a 1.44 MB diskette

// Messages take the form "what: " followed by the system's wording for the errno-style code.
std::string failure(const char* what, int error) {
  return std::string(what) + ": " + kvat::sys::errorText(error);
}

template <class R>
void check(const R& result, const char* what) {
  // Works with any result that converts to false on failure and carries an errno-style code in
  // error(). Each failed step of createMachine becomes a std::runtime_error, and the exception
  // unwinds through its Undo guard.
  if (!result) throw std::runtime_error(failure(what, result.error()));
}

// Only the first two letters decide the bus: "sdb" goes on SCSI, and anything else, such as "hdb",
// goes on IDE.
bool isScsiName(const std::string& name) { return name.starts_with("sd"); }

// The loader's input files as the product ships them, and a configuration naming them.
void installLoaderInputFiles(sim::Pc& pc) {
  const sim::vfs::Credentials root;
  for (const char* dir : {"/usr", "/usr/share", kLoaderInputFolder}) {
    auto made = pc.vfs().mkdir(root, "/", dir, 0755);
    // EEXIST is let through because createStandardDirectories runs just before and may already
    // have made /usr or /usr/share. Any other error stops creation.
    if (!made && made.error() != EEXIST) check(made, "making the loader's input folder");
  }
  // Each entry of the loader's table is written under its own file name inside kLoaderInputFolder.
  for (const auto& [key, file] : sim::loader::loader_input_files()) {
    check(pc.writeFile(std::string(kLoaderInputFolder) + "/" + file.name, file.content), "writing a loader input file");
  }
  check(pc.writeFile("/etc/kelvatra.conf", sim::loader::example_configuration(kLoaderInputFolder)),
        "writing /etc/kelvatra.conf");
}

bool nameCharacters(std::string_view name, std::string_view extra) {
  // A name passes when it has 1 to 63 characters and each one is a letter, a digit or one of
  // extra. The cast to unsigned char keeps std::isalnum defined for bytes above 127. With extra
  // "-.", "my-pc" passes and "my_pc" fails.
  return !name.empty() && name.size() <= 63 && std::all_of(name.begin(), name.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

// What `new` writes into the description must stay one word of one line, and every
// image a plain file name in the folder, each disk with its own.
void checkNames(const NewMachineOptions& o) {
  // A leading '-' or '.' is refused, although both are allowed further in.
  if (!nameCharacters(o.hostname, "-.") || o.hostname.starts_with('-') || o.hostname.starts_with('.')) {
    throw std::runtime_error("bad host name '" + o.hostname + "' (letters, digits, '-' and '.')");
  }
  if (o.kernel != "2.6" && o.kernel != "2.4") {
    throw std::runtime_error("bad kernel version '" + o.kernel + "' (2.6 or 2.4)");
  }
  // Besides being absolute, the mount point may hold no ".." anywhere, so "/a/../b" and "/x..y"
  // are both refused.
  if (!o.secondMount.starts_with('/') || !nameCharacters(o.secondMount, "/-_.") ||
      o.secondMount.find("..") != std::string::npos) {
    throw std::runtime_error("bad mount point '" + o.secondMount + "' (an absolute path)");
  }
  std::vector<std::string> images = {"hda"};
  if (o.floppy) images.push_back("fd0");
  for (const ExtraDisk& disk : o.disks) images.push_back(disk.name);
  for (const UsbStick& stick : o.usb) {
    if (!nameCharacters(stick.name, "-_")) {
      throw std::runtime_error("bad USB stick name '" + stick.name + "' (letters, digits, '-' and '_')");
    }
    images.push_back(stick.name);
  }
  // Sorting brings equal base names together so that adjacent_find finds a duplicate. --disk=sdb
  // together with --usb=sdb stops here, and so does --disk=hda, because hda is always in the list.
  // All of this happens before any file is written.
  std::sort(images.begin(), images.end());
  if (const auto twice = std::adjacent_find(images.begin(), images.end()); twice != images.end()) {
    throw std::runtime_error("two devices named '" + *twice + "' would share " + *twice + ".img");
  }
}

// The image files the description names, which `run` must find: a missing one would
// be made anew, blank, and the machine would start without its data.
void checkImages(const sim::PcConfig& config) {
  std::vector<std::string> images;
  for (const sim::DiskSpec& disk : config.hardware.disks) images.push_back(disk.image);
  for (const sim::FloppySpec& floppy : config.peripherals.floppies) images.push_back(floppy.image);
  for (const sim::UsbDeviceSpec& device : config.peripherals.usb_devices) {
    if (device.card_reader) continue;  // its cards come and go
    for (const sim::UsbUnitSpec& unit : device.units) images.push_back(unit.image);
  }
  // Devices without an image file name add empty strings, and those are dropped rather than
  // checked.
  std::erase(images, std::string());
  for (std::size_t i = 0; i < images.size(); ++i) {
    std::error_code ec;
    // With an error_code, exists reports false when the path cannot be examined, so such a path is
    // also reported as missing.
    if (!std::filesystem::exists(images[i], ec)) {
      throw std::runtime_error(images[i] + ": " + kvat::sys::errorText(ENOENT) + " (an image the description names)");
    }
    // Two disks on one file would each write over what the other stored.
    for (std::size_t j = 0; j < i; ++j) {
      // equivalent compares the files themselves, not how they are spelled, so "hda.img" and
      // "./hda.img" count as one. Each image is compared with every earlier one.
      if (std::filesystem::equivalent(images[i], images[j], ec)) {
        throw std::runtime_error(images[i] + ": the description names this image for two disks; each needs one "
                                 "of its own");
      }
    }
  }
}

}  // namespace

// Returns 512-byte sectors. A bare number is already in sectors. A trailing K, M, G or T (upper
// case only) first turns it into bytes by shifting. For example, "128M" gives 128 << 20 =
// 134217728 bytes, which is 262144 sectors, while "100" gives 100.
std::uint64_t parseSize(const std::string& text) {
  if (text.empty()) throw std::invalid_argument("empty size");
  unsigned shift = 0;
  std::string_view digits = text;
  switch (text.back()) {
    case 'K': shift = 10; break;
    case 'M': shift = 20; break;
    case 'G': shift = 30; break;
    case 'T': shift = 40; break;
    default: break;
  }
  if (shift != 0) digits.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole remainder must be digits and must not be zero, so "0", "M", "1.5M" and "128k" all
  // fail here.
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0) {
    throw std::invalid_argument("bad size '" + text + "'");
  }
  if (shift == 0) return value;
  // The check runs before the shift, so a value whose byte count would not fit in 64 bits is
  // refused instead of wrapping.
  if (value > (~std::uint64_t{0} >> shift)) throw std::invalid_argument("size too large '" + text + "'");
  const std::uint64_t bytes = value << shift;
  if (bytes % 512 != 0) throw std::invalid_argument("size is not a whole number of sectors '" + text + "'");
  return bytes / 512;
}

// The lines come in a fixed order: host name, clock, the optional kernel, hda, the extra disks,
// the floppy and USB. The extra lines follow as given, then root, the hda2 mount and the host
// folder. Every image is NAME.img in the folder, which is why checkNames demands distinct names.
std::string describeMachine(const NewMachineOptions& o) {
  std::string d;
  d += "# Simulated PC made by \"kvat-pc new\".  Sizes are sectors, or bytes with K, M, G, T.\n";
  d += "hostname name=" + o.hostname + "\n";
  d += "clock start=1704067200";
  if (o.seed) d += " seed=" + std::to_string(*o.seed);
  d += "\n";
  // checkNames lets only 2.6 and 2.4 through, so this line appears only for 2.4.
  if (o.kernel != "2.6") d += "kernel version=" + o.kernel + "\n";
  d += "disk bus=ide name=hda size=" + o.hdaSize + " image=hda.img\n";
  for (const ExtraDisk& disk : o.disks) {
    d += std::string("disk bus=") + (isScsiName(disk.name) ? "scsi" : "ide") + " name=" + disk.name +
         " size=" + disk.size + " image=" + disk.name + ".img\n";
  }
  if (o.floppy) d += std::string("floppy drive=0 size=") + kFloppySize + " image=fd0.img\n";
  if (!o.usb.empty()) {
    // Room for devices the console plugs later.
    d += "usb-host name=usb1 type=uhci ports=" + std::to_string(std::max<std::size_t>(4, o.usb.size())) + "\n";
    for (std::size_t i = 0; i < o.usb.size(); ++i) {
      // Sticks take ports 1, 2 and so on in the order given. Three sticks still get a 4-port host,
      // while six get 6 ports. A stick from --usb-later is written with plugged=no.
      d += "usb-storage name=" + o.usb[i].name + " at=usb1:" + std::to_string(i + 1) + " size=" + o.usb[i].size +
           " image=" + o.usb[i].name + ".img" + (o.usb[i].plugged ? "" : " plugged=no") + "\n";
    }
  }
  for (const std::string& line : o.extraLines) d += line + "\n";
  d += "root device=/dev/hda1\n";
  d += "mount source=/dev/hda2 target=" + o.secondMount + " type=ext2\n";
  d += std::string("host folder=") + kHostFolder + "\n";
  return d;
}

void createMachine(const std::filesystem::path& folder, const NewMachineOptions& options) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A folder that is absent or empty is accepted. A non-empty one is refused, with the cut-short
  // message when it still holds the marker.
  if (fs::exists(folder, ec) && !fs::is_empty(folder, ec)) {
    if (fs::exists(folder / kUnfinished, ec)) throw std::runtime_error(cutShort(folder));
    throw std::runtime_error(folder.string() + ": " + kvat::sys::errorText(EEXIST));
  }
  checkNames(options);
  const std::uint64_t total = parseSize(options.hdaSize);
  // All sizes are in sectors. With the default 128M and no --second: total is 262144, second is
  // 65536 and secondStart is 196608. hda1 then runs from 63 for 196545 sectors, and hda2 from
  // 196608 for 65536. Rounding down to 2048 can make hda2 larger than asked: --second=3000 gives
  // secondStart 258048 and an hda2 of 4096 sectors.
  const std::uint64_t second = options.secondSize.empty() ? total / 4 : parseSize(options.secondSize);
  const std::uint64_t secondStart = (total - std::min(second, total)) / kAlignment * kAlignment;
  // A second size of total or more turns secondStart into 0 through the min, and that is refused
  // here. So are an hda1 start of at most 4159 sectors and a requested second size under 1024.
  if (secondStart <= kFirstPartition + 4096 || second < 1024) {
    throw std::runtime_error("the disk is too small for two partitions of " + options.hdaSize);
  }
  for (const ExtraDisk& disk : options.disks) {
    (void)parseSize(disk.size);
    const bool scsi = isScsiName(disk.name);
    // place_of decides which names its bus can hold; hda is kept for the boot disk.
    if (disk.name == "hda" || !sim::place_of(scsi ? sim::Bus::Scsi : sim::Bus::Ide, disk.name)) {
      throw std::runtime_error("bad disk name '" + disk.name + "' (hdb..hdt, sda..)");
    }
  }

  // Whatever fails from here leaves no half-made machine behind.
  const bool existed = fs::exists(folder, ec);
  struct Undo {
    const fs::path& folder;
    bool existed;
    bool done = false;
    // Runs while an exception unwinds out of createMachine; the last step sets done so that a
    // finished machine is kept. folder refers to the caller's argument, which outlives the guard.
    ~Undo() {
      if (!done) removeMadeMachine(folder, existed);
    }
  } undo{folder, existed};

  // Also makes the folder when it is absent. This overload throws on failure, and the guard cleans
  // up in that case too.
  fs::create_directories(folder / kHostFolder);
  // Gone only once the machine is whole: a `new` killed outright (SIGKILL, a power cut)
  // cannot clean up, and its leftovers must be told apart from a machine.
  if (!std::ofstream(folder / kUnfinished)) {
    throw std::runtime_error((folder / kUnfinished).string() + ": cannot write");
  }
  {
    std::ofstream out(folder / kDescriptionFile);
    out << describeMachine(options);
    // The flush result is checked inside the block, so a failed write is reported before
    // loadMachine reads the file.
    if (!out.flush()) throw std::runtime_error((folder / kDescriptionFile).string() + ": write failed");
  }

  // Build the disks' content on the machine itself, without file systems mounted.
  const sim::PcConfig described = loadMachine(folder, false);
  // Every image the description names is made here, sparse: `run` takes a missing one
  // for a fault, and a stick out of its port is not made at power-on.
  for (const sim::UsbDeviceSpec& device : described.peripherals.usb_devices) {
    if (device.card_reader) continue;
    for (const sim::UsbUnitSpec& unit : device.units) {
      // Units without an image or a size, and images already present, are skipped. Each remaining
      // file is created empty and extended to sectors × 512 bytes: a 64M stick becomes a
      // 67108864-byte file.
      if (unit.image.empty() || unit.sectors == 0 || fs::exists(unit.image, ec)) continue;
      std::ofstream(unit.image, std::ios::binary).close();
      fs::resize_file(unit.image, unit.sectors * 512);
    }
  }
  // The bare copy has no root and no mounts, so powering on does not try to mount partitions that
  // do not exist yet. The building runs on one CPU with a deterministic schedule and the described
  // kernel version.
  sim::PcConfig bare = described;
  bare.root.clear();
  bare.mounts.clear();
  bare.kernel = sim::KernelConfig{
      .cpus = 1, .schedule = sim::Schedule::Deterministic, .version = described.kernel.version};
  sim::Pc pc(bare);
  pc.powerOn();
  check(pc.partition("hda", {{kFirstPartition, secondStart - kFirstPartition, 0x83, true},
                             {secondStart, total - secondStart, 0x83, false}}),
        "partitioning hda");
  check(pc.format("/dev/hda1"), "formatting /dev/hda1");
  check(pc.format("/dev/hda2"), "formatting /dev/hda2");
  if (options.floppy) {
    // The diskette gets 1024-byte blocks; the hda partitions keep the format defaults.
    sim::vfs::Ext2FormatOptions small;
    small.blockSize = 1024;
    check(pc.format("/dev/fd0", small), "formatting /dev/fd0");
  }
  // Root and mounts are restored only once the file systems exist. mountFileSystems can then mount
  // them before the standard directories and the loader files are written into them.
  pc.config().root = described.root;
  pc.config().mounts = described.mounts;
  check(pc.mountFileSystems(), "mounting the new file systems");
  check(pc.createStandardDirectories(), "making the standard directories");
  installLoaderInputFiles(pc);
  // powerOff lists what it could not write back. The first message becomes the error, and the
  // guard then removes the machine.
  if (const std::vector<std::string> lost = pc.powerOff(); !lost.empty()) throw std::runtime_error(lost.front());
  // With an error_code, remove reports an absent file without setting ec; only a real failure
  // stops creation here, with the marker kept.
  if (fs::remove(folder / kUnfinished, ec); ec) {
    throw std::runtime_error((folder / kUnfinished).string() + ": " + ec.message());
  }
  undo.done = true;
}

// Errors are ignored throughout. If the folder cannot be listed, the iterator starts empty and
// nothing is removed.
void removeMadeMachine(const std::filesystem::path& folder, bool existed) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  if (!existed) {
    fs::remove_all(folder, ignored);
    return;
  }
  // A folder that was there (empty) before stays in place; only its contents go.
  for (const auto& entry : fs::directory_iterator(folder, ignored)) fs::remove_all(entry.path(), ignored);
}

sim::PcConfig loadMachine(const std::filesystem::path& folder, bool imagesMustExist) {
  std::error_code unfinished;
  // createMachine passes false, because at that point the marker and the not-yet-made images are
  // expected.
  if (imagesMustExist && std::filesystem::exists(folder / kUnfinished, unfinished)) {
    throw std::runtime_error(cutShort(folder));
  }
  const std::filesystem::path description = folder / kDescriptionFile;
  sim::PcConfig config;
  try {
    config = sim::loadPcConfig(description);
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    // A message that already starts with the description's path is rethrown unchanged, so the path
    // is never named twice.
    if (what.starts_with(description.string())) throw;
    throw std::runtime_error(description.string() + ": " + what);  // say which file
  }
  std::error_code ec;
  // A missing host folder is created; if that fails, nothing is reported here.
  if (!config.hostFolder.empty() && !std::filesystem::is_directory(config.hostFolder, ec)) {
    std::filesystem::create_directories(config.hostFolder, ec);
  }
  if (imagesMustExist) checkImages(config);
  return config;
}

MachineLock::MachineLock(const std::filesystem::path& folder) {
  // The folder itself, not its description: an editor or `sed -i` replaces the
  // description by a new file, and a lock on the old one would go with it.
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(folder.string() + ": " + kvat::sys::errorText(errno));
  // With LOCK_NB, a second console fails at once with EWOULDBLOCK instead of waiting. The
  // descriptor is closed before throwing because a constructor that throws gets no destructor
  // call.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd_);
    if (error == EWOULDBLOCK) {
      throw std::runtime_error(folder.string() + ": another console is using this machine");
    }
    throw std::runtime_error(folder.string() + ": " + kvat::sys::errorText(error));
  }
}

// Closing the only descriptor releases the flock. Copying is deleted, so it is closed exactly
// once.
MachineLock::~MachineLock() { ::close(fd_); }

}  // namespace kvatpc
