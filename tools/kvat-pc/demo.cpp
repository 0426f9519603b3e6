/*
 * Runs a scripted tour of the disk encryption on a throwaway simulated PC, printing narration,
 * echoed console commands and host-side hex dumps to one output function. runDemo makes a machine
 * folder under a temporary directory, builds a Demo around a Console for it, and lets walk drive
 * the numbered steps. Demo checks each step's claim on the raw image file or inside the machine,
 * and any failed check throws and ends the demo with status 1. Ending signals are polled between
 * steps through stopIfAsked. The folder is removed once the Console, and with it the machine, is
 * gone.
 */
#include "demo.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "abi/control.h"
#include "abi/product_table.h"
#include "abi/sector.h"
#include "console.h"
#include "ending_signals.h"
#include "machine_folder.h"
#include "platform/machine/loader/handover_block.h"
#include "platform/machine/loader/input_files.h"
#include "platform/sys/system.h"
#include "sim/kernel.h"

namespace kvatpc {

namespace {

namespace fs = std::filesystem;
namespace sys = kvat::sys;

// Ctrl-C, SIGTERM and SIGHUP stop the demo between its steps, and it ends as it always
// does, the machine powered off and its folder removed: a reset code sits in that
// machine's configuration.
// Thrown between the demo's steps once a signal asked it to stop.
struct Stopped {
  // The signal number that asked the demo to stop, later turned into the exit status 128 + sig.
  int sig;
};

// Called before and after each step so that a signal received during a command ends the walk at
// the next step boundary instead of starting another command.
void stopIfAsked() {
  if (const int sig = endingSignals().received(); sig != 0) throw Stopped{sig};
}

class TempFolder {
 public:
  // mkdtemp replaces the trailing XXXXXX in place, which is why the template lives in a writable
  // std::string.
  TempFolder() {
    std::string templ = (fs::temp_directory_path() / "kvat-pc-demo-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    path_ = templ;
  }
  ~TempFolder() { remove(); }
  // Errors are swallowed so that the destructor cannot throw, and a second call after the folder
  // is gone does nothing harmful.
  void remove() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Keys of the demo: fresh random values for each run, so that no key is built in.
// They only ever appear on the boot command line, which the transcript shows hidden.
std::string randomKeyHex() {
  // Each digit takes the low four bits of one random_device draw, so 64 draws give 64 hex digits;
  // writeSettings keeps only the first 12.
  std::random_device random;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 64; ++i) hex += kDigits[random() & 0xF];
  return hex;
}

// The bits of the driver status word, as the control device answers it.
struct StatusBit {
  std::uint32_t value;
  const char* meaning;
};
// Some entries cover more than one bit (0x80100000); explainStatus names an entry only when all of
// its bits are set.
constexpr StatusBit kStatusBits[] = {
    {0x80100000, "algorithm not supported"},
    {0x01000000, "policy record missing"},
    {0x00800000, "installation mode"},
    {0x00400000, "no memory for the keys"},
    {0x00200000, "no encrypted hard disk found"},
    {0x00080000, "base-info record missing"},
    {0x00040000, "hand-over tag wrong"},
    {0x00020000, "hand-over block missing"},
    {0x00010000, "active"},
    {0x00002000, "uninstallation allowed"},
    {0x00001000, "a diskette drive encrypted"},
    {0x00000800, "a diskette drive plain"},
    {0x00000400, "a hard disk in an unknown state"},
    {0x00000200, "a hard disk being decrypted"},
    {0x00000100, "a hard disk being encrypted"},
    {0x00000080, "a hard disk waiting for decryption"},
    {0x00000040, "a hard disk waiting for encryption"},
    {0x00000020, "a hard disk encrypted"},
    {0x00000010, "a hard disk plain"},
    {0x00000008, "no hard disk taken"},
};

// Names the entries in table order, joined with ", "; bits with no entry in the table do not
// appear in the text. For example, 0x00010020 gives "0x10000 active, 0x20 a hard disk encrypted".
std::string explainStatus(std::uint32_t word) {
  std::string text;
  for (const StatusBit& bit : kStatusBits) {
    if ((word & bit.value) != bit.value) continue;
    word &= ~bit.value;
    char part[96];
    std::snprintf(part, sizeof part, "%s0x%X %s", text.empty() ? "" : ", ", bit.value, bit.meaning);
    text += part;
  }
  return text;
}

// Rows of "hexdump -C" for bytes that lie at `offset` of whatever they come from.
std::string hexRows(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  std::string text;
  char line[128];
  // For offset 512 and 20 bytes, the first row starts "00000200 " with 16 bytes and an extra space
  // before the ninth, the second starts "00000210" with 4 bytes, and the closing line is
  // "00000214".
  for (std::size_t row = 0; row < bytes.size(); row += 16) {
    int pos = std::snprintf(line, sizeof line, "%08" PRIx64 " ", offset + row);
    std::string ascii;
    for (std::size_t i = 0; i < 16 && row + i < bytes.size(); ++i) {
      if (i == 8) pos += std::snprintf(line + pos, sizeof line - static_cast<std::size_t>(pos), " ");
      const std::uint8_t b = bytes[row + i];
      pos += std::snprintf(line + pos, sizeof line - static_cast<std::size_t>(pos), " %02x", b);
      ascii += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
    }
    text += line;
    text += "  |" + ascii + "|\n";
  }
  char end[24];
  std::snprintf(end, sizeof end, "%08" PRIx64 "\n", offset + bytes.size());
  return text + end;
}

// A program of the demo, run inside the machine: where the first block of a file lies,
// as "BLOCKSIZE BLOCK" (the file system's own answer to FIBMAP).
int whereProgram(int argc, char** argv) {
  // Exit status 2 is a wrong argument count and 1 any failure; block 0 counts as a failure, so
  // sectorOf only gets a file whose first block is on the disk.
  if (argc != 2) return 2;
  auto fd = sys::open(argv[1], sys::kReadOnly);
  if (!fd) return 1;
  auto size = sys::figetbsz(*fd);
  auto block = sys::fibmap(*fd, 0);
  (void)sys::close(*fd);
  if (!size || !block || *block == 0) return 1;
  std::fprintf(sys::out(), "%d %d\n", *size, *block);
  return 0;
}

// And one that asks the control device for the driver status word, as the management
// tools do: open "/dev/kvat", one request, close.
int statusProgram(int, char**) {
  auto ctl = sys::open("/dev/kvat", sys::kReadOnly);
  if (!ctl) return 1;
  std::uint32_t word = 0;
  // The word is printed in decimal for statusWord to parse back with strtoul.
  auto asked = sys::kvatIoctlWord(*ctl, KVAT_IOC_GET_DRIVER_STATUS, word);
  (void)sys::close(*ctl);
  if (!asked) return 1;
  std::fprintf(sys::out(), "%u\n", word);
  return 0;
}

class Demo {
 public:
  // out_ is kept as a reference, so the caller's function must outlive the Demo; console_ is
  // declared last and therefore built after machine_ and out_.
  Demo(const fs::path& machine, const std::function<void(std::string_view)>& out)
      : machine_(machine), out_(out), console_(loadMachine(machine), out) {
    // The console's own answer is not shown: the demo says once, at its end, that it stopped.
    endingSignals().handle([this](int sig) { (void)console_.interrupt(sig); });
    // Both programs run inside the machine, called by name from sectorOf and statusWord.
    console_.addProgram("demo-where", whereProgram);
    console_.addProgram("demo-status", statusProgram);
  }
  // The destructor body runs before console_ is destroyed, so a signal arriving during the
  // Console's shutdown is no longer forwarded to it.
  ~Demo() { endingSignals().handle(nullptr); }
  Demo(const Demo&) = delete;
  Demo& operator=(const Demo&) = delete;

