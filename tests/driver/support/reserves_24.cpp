// The buffer-head binding's reserve lists and cache, for the driver tests' fixture.
#include <gtest/gtest.h>

#include "driver_test.h"
#include "kvat/crypt_request.h"

namespace kvat_test {

void reset_reserves() {
  INIT_LIST_HEAD(&emergency_pages);
  INIT_LIST_HEAD(&emergency_bhs);
  emergency_reqs = nullptr;
  nr_emergency_bhs = 0;
  atomic_set(&emergency_bhs_used, 0);
  atomic_set(&emergency_bhs_failed, 0);
  atomic_set(&emergency_reqs_failed, 0);
}

void destroy_caches() { EXPECT_EQ(kmem_cache_destroy(hwreq_cachep), 0); }

}  // namespace kvat_test
