// Library state is per process: simulated processes run in threads of one host process,
// each with its own backend, key record and log path.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/config.h"
#include "lib/keys.h"
#include "lib/log.h"
#include "platform/sys/system.h"
#include "scripted_system.h"

namespace sys = kvat::sys;
using kvat_test::readHostFile;
using kvat_test::ScriptedSystem;
using kvat_test::TempDir;

namespace {

// The umask is a per-process value in the simulated machine as well.
class Process : public ScriptedSystem {
 public:
  // Like the system call, this stores the new mask and returns the previous one. Each Process
  // starts at 022, so a change made by one simulated process does not show in another.
  unsigned umask(unsigned mask) override { return std::exchange(mask_, mask); }

 private:
  unsigned mask_ = 022;
};

TEST(ProcessState, KeyRecordLogPathAndRandomSourceBelongToTheCallingThread) {
  constexpr int kProcesses = 8;
  TempDir dir;
  std::vector<std::string> logs(kProcesses);
  std::vector<std::uint8_t> firstKeyByte(kProcesses);
  // -99 marks a thread that never stored its result.
  std::vector<int> results(kProcesses, -99);

  std::vector<std::thread> threads;
  for (int p = 0; p < kProcesses; ++p) {
    threads.emplace_back([&, p] {
      Process process;
      sys::ScopedSystem scope(process);
      // The counter starts at 16 * p, so process 3 draws 48, 49, and so on. The first key byte
      // then tells whose random bytes a process used.
      process.useCountingRandom(static_cast<std::uint8_t>(16 * p));
      const std::string log = dir / std::string("p").append(std::to_string(p)).append(".log");
      // The path points into `log`, which lives until the lambda ends, so the path is reset to
      // nullptr before then.
      kvat_log_path = log.c_str();
      kvat_config config{};
      int rc = kvat_initGlobalData();
      for (int round = 0; rc == 0 && round < 50; ++round) {
        rc = kvat_initKeys(&config, kvat_getGlobalData());
        if (round == 0) firstKeyByte[p] = kvat_getGlobalData()->entries[1].key[0];
        kvat_logMessage("process %d round %d\n", p, round);
      }
      results[p] = rc;
      kvat_freeGlobalData();
      kvat_log_path = nullptr;
      logs[p] = log;
    });
  }
  // Each thread writes only its own slot of the vectors, and the checks below read them only after
  // every join.
  for (auto& t : threads) t.join();

  for (int p = 0; p < kProcesses; ++p) {
    EXPECT_EQ(results[p], 0);
    EXPECT_EQ(firstKeyByte[p], 16 * p) << "process " << p << " drew another's random bytes";
    const std::string content = readHostFile(logs[p]);
    EXPECT_EQ(content.find("process " + std::to_string(p) + " round 49\n") != std::string::npos,
              true);
    for (int other = 0; other < kProcesses; ++other) {
      if (other == p) continue;
      EXPECT_EQ(content.find("process " + std::to_string(other) + " "), std::string::npos);
    }
  }
  // The main thread never called kvat_initGlobalData, so a null here shows that the key record is
  // kept per thread.
  EXPECT_EQ(kvat_getGlobalData(), nullptr);  // this thread never had one
}

}  // namespace
