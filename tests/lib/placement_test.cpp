// The pieces of the placement that need no disk: run mapping over a block map the test
// dictates, the fragment list's allocation rules, the comparison's requests in chunks
// of 16 blocks, and the key-block flag.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "abi/control.h"
#include "lib/placement.h"
#include "scripted_system.h"

namespace {

namespace sys = kvat::sys;
using kvat_test::ScriptedSystem;

// A file whose block map is a table, and a control device that answers comparisons
// with "equal" while recording their block counts.
class MappedFile final : public ScriptedSystem {
 public:
  std::vector<int> blocks;  // physical block of each logical block
  std::vector<std::uint32_t> comparedBlocks;
  std::vector<std::uint32_t> comparedBytes;

  sys::Result<int> fibmap(sys::Fd, int logical) override {
    return logical < static_cast<int>(blocks.size()) ? blocks[static_cast<std::size_t>(logical)] : 0;
  }
  sys::Result<sys::Fd> open(std::string_view path, unsigned flags, unsigned mode) override {
    if (path == "/dev/kvat") return ScriptedSystem::open("/dev/null", sys::kReadOnly, 0);
    return ScriptedSystem::open(path, flags, mode);
  }
  sys::Result<sys::Stat> fstat(sys::Fd fd) override {
    auto st = ScriptedSystem::fstat(fd);
    if (st) st->blksize = 4096;
    return st;
  }
  sys::Result<int> kvatIoctlBuffer(sys::Fd, std::uint32_t request, kvat_ioctl_buffer& buffer) override {
    if (request != KVAT_IOC_CHECK_FILE_DATA) return sys::Error{ENOTTY};
    comparedBlocks.push_back(buffer.arg3);
    comparedBytes.push_back(buffer.size);
    buffer.arg2 = 0;
    return 0;
  }
};

class Placement : public ::testing::Test {
 protected:
  MappedFile process;
  sys::ScopedSystem scope{process};
};

TEST_F(Placement, RunsAreCountedAndTheFirstOfTheLongestIsKept) {
  struct Case {
    std::vector<int> blocks;
    int runs, longest, physical, logical;
  };
  const std::vector<Case> cases = {
      {{100, 101, 102, 200, 201, 202}, 2, 3, 100, 0},  // equally long: the first stays
      {{7, 50, 51, 52, 53, 9}, 3, 4, 50, 1},
      {{300}, 1, 1, 300, 0},
  };
  for (const Case& c : cases) {
    process.blocks = c.blocks;
    int runs = 0;
    std::int32_t longest = 0, physical = 0, logical = 0;
    ASSERT_EQ(kvat_longestRun(0, &runs, &longest, &physical, &logical), 0);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(longest, c.longest);
    EXPECT_EQ(physical, c.physical);
    EXPECT_EQ(logical, c.logical);
  }
  process.blocks.clear();
  int runs = 0;
  std::int32_t longest = 0, physical = 0, logical = 0;
  EXPECT_EQ(kvat_longestRun(0, &runs, &longest, &physical, &logical), -1);  // an empty file has no run
  EXPECT_NE(process.errText().find("wrong fragment count (0)!"), std::string::npos);
}

TEST_F(Placement, FragmentListAllocationRules) {
  EXPECT_EQ(kvat_initFragmentList(nullptr, 3), -1);
  kvat_fragment_list list{};
  list.count = 5;
  EXPECT_EQ(kvat_initFragmentList(&list, 0), 0);
  EXPECT_EQ(list.count, 5);  // untouched
  EXPECT_EQ(list.length, nullptr);
  ASSERT_EQ(kvat_initFragmentList(&list, 2), 0);
  EXPECT_NE(list.length, nullptr);
  kvat_freeFragmentList(&list);
  EXPECT_EQ(list.logical_start, nullptr);
  EXPECT_EQ(list.physical_start, nullptr);
  EXPECT_EQ(list.length, nullptr);
  kvat_freeFragmentList(nullptr);
}

TEST_F(Placement, ComparisonGoesInChunksOfSixteenBlocksThenTheRest) {
  const auto path = std::filesystem::temp_directory_path() / ("kvat-compare-" + std::to_string(::getpid()));
  std::fclose(std::fopen(path.c_str(), "w"));
  std::vector<unsigned char> data(40 * 4096 + 100, 0x5A);
  EXPECT_EQ(kvat_checkFileSectors(path.c_str(), 10, data.data(), static_cast<long>(data.size())), 0);
  EXPECT_EQ(process.comparedBlocks, (std::vector<std::uint32_t>{16, 16, 8, 1}));
  EXPECT_EQ(process.comparedBytes, (std::vector<std::uint32_t>{16 * 4096, 16 * 4096, 8 * 4096, 100}));
  process.comparedBlocks.clear();
  EXPECT_EQ(kvat_checkFileSectors(path.c_str(), 10, data.data(), 0), -1);
  EXPECT_TRUE(process.comparedBlocks.empty());  // nothing to compare, no request
  std::filesystem::remove(path);
}

TEST_F(Placement, KeyBlockOnlyWhenTheFlagIsSet) {
  std::vector<unsigned char> data(2048, 0xC5);
  kvat_key_block_flag = 0;
  EXPECT_EQ(kvat_applyKeyBlock(data.data(), static_cast<unsigned>(data.size())), 0);
  EXPECT_EQ(data, std::vector<unsigned char>(2048, 0xC5));
  // Set, it needs the process's keys; without them no block is made.
  kvat_key_block_flag = 1;
  EXPECT_EQ(kvat_applyKeyBlock(data.data(), static_cast<unsigned>(data.size())), -1);
  kvat_key_block_flag = 0;
}

}  // namespace
