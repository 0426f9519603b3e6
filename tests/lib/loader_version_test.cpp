// The loader version in the trailer of a code file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/config.h"
#include "lib/status_report.h"

namespace {

namespace fs = std::filesystem;

// The trailer is the last 20 bytes of the file: the 8-byte signature, a 16-bit little-endian
// version, then 10 further bytes. So "\x02\x01" reads as 0x0102.
TEST(LoaderVersion, FromTheCodeFilesTrailer) {
  // The process id in the name keeps concurrent test runs from sharing one file.
  const fs::path file = fs::temp_directory_path() / ("code_" + std::to_string(::getpid()) + ".bin");
  const std::string signature(reinterpret_cast<const char*>(KVAT_CODE_FILE_SIGNATURE), 8);
  struct Case {
    const char* what;
    std::string content;
    bool exists;
    std::uint16_t expected;
  };
  const std::string body(1000, 'x');
  // A file shorter than 20 bytes, a missing file and an unset path all give 0. A wrong first
  // signature byte gives KVAT_NOT_A_CODE_FILE.
  const Case cases[] = {
      {"version 1.2", body + signature + std::string("\x02\x01", 2) + std::string(10, '\0'), true, 0x0102},
      {"the trailer alone", signature + std::string("\x34\x12", 2) + std::string(10, 'z'), true, 0x1234},
      {"shorter than the trailer", std::string(19, 'x'), true, 0},
      {"another first byte", body + "?" + signature.substr(1) + std::string(12, '\0'), true,
       KVAT_NOT_A_CODE_FILE},
      {"no file", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    // The file is rewritten or removed for every case, so no case reads what the previous one left
    // behind.
    if (c.exists) std::ofstream(file, std::ios::binary) << c.content;
    kvat_config config{};
    kvat_setString(&config.code_file, file.c_str());
    EXPECT_EQ(kvat_getLoaderVersion(&config), c.expected);
    kvat_freeConfig(&config);
  }
  fs::remove(file);
  kvat_config unset{};
  EXPECT_EQ(kvat_getLoaderVersion(&unset), 0);
}

}  // namespace
