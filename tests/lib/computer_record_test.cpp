// This computer's record in a central user file: the folded host name, the hard-disk
// key it yields, and the file rebuilt without it.
#include "lib/computer_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "central_files.h"
#include "lib/config.h"
#include "lib/keys.h"
#include "lib/log.h"
#include "lib/user_file.h"
#include "platform/sys/system.h"
#include "scripted_system.h"
#include "user_file_support.h"

namespace sys = kvat::sys;
namespace central = kvat::central;
using namespace kvat_test;

namespace {

Block16 folded(const std::string& hostname) {
  Block16 out;
  kvat_swFoldHostname(hostname.c_str(), out.data());
  return out;
}

Block16 text16(const std::string& s) {
  Block16 out;
  out.fill(' ');
  std::memcpy(out.data(), s.data(), std::min<std::size_t>(16, s.size()));
  return out;
}

Block16 xored(Block16 a, const Block16& b) {
  for (int i = 0; i < 16; ++i) a[i] ^= b[i];
  return a;
}

TEST(HostnameFolding, LowerCaseBlanksAndXorOfTheRest) {
  const std::string twenty = "Workstation-Berlin07";       // 20 characters
  const std::string forty = "build-server-0123456789-abcdefghijklmnop";  // 40
  const std::string hundred = std::string(64, 'q') + std::string(36, 'Z');
  struct Case {
    std::string hostname;
    Block16 expect;
  } cases[] = {
      {"PC1", text16("pc1")},
      {twenty, xored(text16("workstation-berl"), text16("station-berlin07"))},
      {forty, xored(xored(text16("build-server-012"), text16("3456789-abcdefgh")), text16("ijklmnop"))},
      // Only the first 64 characters count: four blocks of 'q' XOR to zero.
      {hundred, Block16{}},
  };
  for (const Case& c : cases) EXPECT_EQ(folded(c.hostname), c.expect) << c.hostname;
}

// A folding that makes zero bytes ends the user ID there; seventeen equal characters
// fold to sixteen zeros, whose OWF is a known answer of the one-way function.
TEST(MachineKeys, FoldedZeroBytesEndTheUserIdAndCaseDoesNotMatter) {
  kvat_config config{};
  kvat_setString(&config.hostname, "AAAAAAAAAAAAAAAAA");
  kvat_setString(&config.computer_id, "AB12CD34");
  std::uint8_t owf[16], key[16];
  ASSERT_EQ(kvat_swCalculateMachineKeys(&config, owf, key), 0);
  const Bytes zeroOwf = {0x27, 0x30, 0x6b, 0x26, 0xe4, 0x5a, 0xfe, 0xc0,
                         0x7d, 0x0e, 0xb0, 0x9e, 0x2c, 0xc3, 0xe4, 0x79};
  EXPECT_EQ(Bytes(owf, owf + 16), zeroOwf);
  EXPECT_EQ(0, std::memcmp(key, recordKeyOf("", "AB12CD34").data(), 16));

  std::uint8_t owf2[16], key2[16];
  kvat_setString(&config.hostname, "PC1");
  ASSERT_EQ(kvat_swCalculateMachineKeys(&config, owf, key), 0);
  kvat_setString(&config.hostname, "pc1");
  ASSERT_EQ(kvat_swCalculateMachineKeys(&config, owf2, key2), 0);
  EXPECT_EQ(0, std::memcmp(owf, owf2, 16));
  EXPECT_EQ(0, std::memcmp(key, key2, 16));
  EXPECT_EQ(0, std::memcmp(key, recordKeyOf("pc1             ", "AB12CD34").data(), 16));

  kvat_setString(&config.computer_id, nullptr);
  EXPECT_EQ(kvat_swCalculateMachineKeys(&config, owf, key), -10);
  kvat_freeConfig(&config);
}

class CentralFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kvat_initGlobalData(), 0);
    std::memset(kvat_getGlobalData()->entries[KVAT_ENTRY_HARD_DISK].companion, 0xCC, 8);
    kvat_setString(&config_.hostname, "pc1");
    kvat_setString(&config_.computer_id, "AB12CD34");
    spec_.computer_id = "AB12CD34";
    spec_.computer = central::Computer{"PC1", "AB12CD34", {}};
    spec_.computer->hd_key.fill(0x4B);
    spec_.keys.hd.fill(0x4B);
    spec_.users = {{"alice", "pw-alice", "reset-a"}, {"bob", "pw-bob", "reset-b"}};
    kvat_log_path = log_.c_str();
  }
  void TearDown() override {
    kvat_log_path = nullptr;
    if (config_.user_file != nullptr && std::string(config_.user_file).starts_with("/tmp/kvat_")) {
      std::filesystem::remove(config_.user_file);
    }
    kvat_freeGlobalData();
    kvat_freeConfig(&config_);
  }

  // Runs the transformation on the bytes; the descriptor afterwards is in fd_.
  int transform(const Bytes& file) {
    input_ = writeFile(dir_ / "central.prf", file);
    kvat_setString(&config_.user_file, input_.c_str());
    auto fd = sys::open(input_, sys::kReadOnly);
    EXPECT_TRUE(fd);
    fd_ = *fd;
    return kvat_swUpdateUserFile(&config_, &fd_);
  }

  ScriptedSystem process_;
  sys::ScopedSystem scope_{process_};
  TempDir dir_;
  std::string log_ = dir_ / "log";
  std::string input_;
  kvat_config config_{};
  central::UserFileSpec spec_;
  int fd_ = -1;
};

