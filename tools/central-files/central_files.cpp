/*
 * Builds the binary user file and update file that carry sealed user records, together with the
 * three disk keys those records hold. Keys come either from a seed through a one-way function or
 * from random bytes. user_record fills a plain part with the keys and a policy, then seals it
 * under a user ID and a password or reset code. user_file lays these records out behind
 * tag-and-length fields, and update_file frames the commands made by the *_command functions
 * behind a magic and a 16-bit length. Key material passes through holders that wipe it when they
 * leave scope, also when a throw unwinds the stack.
 */
#include "central_files.h"

#include <cstring>
#include <stdexcept>

#include "lib/computer_record.h"
#include "lib/config.h"
#include "lib/keys.h"
#include "lib/memory_wipe.h"
#include "lib/owf.h"
#include "lib/single_user_file.h"
#include "lib/user_file.h"
#include "abi/user_file.h"

namespace kvat::central {

namespace {

// Holds the key record only while a user part is filled; the destructor wipes it on every exit
// from fill_part, including the throw.
struct WipedKeys {
  kvat_global_data record{};
  ~WipedKeys() { kvat_wipe(&record, sizeof record); }
};

// Holds a plain user part until it is sealed, and wipes it on scope exit whether sealing succeeds
// or throws.
struct WipedPart {
  kvat_prf_user_data part{};
  ~WipedPart() { kvat_wipe(&part, sizeof part); }
};

// Resized and copied rather than inserted: GCC 12 at -O3 sees overflows that are not
// there when a range is inserted into a vector that may be empty.
void append(Bytes& out, const void* data, std::size_t length) {
  // An empty append returns before touching the buffer, so a null data pointer with length zero is
  // never copied.
  if (length == 0) return;
  const std::size_t at = out.size();
  out.resize(at + length);
  std::memcpy(out.data() + at, data, length);
}

// Writes a four-byte field header: a 16-bit tag and then a 16-bit length, each stored by
// kvat_putU16.
void append_header(Bytes& out, std::uint16_t tag, std::uint16_t length) {
  std::uint8_t h[4];
  kvat_putU16(h, tag);
  kvat_putU16(h + 2, length);
  append(out, h, sizeof h);
}

// Places the hard-disk, floppy and media keys in their fixed entries of a key record and copies
// the policy into a config. The filler uses both to produce the plain part, and throws when it
// reports failure, which the message ties to a lack of random bytes.
void fill_part(const DiskKeys& keys, const UserPolicy& policy, WipedPart& plain) {
  WipedKeys record;
  std::memcpy(record.record.entries[KVAT_ENTRY_HARD_DISK].key, keys.hd.data(), KVAT_KEY_LENGTH);
  std::memcpy(record.record.entries[KVAT_ENTRY_FLOPPY].key, keys.fd.data(), KVAT_KEY_LENGTH);
  std::memcpy(record.record.entries[KVAT_ENTRY_MEDIA].key, keys.rd.data(), KVAT_KEY_LENGTH);
  kvat_config config{};
  config.flags_a = policy.flags_a;
  config.flags_b = policy.flags_b;
  config.flags_c = policy.flags_c;
  config.password_flags = policy.password_flags;
  config.password_usage_count = policy.password_usage_count;
  config.password_lifetime = policy.password_lifetime;
  if (kvat_swFillUserPart(&config, policy.rights, &record.record, &plain.part) != 0) {
    throw std::runtime_error("central files: no random bytes for a user record");
  }
}

// The outer tag and inner tag are passed separately: user and reset records use one tag for both,
// while the machine record pairs KVAT_TAG_USER outside with KVAT_TAG_MACHINE inside.
Bytes seal(const WipedPart& plain, std::uint16_t outer, std::uint16_t inner, const char* id,
           const char* password) {
  kvat_prf_user_record record{};
  if (kvat_swSealUserRecord(&plain.part, outer, inner, id, password, &record) != 0) {
    throw std::invalid_argument("central files: a user record needs an ID and a password");
  }
  Bytes out;
  append(out, &record, sizeof record);
  return out;
}

// A reset code nobody knows: sixteen random characters (96 bits), all the loader's
// key derivation reads, never shown.
std::string unknown_code() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./";
  std::uint8_t random[16];
  if (kvat_fillRandom(random, sizeof random) != 0) throw std::runtime_error("central files: no random reset code");
  std::string code;
  // Each random byte masked to its low 6 bits indexes one of the 64 characters of the alphabet, so
  // every character is equally likely and the code is 16 characters long.
  for (const std::uint8_t byte : random) code += kAlphabet[byte & 63];
  kvat_wipe(random, sizeof random);
  return code;
}

}  // namespace

