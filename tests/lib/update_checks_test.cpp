// The checks an update makes before it touches a disk: driver information, at least one
// file, each file readable, the code file signed, and in the token edition the code file
// of the machine's USB controller.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "abi/ids.h"
#include "lib/config.h"
#include "lib/installation_update.h"
#include "lib/status_report.h"

namespace {

namespace fs = std::filesystem;

// Fixture giving each test process its own temporary folder with three signed code files, one
// unsigned file, a logo and an empty file; TearDown removes the folder and all it holds.
class UpdateChecks : public testing::Test {
 protected:
  void SetUp() override {
    // The process ID in the folder name keeps test processes that run at the same time from
    // sharing or removing each other's files.
    dir = fs::temp_directory_path() / ("kvat_update_checks_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string signature(reinterpret_cast<const char*>(KVAT_CODE_FILE_SIGNATURE), 8);
    // A signed code file is 3000 filler bytes, then the 8-byte signature, two further bytes and
    // ten zeros; code.bin, uhci.bin and ohci.bin all get this content, so any of them passes the
    // signature check.
    const std::string code = std::string(3000, 'c') + signature + std::string("\x05\x02", 2) + std::string(10, '\0');
    write("code.bin", code);
    write("uhci.bin", code);
    write("ohci.bin", code);
    // The same size of filler with no signature, for the case that expects "(signature wrong)".
    write("unsigned.bin", std::string(3000, 'u'));
    write("logo.bin", "logo");
    write("empty.bin", "");
  }
  void TearDown() override { fs::remove_all(dir); }

  void write(const char* name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
  }
  std::string path(const char* name) const { return (dir / name).string(); }

  fs::path dir;
};

TEST_F(UpdateChecks, RefuseBeforeAnythingIsTouchedAndChooseTheControllersCodeFile) {
  // In each case a null file name leaves that path unset, and a `says` of "" demands that nothing
  // at all reach standard error.
  struct Case {
    const char* what;
    bool driverInfo;
    std::uint8_t productType;
    std::uint32_t flags;  // generic flags: 0x40 UHCI, 0x80 OHCI
    const char* code;
    const char* uhci;
    const char* ohci;
    const char* logo;
    int result;
    const char* chosen;  // the code file afterwards (null: none)
    const char* says;
  };
  const Case cases[] = {
      {"no driver information", false, 1, 0, "code.bin", nullptr, nullptr, nullptr, -1, "code.bin",
       "Could not get driver information!\n"},
      {"nothing to update", true, 1, 0, nullptr, nullptr, nullptr, nullptr, -1, nullptr,
       "Missing argument: no update file given!\n"},
      {"software edition: the logo alone", true, 1, 0xC0, nullptr, "uhci.bin", "ohci.bin", "logo.bin", 0, nullptr, ""},
      {"token edition: both controllers, UHCI first", true, 0, 0xC0, nullptr, "uhci.bin", "ohci.bin", nullptr, 0,
       "uhci.bin", ""},
      {"token edition: OHCI machine", true, 0, 0x80, nullptr, "uhci.bin", "ohci.bin", nullptr, 0, "ohci.bin", ""},
      {"token edition: the UHCI file on an OHCI machine", true, 0, 0x80, nullptr, "uhci.bin", nullptr, "logo.bin", 0,
       nullptr, ""},
      {"token edition: no controller", true, 0, 0, nullptr, "uhci.bin", nullptr, nullptr, -1, nullptr,
       "Error: No USB controller found!\n"},
      {"code file without signature", true, 1, 0, "unsigned.bin", nullptr, nullptr, nullptr, -1, "unsigned.bin",
       "(signature wrong)!\n"},
      {"empty logo", true, 1, 0, "code.bin", nullptr, nullptr, "empty.bin", -1, "code.bin",
       "empty.bin\" is invalid (empty)!\n"},
      {"missing logo", true, 1, 0, nullptr, nullptr, nullptr, "none.bin", -1, nullptr,
       "none.bin\" is invalid (No such file or directory)!\n"},
  };
  // Each case starts from a zeroed config, so no path or choice from an earlier case carries over;
  // kvat_freeConfig at the end of the loop releases the strings that kvat_setString stored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvat_config config{};
    config.driver_info_valid = c.driverInfo ? 1 : 0;
    config.driver_info.product_type = c.productType;
    config.driver_info.generic_flags = c.flags;
    // Pairs each path field of the config with the case's file name, so one loop sets the fields
    // that the case names and leaves the others null.
    const struct {
      char** field;
      const char* name;
    } files[] = {{&config.code_file, c.code},
                 {&config.code_file_uhci, c.uhci},
                 {&config.code_file_ohci, c.ohci},
                 {&config.logo_file, c.logo}};
    for (const auto& f : files) {
      if (f.name != nullptr) kvat_setString(f.field, path(f.name).c_str());
    }
    testing::internal::CaptureStderr();
    const int result = kvat_checkUpdateSettings(&config);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    // code_file is read back after the check because in the token edition the check sets it to the
    // controller's file: with flags 0xC0 the UHCI file is taken, with 0x80 the OHCI file, and with
    // no file for the machine's controller it stays null.
    if (c.chosen == nullptr) {
      EXPECT_EQ(config.code_file, nullptr);
    } else {
      ASSERT_NE(config.code_file, nullptr);
      EXPECT_EQ(config.code_file, path(c.chosen));
    }
    // Only a fragment of the message is searched for, because the full message begins with a path
    // inside the per-process folder.
    if (c.says[0] == '\0') {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    kvat_freeConfig(&config);
  }
}

}  // namespace
