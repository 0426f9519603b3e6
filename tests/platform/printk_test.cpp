// printk's lines and levels, panic and BUG.
#include <kernel/jiffies.h>
#include <kernel/printk.h>
#include <sim/gtest.h>

#include <string>
#include <vector>

namespace {

using PrintkTest = sim::DeterministicKernelTest;

std::vector<std::pair<int, std::string>> lines() {
  std::vector<std::pair<int, std::string>> out;
  for (auto& l : sim::take_klog()) out.emplace_back(l.level, l.text);
  return out;
}

using Lines = std::vector<std::pair<int, std::string>>;

// With no prefix a line gets level 4, and a "<n>" prefix is taken only at the start of a line. So
// "<3>first\n<6>second\nthird\n" yields three lines at levels 3, 6 and 4. "<2>" mid-line and "<9>"
// stay in the text.
TEST_F(PrintkTest, LevelsCountOnlyAtTheStartOfALine) {
  printk("Kelvatra driver version %d.%d\n", 0, 8);
  printk(KERN_EMERG "kv_requestFunction(): SERIOUS ERROR\n");
  printk("<3>first\n<6>second\nthird\n");
  printk("mid <2> line\n");
  printk("<9>not a level\n");
  EXPECT_EQ(lines(), (Lines{{4, "Kelvatra driver version 0.8"},
                            {0, "kv_requestFunction(): SERIOUS ERROR"},
                            {3, "first"},
                            {6, "second"},
                            {4, "third"},
                            {4, "mid <2> line"},
                            {4, "<9>not a level"}}));
}

// Text without a newline is held until a later call ends the line, and the whole line takes the
// level of its first piece. A "<5>" that arrives in a continuation is kept as text.
TEST_F(PrintkTest, TextWithoutNewlineContinuesTheLine) {
  printk("Kelvatra activated for disk: ");
  EXPECT_TRUE(sim::klog().empty());  // only complete lines are logged
  printk("%s ", "hda");
  printk("%s ", "sdb");
  printk("\n");
  printk("<1>alert ");
  printk("<5>stays text\n");
  EXPECT_EQ(lines(), (Lines{{4, "Kelvatra activated for disk: hda sdb "}, {1, "alert <5>stays text"}}));
}

TEST_F(PrintkTest, ReturnsTheLengthAndFormatsAsTheKernelDoes) {
  // The return value counts the newline: 8+1+4+1+2+1+2 characters plus "\n" make 20.
  EXPECT_EQ(printk("%08lX %04X %02x %i\n", 0xABCDUL, 0x1fu, 10u, -3), 20);
  EXPECT_TRUE(sim::klog_contains("0000ABCD 001F 0a -3"));
  std::string long_text(1000, 'x');
  // A 1000-character line comes back whole, not cut.
  printk("%s\n", long_text.c_str());
  EXPECT_EQ(sim::klog().back().text, long_text);
}

// panic drops the trailing newline from the message and never returns, so `after` stays false. It
// logs at level 0 with a "Kernel panic: " prefix and files one "panic" report.
TEST_F(PrintkTest, PanicLogsReportsAndUnwindsToCatchPanic) {
  std::string message;
  bool after = false;
  EXPECT_TRUE(sim::catch_panic(
      [&] {
        panic("kv_requestExtraHandling: %s\n", "no memory");
        after = true;
      },
      &message));
  EXPECT_FALSE(after);
  EXPECT_EQ(message, "kv_requestExtraHandling: no memory");
  EXPECT_TRUE(sim::panicked());
  EXPECT_EQ(sim::klog().back().level, 0);
  EXPECT_EQ(sim::klog().back().text, "Kernel panic: kv_requestExtraHandling: no memory");
  EXPECT_EQ(take_reports("panic").size(), 1u);
}

TEST_F(PrintkTest, BugNamesItsSiteAndBugOnOnlyFiresWhenTrue) {
  EXPECT_FALSE(sim::catch_panic([] { BUG_ON(1 + 1 == 3); }));
  std::string message;
  EXPECT_TRUE(sim::catch_panic([] { BUG_ON(1 + 1 == 2); }, &message));
  // rfind(..., 0) == 0 tests that the message starts with the site prefix.
  EXPECT_EQ(message.rfind("kernel BUG at printk_test.cpp:", 0), 0u) << message;
  EXPECT_EQ(take_reports("bug").size(), 1u);
}

// This is a plain TEST, so the kernel is booted inside the death statement.
TEST(PrintkDeathTest, APanicOnTheHarnessOutsideCatchPanicAborts) {
  EXPECT_DEATH(
      {
        sim::boot({1, sim::Schedule::Deterministic});
        panic("lost");
      },
      "kernel panic on a harness thread outside sim::catch_panic: lost");
}

// Jiffies start 300 s of ticks below 2^32, so advancing by 300000 wraps the counter to 0.
// time_after and time_before still order the two values across the wrap.
TEST_F(PrintkTest, JiffiesStartFiveMinutesBeforeTheWrap) {
  EXPECT_EQ(HZ, 1000);
  unsigned long start = jiffies;
  EXPECT_EQ(start, 0x100000000UL - 300 * 1000);
  sim::advance_jiffies(300 * 1000);
  EXPECT_EQ(static_cast<unsigned long>(jiffies), 0u);
  EXPECT_TRUE(time_after(jiffies, start));
  EXPECT_TRUE(time_before(start, jiffies));
}

}  // namespace
