// A stand-in for the central administration's export: user files with computer records
// and incremental update files, built with the library's own record code.  Tests and the
// console use it to give the simulated machines what the central administration would.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvat::central {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;
using Owf = std::array<std::uint8_t, 16>;

// The three disk keys a user record carries.  Wiped when they go.
struct DiskKeys {
  Key hd{}, fd{}, rd{};
  DiskKeys() = default;
  DiskKeys(const DiskKeys&) = default;
  DiskKeys& operator=(const DiskKeys&) = default;
  ~DiskKeys();
};

// Keys for a generated file: the same ones for the same seed text, so that a central
// file and later update files can carry the keys of one installation; random ones
// without a seed.  Throws std::runtime_error when the random source fails.
DiskKeys keys_from_seed(const std::string& seed);
DiskKeys random_keys();

// What the central administration decides per user: the policy and password settings
// in the form of the configuration record's flags.
struct UserPolicy {
  std::uint8_t flags_a = 0, flags_b = 0, flags_c = 0;
  std::uint8_t password_flags = 0;
  std::int16_t password_usage_count = 0;
  std::int16_t password_lifetime = 0;
  std::uint8_t rights = 5;
};

struct User {
  std::string user_id;
  std::string password;    // opens the user record
  std::string reset_code;  // opens the password-reset record; none when empty
};

// This computer's record: the OWF of the folded host name, the hard-disk key enciphered
// under the key of host name and computer ID.
struct Computer {
  std::string hostname;
  std::string computer_id;
  Key hd_key{};
};

struct UserFileSpec {
  std::string computer_id;  // the computer ID record: its first 8 bytes, zero-padded
  std::string creation_date = "20261214";  // YYYYMMDD
  std::optional<Computer> computer;
  std::vector<User> users;
  DiskKeys keys;
  UserPolicy policy;
  bool token_user = false;  // adds a user record of the token edition
};

// A whole user file: the TBS record at 0 holding the access control header, creation
// date, computer ID, the computer record and per user a user record and a reset record,
// then 7 zero bytes that the TBS length does not count.
Bytes user_file(const UserFileSpec& spec);

// One 404-byte record: a user record (tag user, inner tag user) under the password, a
// reset record under the reset code.
Bytes user_record(const User& user, bool reset, const DiskKeys& keys, const UserPolicy& policy);

Owf owf_of(const std::string& user_id);

struct UpdateCommand {
  std::uint16_t tag = 0;
  std::uint16_t version = 1;
  Bytes payload;
};

UpdateCommand add_command(const User& user, const DiskKeys& keys, const UserPolicy& policy);
UpdateCommand del_command(const std::string& user_id);
UpdateCommand del_all_except_command(const std::vector<std::string>& keep);
UpdateCommand add_tv_key_command(const Bytes& key);

// The magic, the command block's length and the commands.
Bytes update_file(const std::vector<UpdateCommand>& commands);

}  // namespace kvat::central