TEST_F(CentralFile, HardDiskKeyComesOutAndTheRebuiltFileNoLongerHoldsTheRecord) {
  const Bytes input = central::user_file(spec_);
  const std::uint32_t tbsLength = u32At(input, 2);
  // The computer record follows header, date and computer ID.
  const std::size_t record = 6 + 14 + 12 + 12;
  ASSERT_EQ(transform(input), 0);

  const kvat_key_entry& hd = kvat_getGlobalData()->entries[KVAT_ENTRY_HARD_DISK];
  EXPECT_EQ(Bytes(hd.key, hd.key + 32), Bytes(32, 0x4B));
  EXPECT_EQ(Bytes(hd.companion, hd.companion + 8), Bytes(8, 0xCC));

  ASSERT_NE(config_.user_file, nullptr);
  const std::string rebuilt = config_.user_file;
  EXPECT_NE(rebuilt, input_);
  EXPECT_TRUE(rebuilt.starts_with("/tmp/kvat_"));
  EXPECT_NE(config_.flags_c & KVAT_CFG_REMOVE_USER_FILE, 0);
  EXPECT_TRUE(std::filesystem::exists(input_));  // not marked for removal: kept
  EXPECT_EQ(*sys::lseek(fd_, 0, sys::Whence::Current), static_cast<std::int64_t>(6 + tbsLength - 404 + 7));
  (void)sys::close(fd_);

  const Bytes out = readFile(rebuilt);
  ASSERT_EQ(out.size(), 6 + tbsLength - 404 + 7);
  EXPECT_EQ(u32At(out, 2), tbsLength - 404);
  Bytes expect = input;
  expect.erase(expect.begin() + record, expect.begin() + record + 404);
  expect.erase(expect.begin(), expect.begin() + 6);
  EXPECT_EQ(Bytes(out.begin() + 6, out.end()), expect);
  const Block16 machine = owfOf(std::string(reinterpret_cast<const char*>(folded("pc1").data()), 16));
  for (std::size_t at = 0; at + 16 <= out.size(); ++at) {
    ASSERT_NE(0, std::memcmp(&out[at], machine.data(), 16)) << "machine OWF left at " << at;
  }
}

// A computer record named twice goes out whole: a copy left in the table would hold the
// disk's key behind no more than host name and computer ID.
TEST_F(CentralFile, EveryCopyOfTheComputerRecordGoes) {
  const Bytes input = central::user_file(spec_);
  const std::size_t record = 6 + 14 + 12 + 12;
  Bytes value(input.begin() + 6, input.end() - 7);
  value.insert(value.end(), input.begin() + record, input.begin() + record + 404);
  const std::size_t users = value.size() - 404 - 404;  // the value without either copy
  ASSERT_EQ(transform(concat({tbs(value), Bytes(7, 0)})), 0);
  (void)sys::close(fd_);
  const Bytes out = readFile(config_.user_file);
  EXPECT_EQ(u32At(out, 2), users);
  const Block16 machine = owfOf(std::string(reinterpret_cast<const char*>(folded("pc1").data()), 16));
  for (std::size_t at = 0; at + 16 <= out.size(); ++at) {
    ASSERT_NE(0, std::memcmp(&out[at], machine.data(), 16)) << "machine OWF left at " << at;
  }
}

// The input is the only copy of the administration's change until the table made of it
// is on the disk: the transformation leaves it, marked or not, to the import.
TEST_F(CentralFile, InputMarkedForRemovalStaysUntilTheTableIsOnTheDisk) {
  config_.flags_c |= KVAT_CFG_REMOVE_USER_FILE;
  const Bytes input = central::user_file(spec_);
  ASSERT_EQ(transform(input), 0);
  (void)sys::close(fd_);
  EXPECT_EQ(readFile(input_), input);
  EXPECT_NE(std::string(config_.user_file), input_);
}

