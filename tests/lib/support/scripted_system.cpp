/*
 * This is the test backend: each call either goes to the host system or is answered from state the
 * test sets. Output and error go to memory streams that outText and errText read back, and input
 * comes from a string. The clock is fixed, and random bytes come from a counter, the host, or an
 * error. mount, umount and stat are recorded or answered by hooks. ScriptedUser shows the test
 * runner's files as root's, and runProgram runs a main function with such a user installed.
 */
#include "scripted_system.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace kvat_test {

ScriptedSystem::ScriptedSystem()
    : ForwardingSystem(sys::hostSystem()),
      out_(open_memstream(&outBuffer_, &outSize_)),
      err_(open_memstream(&errBuffer_, &errSize_)) {
  setInput("");
}

ScriptedSystem::~ScriptedSystem() {
  std::fclose(out_);
  std::fclose(err_);
  if (in_ != nullptr) std::fclose(in_);
  // The memory streams' buffers are freed only after fclose, which stores their final pointers.
  std::free(outBuffer_);
  std::free(errBuffer_);
}

std::string ScriptedSystem::drain(std::FILE* stream, char*& buffer, std::size_t& size) {
  // fflush updates an open_memstream's buffer pointer and size. The text is not cleared, so each
  // call returns all output so far.
  std::fflush(stream);
  return std::string(buffer, size);
}

std::string ScriptedSystem::outText() { return drain(out_, outBuffer_, outSize_); }
std::string ScriptedSystem::errText() { return drain(err_, errBuffer_, errSize_); }

void ScriptedSystem::setInput(const std::string& text) {
  if (in_ != nullptr) std::fclose(in_);
  // input_ holds the bytes fmemopen reads, so it must stay alive as long as in_.
  input_ = text;
  // fmemopen refuses a zero-sized buffer; an empty input is a stream that ends at once.
  in_ = input_.empty() ? std::fopen("/dev/null", "r") : fmemopen(input_.data(), input_.size(), "r");
  if (in_ == nullptr) throw std::runtime_error("cannot script standard input");
}

std::int64_t ScriptedSystem::time() { return now_; }

// Every time gives the same scripted local time.
sys::BrokenDownTime ScriptedSystem::localtime(std::int64_t) { return local_; }

sys::Result<void> ScriptedSystem::getRandom(std::span<std::byte> buffer) {
  if (randomError_ != 0) return sys::Error{randomError_};
  // Draws are counted even when they go to the host. next_ is 8 bits, so counting on from 255
  // continues 0, 1, and so on.
  drawn_ += buffer.size();
  if (!counting_) return ForwardingSystem::getRandom(buffer);
  for (std::byte& b : buffer) b = std::byte{next_++};
  return {};
}

sys::Result<void> ScriptedSystem::mount(std::string_view source, std::string_view target,
                                        std::string_view fstype, unsigned long flags, const void*) {
  mounts.push_back(MountCall{std::string(source), std::string(target), std::string(fstype), flags});
  // The call is recorded first, so a hook sees it in mounts. Without a hook the call succeeds.
  if (onMount) return onMount(mounts.back());
  return {};
}

sys::Result<void> ScriptedSystem::umount(std::string_view target) {
  umounts.emplace_back(target);
  return {};
}

sys::Result<sys::Stat> ScriptedSystem::stat(std::string_view path) {
  if (onStat) {
    // A hook that answers nullopt leaves the path to the host.
    if (auto answer = onStat(path)) return *answer;
  }
  return ForwardingSystem::stat(path);
}

TempDir::TempDir() {
  auto dir = sys::hostSystem().mkdtemp(
      (std::filesystem::temp_directory_path() / "kvat_lib_XXXXXX").string());
  if (!dir) throw std::runtime_error("cannot create a temporary directory");
  path_ = *dir;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors go into ec, so the destructor does not throw.
  std::filesystem::remove_all(path_, ec);
}

std::string readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

sys::Result<sys::Stat> ScriptedUser::asRoots(sys::Result<sys::Stat> st) {
  // The host user who runs the tests is shown as uid 0.
  if (st && st->uid == sys::hostSystem().getuid()) st->uid = 0;
  return st;
}

void writeHostFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

ProgramOutcome runProgram(ScriptedUser& user, int (*main)(int, char**), std::vector<std::string> args) {
  std::vector<char*> argv;
  // argv points into args, which lives until the function returns, and ends with a null pointer as
  // main expects.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The user's backend is installed only for this call and the reads of its captured output.
  sys::ScopedSystem scoped(user);
  const int status = main(static_cast<int>(args.size()), argv.data());
  return {status, user.outText(), user.errText()};
}

ProgramOutcome runProgramAs(int (*main)(int, char**), std::vector<std::string> args, unsigned uid,
                            unsigned euid) {
  ScriptedUser user;
  user.uid = uid;
  user.euid = euid;
  return runProgram(user, main, std::move(args));
}

}  // namespace kvat_test
