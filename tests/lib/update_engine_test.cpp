// The update engine on user tables built by hand: each command, the walk over the command
// block and its failures.  Every table a command leaves must still be one TBS whose length
// covers exactly the used bytes, or the loader would read records outside it.
#include "lib/update_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "lib/config.h"
#include "platform/sys/system.h"
#include "scripted_system.h"
#include "user_file_support.h"

namespace sys = kvat::sys;
using namespace kvat_test;

namespace {

// An OWF whose 16 bytes all equal `who`, so one byte names a user in these tests.
Bytes owf(std::uint8_t who) { return Bytes(16, who); }

// A user or password-reset record of the given value length: OWF, then filler.
Bytes record(std::uint16_t tag, std::uint8_t who, std::uint8_t fill = 0x11,
             std::size_t valueLength = 400) {
  // The first 16 value bytes, or all of them when the value is shorter, carry the OWF that the
  // engine matches; a length of 0 gives a record with no OWF at all.
  Bytes value(valueLength, fill);
  std::fill_n(value.begin(), std::min<std::size_t>(16, valueLength), who);
  return tlv(tag, value);
}
// User records have tag 0xB12B and reset records have tag 0xB12D; their default fills differ (0x11
// and 0x22), so a swapped or mixed-up record makes the tables compare unequal.
Bytes user(std::uint8_t who, std::uint8_t fill = 0x11, std::size_t length = 400) {
  return record(0xB12B, who, fill, length);
}
Bytes reset(std::uint8_t who, std::uint8_t fill = 0x22, std::size_t length = 400) {
  return record(0xB12D, who, fill, length);
}
// The computer ID record that every table built here carries right behind its header.
const Bytes kComputerId = tlv(0xB12A, {'A', 'B', '1', '2', 'C', 'D', '3', '4'});
Bytes tvKey(const Bytes& key) { return tlv(0xB12E, key); }

// Builds a table the way the engine receives it: the access control header, the computer ID, then
// the given records in order, all inside one TBS.
Bytes table(std::initializer_list<Bytes> records) {
  Bytes inner = concat({accessControlHeader(), kComputerId});
  for (const Bytes& r : records) inner = concat({inner, r});
  return tbs(inner);
}

// A command is its tag, a 16-bit length n, the 16-bit version and the payload, all little-endian;
// n counts the version's two bytes plus the payload. Example: del(1) has a 16-byte payload, so n =
// 18 and the bytes are 02 BB 12 00 01 00 followed by the OWF.
Bytes command(std::uint16_t tag, const Bytes& payload, std::uint16_t version = 1) {
  Bytes c = {static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8), 0, 0,
             static_cast<std::uint8_t>(version), static_cast<std::uint8_t>(version >> 8)};
  const std::size_t n = payload.size() + 2;
  c[2] = static_cast<std::uint8_t>(n);
  c[3] = static_cast<std::uint8_t>(n >> 8);
  return concat({c, payload});
}
// The ADD payload is the OWF followed by a user record and a reset record, both with the same fill
// and value length.
Bytes add(std::uint8_t who, std::uint8_t fill, std::size_t length = 400) {
  return command(0xBB01, concat({owf(who), user(who, fill, length), reset(who, fill, length)}));
}
Bytes del(std::uint8_t who) { return command(0xBB02, owf(who)); }
// The DEL_ALL_EXCEPT payload is a 16-bit count followed by that many OWFs.
Bytes keepOnly(std::initializer_list<std::uint8_t> who) {
  Bytes payload = {static_cast<std::uint8_t>(who.size()), 0};
  for (std::uint8_t w : who) payload = concat({payload, owf(w)});
  return command(0xBB03, payload);
}
Bytes setKey(const Bytes& key) { return command(0xBB98, key); }

// What one apply call leaves behind: the engine's return code, the table afterwards and the
// standard-error text that the call alone printed.
struct Applied {
  int result;
  Bytes table;
  std::string err;
};

class UpdateEngine : public ::testing::Test {
 protected:
  // The table is copied from `before`, and the error text is sliced from the length it had before
  // the call, so messages printed by earlier calls in the same test never reach the comparison.
  Applied apply(const Bytes& before, const Bytes& block) {
    kvat_user_table t(before.begin(), before.end());
    const std::size_t printed = process_.errText().size();
    const int rc = kvat_applyUpdateData(&config_, t, block.data(), block.size());
    return {rc, Bytes(t.begin(), t.end()), process_.errText().substr(printed)};
  }

  // process_ must be declared before scope_, because members are initialised in declaration order
  // and scope_ is built from process_; errText() holds what was written to standard error while
  // scope_ is alive.
  ScriptedSystem process_;
  sys::ScopedSystem scope_{process_};
  kvat_config config_{};
};

