/*
 * Maps a schedule parameter to its test-name suffix; any value other than Threads or Stress
 * becomes "Deterministic".
 */
#include "schedule_support.h"

namespace kvat_test::schedule {

std::string schedule_name(const ::testing::TestParamInfo<sim::Schedule>& info) {
  switch (info.param) {
    case sim::Schedule::Threads:
      return "Threads";
    case sim::Schedule::Stress:
      return "Stress";
    default:
      return "Deterministic";
  }
}

}  // namespace kvat_test::schedule
