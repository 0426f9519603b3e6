/*
 * Gives each end-to-end console test its own temporary host folder, host-side reads of the files
 * in it, and a fixture that builds a machine there, drives its console and checks the results at
 * tear-down. newMachine creates the folder "pc1" inside the temporary folder, and startConsole
 * then loads it and routes every printed string into both transcript and everything. execute and
 * script first save the key digits of each line into typedKeys and then run it. TearDown shuts the
 * machine down, checks whether the console failed, reports the simulated kernel's violations, and
 * searches the whole lowercased output for each saved key. newMachine must come before
 * startConsole, and the console must exist before execute, script or encryptAndLogOn.
 */
#include "console_fixture.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "platform/machine/loader/input_files.h"
#include "sim/kernel.h"

namespace kvat_test::e2e {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the trailing six X's in place, so the template must be a writable buffer,
  // which templ.data() provides.
  std::string templ = (fs::temp_directory_path() / "kvat-e2e-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when the removal fails.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string readHost(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;  // whole disk images: in one read, not a byte at a time
  bytes << in.rdbuf();
  // Moving out of the stream hands over its buffer instead of copying a whole disk image.
  return std::move(bytes).str();
}

std::string readHost(const fs::path& file, std::uint64_t offset, std::size_t length) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(length, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  // A seek past the end or a short file leaves gcount below length. For example, a 1000-byte file
  // read at offset 512 for 1024 bytes yields 488 bytes, and the function then returns an empty
  // string rather than a partial one.
  if (!in || static_cast<std::size_t>(in.gcount()) != length) return {};
  return bytes;
}

std::vector<std::string> keyDigits(std::string_view line) {
  std::vector<std::string> keys;
  // Every position of the line is tried, so key specifications anywhere in the line are found. For
  // example, in hd=aes:12"34abcd9F the colon is at 6, the digits start at 7, the quote is skipped,
  // and the result is "1234abcd9f" (10 digits, kept).
  for (std::size_t i = 0; i < line.size(); ++i) {
    const std::string_view rest = line.substr(i);
    std::size_t at = std::string_view::npos;  // where the digits start
    if (rest.starts_with("autostart=")) {
      at = 10;
    } else if (rest.starts_with("hd=") || rest.starts_with("fd=") || rest.starts_with("rd=")) {
      const std::size_t colon = rest.find_first_of(":, \t\n\"'");
      // Only the first separator counts, and the digits follow only when that separator is a
      // colon. "hd=a,b:1234..." therefore gives nothing.
      if (colon != std::string_view::npos && rest[colon] == ':') at = colon + 1;
    }
    if (at == std::string_view::npos) continue;
    std::string digits;
    for (std::size_t j = at; j < rest.size(); ++j) {
      const char c = rest[j];
      if (std::isxdigit(static_cast<unsigned char>(c))) {
        digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      } else if (c != '\\' && c != '"' && c != '\'') {
        // Any character that is not a hex digit ends the run, except a backslash or a quote.
        break;
      }
    }
    if (digits.size() >= 8) keys.push_back(digits);  // shorter runs turn up by chance
  }
  return keys;
}

void ConsoleFixture::start(const kvatpc::NewMachineOptions& options) {
  newMachine(options);
  startConsole();
}

void ConsoleFixture::newMachine(const kvatpc::NewMachineOptions& options) {
  // The machine folder is always "pc1" in this fixture's temporary folder.
  machine = dir.path() / "pc1";
  kvatpc::NewMachineOptions made = options;
  if (!made.seed && !hostRandom) made.seed = 1;  // a failing test fails the same way every run
  kvatpc::createMachine(machine, made);
}

void ConsoleFixture::newInstallableMachine(const std::string& settings, kvatpc::NewMachineOptions more) {
  // These two fields override whatever `more` carried.
  more.hdaSize = "32M";
  more.floppy = true;
  newMachine(more);
  // The key backup's diskette, as an administrator formats it.
  ASSERT_EQ(std::system(("mkfs.fat -C '" + (machine / "keys.img").string() + "' 1440 >/dev/null").c_str()), 0);
  // Confirm, insert the diskette, no second backup.
  std::ofstream(machine / kvatpc::kHostFolder / "answers") << "y\n\nn\n";
  // The shipped example configuration is written first and `settings` after it, so the test's
  // lines come last in the file.
  std::ofstream(machine / "kelvatra.conf") << sim::loader::example_configuration("/usr/share/kelvatra") << settings;
}

void ConsoleFixture::startConsole() {
  console = std::make_unique<kvatpc::Console>(kvatpc::loadMachine(machine),
                                              [this](std::string_view s) {
                                                // transcript is cleared by each script call, while
                                                // everything keeps all output for the key check at
                                                // tear-down.
                                                transcript += s;
                                                everything += s;
                                              });
}

void ConsoleFixture::TearDown() {
  // Shutting down before the failure check and before taking the violations means anything
  // reported during shutdown is included in both.
  if (console) console->shutdown();
  // Without a console the left side is false, so the check then passes only when expectFailure is
  // false.
  EXPECT_EQ(console && console->failed(), expectFailure) << transcript;
  console.reset();
  for (const sim::Violation& v : sim::take_violations()) ADD_FAILURE() << v.kind << ": " << v.text;
  std::string printed;
  // keyDigits stores its digits in lowercase, so the output is lowercased as well; a key echoed in
  // uppercase still matches.
  for (char c : everything) printed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& key : typedKeys) {
    EXPECT_EQ(printed.find(key), std::string::npos) << "key digits " << key << " in the transcript:\n" << everything;
  }
}

