// The command line is a user's input, also of the restricted name that every user may
// run.  The input is split at zero bytes into arguments and parsed over the defaults,
// under the full and the restricted option set.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ctrl/options.h"
#include "lib/config.h"
#include "lib/log.h"
#include "platform/sys/forwarding.h"
#include "platform/sys/system.h"

namespace {

// Standard streams into nothing, so that messages cost no terminal output.
class Silent : public kvat::sys::ForwardingSystem {
 public:
  Silent() : ForwardingSystem(kvat::sys::hostSystem()), null_(std::fopen("/dev/null", "w")) {}
  std::FILE* out() override { return null_; }
  std::FILE* err() override { return null_; }

 private:
  std::FILE* null_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Silent silent;
  kvat::sys::ScopedSystem scoped(silent);
  std::vector<std::string> args{"kvat_ctrl"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(current);
  for (const bool restricted : {false, true}) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    kvat_config config{};
    config.flags_c = restricted ? KVAT_CFG_RESTRICTED_NAME : 0;
    config.key_length = 32;
    (void)kvat_parseOptions(&config, static_cast<int>(copy.size()), argv.data());
    kvat_checkConfig(&config);
    kvat_log_path = nullptr;
    kvat_freeConfig(&config);
  }
  return 0;
}
