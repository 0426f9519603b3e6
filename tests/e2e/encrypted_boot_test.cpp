// A boot disk encrypted by the stand-in loader and kept so by the driver, driven
// through the console as a user would: what the image file holds is checked against
// an independent AES-256-CBC (OpenSSL) with the sector-number IV, what the node gives
// back against what was written, and the driver's forced unload against the kernel's
// ledger and the disks' own queues.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "console.h"
#include "console_fixture.h"
#include "abi/control.h"
#include "machine_folder.h"
#include "placement_machine.h"
#include "platform/sys/system.h"
#include "sim/kernel.h"

namespace {

namespace sys = kvat::sys;

constexpr std::size_t kSector = 512;
constexpr std::uint64_t kDiskSectors = 16384;  // hda: 8 MiB
constexpr std::uint64_t kFirstTrack = 63;       // the loader's, never encrypted
constexpr std::uint64_t kRootStart = 63;        // hda1, the root, right behind it

using kvat_test::e2e::readHost;
using kvat_test::e2e::testPattern;

// The reference: AES in CBC mode over one sector, the IV the low 32 bits of the
// sector's absolute number, little-endian, four times.  AES-128 takes the first 16
// bytes of the key.
std::string referenceCbc(const EVP_CIPHER* cipher, const std::array<std::uint8_t, 32>& key, std::uint64_t sector,
                         std::string_view in, bool encrypt) {
  std::array<std::uint8_t, 16> iv;
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(sector >> (8 * (i % 4)));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(in.size(), '\0');
  int n = 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1 ||
      n != static_cast<int>(in.size())) {
    ADD_FAILURE() << "OpenSSL refused the reference cipher";
  }
  return out;
}

std::string sectorOf(const std::string& disk, std::uint64_t sector) { return disk.substr(sector * kSector, kSector); }

// The kernel series a machine runs, with what the driver shows differently on it.
struct Kernel {
  const char* series;
  int usb_detection_delay;  // the build's default
  // Whether the driver finds the USB bus list on a machine without USB: 2.4's throw-away
  // bus finds the list empty and takes it; 2.6 needs a root hub to start from.
  const char* buslist_without_usb;
  // What rmmod says when the driver's self reference refuses a plain unload.
  const char* in_use_refusal;
};

constexpr const char* kInUse =
    "rmmod: kvat: the module is in use (its use count is not zero: open devices, or a reference the "
    "module holds on itself while it runs); rmmod -f unloads it anyway\n";
const Kernel kKernels[] = {{"2.6", 1, "FALSE", kInUse}, {"2.4", 3, "TRUE", kInUse}};

std::string kernelName(const Kernel& kernel) { return kernel.series[2] == '4' ? "Linux24" : "Linux26"; }