  // The narration before a step.
  void say(std::string_view words) {
    stopIfAsked();
    out_("\n");
    out_(words);
    out_("\n");
  }

  // A console command, shown as a script shows it: never with key digits.
  void run(std::string_view command) {
    stopIfAsked();
    out_("kvat-pc> " + hideKeys(command) + "\n");
    // A false result means the machine panicked or oopsed; the walk cannot go on, so the demo ends
    // with an error.
    if (!console_.execute(command)) throw std::runtime_error("the machine has stopped");
    stopIfAsked();
  }

  // The absolute sector of hda that holds the start of a file on hda1.
  std::uint64_t sectorOf(const std::string& file) {
    // Example: block 100 with 1024-byte blocks on a partition starting at sector 63 gives 63 + 100
    // * 1024 / 512 = 263 when KVAT_SECTOR_SIZE is 512.
    const sim::pc::RunResult where = console_.pc().run("demo-where", {file});
    int blockSize = 0, block = 0;
    if (where.exit.status != 0 || std::sscanf(where.out.c_str(), "%d %d", &blockSize, &block) != 2) {
      throw std::runtime_error("cannot find where " + file + " lies");
    }
    // hda1's first sector, from the first entry of the partition table.
    const std::vector<std::uint8_t> mbr = imageSector(0);
    const std::uint32_t start = kvat_partitionEntry(mbr.data(), 0).first_sector;
    return start + static_cast<std::uint64_t>(block) * static_cast<std::uint64_t>(blockSize) / KVAT_SECTOR_SIZE;
  }

