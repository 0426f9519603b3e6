// Low memory: the direct map, its limits and the write watch.
#include <kernel/io.h>
#include <kernel/types.h>
#include <sim/gtest.h>

#include <cstring>
#include <string>

namespace {

using LowMemoryTest = sim::DeterministicKernelTest;

// Bytes 0x34 and 0x12 at offsets 0x200 and 0x201, read through __va as a little-endian u16, give
// 0x1234, so the span and the direct map are the same bytes.
TEST_F(LowMemoryTest, TheDirectMapShowsLowMemoryAndTheWatchSeesEveryWrite) {
  auto mem = sim::low_memory();
  ASSERT_EQ(mem.size(), sim::kLowMemorySize);
  mem[0x200] = 0x34;
  mem[0x201] = 0x12;
  EXPECT_EQ(*static_cast<u16*>(__va(0x200)), 0x1234);
  EXPECT_EQ(phys_to_virt(0x10FFEF), &mem[0x10FFEF]);

  // changed_low_memory lists in ascending order the offsets whose byte differs from the snapshot,
  // so rewriting zeros adds nothing.
  sim::snapshot_low_memory();
  std::memset(__va(0x10FFE0), 0, 2);  // already zero: no change
  *static_cast<u8*>(__va(0x500)) = 1;
  *static_cast<u8*>(__va(sim::kLowMemorySize - 1)) = 2;
  EXPECT_EQ(sim::changed_low_memory(), (std::vector<std::size_t>{0x500, sim::kLowMemorySize - 1}));
}

TEST_F(LowMemoryTest, VaBeyondTheEndTraps) {
  std::string message;
  // One past the last byte, shown as 0x120000, panics and files exactly one lowmem report.
  EXPECT_TRUE(sim::catch_panic([] { __va(sim::kLowMemorySize); }, &message));
  EXPECT_NE(message.find("__va(0x120000): beyond the end of low memory"), std::string::npos) << message;
  EXPECT_EQ(take_reports("lowmem").size(), 1u);
}

TEST_F(LowMemoryTest, ALowMemoryOfAFreshBootIsZero) {
  sim::low_memory()[7] = 9;
  sim::shutdown();
  sim::boot({1, sim::Schedule::Deterministic});
  EXPECT_EQ(sim::low_memory()[7], 0);
}

// Each death block boots in its own child process, and the message names the physical address both
// one past the end and 16 bytes before the start.
TEST(LowMemoryDeathTest, WalkingOffEitherEndIsCaught) {
  EXPECT_DEATH(
      {
        sim::boot();
        volatile u8* end = static_cast<u8*>(__va(sim::kLowMemorySize - 1)) + 1;
        *end = 1;
      },
      "access outside low memory: physical address 0x120000");
  EXPECT_DEATH(
      {
        sim::boot();
        volatile u8* before = static_cast<u8*>(__va(0)) - 16;
        (void)*before;
      },
      "access outside low memory: physical address -0x10");
}

}  // namespace
