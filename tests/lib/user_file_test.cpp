// The record walks over user files and tables, the TBS reader, the access control header
// and the policy bytes.  User files come from outside: the walks are also run over
// hostile lengths, on buffers of exactly their size so that a read past the end shows
// under the address sanitizer.
#include "lib/user_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/config.h"
#include "lib/log.h"
#include "lib/memory_wipe.h"
#include "platform/sys/forwarding.h"
#include "platform/sys/system.h"
#include "scripted_system.h"
#include "user_file_support.h"

namespace sys = kvat::sys;
using namespace kvat_test;

namespace {

// Records are built by tlv() with a 2-byte tag and a 2-byte length ahead of the value, so
// kComputerId and kDate are 12 bytes each and kUser is 404. The offsets in the tables below are
// sums of these sizes.
const Bytes kComputerId = tlv(0xB12A, {'A', 'B', '1', '2', 'C', 'D', '3', '4'});
const Bytes kDate = tlv(0xB123, {'2', '0', '2', '6', '1', '2', '1', '4'});
const Bytes kUser = tlv(0xB12B, Bytes(400, 0x5A));

// A length of SIZE_MAX stands for the whole buffer. Any other length searches only that prefix,
// which lets a caller hand the walk a range shorter than the bytes it owns.
int find(const Bytes& b, std::uint16_t tag, std::size_t* at, std::size_t length = SIZE_MAX) {
  return kvat_findTag(b.data(), length == SIZE_MAX ? b.size() : length, tag, at);
}

// A TBS header is 6 bytes (tag 0xB125, then a 32-bit length) and accessControlHeader() is 14. In
// the file case the computer ID therefore sits at 6 + 14 + 12 = 32. In twoTbs the first TBS takes
// 6 + 12 = 18 bytes, so the second one's content starts at 24. Only the second TBS is entered,
// which is why the date in the first one is not found.
TEST(FindTag, FindsRecordsAtTheTopAndInsideTheLastTbsOfALevel) {
  const Bytes file = concat({tbs(concat({accessControlHeader(), kDate, kComputerId})), Bytes(7, 0)});
  const Bytes twoTbs = concat({tbs(kDate), tbs(kComputerId)});
  const Bytes zerosFirst = concat({Bytes(4, 0), kComputerId});
  const Bytes emptyTbs = concat({tbsWithLength(0, {}), kDate});
  const Bytes cutTbs = tbsWithLength(1000, kComputerId);  // declared far past the buffer
  const Bytes nested = tbs(concat({kDate, tbs(concat({kUser, kComputerId}))}));
  struct Case {
    const char* name;
    const Bytes& bytes;
    std::uint16_t tag;
    int result;
    std::size_t offset;
  } cases[] = {
      {"the TBS itself", file, 0xB125, 0, 0},
      {"computer ID inside the TBS, offset from the file", file, 0xB12A, 0, 6 + 14 + 12},
      {"a record only in the first of two TBS", twoTbs, 0xB123, -20, 0},
      {"a record in the second TBS", twoTbs, 0xB12A, 0, 12 + 6 + 6},
      {"zero bytes are stepped over", zerosFirst, 0xB12A, 0, 4},
      {"a TBS of length 0 is not entered", emptyTbs, 0xB123, 0, 6},
      {"a TBS past the range is searched up to its end", cutTbs, 0xB12A, 0, 6},
      {"two levels down", nested, 0xB12A, 0, 6 + 12 + 6 + 404},
      {"missing", file, 0xB12E, -20, 0},
  };
  // The offset is compared only when the call succeeds, because the cases give no expected value
  // for at on a miss.
  for (const Case& c : cases) {
    std::size_t at = 0;
    EXPECT_EQ(find(c.bytes, c.tag, &at), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(at, c.offset) << c.name;
    }
  }
  // A three-byte range gives -10, which differs from the -20 that a plain miss returns.
  std::size_t at = 0;
  EXPECT_EQ(find(file, 0xB125, &at, 3), -10);
}

// Lengths from a hostile file: a 32-bit TBS length near 2^32 must not wrap the walk
// into a loop, a header cut off at the end must not be read past, and deep nesting
// must end.
TEST(FindTag, HostileLengthsEndTheWalkInsideTheBuffer) {
  // 20000 TBS headers, each declaring 0xFFFFFFFF bytes and each holding the next one. That is
  // 120000 bytes of nesting that the walk must get through and leave.
  Bytes deep;
  for (int i = 0; i < 20000; ++i) {
    const Bytes h = {0x25, 0xB1, 0xFF, 0xFF, 0xFF, 0xFF};
    deep.insert(deep.end(), h.begin(), h.end());
  }
  // In the second case the declared 0xFFFFFFFA plus the 6-byte header is exactly 2^32, which is 0
  // in 32-bit arithmetic. The fifth case is an empty record followed by a header that declares
  // 0xFFFF bytes with none behind it.
  const Bytes cases[] = {
      tbsWithLength(0xFFFFFFFF, Bytes(30, 0x11)),
      tbsWithLength(0xFFFFFFFA, Bytes(30, 0x11)),
      {0x01, 0x02, 0x25, 0xB1, 0x10},  // a TBS header cut after one length byte
      {0x25, 0xB1, 0x03, 0x00, 0x00},
      concat({tlv(0x1111, {}), {0x22, 0x22, 0xFF, 0xFF}}),
      deep,
  };
  // Each input must miss the tag, yield a data length no larger than the buffer, and survive a
  // length adjustment. Any read or write outside the exact-size copy is what the sanitizer
  // catches.
  for (const Bytes& c : cases) {
    Bytes exact = c;  // heap block of exactly the size
    std::size_t at = 0;
    EXPECT_EQ(kvat_findTag(exact.data(), exact.size(), std::uint16_t{0xB12A}, &at), -20);
    std::size_t used = 0;
    EXPECT_EQ(kvat_getTlvDataLength(exact.data(), exact.size(), &used), 0);
    EXPECT_LE(used, exact.size());
    // The result is not checked. The call only has to stay inside the buffer.
    kvat_adjustTbsLength(exact.data(), exact.size(), -1);
  }
}

// table ends its records with 512 zero bytes, so the count stops at 6 + value.size(). In
// zeroInside the two zero bytes end the count after the 12-byte date, so the computer ID behind
// them is not counted. runsOver declares 5000 bytes, but the count is clamped to the bytes
// actually present.
TEST(TlvDataLength, StopsAtAZeroTagOrTheEnd) {
  const Bytes value = concat({accessControlHeader(), kComputerId});
  const Bytes table = concat({tbs(value), Bytes(512, 0)});
  const Bytes zeroInside = concat({kDate, Bytes(2, 0), kComputerId});
  const Bytes runsOver = tbsWithLength(5000, value);
  std::size_t used = 0;
  ASSERT_EQ(kvat_getTlvDataLength(table.data(), table.size(), &used), 0);
  EXPECT_EQ(used, 6 + value.size());
  ASSERT_EQ(kvat_getTlvDataLength(zeroInside.data(), zeroInside.size(), &used), 0);
  EXPECT_EQ(used, kDate.size());
  ASSERT_EQ(kvat_getTlvDataLength(runsOver.data(), runsOver.size(), &used), 0);
  EXPECT_EQ(used, runsOver.size());
  EXPECT_EQ(kvat_getTlvDataLength(table.data(), 3, &used), -10);
  EXPECT_EQ(kvat_getTlvDataLength(nullptr, 100, &used), -10);
}

// The TBS here holds 14 + 404 = 418 bytes, and its length field sits 2 bytes past its tag, behind
// the 12-byte date. Adding -404 leaves 14, and then +10 gives 24. A buffer with no TBS is left
// byte for byte unchanged.
TEST(AdjustTbsLength, AddsASignedDeltaToTheTbsOnly) {
  Bytes file = concat({kDate, tbs(concat({accessControlHeader(), kUser})), Bytes(7, 0)});
  kvat_adjustTbsLength(file.data(), file.size(), -404);
  EXPECT_EQ(u32At(file, kDate.size() + 2), 14u);
  kvat_adjustTbsLength(file.data(), file.size(), 10);
  EXPECT_EQ(u32At(file, kDate.size() + 2), 24u);
  Bytes none = kDate;
  kvat_adjustTbsLength(none.data(), none.size(), 5);
  EXPECT_EQ(none, kDate);
}

// The TBS reader works on descriptors; descriptor 0 is as good as any other.
class FdZero : public sys::ForwardingSystem {
 public:
  // Only read and lseek are redirected. Calls on descriptor 0 go to the real file's descriptor,
  // and every other descriptor passes through untouched.
  explicit FdZero(sys::System& target, int real) : ForwardingSystem(target), real_(real) {}
  sys::Result<std::size_t> read(sys::Fd fd, std::span<std::byte> b) override {
    return ForwardingSystem::read(fd == 0 ? real_ : fd, b);
  }
  sys::Result<std::int64_t> lseek(sys::Fd fd, std::int64_t o, sys::Whence w) override {
    return ForwardingSystem::lseek(fd == 0 ? real_ : fd, o, w);
  }

