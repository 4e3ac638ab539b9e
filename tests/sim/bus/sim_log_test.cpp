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

}  // namespace
}  // namespace boardsim