class EncryptedBoot : public kvat_test::e2e::ConsoleFixture {
 protected:
  virtual const Kernel& kernel() const = 0;
  void SetUp() override {
    kvatpc::NewMachineOptions options;
    options.kernel = kernel().series;
    options.hdaSize = "8M";
    options.disks.push_back({"hdb", "1M"});
    start(options);
    console->addProgram("where", [](int argc, char** argv) {
      // The disk blocks of a file, one a line, behind its block size.
      if (argc != 2) return 2;
      auto fd = sys::open(argv[1], sys::kReadOnly);
      if (!fd) return 1;
      auto size = sys::figetbsz(*fd);
      auto st = sys::fstat(*fd);
      if (!size || !st) return 1;
      std::fprintf(sys::out(), "%d\n", *size);
      for (int i = 0; static_cast<std::int64_t>(i) * *size < st->size; ++i) {
        auto block = sys::fibmap(*fd, i);
        if (!block) return 1;
        std::fprintf(sys::out(), "%d\n", *block);
      }
      return 0;
    });
    console->addProgram("status", [](int, char**) {
      auto ctl = sys::open("/dev/kvat", sys::kReadOnly);
      if (!ctl) return 1;
      std::uint32_t word = 0;
      if (!sys::kvatIoctlWord(*ctl, KVAT_IOC_GET_DRIVER_STATUS, word)) return 2;
      std::fprintf(sys::out(), "0x%08X\n", word);
      return 0;
    });
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + 7 * i);
  }

  std::string keySpec() const {
    std::string hex;
    for (std::uint8_t b : key) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex += kDigits[b >> 4];
      hex += kDigits[b & 0xF];
    }
    return "hd=" + algorithm + ":" + hex + ",fd=xdes:" + std::string(32, '1') + ",rd=aes128:" + std::string(32, '2') +
           ",policy=0x01";
  }

  // Plain boot, encryption asked for in the product table, boot through the loader.
  void encryptAndBoot() {
    const std::string out = script("table hda hd_encryption_status=1\n"
                                   "reboot --handover " + keySpec() + "\n");
    ASSERT_NE(out.find("loader: hda: encrypted, 16321 sectors converted\n"
                       "pc1 is up; mounted /dev/hda1 on /, /dev/hda2 on /boot.\n"),
              std::string::npos)
        << out;
  }

  // The image as the host sees it, once the machine has written back what it holds.
  std::string image() {
    EXPECT_TRUE(console->pc().sync());
    console->pc().hardware().disk("hda")->drain();
    return readHost(machine / "hda.img");
  }

  // The absolute sectors of hda that hold a file of hda1, in file order.
  std::vector<std::uint64_t> sectorsOf(const std::string& file) {
    const sim::pc::RunResult where = console->pc().run("where", {file});
    EXPECT_EQ(where.exit.status, 0) << file;
    std::istringstream lines(where.out);
    std::uint64_t blockSize = 0, block = 0;
    lines >> blockSize;
    std::vector<std::uint64_t> sectors;
    while (lines >> block) {
      for (std::uint64_t i = 0; i < blockSize / kSector; ++i) {
        sectors.push_back(kRootStart + block * blockSize / kSector + i);
      }
    }
    return sectors;
  }

  // The function the kernel calls for the disk's I/O: for bios on 2.6, for buffer heads
  // on 2.4.
  const void* queueFunction(const char* disk) {
    request_queue_t* q = console->pc().hardware().disk(disk)->queue();
    if (sim::kernel_version() == sim::KernelVersion::Linux24) {
      return reinterpret_cast<const void*>(q->make_request_bh_fn.load());
    }
    return reinterpret_cast<const void*>(q->make_request_fn.load());
  }

  std::array<std::uint8_t, 32> key;
  std::string algorithm = "aes256";
};

struct Algorithm {
  const char* name;
  const EVP_CIPHER* (*cipher)();
};

class EncryptedBootWith : public EncryptedBoot,
                          public testing::WithParamInterface<std::tuple<Kernel, Algorithm>> {
 protected:
  const Kernel& kernel() const override { return std::get<0>(GetParam()); }
  const Algorithm& cipherParam() const { return std::get<1>(GetParam()); }
  void SetUp() override {
    EncryptedBoot::SetUp();
    algorithm = cipherParam().name;
  }
};

