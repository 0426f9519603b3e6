// One-way functions and the generator.
#include "lib/owf.h"

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto_reference.h"
#include "platform/sys/forwarding.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

using Block = std::array<unsigned char, 16>;
using kvat_test::crypto_reference::hexBytes;

// Parses the hex text and keeps its first 16 bytes.
Block block(std::string_view hex) {
  const auto bytes = hexBytes(hex);
  Block b{};
  std::memcpy(b.data(), bytes.data(), b.size());
  return b;
}

// Values computed by an independent implementation of the construction.  The first
// function's keys are shared with the pre-boot loader, so these values must never
// change: every user file depends on them.
struct KnownAnswer {
  Block input, owf, step;
};
const KnownAnswer kKnownAnswers[] = {
    {block("00000000000000000000000000000000"), block("27306b26e45afec07d0eb09e2cc3e479"),
     block("0af37b5511884d53d16095799743638a")},
    {block("44656d6f205573657200000000000000"), block("d6257c48b9b4526117a820bc61f0c598"),
     block("e5f6fdbc44311a64e6708eb44ce929b4")},
    {block("676c616465393437676c616465393437"), block("8e4c22e12ed04aba93a691bc669e0356"),
     block("1ffe5a5c7b7ad24579746075768152c1")},
    {block("30313233343536373839616263646566"), block("a15ad8847030179ff02f1dde02ff12ce"),
     block("7579072faa7ca0d5e3373fb7cbd2c11f")},
};

// Both functions are checked with separate output and input and with the output aliasing the
// input.
TEST(OneWayFunction, ReproducesKnownAnswersAlsoInPlace) {
  for (const KnownAnswer& k : kKnownAnswers) {
    Block out;
    kvat_owf128(out.data(), k.input.data());
    EXPECT_EQ(out, k.owf);
    // out already holds the first function's result, yet the step still matches, so the step's
    // output does not depend on what out held before.
    kvat_owf128Step(out.data(), k.input.data());
    EXPECT_EQ(out, k.step);

    Block same = k.input;
    kvat_owf128(same.data(), same.data());
    EXPECT_EQ(same, k.owf);
    same = k.input;
    kvat_owf128Step(same.data(), same.data());
    EXPECT_EQ(same, k.step);
  }
}

// A backend whose wall-clock and processor time stand still.
class FixedClock : public sys::ForwardingSystem {
 public:
  FixedClock() : ForwardingSystem(sys::hostSystem()) {}
  std::int64_t time() override { return now; }
  long clock() override { return cpu; }

  std::int64_t now = 0x5F3A12C7;
  long cpu = 0x1D4B;
};

class Generator : public ::testing::Test {
 protected:
  // The generator's state is process-wide, so it is reset on both ends to keep tests independent.
  void SetUp() override { kvat_randomReset(); }
  void TearDown() override { kvat_randomReset(); }

  FixedClock clock;
  sys::ScopedSystem scope{clock};
};

// The first blocks after a reset under the fixed clock; the initial state and the
// generator's keys are built in, so these must stay what they are.
const Block kFirstBlocks[] = {
    block("31c2e49707e4e3b36348b50b3e49f909"), block("92a416d0fd63642e577edbbd388be331"),
    block("a96db3dcb393b1b38bd7a0d9499f95bd"), block("42bed1b7f45d671adf5678768a5db026"),
    block("e5c8eb9a3def3c6aec255cc7160c7374"),
};

// Each call consumes ceil(length/16) whole blocks and discards the unused tail. For example, 40
// then 1 uses blocks 0–2 and then block 3, so the next block read is block 4.
TEST_F(Generator, EveryCallStartsAFreshBlockAndDiscardsItsRest) {
  struct Case {
    const char* name;
    std::vector<int> calls;  // lengths of consecutive kvat_randomBytes calls
  } cases[] = {
      {"16 bytes: one block", {16}},
      {"17 bytes: two blocks, 15 bytes discarded", {17}},
      {"two calls of 8: two blocks", {8, 8}},
      {"40 bytes then 1", {40, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvat_randomReset();
    std::size_t next = 0;
    for (int length : c.calls) {
      std::vector<unsigned char> got(static_cast<std::size_t>(length)), expect;
      while (expect.size() < got.size()) {
        const Block& b = kFirstBlocks[next++];
        // Takes at most 16 bytes of each block, fewer for the final partial block.
        expect.insert(expect.end(), b.begin(), b.begin() + std::min<std::size_t>(16, got.size() - expect.size()));
      }
      EXPECT_EQ(0, kvat_randomBytes(length, got.data()));
      EXPECT_EQ(got, expect);
    }
    Block following;
    EXPECT_EQ(0, kvat_randomNextBlock(following.data()));
    EXPECT_EQ(following, kFirstBlocks[next]);
  }
}

// Each firstBlock call resets the generator and then reads the clocks afresh.
TEST_F(Generator, OnlyTheLowBytesOfTheClocksVaryTheOutput) {
  auto firstBlock = [] {
    kvat_randomReset();
    Block b;
    EXPECT_EQ(0, kvat_randomNextBlock(b.data()));
    return b;
  };
  const Block base = firstBlock();
  EXPECT_EQ(firstBlock(), base);

  clock.now += 0x100;
  // Both increments are multiples of 256, so the low byte of each clock stays the same and the
  // block must not change.
  clock.cpu += 0x7700;
  EXPECT_EQ(firstBlock(), base);

  // A change of 1 in either clock's low byte must change the first block.
  clock.now += 1;
  const Block timeChanged = firstBlock();
  EXPECT_NE(timeChanged, base);
  clock.cpu += 1;
  EXPECT_NE(firstBlock(), timeChanged);
}

TEST_F(Generator, ResetRestoresTheBuiltInState) {
  // kvat_random_state is compared by value, so a reset has to restore it exactly.
  const kvat_random_state initial = kvat_randomState();
  Block b;
  kvat_randomNextBlock(b.data());
  EXPECT_NE(kvat_randomState(), initial);
  kvat_randomReset();
  EXPECT_EQ(kvat_randomState(), initial);
}

TEST_F(Generator, EmptyRequestsLeaveTheStateAlone) {
  const kvat_random_state before = kvat_randomState();
  unsigned char sentinel = 0x5A;
  // Zero and negative lengths return 0, write nothing to the buffer and leave the state where it
  // was.
  EXPECT_EQ(0, kvat_randomBytes(0, &sentinel));
  EXPECT_EQ(0, kvat_randomBytes(-3, &sentinel));
  EXPECT_EQ(sentinel, 0x5A);
  EXPECT_EQ(kvat_randomState(), before);
}

}  // namespace
