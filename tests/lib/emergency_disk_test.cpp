// The choice of the loader code file for the emergency diskette: the given file, the
// software edition's, or the token edition's by the machine's USB host controller.
#include "lib/emergency_disk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "lib/config.h"
#include "platform/sys/system.h"
#include "scripted_system.h"

namespace sys = kvat::sys;

namespace {

// These are bits of driver_info.generic_flags, one for each kind of USB host controller found. The
// cases OR them together.
constexpr std::uint32_t kUhci = 0x40;
constexpr std::uint32_t kOhci = 0x80;

// In these cases, product 1 is the software edition, which needs no choice. code, uhci and ohci
// are the three configured files; null means unset.
struct Case {
  const char* name;
  bool driver;
  std::uint8_t product;
  std::uint32_t controllers;
  const char* code;
  const char* uhci;
  const char* ohci;
  int result;
  const char* chosen;  // code_file afterwards
  const char* message;  // on standard error
};

// Missing driver information fails first, even for the software edition, and code_file is left as
// it was. A given code_file is kept whatever the controllers are. With both controllers present,
// the UHCI file wins and the OHCI file is the fallback. When a controller's file is missing, the
// message names both code_file and that controller's setting.
const Case kCases[] = {
    {"NoDriver", false, 1, 0, "code.bin", nullptr, nullptr, -1, "code.bin", "Error: Kelvatra driver not found!\n"},
    {"GivenFileStays", true, 0, kUhci | kOhci, "code.bin", "u.bin", "o.bin", 0, "code.bin", ""},
    {"SoftwareEditionNeedsNoChoice", true, 1, 0, nullptr, "u.bin", nullptr, 0, nullptr, ""},
    {"BothControllersPreferUhci", true, 0, kUhci | kOhci, nullptr, "u.bin", "o.bin", 0, "u.bin", ""},
    {"BothControllersOnlyOhciConfigured", true, 0, kUhci | kOhci, nullptr, nullptr, "o.bin", 0, "o.bin", ""},
    {"BothControllersNoneConfigured", true, 0, kUhci | kOhci, nullptr, nullptr, nullptr, -1, nullptr,
     "Missing argument: code_file\n"},
    {"UhciOnly", true, 0, kUhci, nullptr, "u.bin", "o.bin", 0, "u.bin", ""},
    {"UhciOnlyMissing", true, 0, kUhci, nullptr, nullptr, "o.bin", -1, nullptr,
     "Missing argument: code_file or code_file_uhci\n"},
    {"OhciOnlyMissing", true, 0, kOhci, nullptr, "u.bin", nullptr, -1, nullptr,
     "Missing argument: code_file or code_file_ohci\n"},
    {"NoController", true, 0, 0, nullptr, "u.bin", "o.bin", -1, nullptr, "Error: No USB controller found!\n"},
};

class CodeFileChoice : public testing::TestWithParam<Case> {
 protected:
  kvat_test::ScriptedSystem process_;
  // This member is declared after process_, so the scripted system is installed only once it
  // exists and is removed before it is destroyed. The scope captures what the choice writes to
  // standard error.
  sys::ScopedSystem scope_{process_};
};

TEST_P(CodeFileChoice, FollowsTheEditionAndTheControllers) {
  const Case& c = GetParam();
  kvat_config config{};
  config.driver_info_valid = c.driver ? 1 : 0;
  config.driver_info.product_type = c.product;
  config.driver_info.generic_flags = c.controllers;
  if (c.code) kvat_setString(&config.code_file, c.code);
  if (c.uhci) kvat_setString(&config.code_file_uhci, c.uhci);
  if (c.ohci) kvat_setString(&config.code_file_ohci, c.ohci);
  EXPECT_EQ(kvat_checkInstallSettingsKelvatraFile(&config), c.result);
  EXPECT_EQ(config.code_file ? std::string(config.code_file) : "<none>", c.chosen ? c.chosen : "<none>");
  EXPECT_EQ(process_.errText(), c.message);
  // This frees the strings that kvat_setString allocated, including any file the choice put into
  // code_file.
  kvat_freeConfig(&config);
}

// Case names become the test names, so each name must be unique and made of identifier characters.
INSTANTIATE_TEST_SUITE_P(Cases, CodeFileChoice, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

}  // namespace

namespace {

// What the emergency diskette would overwrite: a boot sector whose table is in use
// belongs to a disk; a diskette's boot sector, the loader's diskette MBR or a blank
// sector does not.
TEST(EmergencyMedium, APartitionTableInUseIsToldFromOtherBootSectors) {
  using Sector = std::array<std::uint8_t, 512>;
  // Every sector starts with the same three bytes and ends with the signature, so only the table
  // entries differ from case to case.
  const auto bootSector = [](std::initializer_list<std::array<std::uint8_t, 16>> entries) {
    Sector s{};
    s[0] = 0xEB;
    s[1] = 0x3C;
    s[2] = 0x90;
    std::size_t at = 446;
    for (const auto& e : entries) {
      std::copy(e.begin(), e.end(), s.begin() + static_cast<std::ptrdiff_t>(at));
      at += 16;
    }
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
  };
  // Boot flag, CHS, type, CHS, first sector 63, 65473 sectors.
  const std::array<std::uint8_t, 16> linux = {0x80, 1, 1, 0, 0x83, 0xFE, 0xFF, 0xFF, 63, 0, 0, 0, 0xC1, 0xFF, 0, 0};
  // A boot flag that is neither 0 nor 0x80 in any entry disqualifies the whole table, even when
  // another entry is valid.
  std::array<std::uint8_t, 16> badFlag = linux;
  badFlag[0] = 0x12;
  std::array<std::uint8_t, 16> fromZero = linux;
  fromZero[8] = 0;
  // Clearing byte 511 removes the signature while the entry stays valid.
  Sector unsigned_ = bootSector({linux});
  unsigned_[511] = 0;
  Sector fatCode = bootSector({});
  // These are printable bytes from 0x20 to 0x5F, so the table area looks like text and not like
  // entries.
  for (std::size_t i = 446; i < 510; ++i) fatCode[i] = static_cast<std::uint8_t>(0x20 + i % 64);  // boot code text
  // The 65536-sector disk holds the entry exactly, since 63 + 65473 = 65536. The same entry runs
  // past a 2880-sector medium. A size of 0 means unknown, and then the size is not checked.
  struct Medium {
    const char* what;
    Sector sector;
    std::uint64_t mediumSectors;
    bool table;
  } cases[] = {
      {"hard disk", bootSector({linux}), 65536, true},
      {"hard disk, size unknown", bootSector({linux}), 0, true},
      {"second entry only", bootSector({{}, linux}), 65536, true},
      {"partition past the medium", bootSector({linux}), 2880, false},
      {"no entry in use", bootSector({}), 2880, false},
      {"boot code in the table's place", fatCode, 2880, false},
      {"invalid boot flag", bootSector({linux, badFlag}), 65536, false},
      {"entry from sector 0", bootSector({fromZero}), 65536, false},
      {"no boot signature", unsigned_, 65536, false},
      {"blank", Sector{}, 2880, false},
  };
  for (const Medium& c : cases) {
    EXPECT_EQ(kvat_hasPartitionTable(c.sector.data(), c.mediumSectors), c.table) << c.what;
  }
  // A null sector gives false and is not read.
  EXPECT_FALSE(kvat_hasPartitionTable(nullptr, 0));
}

}  // namespace