  // One sector of hda as the image file on the host holds it, read past the machine
  // and its driver.  The machine's file systems are written back first.
  std::vector<std::uint8_t> imageSector(std::uint64_t sector) {
    // Syncing first puts the machine's cached writes into hda.img; without it, a sector just
    // written could still hold older bytes on the host.
    if (console_.pc().poweredOn()) (void)console_.pc().sync();
    std::ifstream image(machine_ / "hda.img", std::ios::binary);
    std::vector<std::uint8_t> data(KVAT_SECTOR_SIZE);
    // A sector past the end of the image makes the read fail, which throws.
    image.seekg(static_cast<std::streamoff>(sector * KVAT_SECTOR_SIZE));
    if (!image.read(reinterpret_cast<char*>(data.data()), KVAT_SECTOR_SIZE)) {
      throw std::runtime_error("cannot read sector " + std::to_string(sector) + " of hda.img");
    }
    return data;
  }

  // The first bytes of an image sector, as hexdump -C shows them.
  std::vector<std::uint8_t> showImageSector(std::uint64_t sector, std::size_t bytes) {
    // The whole sector is returned so that callers can search all of it, though only the first
    // `bytes` are printed; `bytes` must not exceed the sector size.
    std::vector<std::uint8_t> data = imageSector(sector);
    out_("host$ hexdump -C -s " + std::to_string(sector * KVAT_SECTOR_SIZE) + " -n " + std::to_string(bytes) +
         " hda.img\n");
    out_(hexRows(std::span(data).first(bytes), sector * KVAT_SECTOR_SIZE));
    return data;
  }

