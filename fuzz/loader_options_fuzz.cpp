// The console hands the stand-in loader its keys and policy (--handover) or a user's
// log-on (--login) as typed text; a script can carry any text there.  The target parses
// the input both ways and checks what a successful parse keeps.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "abi/handover_block.h"
#include "platform/machine/loader/handover_option.h"
#include "platform/machine/loader/user_logon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const sim::loader::Handover handover = sim::loader::parse_handover_option(text);
    if ((handover.policy & ~KELVATRA_POLICY_BITS) != 0) __builtin_trap();
  } catch (const std::invalid_argument&) {
  }
  try {
    const sim::loader::Credentials login = sim::loader::parse_login_option(text);
    // Split at the first colon, nothing lost and neither part empty.
    if (login.user_id.empty() || login.password.empty() || login.user_id.find(':') != std::string::npos ||
        login.user_id + ":" + login.password != text) {
      __builtin_trap();
    }
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
