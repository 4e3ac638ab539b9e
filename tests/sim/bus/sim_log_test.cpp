// The simulator's log: one prefixed line per message, exact counts, repeated lines bounded.
#include <gtest/gtest.h>

#include <sstream>

#include "bus/sim_log.h"

namespace boardsim {
namespace {

TEST(StreamLog, PrefixesEachChannel) {
  std::ostringstream out;
  StreamLog log(out);
  log.guest_error("uart0", "DR write while TXFF");
  log.unimplemented("scs", "SysTick enabled");
  EXPECT_EQ(out.str(), "guest-error: uart0: DR write while TXFF\nunimplemented: scs: SysTick enabled\n");
  EXPECT_EQ(log.guest_errors(), 1u);
  EXPECT_EQ(log.unimplemented_count(), 1u);
}

TEST(StreamLog, RepeatedLinesAreBoundedButCounted) {
  std::ostringstream out;
  StreamLog log(out);
  for (int i = 0; i < 100; ++i) log.guest_error("pwm0", "reserved bits set");
  log.guest_error("pwm0", "another message");
  const std::string text = out.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), StreamLog::kRepeatLimit + 2);
  EXPECT_NE(text.find("further identical lines suppressed"), std::string::npos);
  EXPECT_NE(text.find("another message"), std::string::npos);
  EXPECT_EQ(log.guest_errors(), 101u);
}

// A guest writing a counter to a register: every line differs, but only in its number. A kind is
// printed kKindLimit times, the next line says the rest are held back, and finish() counts them.
TEST(StreamLog, LinesThatDifferOnlyInNumbersAreCappedPerKindAndCountedAtTheEnd) {
  std::ostringstream out;
  StreamLog log(out);
  constexpr unsigned kWrites = 100000;
  for (unsigned i = 0; i < kWrites; ++i) log.guest_error("uart0", "DR write 0x" + std::to_string(i) + " while TXFF");
  log.guest_error("uart0", "another kind");
  log.finish();
  const std::string text = out.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), StreamLog::kKindLimit + 3);
  EXPECT_NE(text.find("DR write 0x99 while TXFF\n"), std::string::npos);
  EXPECT_EQ(text.find("DR write 0x101 "), std::string::npos);
  EXPECT_NE(text.find("DR write 0x100 while TXFF (100 lines of this kind shown"), std::string::npos);
  EXPECT_NE(text.find("guest-error: uart0: another kind\n"), std::string::npos);
  EXPECT_NE(text.find("(" + std::to_string(kWrites - StreamLog::kKindLimit - 1) +
                      " more lines like 'guest-error: uart0: DR write 0x100 while TXFF' not shown)\n"),
            std::string::npos)
      << text.substr(text.size() - 300);
  EXPECT_EQ(log.guest_errors(), kWrites + 1);
}

// Kinds are told apart by their words: channels and models too.
TEST(StreamLog, KindsAreTheWordsOfALine) {
  std::ostringstream out;
  StreamLog log(out);
  for (unsigned i = 0; i < 150; ++i) {
    log.guest_error("gpiob", "write " + std::to_string(i));
    log.guest_error("gpioc", "write " + std::to_string(i));
    log.unimplemented("gpiob", "write " + std::to_string(i));
  }
  const std::string text = out.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 * (StreamLog::kKindLimit + 1));
}

}  // namespace
}  // namespace boardsim
