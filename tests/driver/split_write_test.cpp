// Cutting a cipher bio into pieces over its own pages.
#include <gtest/gtest.h>

#include <vector>

#include "driver_test.h"
#include "kvat/bind26/bio_road.h"

namespace {

class BioSplit : public kvat_test::DriverTest {};

struct Vec {
  unsigned offset, len;
};

// The bio starts at bi_idx 1. Unit u lies in segment 1 for u below 8, in segment 2 for 8 to 15,
// and from offset 1024 of segment 3 for 16 to 19. A piece from unit 6 therefore starts 6 * 512 =
// 3072 bytes into segment 1.
TEST_F(BioSplit, PiecesTrimTheirFirstAndLastSegment) {
  struct page* pages[4];
  for (auto& page : pages) page = alloc_page(GFP_KERNEL);
  struct bio* bio = bio_alloc(GFP_KERNEL, 4);
  // One segment already done, then 4096 + 4096 + 2048 bytes from sector 1000.
  const Vec vecs[4] = {{0, 512}, {0, 4096}, {0, 4096}, {1024, 2048}};
  // The aggregate order is page, length, offset.
  for (int i = 0; i < 4; i++) bio->bi_io_vec[i] = {pages[i], vecs[i].len, vecs[i].offset};
  bio->bi_vcnt = 4;
  bio->bi_idx = 1;
  bio->bi_size = 10240;
  bio->bi_sector = 1000;
  bio->bi_rw = WRITE;
  kvat_private_extra_data shared{};

  struct Case {
    u32 first, count;
    std::vector<Vec> expected;
  };
  const Case cases[] = {
      {0, 1, {{0, 512}}},
      {6, 5, {{3072, 1024}, {0, 1536}}},           // from the middle of one into the next
      {3, 14, {{1536, 2560}, {0, 4096}, {1024, 512}}},
      {16, 4, {{1024, 2048}}},
      {19, 1, {{2560, 512}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "+" << c.count);
    // Each piece is a clone starting at index 0 whose segments cover exactly the requested units.
    // All pieces share the one kvat_private_extra_data through bi_private, with kv_extraEndIo as
    // their end function.
    struct bio* piece = kv_bioSplit(bio, c.first, c.count, 512, &shared);
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(piece->bi_sector, 1000u + c.first);
    EXPECT_EQ(piece->bi_size, c.count * 512);
    EXPECT_EQ(piece->bi_idx, 0);
    ASSERT_EQ(piece->bi_vcnt, c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); i++) {
      EXPECT_EQ(piece->bi_io_vec[i].bv_offset, c.expected[i].offset) << i;
      EXPECT_EQ(piece->bi_io_vec[i].bv_len, c.expected[i].len) << i;
    }
    EXPECT_TRUE(bio_flagged(piece, BIO_CLONED));
    EXPECT_EQ(piece->bi_end_io, kv_extraEndIo);
    EXPECT_EQ(piece->bi_private, &shared);
    bio_put(piece);
  }
  // A count of zero, a range running past unit 19 and a first unit of 20 all yield no piece.
  EXPECT_EQ(kv_bioSplit(bio, 3, 0, 512, &shared), nullptr);
  EXPECT_EQ(kv_bioSplit(bio, 18, 3, 512, &shared), nullptr);  // runs past the bio
  EXPECT_EQ(kv_bioSplit(bio, 20, 1, 512, &shared), nullptr);
  bio_put(bio);
  for (auto& page : pages) __free_page(page);
}

}  // namespace