 private:
  int real_;
};

class TbsReader : public ::testing::Test {
 protected:
  // Log output goes to a file inside the temporary directory so the tests can search it. TearDown
  // clears the pointer because it points into log_, which dies with the fixture.
  void SetUp() override { kvat_log_path = log_.c_str(); }
  void TearDown() override { kvat_log_path = nullptr; }

  struct Read {
    int result;
    Bytes value;
    // size is the TBS length the file declares. got is how many of those bytes were actually read,
    // so got can be smaller than size.
    std::size_t size = 0, got = 0;
  };
  // Each call rewrites the same file and opens it afresh. UniqueFd closes the descriptor on
  // return. With asFdZero the reader is given descriptor 0, and FdZero maps that to the real one.
  Read read(const Bytes& file, bool asFdZero = false) {
    writeFile(dir_ / "f", file);
    auto fd = sys::open(dir_ / "f", sys::kReadOnly);
    EXPECT_TRUE(fd);
    sys::UniqueFd owned(*fd);
    FdZero zero(process_, *fd);
    sys::ScopedSystem inner(asFdZero ? static_cast<sys::System&>(zero) : process_);
    Read r;
    std::uint8_t* data = nullptr;
    r.result = kvat_getTbsData(asFdZero ? 0 : *fd, &data, &r.size, &r.got);
    if (r.result == 0) {
      r.value.assign(data, data + r.size);
      // The buffer is freed with got, the number of bytes read, and not with the declared size.
      kvat_freeTbsData(data, r.got);
    }
    return r;
  }

