// The stand-in loader's logon: it asks for a user ID and a password, reads the user
// table from the sectors the product table names, finds the user's record and takes the
// three disk keys and the policy out of it, as the real loader does before it hands them
// over.  The records are read with the administration library's own record code and the
// same one-way-function keys, so that a table the library writes is one this loader reads.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/machine/loader/boot_disk.h"
#include "platform/machine/loader/handover_block.h"

namespace sim::loader {

// A user ID and a password (or password reset code).  The password is wiped when it goes.
struct Credentials {
  std::string user_id;
  std::string password;

  Credentials() = default;
  Credentials(const Credentials&) = default;
  Credentials& operator=(const Credentials&) = default;
  ~Credentials();
};

// USER:PASSWORD, split at the first colon.  Throws std::invalid_argument (never showing
// the password) when either part is empty.
Credentials parse_login_option(std::string_view text);

// Why the loader refused a logon; what() says it in the loader's words and never holds
// the password.
class LogonRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The algorithm of each disk class; the user table carries only the keys.
struct LogonAlgorithms {
  std::uint8_t hd, fd, rd;
};

// The hand-over for the user: the keys of the first user record whose part deciphers
// under the password, else of the first password-reset record that deciphers under it
// taken as the reset code; policy bits from the record's first policy byte.  Throws
// LogonRefused for a disk without product table or user table, an unknown user or a
// wrong password, std::runtime_error when the sectors cannot be read.
Handover logon(BootDisk& disk, const Credentials& credentials, const LogonAlgorithms& algorithms);

}  // namespace sim::loader
