// The bio binding's reserve pools and caches, for the driver tests' fixture.
#include <gtest/gtest.h>

#include "driver_test.h"
#include "kvat/crypt_request.h"

namespace kvat_test {

void reset_reserves() {
  extra_cachep = nullptr;
  emergency_reqs = nullptr;
  emergency_pages = nullptr;
}

void destroy_caches() {
  EXPECT_EQ(kmem_cache_destroy(extra_cachep), 0);
  EXPECT_EQ(kmem_cache_destroy(hwreq_cachep), 0);
}

}  // namespace kvat_test