// Wipes all three keys when a DiskKeys goes away, so copies made by keys_from_seed or random_keys
// do not linger in freed memory.
DiskKeys::~DiskKeys() {
  kvat_wipe(hd.data(), hd.size());
  kvat_wipe(fd.data(), fd.size());
  kvat_wipe(rd.data(), rd.size());
}

// Folds the seed into 16 bytes by XOR, so character 16 lands on byte 0 again and a 20-character
// seed touches bytes 0 to 3 twice. Then for each key, for each 16-byte half, byte 15 is flipped
// with 0x5A and the block is replaced by its one-way image. This gives six chained steps that
// yield hd, fd and rd in that order.
DiskKeys keys_from_seed(const std::string& seed) {
  DiskKeys keys;
  std::uint8_t block[16] = {};
  for (std::size_t i = 0; i < seed.size(); ++i) block[i % 16] ^= static_cast<std::uint8_t>(seed[i]);
  for (Key* key : {&keys.hd, &keys.fd, &keys.rd}) {
    for (std::size_t half = 0; half < 2; ++half) {
      block[15] ^= 0x5A;
      kvat_owf128(block, block);
      std::memcpy(key->data() + 16 * half, block, 16);
    }
  }
  kvat_wipe(block, sizeof block);
  return keys;
}

// A failure on any key throws; the local DiskKeys is destroyed on the way out, so bytes already
// drawn are wiped.
DiskKeys random_keys() {
  DiskKeys keys;
  for (Key* key : {&keys.hd, &keys.fd, &keys.rd}) {
    if (kvat_fillRandom(key->data(), key->size()) != 0) throw std::runtime_error("no random keys");
  }
  return keys;
}

// Derives the password keys for the user ID with an empty password and keeps only the one-way
// output. The key half is wiped at once.
Owf owf_of(const std::string& user_id) {
  Owf owf{};
  std::uint8_t key[16];
  (void)kvat_swCalculateKeysFromPassword(user_id.c_str(), "", owf.data(), key);
  kvat_wipe(key, sizeof key);
  return owf;
}

// Each call draws a fresh plain part through fill_part. A reset record is sealed under the reset
// code, and a normal record under the password.
Bytes user_record(const User& user, bool reset, const DiskKeys& keys, const UserPolicy& policy) {
  WipedPart plain;
  fill_part(keys, policy, plain);
  const std::uint16_t tag = reset ? KVAT_TAG_PASSWORD_RESET : KVAT_TAG_USER;
  return seal(plain, tag, tag, user.user_id.c_str(),
              reset ? user.reset_code.c_str() : user.password.c_str());
}

// Lays out the access-control header, then the table ID with version 1.0, then the creation date
// and the computer ID. Next come the optional token-user field and machine record, each user's
// record, and last the reset records.
Bytes user_file(const UserFileSpec& spec) {
  Bytes value;
  append_header(value, KVAT_TAG_ACCESS_CONTROL_HEADER, sizeof(kvat_access_control_header));
  append(value, KVAT_TABLE_ID, sizeof KVAT_TABLE_ID);
  const std::uint8_t version[2] = {1, 0};
  append(value, version, sizeof version);
  append_header(value, KVAT_TAG_CREATION_DATE, 8);
  std::uint8_t date[8] = {};
  // The date and computer ID each fill exactly 8 bytes: a 10-byte string loses its last 2, and a
  // 5-byte one is padded with 3 zeros.
  std::memcpy(date, spec.creation_date.data(), std::min<std::size_t>(8, spec.creation_date.size()));
  append(value, date, sizeof date);
  append_header(value, KVAT_TAG_COMPUTER_ID, 8);
  std::uint8_t id[8] = {};
  std::memcpy(id, spec.computer_id.data(), std::min<std::size_t>(8, spec.computer_id.size()));
  append(value, id, sizeof id);

  if (spec.token_user) {
    append_header(value, KVAT_TAG_TOKEN_USER, 4);
    const std::uint8_t token[4] = {0x70, 0x6B, 0x69, 0x31};
    append(value, token, sizeof token);
  }
  // Only the hard-disk key comes from the computer; fd and rd keep what a default DiskKeys holds.
  // The folded hostname serves as the ID, and the computer ID serves as the password.
  if (spec.computer) {
    WipedPart plain;
    DiskKeys keys;
    keys.hd = spec.computer->hd_key;
    fill_part(keys, spec.policy, plain);
    char folded[17] = {};
    kvat_swFoldHostname(spec.computer->hostname.c_str(), reinterpret_cast<std::uint8_t*>(folded));
    const Bytes record = seal(plain, KVAT_TAG_USER, KVAT_TAG_MACHINE, folded,
                              spec.computer->computer_id.c_str());
    value.insert(value.end(), record.begin(), record.end());
  }
  for (const User& user : spec.users) {
    const Bytes record = user_record(user, false, spec.keys, spec.policy);
    value.insert(value.end(), record.begin(), record.end());
  }
  // Reset records follow all normal records, and only users with a reset code get one.
  for (const User& user : spec.users) {
    if (user.reset_code.empty()) continue;
    const Bytes record = user_record(user, true, spec.keys, spec.policy);
    value.insert(value.end(), record.begin(), record.end());
  }

  // The outer header is written in place: the TBS tag at offset 0 and the 32-bit value length at
  // offset 2.
  Bytes file(sizeof(kvat_tbs_header));
  kvat_putU16(file.data(), KVAT_TAG_TBS);
  kvat_putU32(file.data() + 2, static_cast<std::uint32_t>(value.size()));
  append(file, value.data(), value.size());
  file.resize(file.size() + 7, 0);
  return file;
}

