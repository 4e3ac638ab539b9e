// The pin recorder's windows and VCD text, fed with hand-made pin changes.
#include "instruments/pin_recorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace boardsim {
namespace {

constexpr Picos kUs = 1'000'000;

PinRecorder two_pins(std::size_t capacity) {
  return PinRecorder({{'B', 4, "PB4", false}, {'A', 1, "PA1", true}}, capacity);
}

TEST(PinRecorderTest, WindowGivesLevelAtStartAndEdgesInside) {
  PinRecorder r = two_pins(16);
  for (Picos t : {10, 20, 30, 40}) r.pin_changed('B', 4, t % 20 != 0, t * kUs);  // up 10, down 20...
  r.pin_changed('B', 4, false, 45 * kUs);  // already low: not an edge
  r.pin_changed('C', 4, true, 46 * kUs);   // another pin: ignored
  const auto w = r.window(0, 15 * kUs, 40 * kUs);
  EXPECT_TRUE(w.complete);
  EXPECT_TRUE(w.level_at_from);
  EXPECT_EQ(w.edges, (std::vector<Picos>{20 * kUs, 30 * kUs, 40 * kUs}));
  const auto before = r.window(0, 0, 5 * kUs);
  EXPECT_FALSE(before.level_at_from);
  EXPECT_TRUE(before.edges.empty());
  EXPECT_TRUE(r.window(1, 0, 50 * kUs).level_at_from);  // PA1 never moved from its initial high
  EXPECT_EQ(r.edges_after(0, 0), 4u);
  EXPECT_EQ(r.edges_after(0, 20 * kUs), 2u);
  EXPECT_EQ(r.edges_after(0, 40 * kUs), 0u);
  EXPECT_FALSE(r.level(0));
}

TEST(PinRecorderTest, OverwrittenHistoryIsReported) {
  PinRecorder r = two_pins(4);
  for (int i = 1; i <= 10; ++i) r.pin_changed('B', 4, i % 2 == 1, static_cast<Picos>(i) * kUs);
  // Kept: edges 7..10 (at 7, 8, 9, 10 us).
  EXPECT_EQ(r.history_from(), 7 * kUs);
  const auto old = r.window(0, 2 * kUs, 8 * kUs);
  EXPECT_FALSE(old.complete);
  EXPECT_EQ(old.edges, (std::vector<Picos>{7 * kUs, 8 * kUs}));
  EXPECT_FALSE(old.level_at_from);  // the level before the rise at 7 us
  const auto kept = r.window(0, 8 * kUs, 20 * kUs);
  EXPECT_TRUE(kept.complete);
  EXPECT_FALSE(kept.level_at_from);
  EXPECT_EQ(kept.edges.size(), 2u);
}

TEST(PinRecorderTest, OlderChangeIsTakenAtTheLatestEdge) {
  PinRecorder r = two_pins(8);
  r.pin_changed('B', 4, true, 10 * kUs);
  r.pin_changed('B', 4, false, 5 * kUs);
  EXPECT_EQ(r.window(0, 0, kUs * 100).edges, (std::vector<Picos>{10 * kUs, 10 * kUs}));
}

TEST(PinRecorderTest, VcdMergesPinsInTimeOrderRelativeToTheStart) {
  PinRecorder r = two_pins(16);
  r.pin_changed('B', 4, true, 1000 * kUs);
  r.pin_changed('A', 1, false, 1000 * kUs + 1'500'000);  // 1.5 us later
  r.pin_changed('B', 4, false, 1002 * kUs);
  const std::string vcd = r.vcd(999 * kUs, 1003 * kUs);
  EXPECT_NE(vcd.find("$comment boardsim pins from 999000 ns $end"), std::string::npos);
  EXPECT_NE(vcd.find("$var wire 1 ! PB4 $end"), std::string::npos);
  EXPECT_NE(vcd.find("$var wire 1 \" PA1 $end"), std::string::npos);
  const std::string body = vcd.substr(vcd.find("$dumpvars"));
  EXPECT_EQ(body, "$dumpvars\n0!\n1\"\n$end\n#1000\n1!\n#2500\n0\"\n#3000\n0!\n#4000\n");
}

}  // namespace
}  // namespace boardsim