  // Whether no base-info record of the hand-over block in low memory still holds a
  // key: the driver zeroes the keys and retags the record once it has used them.
  static bool handoverKeysWiped() {
    const std::span<const std::uint8_t> low = sim::low_memory();
    // Little-endian 16-bit read from low memory.
    auto word = [&low](std::size_t at) { return static_cast<std::uint32_t>(low[at] | low[at + 1] << 8); };
    // The vector holds a real-mode segment:offset pair; segment 0x9000 with offset 0x10 gives
    // address 0x90010.
    const std::size_t block = word(KVAT_HANDOVER_VECTOR_SEGMENT) * 16 + word(KVAT_HANDOVER_VECTOR);
    // A block that does not fit in low memory counts as not wiped.
    if (block + KELVATRA_INFO_HEADER_SIZE > low.size()) return false;
    constexpr std::size_t kLength = offsetof(_TAG_LENGTH_HEADER, length);
    const std::size_t all = block + offsetof(_KELVATRA_INFO, tl_all);
    // The walk is bounded by the block's total length in tl_all, capped at the end of low memory.
    const std::size_t end = std::min(low.size(), all + word(all + kLength));
    bool sawRecord = false;
    // Each record is a tag-length header followed by `length` bytes, so the next one starts at
    // header size plus that length.
    for (std::size_t at = block + KELVATRA_INFO_HEADER_SIZE; at + sizeof(_TAG_LENGTH_HEADER) <= end;
         at += sizeof(_TAG_LENGTH_HEADER) + word(at + kLength)) {
      const std::size_t keys = at + offsetof(_KELVATRA_TLV_BASE_INFO, hd_key);
      const std::size_t keysEnd = at + offsetof(_KELVATRA_TLV_BASE_INFO, hd_algorithm_id);
      // Only records the size of a base-info record are examined; others are skipped.
      if (word(at + kLength) + sizeof(_TAG_LENGTH_HEADER) != sizeof(_KELVATRA_TLV_BASE_INFO) || keysEnd > low.size())
        continue;
      sawRecord = true;
      // A record still tagged as base info, or with any nonzero key byte, means the keys were not
      // wiped.
      if (word(at) == KELVATRA_TAG_BASE_INFO ||
          !std::all_of(low.begin() + keys, low.begin() + keysEnd, [](std::uint8_t b) { return b == 0; }))
        return false;
    }
    // False when no base-info-sized record was found, so an empty block does not pass as wiped.
    return sawRecord;
  }

  // The administrator's settings and answers, in the machine's host folder (/host).
  void writeSettings() {
    const fs::path host = machine_ / kHostFolder;
    // The reset code is 12 random hex digits and is written only to this host file, never to the
    // output.
    std::ofstream(host / "kelvatra.conf") << sim::loader::example_configuration(kLoaderInputFolder)
                                          << "logfile=/var/log/kvat_install.log\n"
                                             "user_id=alice\n"
                                             "password_reset_code="
                                          << randomKeyHex().substr(0, 12) << "\nbackup_path=/root\n";
    // Fed to kvat_ctrl -i on its standard input in step 2.
    std::ofstream(host / "answers") << "y\n";  // the confirmation
  }

  // What the installation claims, checked on the image and in the machine.
  void checkInstalled(const std::vector<std::uint8_t>& original) {
    const std::vector<std::uint8_t> s0 = imageSector(0), s1 = imageSector(1);
    const std::string mbrImage = sim::loader::loader_input_files().at("mbr_file").content;
    // Sector 0 must match the loader's MBR file up to KVAT_MBR_CODE_LENGTH and the sector taken
    // before installation from there on, so the partition table is unchanged.
    if (std::memcmp(s0.data(), mbrImage.data(), KVAT_MBR_CODE_LENGTH) != 0 ||
        std::memcmp(s0.data() + KVAT_MBR_CODE_LENGTH, original.data() + KVAT_MBR_CODE_LENGTH,
                    KVAT_SECTOR_SIZE - KVAT_MBR_CODE_LENGTH) != 0) {
      throw std::runtime_error("sector 0 is not the loader's MBR over the disk's partition table");
    }
    std::uint64_t signature = 0;
    // memcpy reads the eight-byte signature without assuming alignment inside the byte vector.
    std::memcpy(&signature, s1.data() + KELVATRA_MBR_TABLE_SIGNATURE_OFFSET, sizeof signature);
    if (signature != KELVATRA_MBR_TABLE_SIGNATURE) throw std::runtime_error("sector 1 holds no product table");
    // Both sector 6 and sector 7 must equal the original sector 0 byte for byte.
    if (imageSector(6) != original || imageSector(7) != original) {
      throw std::runtime_error("sectors 6 and 7 do not keep the disk's own MBR");
    }
    auto backup = console_.pc().cat("/root/SecurityInfo.dat");
    // Only the presence and size of the key backup are checked, not its content.
    if (!backup || backup->size() != 528) throw std::runtime_error("no key backup in /root");
    for (const char* name : {"s0", "s1", "s2", "s3", "s6", "s7"}) {
      if (!console_.pc().cat(std::string("/root/kvat_backup_") + name + ".hda")) {
        // name + 1 skips the leading 's', leaving the sector number.
        throw std::runtime_error(std::string("no backup file of sector ") + (name + 1));
      }
    }
  }

