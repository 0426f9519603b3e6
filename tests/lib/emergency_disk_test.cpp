// The choice of the loader code file for the emergency diskette: the given file, the
// software edition's, or the token edition's by the machine's USB host controller.
#include "lib/emergency_disk.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/config.h"
#include "platform/sys/system.h"
#include "scripted_system.h"

namespace sys = kvat::sys;

namespace {

constexpr std::uint32_t kUhci = 0x40;
constexpr std::uint32_t kOhci = 0x80;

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
  kvat_freeConfig(&config);
}

INSTANTIATE_TEST_SUITE_P(Cases, CodeFileChoice, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

}  // namespace