TEST_F(UpdateEngine, CommandsLeaveTheTablesTheyDescribe) {
  const Bytes a = user(1), ra = reset(1), b = user(2), rb = reset(2);
  const Bytes base = table({a, ra, b, rb});
  // `after` is the exact table expected; a record that is replaced in place keeps its position,
  // while one replaced by a record of a different length is removed and appended at the end.
  struct Case {
    const char* name;
    Bytes before;
    Bytes block;
    Bytes after;
  } cases[] = {
      {"ADD of a new user appends both records", base, add(3, 0x33),
       table({a, ra, b, rb, user(3, 0x33), reset(3, 0x33)})},
      {"ADD of a present user replaces both in place", base, add(1, 0x44),
       table({user(1, 0x44), reset(1, 0x44), b, rb})},
      {"ADD over records of another length moves the user to the end",
       table({user(1, 0x11, 420), reset(1, 0x22, 380), b, rb}), add(1, 0x55),
       table({b, rb, user(1, 0x55), reset(1, 0x55)})},
      {"ADD of records longer than 400 bytes keeps them whole", base, add(2, 0x66, 430),
       table({a, ra, user(2, 0x66, 430), reset(2, 0x66, 430)})},
      {"DEL removes the user and the reset record", base, del(1), table({b, rb})},
      {"DEL of an absent user changes nothing", base, del(9), base},
      {"DEL removes every record of a user the table names twice", table({a, ra, b, rb, user(1, 0x44), reset(1, 0x44)}),
       del(1), table({b, rb})},
      {"ADD over a user the table names twice leaves one record of each kind",
       table({a, ra, b, user(1, 0x44), rb, reset(1, 0x44, 380)}), add(1, 0x55),
       table({user(1, 0x55), reset(1, 0x55), b, rb})},
      {"DEL_ALL_EXCEPT with count 0 changes nothing", base, command(0xBB03, {0, 0}), base},
      {"DEL_ALL_EXCEPT keeps the listed users", table({a, ra, b, rb, user(3), reset(3)}),
       keepOnly({3, 1}), table({a, ra, user(3), reset(3)})},
      {"DEL_ALL_EXCEPT naming nobody present keeps only other records",
       table({a, tvKey({1, 2}), ra, b, rb}), keepOnly({7}), table({tvKey({1, 2})})},
      {"ADD_TV_KEY without a key record appends one", base, setKey({9, 8, 7}),
       table({a, ra, b, rb, tvKey({9, 8, 7})})},
      {"ADD_TV_KEY of the same length changes the key in place",
       table({tvKey({1, 2, 3}), a, ra}), setKey({4, 5, 6}), table({tvKey({4, 5, 6}), a, ra})},
      {"ADD_TV_KEY of another length moves the record to the end",
       table({tvKey({1, 2, 3}), a, ra}), setKey({4, 5}), table({a, ra, tvKey({4, 5})})},
      {"commands run in order", base, concat({del(1), add(1, 0x77), del(2)}),
       table({user(1, 0x77), reset(1, 0x77)})},
      {"bytes behind the last command that begin no command are ignored", base,
       concat({del(2), Bytes{0x01, 0x02, 0x03, 0x04, 0x05}, del(1)}), table({a, ra})},
  };
  for (const Case& c : cases) {
    const Applied got = apply(c.before, c.block);
    EXPECT_EQ(got.result, 0) << c.name << "\n" << got.err;
    EXPECT_EQ(got.table, c.after) << c.name;
    // Byte 2 holds the TBS's 32-bit length, and 6 bytes of tag and length come before its
    // contents, so the declared length plus 6 must equal the table's size: for an empty table of n
    // inner bytes, n + 6.
    EXPECT_EQ(u32At(got.table, 2) + 6, got.table.size()) << c.name;
  }
}

// Each failing case begins with a valid DEL of user 1, so expecting the unchanged base shows that
// the effects of commands that ran before the failure are dropped too.
TEST_F(UpdateEngine, AFailingOrMalformedCommandAbandonsTheWholeFile) {
  const Bytes base = table({user(1), reset(1)});
  Bytes unknownTag = command(0xBB07, {1, 2, 3});
  // Tag 0xBB02 with n = 1, which is too short even for the two version bytes that n must cover.
  Bytes nOfOne = {0x02, 0xBB, 0x01, 0x00, 0x00};
  // One byte shorter than its n declares, so the command runs past the end of the block.
  Bytes cutShort = del(1);
  cutShort.pop_back();
  struct Case {
    const char* name;
    Bytes block;
    std::string err;
  } cases[] = {
      {"no command at all", Bytes{0x01, 0x02, 0x03, 0x04}, "Invalid update data\n"},
      {"n of 1 after a good command", concat({del(1), nOfOne}), "Invalid update data\n"},
      {"n past the block", concat({del(1), cutShort}), "Invalid update data\n"},
      {"an unknown tag", concat({del(1), unknownTag}),
       "Invalid update data tag (0xBB07)\nUnable to execute update command 0x07\n"},
      {"ADD without a record", concat({del(1), command(0xBB01, owf(2))}),
       "Unable to execute update command 0x01\n"},
      {"ADD with a short record", concat({del(1), add(2, 0x33, 399)}),
       "Unable to execute update command 0x01\n"},
      {"DEL_ALL_EXCEPT with fewer OWFs than its count",
       concat({del(1), command(0xBB03, concat({Bytes{2, 0}, owf(1)}))}),
       "Unable to execute update command 0x03\n"},
  };
  for (const Case& c : cases) {
    const Applied got = apply(base, c.block);
    EXPECT_EQ(got.result, -20) << c.name;
    EXPECT_EQ(got.table, base) << c.name;
    EXPECT_EQ(got.err, c.err) << c.name;
  }
}

