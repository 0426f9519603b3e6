// The stand-in loader's input files: a consistent set (code-file trailer with signature
// and version, boot sectors with their signature, a configuration naming them all),
// and the loader knowing its own MBR and code file on a disk only where an
// installation put them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/machine/loader/boot_disk.h"
#include "platform/machine/loader/input_files.h"
#include "platform/machine/loader/product_table.h"

namespace {

using namespace sim::loader;

// The content at `sector`, padded with zeros to whole sectors.
void put(MemoryDisk& disk, std::uint64_t sector, const std::string& content) {
  std::vector<std::uint8_t> padded((content.size() + 511) / 512 * 512, 0);
  std::memcpy(padded.data(), content.data(), content.size());
  disk.write(sector, padded);
}

TEST(LoaderInputFiles, SetIsConsistentAndTheConfigurationNamesEveryFile) {
  const auto files = loader_input_files(0x0301);
  for (const char* key : {"code_file", "code_file_uhci", "code_file_ohci"}) {
    const std::string& code = files.at(key).content;
    ASSERT_GT(code.size(), 1024u + 20u) << key;
    // The trailer's bytes as the real loader writes them, not through the shared record.
    EXPECT_EQ(std::memcmp(code.data() + code.size() - 20, "\x3E\x92\xF2\x13\xDD\x07\x13\xA4", 8), 0) << key;
    EXPECT_EQ(static_cast<std::uint8_t>(code[code.size() - 12]), 0x01) << key;  // minor
    EXPECT_EQ(static_cast<std::uint8_t>(code[code.size() - 11]), 0x03) << key;  // major
  }
  for (const char* key : {"mbr_file", "floppy_mbr_file"}) {
    const std::string& boot = files.at(key).content;
    ASSERT_EQ(boot.size(), 512u) << key;
    EXPECT_EQ(static_cast<std::uint8_t>(boot[510]), 0x55);
    EXPECT_EQ(static_cast<std::uint8_t>(boot[511]), 0xAA);
  }
  EXPECT_NE(files.at("mbr_file").content, files.at("floppy_mbr_file").content);
  const std::string conf = example_configuration("/usr/share/kelvatra");
  for (const auto& [key, file] : files) {
    EXPECT_NE(conf.find(key + "=/usr/share/kelvatra/" + file.name + "\n"), std::string::npos) << key;
  }
}

TEST(LoaderInputFiles, LoaderKnowsItsInstallationOnlyWhereItWasWritten) {
  const auto files = loader_input_files();
  const std::string& code = files.at("code_file").content;
  constexpr std::uint64_t kCodeRun = 5000;  // the code file's data, key block first
  const auto codeSectors = static_cast<std::uint16_t>((code.size() + 511) / 512);

  auto installed = [&](MemoryDisk& disk) {
    put(disk, 0, files.at("mbr_file").content);
    put(disk, kCodeRun, code);
    Sector table{};
    KELVATRA_MBR_TABLE t{};
    t.code_start_sector = kCodeRun + 2;
    t.code_length_sectors = codeSectors - 2;
    t.mbr_table_signature = KELVATRA_MBR_TABLE_SIGNATURE;
    put_table(table, t);
    write_table_sectors(disk, table);
  };
  struct Case {
    const char* what;
    std::function<void(MemoryDisk&)> spoil;
    bool mbr, table, code;
  };
  const std::vector<Case> cases = {
      {"as installed", [](MemoryDisk&) {}, true, true, true},
      {"another MBR", [&](MemoryDisk& d) { put(d, 0, files.at("floppy_mbr_file").content); }, false, true, true},
      {"no table", [](MemoryDisk& d) { put(d, 1, std::string(512, '\0')); }, true, false, false},
      {"code entry elsewhere", [&](MemoryDisk& d) { put(d, kCodeRun + 2, std::string(512, 'x')); }, true, true, false},
      {"code file cut short", [&](MemoryDisk& d) { put(d, kCodeRun + codeSectors - 1, std::string(512, '\0')); },
       true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDisk disk(20000);
    installed(disk);
    c.spoil(disk);
    const InstalledLoader found = find_installed_loader(disk);
    EXPECT_EQ(found.mbr, c.mbr);
    EXPECT_EQ(found.table, c.table);
    EXPECT_EQ(found.code, c.code);
    EXPECT_EQ(found.boots(), c.mbr && c.table && c.code);
    if (c.code) {
      EXPECT_EQ(found.version, kStandInLoaderVersion);
    }
  }
  MemoryDisk blank(20000);
  EXPECT_FALSE(find_installed_loader(blank).boots());
}

}  // namespace
