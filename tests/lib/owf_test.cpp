// One-way functions and the generator.
#include "lib/owf.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

#include "crypto_reference.h"

namespace {

using Block = std::array<unsigned char, 16>;
using crypto_reference::hexBytes;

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

TEST(OneWayFunction, ReproducesKnownAnswersAlsoInPlace) {
  for (const KnownAnswer& k : kKnownAnswers) {
    Block out;
    kvat_owf128(out.data(), k.input.data());
    EXPECT_EQ(out, k.owf);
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

// The generator mixes the low bytes of the time and of the processor time into its
// state.  A draw is replayed by trying the byte values those clocks can have had
// during the call.
class Generator : public ::testing::Test {
 protected:
  void SetUp() override { kvat_randomReset(); }
  void TearDown() override { kvat_randomReset(); }

  struct Window {
    std::vector<unsigned char> times, clocks;
  };

  template <class Draw>
  Window around(Draw draw) {
    const std::time_t t0 = std::time(nullptr);
    const std::clock_t c0 = std::clock();
    draw();
    const std::clock_t c1 = std::clock();
    const std::time_t t1 = std::time(nullptr);
    return {lowBytes(t0, t1), lowBytes(c0, c1)};
  }

  static std::vector<unsigned char> lowBytes(long from, long to) {
    std::vector<unsigned char> out;
    for (long v = from; v <= to && v - from < 256; ++v) out.push_back(static_cast<unsigned char>(v));
    return out;
  }

  // True when `blocks` generator steps from `state` can yield `expected` (the bytes the
  // caller got, block by block, each a prefix of its block) and end in `final`.
  static bool replays(const kvat_random_state& state, const std::vector<std::vector<unsigned char>>& expected,
                      std::size_t index, const Window& w, const kvat_random_state& final) {
    if (index == expected.size()) return state == final;
    for (unsigned char t : w.times)
      for (unsigned char c : w.clocks) {
        kvat_random_state mixed = state;
        mixed[11] ^= t;
        mixed[4] ^= c;
        Block out;
        kvat_owf128(out.data(), mixed.data());
        if (std::memcmp(out.data(), expected[index].data(), expected[index].size()) != 0) continue;
        kvat_random_state next;
        kvat_owf128Step(next.data(), mixed.data());
        if (replays(next, expected, index + 1, w, final)) return true;
      }
    return false;
  }
};

TEST_F(Generator, StartsFromItsBuiltInStateAfterReset) {
  const kvat_random_state initial = kvat_randomState();
  Block first;
  kvat_randomNextBlock(first.data());
  EXPECT_NE(kvat_randomState(), initial);
  kvat_randomReset();
  EXPECT_EQ(kvat_randomState(), initial);
}

TEST_F(Generator, DrawsOneFreshBlockPerStartedSixteenBytes) {
  struct Case {
    const char* name;
    std::vector<int> calls;       // lengths of consecutive kvat_randomBytes calls
    std::vector<int> blockBytes;  // bytes used of each block drawn, in order
  } cases[] = {
      {"16 bytes, one block", {16}, {16}},
      {"17 bytes, two blocks, 15 bytes discarded", {17}, {16, 1}},
      {"two calls of 8, two blocks", {8, 8}, {8, 8}},
      {"40 bytes", {40}, {16, 16, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kvat_random_state start = kvat_randomState();
    std::vector<unsigned char> got;
    const Window w = around([&] {
      for (int length : c.calls) {
        std::vector<unsigned char> part(static_cast<std::size_t>(length));
        EXPECT_EQ(0, kvat_randomBytes(length, part.data()));
        got.insert(got.end(), part.begin(), part.end());
      }
    });
    std::vector<std::vector<unsigned char>> expected;
    std::size_t at = 0;
    for (int n : c.blockBytes) {
      expected.emplace_back(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(at + n));
      at += static_cast<std::size_t>(n);
    }
    EXPECT_TRUE(replays(start, expected, 0, w, kvat_randomState()));
  }
}

TEST_F(Generator, EmptyRequestsLeaveTheStateAlone) {
  const kvat_random_state before = kvat_randomState();
  unsigned char sentinel = 0x5A;
  EXPECT_EQ(0, kvat_randomBytes(0, &sentinel));
  EXPECT_EQ(0, kvat_randomBytes(-3, &sentinel));
  EXPECT_EQ(sentinel, 0x5A);
  EXPECT_EQ(kvat_randomState(), before);
}

}  // namespace