TEST_P(EncryptedBootWith, LoaderAndDriverWriteWhatAnIndependentAesCbcMakes) {
  const EVP_CIPHER* const cipher = cipherParam().cipher();
  // The plain disk, as the loader finds it: taken after a plain boot with the request
  // for encryption in its table.
  script("table hda hd_encryption_status=1\npoweroff\n");
  const std::string plain = readHost(machine / "hda.img");
  ASSERT_EQ(plain.size(), kDiskSectors * kSector);

  const std::string out = script("boot --handover " + keySpec() + "\n");
  ASSERT_NE(out.find("pc1 is up;"), std::string::npos) << out;
  const std::string booted = image();
  std::set<std::uint64_t> writtenSinceBoot;
  for (const sim::IoRecord& io : console->pc().hardware().disk("hda")->take_trace()) {
    if (io.op == sim::IoRecord::Op::Write) {
      for (std::uint32_t i = 0; i < io.count; ++i) writtenSinceBoot.insert(io.sector + i);
    }
  }
  // Every sector the loader converted is the reference encryption of the plain one,
  // unless the system has written it since it started (mounting writes super blocks).
  // The first track stays plain, but for the table's new state.
  std::size_t converted = 0;
  for (std::uint64_t s = 0; s < kDiskSectors; ++s) {
    if (s < kFirstTrack) {
      if (s == 1 || s == 3) {
        EXPECT_EQ(static_cast<int>(booted[s * kSector + 30]), 3) << s;  // encrypted
      } else {
        EXPECT_EQ(sectorOf(booted, s), sectorOf(plain, s)) << s;
      }
    } else if (!writtenSinceBoot.contains(s)) {
      ASSERT_EQ(sectorOf(booted, s), referenceCbc(cipher, key, s, sectorOf(plain, s), true)) << "sector " << s;
      ++converted;
    }
  }
  EXPECT_GT(converted, (kDiskSectors - kFirstTrack) * 99 / 100);

  // And read through the node, every sector the loader or the driver encrypted is the
  // reference decryption of the image.
  auto node = console->pc().cat("/dev/hda");
  ASSERT_TRUE(node);
  ASSERT_EQ(node->size(), kDiskSectors * kSector);
  for (std::uint64_t s = kFirstTrack; s < kDiskSectors; ++s) {
    ASSERT_EQ(sectorOf(*node, s), referenceCbc(cipher, key, s, sectorOf(booted, s), false)) << "sector " << s;
  }

  // What the driver writes later: a file through ext2, and sectors through the node
  // (the last ones of the disk, which hda2's file system leaves free).
  const std::string file = testPattern(3 * 4096, 1);
  const std::string raw = testPattern(8 * kSector, 2);
  std::ofstream(machine / kvatpc::kHostFolder / "file.bin", std::ios::binary) << file;
  std::ofstream(machine / kvatpc::kHostFolder / "raw.bin", std::ios::binary) << raw;
  const std::uint64_t rawAt = kDiskSectors - 8;
  EXPECT_EQ(script("dd if=/host/file.bin of=/root/file.bin bs=4K\n"
                   "dd if=/host/raw.bin of=/dev/hda seek=" + std::to_string(rawAt) + "\n"
                   "dd if=/dev/hda of=/tmp/back.bin skip=" + std::to_string(rawAt) + " count=8\n"),
            "kvat-pc> dd if=/host/file.bin of=/root/file.bin bs=4K\n"
            "12288 bytes copied\n"
            "kvat-pc> dd if=/host/raw.bin of=/dev/hda seek=" + std::to_string(rawAt) + "\n"
            "4096 bytes copied\n"
            "kvat-pc> dd if=/dev/hda of=/tmp/back.bin skip=" + std::to_string(rawAt) + " count=8\n"
            "4096 bytes copied\n");
  const std::vector<std::uint64_t> fileSectors = sectorsOf("/root/file.bin");
  ASSERT_EQ(fileSectors.size(), file.size() / kSector);
  const std::string written = image();
  for (std::size_t i = 0; i < fileSectors.size(); ++i) {
    EXPECT_EQ(sectorOf(written, fileSectors[i]),
              referenceCbc(cipher, key, fileSectors[i], file.substr(i * kSector, kSector), true))
        << "file sector " << i << " at " << fileSectors[i];
  }
  for (std::uint64_t i = 0; i < 8; ++i) {
    EXPECT_EQ(sectorOf(written, rawAt + i),
              referenceCbc(cipher, key, rawAt + i, raw.substr(i * kSector, kSector), true))
        << "raw sector " << i;
  }
  EXPECT_EQ(console->pc().cat("/root/file.bin").valueOr(""), file);
  EXPECT_EQ(console->pc().cat("/tmp/back.bin").valueOr(""), raw);

  // The driver's encryption survives a reboot: the loader, finding the disk encrypted,
  // only hands the keys over again, and the files read as written.
  EXPECT_EQ(script("reboot --handover " + keySpec() + "\n").find("loader:"), std::string::npos);
  EXPECT_EQ(console->pc().cat("/root/file.bin").valueOr(""), file);
}

INSTANTIATE_TEST_SUITE_P(Aes, EncryptedBootWith,
                         testing::Combine(testing::ValuesIn(kKernels),
                                          testing::Values(Algorithm{"aes128", EVP_aes_128_cbc},
                                                          Algorithm{"aes256", EVP_aes_256_cbc})),
                         [](const auto& test) {
                           return kernelName(std::get<0>(test.param)) + std::get<1>(test.param).name;
                         });

class EncryptedBootOn : public EncryptedBoot, public testing::WithParamInterface<Kernel> {
 protected:
  const Kernel& kernel() const override { return GetParam(); }
};

