// Shared pieces of the tests that drive a machine made by `new` through the console:
// a host folder that goes with the test, the host's view of a file in it, and the
// console fixture itself.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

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

// A machine "pc1" in a fresh folder with a console on it.  Tear-down shuts the machine
// down and fails the test on a failed console (unless expectFailure says it must have
// failed) and on anything the simulated kernel reported.
class ConsoleFixture : public ::testing::Test {
 protected:
  // Makes the machine folder with these options and starts the console on it.
  void start(const kvatpc::NewMachineOptions& options);
  // The two halves of start(), for tests that put more into the folder in between.
  void newMachine(const kvatpc::NewMachineOptions& options);
  void startConsole();

  void TearDown() override;

  // Runs the lines as a script and returns what the console printed meanwhile.
  std::string script(const std::string& lines);

  TempDir dir;
  std::filesystem::path machine;
  std::string transcript;
  std::unique_ptr<kvatpc::Console> console;
  bool expectFailure = false;
};

}  // namespace kvat_test::e2e
