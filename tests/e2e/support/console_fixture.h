// Shared pieces of the tests that drive a machine made by `new` through the console:
// a host folder that goes with the test, the host's view of a file in it, and the
// console fixture itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "machine_folder.h"

namespace kvat_test::e2e {

// A fresh folder under the host's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A host file's whole content; empty when it cannot be read.
std::string readHost(const std::filesystem::path& file);
// `length` bytes of a host file from `offset` (a few sectors of a disk image without
// reading the whole image); empty when the file is shorter.
std::string readHost(const std::filesystem::path& file, std::uint64_t offset, std::size_t length);

// The key digits of the key specifications (hd=ALG:HEX...) and autostart= values in a
// line, as the machine reads them (quotes and backslashes between the digits left out).
std::vector<std::string> keyDigits(std::string_view line);

// A machine "pc1" in a fresh folder with a console on it.  Tear-down shuts the machine
// down and fails the test on a failed console (unless expectFailure says it must have
// failed), on anything the simulated kernel reported, and on any key digits typed in
// the test that show up in anything the console printed.
class ConsoleFixture : public ::testing::Test {
 protected:
  // Machines get the seed 1 (keys and installation IDs the same in every run) unless
  // the options give one, or this says to draw them from the host as `new` does.
  bool hostRandom = false;
  // Makes the machine folder with these options and starts the console on it.
  void start(const kvatpc::NewMachineOptions& options);
  // The two halves of start(), for tests that put more into the folder in between.
  void newMachine(const kvatpc::NewMachineOptions& options);
  void startConsole();
  // A machine ready for a single-user installation (console not started): a 32M hda,
  // the vfat diskette keys.img for the key backup, the answers to the installation's
  // questions in the host folder's "answers", and kelvatra.conf naming the loader's
  // shipped files followed by `settings`.  Further disks and sticks come from `more`.
  void newInstallableMachine(const std::string& settings, kvatpc::NewMachineOptions more = {});

  void TearDown() override;

  // Runs the lines as a script and returns what the console printed meanwhile.
  std::string script(const std::string& lines);
  // One command, as Console::execute; the keys it holds are looked for at tear-down.
  bool execute(const std::string& line);

  // For a machine made by newInstallableMachine:
  // The script lines that boot it for the installation: kelvatra.conf as
  // root's own in /etc, a note in /root/note to read back later, the driver in
  // installation mode and the key-backup diskette in the drive.
  std::string installationBootLines() const;
  // Encryption of hda asked for, the user logs on, the loader encrypts, the driver takes
  // the disk: the note reads back and the status shows the disk encrypted.
  void encryptAndLogOn(const std::string& user, const std::string& password);
  // Sectors of a disk image in the machine folder as the host sees them, past the machine
  // and its driver (what the machine wrote is synced first); none past the image's end.
  std::vector<std::uint8_t> hostSectors(std::uint64_t first, std::size_t count, const char* image = "hda.img");
  // One sector so (zeros past the image's end).
  std::vector<std::uint8_t> hostSector(std::uint64_t sector, const char* image = "hda.img");

  TempDir dir;
  std::filesystem::path machine;
  std::string transcript;
  std::string everything;             // all the console printed in the test
  std::vector<std::string> typedKeys;  // the key digits of every line given to it
  std::unique_ptr<kvatpc::Console> console;
  bool expectFailure = false;
};

// The test name of a suite run on each kernel series, from its parameter "2.6" or "2.4".
inline std::string kernelSeriesName(const testing::TestParamInfo<const char*>& param) {
  return std::string(param.param) == "2.4" ? "Linux24" : "Linux26";
}

}  // namespace kvat_test::e2e