bool ConsoleFixture::execute(const std::string& line) {
  // The keys are saved before the command runs, so they are checked even when the command fails.
  for (std::string& key : keyDigits(line)) typedKeys.push_back(std::move(key));
  return console->execute(line);
}

std::string ConsoleFixture::script(const std::string& lines) {
  for (std::string& key : keyDigits(lines)) typedKeys.push_back(std::move(key));
  // Clearing transcript makes the return value hold only this script's output.
  transcript.clear();
  std::istringstream in(lines);
  console->runScript(in, true);
  return transcript;
}

std::string ConsoleFixture::installationBootLines() const {
  return "boot\ncopy-in " + (machine / "kelvatra.conf").string() +
         " /etc/kelvatra.conf\n"
         "chmod 0600 /etc/kelvatra.conf\n"
         "write /root/note hello\n"
         "modprobe kvat install=1\n"
         "eject fd0\n"
         "insert fd0 keys.img\n";
}

void ConsoleFixture::encryptAndLogOn(const std::string& user, const std::string& password) {
  // The single script both requests encryption of hda and reboots with the login, and its combined
  // output is then searched.
  const std::string booted = script("kvat_ctrl --hd_encrypted /dev/hda\nreboot --login " + user + ":" + password +
                                    "\ncat /root/note\nkvat_ctrl --status -v\n");
  EXPECT_NE(booted.find("loader: " + user + " logged on\n"), std::string::npos) << booted;
  EXPECT_NE(booted.find("hello\n"), std::string::npos);
  EXPECT_NE(booted.find("/dev/hda status: KELVATRA_HD_CRYPTED"), std::string::npos) << booted;
}

std::vector<std::uint8_t> ConsoleFixture::hostSectors(std::uint64_t first, std::size_t count, const char* image) {
  // The sync runs only while the machine is powered on, and its result is ignored. It lets the
  // host read what the machine wrote.
  if (console && console->pc().poweredOn()) (void)console->pc().sync();
  // Sectors are 512 bytes. For example, first 3 and count 2 read bytes 1536 to 2559.
  const std::string bytes = readHost(machine / image, first * 512, count * 512);
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> ConsoleFixture::hostSector(std::uint64_t sector, const char* image) {
  std::vector<std::uint8_t> data = hostSectors(sector, 1, image);
  data.resize(512);  // past the image's end: zeros
  return data;
}

}  // namespace kvat_test::e2e