// The payload is the user ID's one-way value, then the normal record, then the reset record, in
// that order.
UpdateCommand add_command(const User& user, const DiskKeys& keys, const UserPolicy& policy) {
  UpdateCommand c{KVAT_UPDATE_ADD, 1, {}};
  const Owf owf = owf_of(user.user_id);
  append(c.payload, owf.data(), owf.size());
  const Bytes record = user_record(user, false, keys, policy);
  // An ADD carries a password-reset record in any case.  Sealed under an empty code its
  // keys would follow from the user ID alone: without a code it gets one nobody knows.
  User resettable = user;
  if (resettable.reset_code.empty()) resettable.reset_code = unknown_code();
  const Bytes reset = user_record(resettable, true, keys, policy);
  // The copied reset code is wiped here. When unknown_code made it, this leaves it in no buffer.
  kvat_wipe(resettable.reset_code.data(), resettable.reset_code.size());
  c.payload.insert(c.payload.end(), record.begin(), record.end());
  c.payload.insert(c.payload.end(), reset.begin(), reset.end());
  return c;
}

UpdateCommand del_command(const std::string& user_id) {
  UpdateCommand c{KVAT_UPDATE_DEL, 1, {}};
  const Owf owf = owf_of(user_id);
  append(c.payload, owf.data(), owf.size());
  return c;
}

// A 16-bit count of kept IDs comes first, followed by one one-way value per ID, in the given
// order.
UpdateCommand del_all_except_command(const std::vector<std::string>& keep) {
  UpdateCommand c{KVAT_UPDATE_DEL_ALL_EXCEPT, 1, {}};
  std::uint8_t count[2];
  kvat_putU16(count, static_cast<std::uint16_t>(keep.size()));
  append(c.payload, count, sizeof count);
  for (const std::string& id : keep) {
    const Owf owf = owf_of(id);
    append(c.payload, owf.data(), owf.size());
  }
  return c;
}

UpdateCommand add_tv_key_command(const Bytes& key) { return {KVAT_UPDATE_ADD_TV_KEY, 1, key}; }

// Each command becomes a header whose length counts the 2-byte version plus the payload, then the
// version, then the payload. A 10-byte payload gives length 12 and takes 16 bytes of the block.
Bytes update_file(const std::vector<UpdateCommand>& commands) {
  Bytes block;
  for (const UpdateCommand& c : commands) {
    if (c.payload.size() + 2 > 0xFFFF) {
      throw std::invalid_argument("an update command takes at most 65,533 bytes");
    }
    append_header(block, c.tag, static_cast<std::uint16_t>(c.payload.size() + 2));
    std::uint8_t version[2];
    kvat_putU16(version, c.version);
    append(block, version, sizeof version);
    block.insert(block.end(), c.payload.begin(), c.payload.end());
  }
  // The length field has 16 bits: what lies behind it is not read.
  if (block.size() > 0xFFFF) {
    throw std::invalid_argument("the commands take " + std::to_string(block.size()) +
                                " bytes, more than the 65,535 an update file holds");
  }
  // The file starts with the two magic bytes and the 16-bit block length, and the block follows
  // directly.
  Bytes file = {KVAT_UPDATE_MAGIC[0], KVAT_UPDATE_MAGIC[1], 0, 0};
  kvat_putU16(file.data() + 2, static_cast<std::uint16_t>(block.size()));
  append(file, block.data(), block.size());
  return file;
}

}  // namespace kvat::central
