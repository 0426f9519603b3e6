// Copies across the user boundary: only what the task mapped, and the kernel's own
// pointers only under KERNEL_DS.
#include <kernel/uaccess.h>
#include <sim/gtest.h>

#include <array>
#include <string>

namespace {

using UserAccessTest = sim::DeterministicKernelTest;

TEST_F(UserAccessTest, CopiesSucceedOnlyInsideMappedMemory) {
  std::array<char, 16> user{"from user"};
  std::array<char, 16> kernel{};
  // With no mapping the copy fails whole and reports all 16 bytes as not copied.
  EXPECT_EQ(copy_from_user(kernel.data(), user.data(), 16), 16u);
  {
    sim::UserMapping map(user.data(), 16);
    EXPECT_EQ(copy_from_user(kernel.data(), user.data(), 16), 0u);
    EXPECT_STREQ(kernel.data(), "from user");
    EXPECT_EQ(copy_to_user(user.data(), "to user", 8), 0u);
    EXPECT_STREQ(user.data(), "to user");
  }
  // The mapping ended with its scope, so this 6-byte copy fails whole and the buffer keeps "to
  // user".
  EXPECT_EQ(copy_to_user(user.data(), "again", 6), 6u);
  EXPECT_STREQ(user.data(), "to user");
}

TEST_F(UserAccessTest, ACopyRunningPastTheMappingStopsThereAndZeroesTheRest) {
  std::array<char, 32> user;
  user.fill('u');
  std::array<char, 32> kernel;
  kernel.fill('k');
  sim::UserMapping first(user.data(), 8);
  sim::UserMapping second(user.data() + 8, 8);  // adjacent mappings join
  // The joined mapping covers offsets 0 to 15; reading 20 bytes from offset 4 copies offsets 4 to
  // 15, 12 bytes, reports 8 not copied and zeroes those 8 in the kernel buffer.
  EXPECT_EQ(copy_from_user(kernel.data(), user.data() + 4, 20), 8u);
  EXPECT_EQ(std::string(kernel.data(), 20), std::string(12, 'u') + std::string(8, '\0'));
  // Writing 10 bytes at offset 10 fits 6 before offset 16, so "012345" lands and 4 are reported;
  // offsets 16 and 17 keep their 'u'.
  EXPECT_EQ(copy_to_user(user.data() + 10, "0123456789", 10), 4u);
  EXPECT_EQ(std::string(user.data() + 8, 10), "uu012345uu");
}

TEST_F(UserAccessTest, AccessOkIsALimitTestAndKernelDsLetsKernelPointersThrough) {
  auto at = [](unsigned long a) { return reinterpret_cast<const void*>(a); };
  EXPECT_TRUE(access_ok(VERIFY_READ, at(0x1000), 0x1000));
  EXPECT_TRUE(access_ok(VERIFY_WRITE, at(TASK_SIZE - 16), 16));
  EXPECT_FALSE(access_ok(VERIFY_WRITE, at(TASK_SIZE - 16), 17));
  // 16 bytes starting 5 below the top of the address space run past zero, and the check refuses
  // them.
  EXPECT_FALSE(access_ok(VERIFY_READ, at(~0UL - 4), 16));  // wraps

  char buffer[8] = "kernel";
  char copy[8] = {};
  mm_segment_t old = get_fs();
  EXPECT_TRUE(segment_eq(old, USER_DS));
  set_fs(KERNEL_DS);
  // Under KERNEL_DS the same top address passes and the copy accepts a kernel buffer; after
  // set_fs(old) the same copy fails whole and reports all 8 bytes.
  EXPECT_TRUE(access_ok(VERIFY_READ, at(~0UL - 4), 4));
  EXPECT_EQ(copy_from_user(copy, buffer, sizeof copy), 0u);
  set_fs(old);
  EXPECT_STREQ(copy, "kernel");
  EXPECT_EQ(copy_from_user(copy, buffer, sizeof copy), sizeof copy);
}

}  // namespace