// A record that deciphers under this computer's key but names another computer inside
// (its part copied from that computer's record) is not this computer's: taking its key
// would install a hard-disk key the loader never hands over for this disk.
TEST_F(CentralFile, RecordNamingAnotherComputerInsideIsRefused) {
  Bytes input = central::user_file(spec_);
  const std::size_t part = 6 + 14 + 12 + 12 + 4 + 16;  // the computer record's enciphered part
  const std::string pc1(reinterpret_cast<const char*>(folded("pc1").data()), 16);
  const Block16 key = recordKeyOf(pc1, "AB12CD34");
  kvat_cryptUserPart(0, &input[part], key.data());
  ASSERT_EQ(input[part] | input[part + 1] << 8, 0xB12C);
  const Block16 other = owfOf(std::string(reinterpret_cast<const char*>(folded("pc2").data()), 16));
  std::memcpy(&input[part + 12], other.data(), 16);
  kvat_cryptUserPart(1, &input[part], key.data());

  EXPECT_EQ(transform(input), -20);
  (void)sys::close(fd_);
  const kvat_key_entry& hd = kvat_getGlobalData()->entries[KVAT_ENTRY_HARD_DISK];
  EXPECT_NE(Bytes(hd.key, hd.key + 32), Bytes(32, 0x4B));
  EXPECT_EQ(std::string(config_.user_file), input_);  // nothing rebuilt
  EXPECT_NE(readHostFile(log_).find("wrong OWF(user ID) in encrypted part"), std::string::npos);
}

// Records with the machine OWF are passed over while their value is short; the first
// whole one decides, even when it fails and a later one would fit.
TEST_F(CentralFile, FirstWholeRecordWithTheMachineOwfDecides) {
  const Bytes good = central::user_file(spec_);
  const Block16 machine = owfOf(std::string(reinterpret_cast<const char*>(folded("pc1").data()), 16));
  const Bytes shortRecord = tlv(0xB12B, Bytes(machine.begin(), machine.end()));
  Bytes impostor = central::user_record({"mallory", "x", ""}, false, spec_.keys, spec_.policy);
  std::memcpy(&impostor[4], machine.data(), 16);

  auto withBefore = [&](const Bytes& extra) {
    Bytes value(good.begin() + 6, good.end() - 7);
    value.insert(value.begin() + 38, extra.begin(), extra.end());  // ahead of the computer record
    return concat({tbs(value), Bytes(7, 0)});
  };
  ASSERT_EQ(transform(withBefore(shortRecord)), 0);
  (void)sys::close(fd_);

  const std::string before = config_.user_file;
  EXPECT_EQ(transform(withBefore(impostor)), -20);
  EXPECT_EQ(std::string(config_.user_file), input_);  // nothing rebuilt
  (void)sys::close(fd_);
  std::filesystem::remove(before);
  EXPECT_NE(readHostFile(log_).find("kvat_swCheckOwnUserTag(): wrong tag in encrypted part"), std::string::npos);
}

// Another host name finds no record; another computer ID finds the record of the host
// but cannot decipher it.  The computer ID protects the key and stays out of the log.
TEST_F(CentralFile, OtherComputersFileIsRefusedWithoutLoggingTheComputerId) {
  kvat_setString(&config_.computer_id, "ZZ99YY88");
  EXPECT_EQ(transform(central::user_file(spec_)), -20);
  (void)sys::close(fd_);
  kvat_setString(&config_.hostname, "pc2");
  EXPECT_EQ(transform(central::user_file(spec_)), -20);
  (void)sys::close(fd_);
  EXPECT_EQ(std::string(config_.user_file), input_);
  const std::string log = readHostFile(log_);
  EXPECT_NE(log.find("wrong tag in encrypted part"), std::string::npos);
  EXPECT_NE(log.find("no matching user tag found (hostname=pc2)"), std::string::npos);
  EXPECT_EQ(log.find("ZZ99YY88"), std::string::npos);
}

TEST_F(CentralFile, RebuildWritesHeaderValueWithoutTheRecordAndSevenZeros) {
  const Bytes value = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::string path = dir_ / "out";
  auto fd = sys::open(path, sys::kWriteOnly | sys::kCreate, 0600);
  ASSERT_TRUE(fd);
  EXPECT_EQ(kvat_swWriteRebuiltPrfFile(&config_, *fd, value.data(), value.size(), 2, 5), 0);
  EXPECT_EQ(kvat_swWriteRebuiltPrfFile(&config_, *fd, value.data(), value.size(), 6, 5), -10);
  EXPECT_EQ(kvat_swWriteRebuiltPrfFile(&config_, -1, value.data(), value.size(), 0, 1), -10);
  (void)sys::close(*fd);
  EXPECT_EQ(readFile(path), (Bytes{0x25, 0xB1, 5, 0, 0, 0, 1, 2, 8, 9, 10, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