  // Members are built in declaration order. scope_ installs process_, so it must follow it, and
  // log_ is built from dir_, so it must follow that.
  ScriptedSystem process_;
  sys::ScopedSystem scope_{process_};
  TempDir dir_;
  std::string log_ = dir_ / "log";
};

TEST_F(TbsReader, ReadsTheValueWhereverTheHeaderLies) {
  const Bytes value = concat({accessControlHeader(), kUser});
  // The TBS lies at the file's start and is read through descriptor 0. got equals the value length
  // because the whole value is present.
  const Read plain = read(concat({tbs(value), Bytes(7, 0)}), true);
  ASSERT_EQ(plain.result, 0);
  EXPECT_EQ(plain.value, value);
  EXPECT_EQ(plain.got, value.size());

  const Read late = read(concat({kDate, kComputerId, tbs(value)}));
  ASSERT_EQ(late.result, 0);
  EXPECT_EQ(late.value, value);

  // A declared length past the end: the rest of the value is zero.
  const Read shortFile = read(tbsWithLength(600, value));
  ASSERT_EQ(shortFile.result, 0);
  EXPECT_EQ(shortFile.size, 600u);
  EXPECT_EQ(shortFile.got, value.size());
  EXPECT_EQ(Bytes(shortFile.value.begin() + value.size(), shortFile.value.end()), Bytes(600 - value.size(), 0));
}

TEST_F(TbsReader, RefusesWhatItCannotRead) {
  Bytes late(252, 0);
  // The loop writes 63 empty records of 4 bytes each, so the TBS begins at byte 252 and falls
  // outside the range searched. The log message names that same count.
  for (std::size_t i = 0; i < late.size(); i += 4) late[i] = 0x77;  // records of length 0
  // A 5-byte file and a TBS header declaring 20 bytes with no value behind it both give -16. An
  // oversized declared length, a late header and an unreadable descriptor give -20, -20 and -10
  // respectively.
  EXPECT_EQ(read(Bytes(5, 0x25)).result, -16);
  EXPECT_EQ(read(concat({late, tbs(kUser)})).result, -20);
  EXPECT_EQ(read(tbsWithLength(0xFFFFFFF0, kUser)).result, -20);  // nothing that large is read
  EXPECT_EQ(read(tbsWithLength(20, {})).result, -16);
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  // got may be passed as nullptr here.
  EXPECT_EQ(kvat_getTbsData(-1, &data, &size, nullptr), -10);
  EXPECT_NE(readHostFile(log_).find("kvat_getTbsData(): unable to read from fd"), std::string::npos);
  EXPECT_NE(readHostFile(log_).find("no TBS tag found in first 252 bytes of prf-file."), std::string::npos);
}

TEST(AccessControlHeader, NeedsTheTableIdAndGivesTheVersion) {
  kvat_config config{};
  std::uint16_t version = 0;
  const Bytes good = concat({accessControlHeader(7), kComputerId});
  EXPECT_EQ(kvat_checkAccessControlHeader(&config, good.data(), good.size(), &version), 0);
  EXPECT_EQ(version, 7);

  Bytes wrongId = good;
  // Flipping one bit of byte 4 is enough to fail the table-ID check, which returns -20.
  wrongId[4] ^= 1;
  // The 14-byte header followed only by zeros is refused even though the ID is intact. A length of
  // 13, one byte short of the header, is refused earlier with -10.
  const Bytes headerOnly = concat({accessControlHeader(), Bytes(3, 0)});  // 17 bytes
  EXPECT_EQ(kvat_checkAccessControlHeader(&config, wrongId.data(), wrongId.size(), nullptr), -20);
  EXPECT_EQ(kvat_checkAccessControlHeader(&config, headerOnly.data(), headerOnly.size(), nullptr), -20);
  EXPECT_EQ(kvat_checkAccessControlHeader(&config, good.data(), 13, nullptr), -10);
}

TEST(Policy, BytesFollowTheConfigurationFlags) {
  struct Case {
    const char* name;
    std::uint8_t a, b, c;
    std::uint8_t byte0, byte1;
  } cases[] = {
      {"nothing activated", 0, 0, 0, 0x20, 0xFC},
      {"every permission and module", 0xF8, 0x7E, KVAT_CFG_ACTIVATE_QUENREL, 0x1F, 0x00},
      {"single sign-on", 0, KVAT_CFG_ACTIVATE_SINGLE_SIGNON, 0, 0x60, 0xFC},
      {"certificate logon wins over single sign-on",
       0, KVAT_CFG_CERTIFICATE_LOGON | KVAT_CFG_ACTIVATE_SINGLE_SIGNON, 0, 0xA0, 0xFC},
      {"uninstallation and diskettes encrypted at boot",
       KVAT_CFG_UNINSTALLATION_ALLOWED | KVAT_CFG_DEFAULT_FLOPPY_MODE_ENCRYPTED, 0, 0, 0x25, 0xFC},
      {"hard-disk encryption and Quenrel", 0, KVAT_CFG_ACTIVATE_HD_ENCRYPTION, KVAT_CFG_ACTIVATE_QUENREL, 0x20, 0x78},
  };
  for (const Case& c : cases) {
    kvat_config config{};
    config.flags_a = c.a;
    config.flags_b = c.b;
    config.flags_c = c.c;
    // The buffer is filled with 0xEE beforehand. The expected bytes show the call writing exactly
    // the first four bytes, two computed and two zero, and leaving the rest alone.
    std::uint8_t policy[8];
    std::memset(policy, 0xEE, sizeof policy);
    ASSERT_EQ(kvat_setPolicy(&config, policy, sizeof policy), 0);
    const std::uint8_t expect[8] = {c.byte0, c.byte1, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(0, std::memcmp(policy, expect, 8)) << c.name;
  }
  kvat_config config{};
  std::uint8_t policy[8];
  // A one-byte buffer and a null configuration are each refused with -10.
  EXPECT_EQ(kvat_setPolicy(&config, policy, 1), -10);
  EXPECT_EQ(kvat_setPolicy(nullptr, policy, 8), -10);
}

}  // namespace
