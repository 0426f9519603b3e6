// The generator state and the key wrapping's curve belong to the calling thread: simulated
// processes run as threads of one host process.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include "crypto_reference.h"
#include "lib/key_wrap.h"
#include "lib/owf.h"
#include "platform/sys/forwarding.h"
#include "platform/sys/system.h"

namespace sys = kvat::sys;

namespace {

constexpr int kProcesses = 6;
constexpr int kDraws = 20;

// Gives each simulated process a fixed time and clock derived from its number, while all other
// calls go to the host.
class ProcessClock : public sys::ForwardingSystem {
 public:
  explicit ProcessClock(int process) : ForwardingSystem(sys::hostSystem()), process_(process) {}
  std::int64_t time() override { return 1000 + process_; }
  long clock() override { return 77 * process_; }

 private:
  int process_;
};

// Resets the calling thread's generator, then draws 20 blocks of 16 bytes; under a fixed clock the
// sequence can be repeated.
std::vector<unsigned char> drawSequence() {
  kvat_randomReset();
  std::vector<unsigned char> out(16 * kDraws);
  for (int i = 0; i < kDraws; ++i) kvat_randomBytes(16, out.data() + 16 * i);
  return out;
}

TEST(CryptoState, GeneratorAndCurveBelongToTheCallingThread) {
  std::vector<std::vector<unsigned char>> expected(kProcesses);
  // The reference sequences are drawn one process after another on this thread.
  for (int p = 0; p < kProcesses; ++p) {
    ProcessClock clock(p);
    sys::ScopedSystem scope(clock);
    expected[p] = drawSequence();
  }
  kvat_randomReset();

  std::vector<std::vector<unsigned char>> drawn(kProcesses);
  std::vector<std::array<unsigned char, KVAT_WRAPPED_KEY_BLOCK_SIZE>> blocks(kProcesses);
  // -99 marks a thread that never stored a result.
  std::vector<int> results(kProcesses, -99);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProcesses; ++p) {
    // p is captured by value so each thread keeps its own number; the shared vectors are written
    // only at index p.
    threads.emplace_back([&, p] {
      ProcessClock clock(p);
      sys::ScopedSystem scope(clock);
      drawn[p] = drawSequence();
      std::memset(blocks[p].data(), p + 1, blocks[p].size());
      results[p] = kvat_eccWrapBlock(blocks[p].data());
    });
  }
  for (std::thread& t : threads) t.join();

  for (int p = 0; p < kProcesses; ++p) {
    // Each thread's draws match its serial reference only if no other thread's draws or clock
    // reached its generator.
    EXPECT_EQ(drawn[p], expected[p]) << "process " << p;
    ASSERT_EQ(results[p], 0) << "process " << p;
    // The block must unwrap to KVAT_WRAPPED_PLAINTEXT_LENGTH bytes of p+1, so each thread's
    // wrapping worked on its own intact state.
    EXPECT_EQ(kvat_test::crypto_reference::unwrapKeyBlock(blocks[p].data()),
              std::vector<unsigned char>(KVAT_WRAPPED_PLAINTEXT_LENGTH, static_cast<unsigned char>(p + 1)))
        << "process " << p;
  }
}

}  // namespace