// A record of a user's kind too short to hold an OWF hides the records behind it from
// the lookups: a deletion or a new password that passed over them would leave the old
// way in while the file counts as applied.
TEST_F(UpdateEngine, ACommandThatMeetsARecordTooShortForAUserFails) {
  // The first user record has an empty value and so holds no OWF; user 2's records stand behind
  // it.
  const Bytes base = table({user(1, 0x11, 0), user(2), reset(2)});
  const struct {
    const char* name;
    Bytes block;
    const char* err;
  } cases[] = {
      {"DEL", del(2), "Unable to execute update command 0x02\n"},
      {"ADD", add(2, 0x44), "Unable to execute update command 0x01\n"},
  };
  for (const auto& c : cases) {
    const Applied got = apply(base, c.block);
    EXPECT_NE(got.result, 0) << c.name;
    EXPECT_EQ(got.table, base) << c.name;
    EXPECT_EQ(got.err, c.err) << c.name;
  }
}

// The unknown tag 0xBB07 provokes the two messages; in daemon mode verbosity 1 prints neither of
// them and verbosity 2 prints both.
TEST_F(UpdateEngine, DaemonModeKeepsTheMessagesBackBelowVerbosityTwo) {
  config_.flags_a |= KVAT_CFG_DAEMON_MODE;
  config_.verbose = 1;
  EXPECT_EQ(apply(table({}), command(0xBB07, {})).err, "");
  config_.verbose = 2;
  EXPECT_EQ(apply(table({}), command(0xBB07, {})).err,
            "Invalid update data tag (0xBB07)\nUnable to execute update command 0x07\n");
}

// The used length is the TBS's declared length plus its 6-byte header, read from the start of the
// buffer; whatever follows the TBS is not counted.
TEST(UsedTableLength, StopsAtTheEndOfTheTbsWhateverFollows) {
  const Bytes current = table({user(1), reset(1)});
  // A longer table written earlier left its tail behind the current one.
  const Bytes sectors = concat({current, user(2), Bytes(100, 0)});
  std::size_t used = 0;
  ASSERT_EQ(kvat_getUsedTableLength(sectors.data(), sectors.size(), &used), 0);
  EXPECT_EQ(used, current.size());
  // A declared length past the sectors read is cut to them.
  const Bytes cut = tbsWithLength(5000, Bytes(200, 0x2B));
  ASSERT_EQ(kvat_getUsedTableLength(cut.data(), cut.size(), &used), 0);
  EXPECT_EQ(used, cut.size());
}

// The file starts with two magic bytes and a 16-bit length. The block read is the smaller of that
// length and the bytes actually present: a declared 9 with 2 present gives 2. A length of 0 or no
// data gives -16, other magic gives -20, and -1 with a null block gives -10.
TEST(ReadUpdateData, ReadsTheBlockAsFarAsTheFileHoldsIt) {
  TempDir dir;
  struct Case {
    const char* name;
    Bytes file;
    int result;
    std::size_t length;
  } cases[] = {
      {"whole block", {0x99, 0xBB, 3, 0, 1, 2, 3, 4}, 0, 3},
      {"block shorter in the file than declared", {0x99, 0xBB, 9, 0, 1, 2}, 0, 2},
      {"declared length 0", {0x99, 0xBB, 0, 0, 1, 2}, -16, 0},
      {"header only", {0x99, 0xBB, 4, 0}, -16, 0},
      {"short header", {0x99, 0xBB, 4}, -16, 0},
      {"another magic", {0x99, 0xBC, 1, 0, 1}, -20, 0},
  };
  for (const Case& c : cases) {
    const std::string path = writeFile(dir / "update", c.file);
    auto fd = sys::open(path, sys::kReadOnly);
    ASSERT_TRUE(fd);
    kvat_wiped_bytes block;
    EXPECT_EQ(kvat_readUpdateData(*fd, &block), c.result) << c.name;
    EXPECT_EQ(block.size(), c.length) << c.name;
    (void)sys::close(*fd);
  }
  EXPECT_EQ(kvat_readUpdateData(-1, nullptr), -10);
}

}  // namespace
