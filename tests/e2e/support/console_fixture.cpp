#include "console_fixture.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "sim/kernel.h"

namespace kvat_test::e2e {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "kvat-e2e-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string readHost(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void ConsoleFixture::start(const kvatpc::NewMachineOptions& options) {
  newMachine(options);
  startConsole();
}

void ConsoleFixture::newMachine(const kvatpc::NewMachineOptions& options) {
  machine = dir.path() / "pc1";
  kvatpc::createMachine(machine, options);
}

void ConsoleFixture::startConsole() {
  console = std::make_unique<kvatpc::Console>(kvatpc::loadMachine(machine),
                                              [this](std::string_view s) { transcript += s; });
}

void ConsoleFixture::TearDown() {
  if (console) console->shutdown();
  EXPECT_EQ(console && console->failed(), expectFailure) << transcript;
  console.reset();
  for (const sim::Violation& v : sim::take_violations()) ADD_FAILURE() << v.kind << ": " << v.text;
}

std::string ConsoleFixture::script(const std::string& lines) {
  transcript.clear();
  std::istringstream in(lines);
  console->runScript(in, true);
  return transcript;
}

}  // namespace kvat_test::e2e