TEST_P(EncryptedBootOn, ActiveDriverIsSeenEverywhereAndAForcedUnloadLeavesNothing) {
  script("boot\n");
  const void* const hdaOwn = queueFunction("hda");
  const void* const hdbOwn = queueFunction("hdb");
  encryptAndBoot();

  // Active: its messages, its status, its control device and /proc view, the disk's
  // queue taken (and only that disk's), and the keys gone from the hand-over block.
  std::vector<std::string> kvatLines;
  for (const sim::LogLine& line : sim::klog()) {
    if (line.text.starts_with("Kelvatra")) kvatLines.push_back(line.text);
  }
  EXPECT_EQ(kvatLines, (std::vector<std::string>{"Kelvatra driver version 0.8",
                                                 "Kelvatra: no valid USB controller found!",
                                                 "Kelvatra activated for disk: hda "}));
  EXPECT_EQ(console->pc().run("status", {}).out, "0x00012020\n");  // active, encrypted disk, uninstallation allowed
  std::string proc(
      "driver status: OK.\n"
      "driver version: 0.8\n"
      "product type: USB (0x00)\n"
      "product release: 0x0000\n"
      "usb-storage support: TRUE\n"
      "installation type: Local (0x00)\n"
      "installation id: 0x0000000000000000\n"
      "deinstallation allowed: TRUE\n"
      "device name: kvat\n"
      "device major: 10\n"
      "device minor: 233\n"
      "thread period for removable device support (1/10 sec.): 5\n");
  proc.append("USB buslist detected: ").append(kernel().buslist_without_usb).append("\n");
  proc.append("delay for USB device scan (in thread periods) : ")
      .append(std::to_string(kernel().usb_detection_delay))
      .append("\n");
  EXPECT_EQ(console->pc().cat("/proc/driver/kvat/kelvatra").valueOr(""), proc);
  EXPECT_EQ(console->pc().cat("/proc/driver/kvat/hda").valueOr(""),
            "algorithm ID: 6\n"
            "algorithm: KELVATRA_ALGO_ID_AES_256\n"
            "encryption status: KELVATRA_HD_CRYPTED\n"
            "installation disc: FALSE\n"
            "partition wise encryption: FALSE\n"
            "removable device: FALSE\n"
            "floppy device: FALSE\n"
            "device may have partitions: TRUE\n"
            "device type: KVAT_DEV_TYPE_IDE\n"
            "device major: 3\n"
            "device minor: 0\n");
  EXPECT_FALSE(console->pc().cat("/proc/driver/kvat/hdb"));
  EXPECT_NE(queueFunction("hda"), hdaOwn);
  EXPECT_EQ(queueFunction("hdb"), hdbOwn);

  const auto low = sim::low_memory();
  const std::uint32_t block = (low[0x202] | low[0x203] << 8) * 16u + (low[0x200] | low[0x201] << 8);
  ASSERT_EQ(low[block + 12] | low[block + 13] << 8, 0);  // the base-info record, retagged
  EXPECT_EQ(std::vector<std::uint8_t>(low.begin() + block + 16, low.begin() + block + 16 + 96),
            std::vector<std::uint8_t>(96, 0));
  EXPECT_EQ(low[block + 16 + 96], 6);  // the algorithm ids stay

  // It holds a reference on itself: only a forced unload takes it out, and that one
  // gives every queue back and leaves nothing in the kernel's ledger.  The root file
  // system is still mounted on hda: the log says what that costs.
  const std::string refused = script("rmmod kvat\n");
  EXPECT_TRUE(sim::module_loaded("kvat"));
  EXPECT_EQ(refused, std::string("kvat-pc> rmmod kvat\n") + kernel().in_use_refusal);
  EXPECT_EQ(script("rmmod -f kvat\n"), "kvat-pc> rmmod -f kvat\n");
  EXPECT_FALSE(sim::module_loaded("kvat"));
  for (const sim::Allocation& a : sim::outstanding("kvat")) ADD_FAILURE() << "left behind: " << a.site;
  EXPECT_EQ(queueFunction("hda"), hdaOwn);
  EXPECT_EQ(queueFunction("hdb"), hdbOwn);
  EXPECT_FALSE(console->pc().cat("/proc/driver/kvat/kelvatra"));
  EXPECT_EQ(console->pc().run("status", {}).exit.status, 1);  // no control device
  kvatLines.clear();
  for (const sim::LogLine& line : sim::klog()) kvatLines.push_back(line.text);
  ASSERT_GE(kvatLines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(kvatLines.end() - 3, kvatLines.end()),
            (std::vector<std::string>{"Unloading Kelvatra driver ...",
                                      "Kelvatra: forced unload while hda is mounted: its further "
                                      "writes reach the disk unencrypted and corrupt it!",
                                      "Done."}));
}

INSTANTIATE_TEST_SUITE_P(Kernels, EncryptedBootOn, testing::ValuesIn(kKernels),
                         [](const auto& test) { return kernelName(test.param); });

}  // namespace
