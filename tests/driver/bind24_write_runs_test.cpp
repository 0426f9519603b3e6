// The run machine of the buffer-head binding: which pieces of a write reach the disk,
// and where.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "kvat/bind24/write_runs.h"

namespace {

// begin, end, redirected, target
using Piece = std::tuple<int, int, int, unsigned>;

// ignores lists the sector indices that are dropped. runs holds the expected pieces as inclusive
// index ranges, and ends_dropped is true exactly where the last sector is among the ignores.
struct Case {
  const char* what;
  unsigned sectors;
  std::vector<std::pair<int, unsigned>> redirects;  // index, target
  std::vector<int> ignores;
  std::vector<Piece> runs;
  bool ends_dropped;
};

// A redirect run grows while each target follows the one before it. In one case, indices 0→6 and
// 1→7 merge into {0,1,1,6}, while 2→20 breaks the sequence and starts its own run; 3..7 then form
// a single normal run.
const Case kCases[] = {
    {"sector 0 of the installation disk goes to 6, the rest of the page is dropped", 8, {{0, 6}},
     {1, 2, 3, 4, 5, 6, 7}, {{0, 0, 1, 6}}, true},
    {"every sector dropped", 8, {}, {0, 1, 2, 3, 4, 5, 6, 7}, {}, true},
    {"the page's second half belongs to a loader file", 8, {}, {4, 5, 6, 7}, {{0, 3, 0, 0}}, true},
    {"a dropped run in the middle", 8, {}, {2, 3}, {{0, 1, 0, 0}, {4, 7, 0, 0}}, false},
    {"a redirect between two normal runs", 8, {{3, 6}}, {}, {{0, 2, 0, 0}, {3, 3, 1, 6}, {4, 7, 0, 0}}, false},
    {"redirects grow while their targets follow each other", 8, {{0, 6}, {1, 7}, {2, 20}}, {},
     {{0, 1, 1, 6}, {2, 2, 1, 20}, {3, 7, 0, 0}}, false},
    {"a redirect after a dropped sector, then normal ones", 8, {{1, 6}}, {0}, {{1, 1, 1, 6}, {2, 7, 0, 0}},
     false},
    {"a redirect run closed by a dropped sector", 4, {{0, 6}, {1, 7}}, {2}, {{0, 1, 1, 6}, {3, 3, 0, 0}}, false},
    {"a two-sector buffer ending in a redirect", 2, {{1, 6}}, {}, {{0, 0, 0, 0}, {1, 1, 1, 6}}, false},
};

TEST(WriteRuns, EachKindOfSectorGoesItsOwnWay) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    kvat_extra_handling extra{};
    extra.activated = 1;
    for (const auto& [index, target] : c.redirects) {
      extra.redirect[extra.redirect_number] = static_cast<u8>(index);
      extra.redirect_to[extra.redirect_number++] = target;
    }
    for (int index : c.ignores) extra.ignore[extra.ignore_number++] = static_cast<u8>(index);

    // There is room for one run per sector.
    kvat_write_run runs[KVAT_BH_MAX_SECTORS];
    // ends_dropped starts at -1 so that the check also proves kv_cutWrite set it.
    int ends_dropped = -1;
    const int count = kv_cutWrite(&extra, c.sectors, runs, &ends_dropped);
    std::vector<Piece> got;
    for (int i = 0; i < count; ++i) got.emplace_back(runs[i].begin, runs[i].end, runs[i].redirected, runs[i].target);
    EXPECT_EQ(got, c.runs);
    EXPECT_EQ(ends_dropped, c.ends_dropped ? 1 : 0);
  }
}

}  // namespace