  std::uint32_t statusWord() {
    const sim::pc::RunResult status = console_.pc().run("demo-status", {});
    if (status.exit.status != 0) throw std::runtime_error("the control device does not answer");
    // Parses the decimal text that statusProgram prints.
    return static_cast<std::uint32_t>(std::strtoul(status.out.c_str(), nullptr, 10));
  }

  Console& console() { return console_; }

 private:
  fs::path machine_;
  const std::function<void(std::string_view)>& out_;
  Console console_;
};

// Searches the whole sector as raw bytes, including any zeros.
bool holds(const std::vector<std::uint8_t>& sector, std::string_view text) {
  return std::string_view(reinterpret_cast<const char*>(sector.data()), sector.size()).find(text) !=
         std::string_view::npos;
}

void walk(Demo& demo, const std::function<void(std::string_view)>& out) {
  const std::string letter = "Written before the disk was encrypted, and still readable after.";
  const std::string secret = "The key to the garden shed is under the third flowerpot.";

  demo.say(
      "1. Power the machine on.  Its only disk, hda, holds the root file system on hda1\n"
      "   and a second one on hda2, mounted at /boot.  Nothing is encrypted yet.  Write\n"
      "   a letter to /root.");
  demo.run("boot");
  // Sector 0 before installation, which checkInstalled compares against.
  const std::vector<std::uint8_t> original = demo.imageSector(0);
  demo.run("write /root/letter.txt \"" + letter + "\"");
  // Taken while the disk is still plain; step 7 looks at the same sector again after the loader
  // has encrypted the disk.
  const std::uint64_t letterSector = demo.sectorOf("/root/letter.txt");
  demo.say("   The disk is the image file hda.img in the machine's folder.  The file system\n"
           "   put the letter in sector " + std::to_string(letterSector) +
           " of hda; on the host, that sector of the image\n"
           "   holds the letter as it was written:");
  // The plain image must hold the letter itself, or the later ciphertext check would prove
  // nothing.
  if (!holds(demo.showImageSector(letterSector, 64), letter)) {
    throw std::runtime_error("the plain image does not hold the letter");
  }

  demo.say(
      "2. Install the system with its management program.  The product's loader files\n"
      "   lie under /usr/share/kelvatra; /etc/kelvatra.conf names them.  The administrator\n"
      "   adds the user (alice), her password reset code (a fresh random one, never shown)\n"
      "   and a folder for the key backup, and keeps the file root's own.  The driver is\n"
      "   loaded in installation mode, then kvat_ctrl -i installs: the loader's files\n"
      "   placed in one run each on /boot, the product table, the key backup, backup files\n"
      "   of the six boot sectors it replaces, and the loader's MBR code in sector 0.");
  demo.writeSettings();
  // The settings go into the machine through the /host folder before the driver is loaded.
  demo.run("dd if=/host/kelvatra.conf of=/etc/kelvatra.conf");
  demo.run("chmod 0600 /etc/kelvatra.conf");
  demo.run("modprobe kvat install=1");
  demo.run("kvat_ctrl --status");
  // Bit 0x00800000 is "installation mode" in kStatusBits; the install step must not run without
  // it.
  if ((demo.statusWord() & 0x00800000u) == 0) throw std::runtime_error("the driver is not in installation mode");
  demo.run("kvat_ctrl -i -v < /host/answers");
  demo.run("ls -l /root");
  demo.checkInstalled(original);
  demo.say("   On the host: sector 0 of the image now starts with the loader's MBR code (the\n"
           "   partition table behind it unchanged), sector 1 holds the product table, and\n"
           "   sectors 6 and 7 keep the disk's own MBR:");
  (void)demo.showImageSector(0, 32);
  (void)demo.showImageSector(1, 16);

  demo.say(
      "3. Ask for encryption: kvat_ctrl sets hd_encryption_status in the product table,\n"
      "   which tells the loader what to do at the next boot; 1 asks it to encrypt.");
  demo.run("kvat_ctrl --hd_encrypted /dev/hda");

  demo.say(
      "   Reboot through the loader.  alice logs on with the initial password that the\n"
      "   installation printed (the echoed command below hides it).  The loader finds\n"
      "   her record in the user file it was installed with, takes the keys from it,\n"
      "   encrypts every sector of the disk except its own first track and its files,\n"
      "   sets the table to 3 (encrypted) and leaves the keys in the hand-over block in\n"
      "   low memory.  Then the system starts and loads the driver before it mounts the\n"
      "   disk.");
  // The password in the command is hidden when run echoes it.
  demo.run("reboot --login alice:glade947");

  demo.say(
      "4. The kernel log: the driver found the encrypted disk hda and took over its\n"
      "   request queue.  From now on it encrypts every sector on its way to the disk and\n"
      "   decrypts it on its way back (AES-256, CBC within each 512-byte sector).");
  demo.run("dmesg");
  // Checked right after the boot, when the driver has loaded.
  if (!Demo::handoverKeysWiped()) throw std::runtime_error("the keys are still in the hand-over block");
  demo.say("   The driver has made its key contexts and wiped the keys from the hand-over\n"
           "   block: their 96 bytes in low memory now read as zeros.\n"
           "   It has retagged their record too, so that no later load takes zeros for keys.");

  demo.say("5. Files work as before.  The letter reads as it was written, and a new file\n"
           "   goes to the disk through ext2 and the driver.");
  demo.run("cat /root/letter.txt");
  demo.run("write /root/secret.txt \"" + secret + "\"");
  demo.run("cat /root/secret.txt");
  demo.run("ls -l /root");

  demo.say("6. The driver's view under /proc: the driver as a whole, and the disk it took.");
  demo.run("ls /proc/driver/kvat");
  demo.run("cat /proc/driver/kvat/kelvatra");
  demo.run("cat /proc/driver/kvat/hda");
  const std::uint32_t word = demo.statusWord();
  char status[32];
  std::snprintf(status, sizeof status, "0x%08X", word);
  demo.say(std::string("   The control device /dev/kvat answers the management tools.  Asked for the\n"
                       "   driver status, it gives the word ") + status + ":\n   " + explainStatus(word) + ".");
  // Both "active" (0x00010000) and "a hard disk encrypted" (0x00000020) must be set.
  if ((word & 0x00010020u) != 0x00010020u) throw std::runtime_error("the driver is not active");

  demo.say("   The management program kvat_ctrl asks the same: the word alone, and with -v\n"
           "   the driver's state, the disks with a product table and the user's policy.  Under\n"
           "   its restricted name kvat_status an ordinary user may run it too, but the control\n"
           "   device is root's (mode 0600): the user gets the library's code for a node that\n"
           "   does not open.  Its settings file is root's too, as it may hold secrets.");
  demo.run("kvat_ctrl --status");
  demo.run("kvat_ctrl --status -v");
  demo.run("kvat_ctrl --status=/dev/hda");
  // Runs as uid 1000, an ordinary user.
  demo.run("as 1000 kvat_status --status");

  const std::uint64_t secretSector = demo.sectorOf("/root/secret.txt");
  demo.say("7. What the disk holds.  The new file lies in sector " + std::to_string(secretSector) +
           " of hda.  Read through the\n"
           "   machine's /dev/hda, and so through the driver, the sector shows the text:");
  demo.run("hexdump hda " + std::to_string(secretSector));
  demo.say("   The same sector of the image file, read on the host past the driver, holds\n"
           "   only ciphertext:");
  // Only the first eight characters are looked for, anywhere in the sector.
  if (holds(demo.showImageSector(secretSector, 64), secret.substr(0, 8))) {
    throw std::runtime_error("the image holds the new file in the clear");
  }
  demo.say("   And so does the sector of the letter, which the loader encrypted at boot:");
  // The same sector that held the plain letter in step 1 must no longer hold its start.
  if (holds(demo.showImageSector(letterSector, 64), letter.substr(0, 8))) {
    throw std::runtime_error("the loader left the letter in the clear");
  }

  demo.say(
      "8. The driver stays.  Once active it holds a reference on itself, so an ordinary\n"
      "   unload is refused.  A forced one (rmmod -f) would be the wrong road here: the\n"
      "   root file system on hda is still mounted, and every later write-back, the\n"
      "   unmount at power-off included, would reach the disk unencrypted and leave the\n"
      "   encrypted file systems unmountable.  Unmount first, or power off: the power-off\n"
      "   unmounts the file systems while the driver still encrypts what they write.");
  // Expected to be refused; the console reports the error and goes on, and execute still returns
  // true.
  demo.run("rmmod kvat");
  // Powered off here, while the driver is still loaded, so the unmount's write-back is encrypted.
  demo.run("poweroff");
  out("\n");
}

}  // namespace

// Returns 0 after a clean run, 1 when a step throws or the console reports a failed machine, and
// 128 plus the signal number when a signal stopped it.
int runDemo(const std::function<void(std::string_view)>& out) {
  (void)endingSignals();  // before the machine's threads
  // The folder's destructor removes the machine on every return path, the early ones included.
  TempFolder folder;
  const fs::path machine = folder.path() / "pc1";
  // Said on standard error, after the machine is off and its folder gone.
  const auto stopped = [&folder](int sig) {
    folder.remove();
    std::fprintf(stderr, "kvat-pc demo: SIG%s: stopped; the demo machine is powered off and removed\n",
                 sigabbrev_np(sig));
    // The usual shell convention for a process ended by a signal.
    return 128 + sig;
  };
  out("kvat-pc demo: transparent disk encryption on a simulated PC.\n\n"
      "A new machine in a temporary folder (what \"kvat-pc new\" makes): a description file\n"
      "and a 16 MiB disk image with an MBR and two ext2 partitions.\n");
  NewMachineOptions options;  // no seed: the demo's keys are its own on every run
  options.hdaSize = "16M";
  createMachine(machine, options);
  // A signal received while the machine was being created stops the demo before any Demo exists.
  if (const int sig = endingSignals().received(); sig != 0) return stopped(sig);

  int sig = 0;
  bool failed = false;
  {
    // Scoped so that the Console, and with it the machine, shuts down at the closing brace before
    // the folder is removed.
    Demo demo(machine, out);
    try {
      walk(demo, out);
    } catch (const Stopped& s) {
      sig = s.sig;
    } catch (const std::exception& e) {
      out(std::string("kvat-pc demo: ") + e.what() + "\n");
      // Returning here still destroys demo and then folder, so the machine is powered off and
      // removed.
      return 1;
    }
    // Read before the Demo goes away, as it reflects panics, oopses and faults the platform
    // reported.
    failed = demo.console().failed();
  }  // the machine powers off here
  // A stop is reported only after the machine is off.
  if (sig != 0) return stopped(sig);
  out("That was the main job: the loader encrypts the disk, the driver keeps it\n"
      "encrypted while the system uses it.  Make your own machine with \"kvat-pc new DIR\"\n"
      "and drive it with \"kvat-pc run DIR [SCRIPT]\"; \"kvat-pc help\" lists the commands.\n");
  return failed ? 1 : 0;
}

}  // namespace kvatpc
