// The shared counter: counts, event times and entries as a table of cases, each from a fresh
// counter with a 10 ps tick started at time 0 unless the row's changes say otherwise.
#include "bus/counter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

namespace boardsim {
namespace {

using Shape = Counter::Shape;
constexpr Picos kTick = 10;

// With top 3 the edges fall at 10, 20, 30 and so on. Down and Up then repeat every 4 ticks (40
// ps), UpDown every 6 (60 ps); the expected times in the tables follow from this.
Counter started(Shape shape, std::uint64_t top) {
  Counter c(shape, top);
  c.set_tick(kTick, 0);
  c.start(0);
  return c;
}

struct ValueCase {
  const char* name;
  Shape shape;
  std::uint64_t top;
  // Runs on the already started counter and carries its own times, so a row's query time must not
  // lie before its last change.
  std::function<void(Counter&)> changes;  // made before the query
  Picos at;
  std::uint64_t expected;
};

// Rows that share a change query it on both sides of an edge. After load(10, 5) the edges move to
// 15, 25 and so on, zero comes at 5 + 10 * 10 = 105, and the old top 3 returns at 115. After
// set_tick(20, 55) the count stays 95 until 75, one full new tick after the change.
const ValueCase kValues[] = {
    {"down: top at the start", Shape::Down, 3, nullptr, 0, 3},
    {"down: holds until the first tick", Shape::Down, 3, nullptr, 9, 3},
    {"down: one count per tick", Shape::Down, 3, nullptr, 20, 1},
    {"down: zero at the last position", Shape::Down, 3, nullptr, 30, 0},
    {"down: reloads after zero", Shape::Down, 3, nullptr, 40, 3},
    {"down: second period", Shape::Down, 3, nullptr, 55, 2},
    {"up: counts from zero", Shape::Up, 3, nullptr, 30, 3},
    {"up: wraps to zero", Shape::Up, 3, nullptr, 40, 0},
    {"updown: top at the middle", Shape::UpDown, 3, nullptr, 30, 3},
    {"updown: then down", Shape::UpDown, 3, nullptr, 50, 1},
    {"updown: zero starts the next period", Shape::UpDown, 3, nullptr, 60, 0},
    {"updown: top 0 holds 0", Shape::UpDown, 0, nullptr, 1000, 0},
    {"down: new top waits for the next period", Shape::Down, 3, [](Counter& c) { c.set_top(1, 15); }, 30, 0},
    {"down: new top after the reload", Shape::Down, 3, [](Counter& c) { c.set_top(1, 15); }, 40, 1},
    {"down: new top's second period", Shape::Down, 3, [](Counter& c) { c.set_top(1, 15); }, 60, 1},
    {"down: load sets the count now", Shape::Down, 3, [](Counter& c) { c.load(10, 5); }, 5, 10},
    {"down: loaded count ticks from the load", Shape::Down, 3, [](Counter& c) { c.load(10, 5); }, 15, 9},
    {"down: loaded period ends at zero", Shape::Down, 3, [](Counter& c) { c.load(10, 5); }, 105, 0},
    {"down: then the top again", Shape::Down, 3, [](Counter& c) { c.load(10, 5); }, 115, 3},
    {"up: a load above the top counts to it, then wraps", Shape::Up, 3, [](Counter& c) { c.load(5, 0); }, 10, 0},
    {"clock change keeps the count", Shape::Down, 100, [](Counter& c) { c.set_tick(20, 55); }, 74, 95},
    {"clock change: next tick one new period later", Shape::Down, 100, [](Counter& c) { c.set_tick(20, 55); }, 75,
     94},
    {"clock stopped: count holds", Shape::Down, 100, [](Counter& c) { c.set_tick(0, 35); }, 10'000, 97},
    {"stop holds the count", Shape::Down, 3, [](Counter& c) { c.stop(25); }, 100, 1},
    {"start resumes one tick later", Shape::Down, 3,
     [](Counter& c) {
       // Edges at 10 and 20 leave the count at 1. The 5 ps already spent in the third tick are
       // dropped: the restart at 100 puts the next edge at 110.
       c.stop(25);
       c.start(100);
     },
     110, 0},
    {"restart: new shape from its first position", Shape::Down, 3, [](Counter& c) { c.restart(Shape::Up, 7, 33); },
     53, 2},
    {"64-bit count", Shape::Down, ~std::uint64_t{0}, nullptr, 1'000'000, ~std::uint64_t{0} - 100'000},
};

TEST(CounterTest, CountAtATime) {
  for (const ValueCase& row : kValues) {
    Counter c = started(row.shape, row.top);
    if (row.changes) row.changes(c);
    EXPECT_EQ(c.value(row.at), row.expected) << row.name;
  }
}

struct EventCase {
  const char* name;
  Shape shape;
  std::uint64_t top;
  std::function<void(Counter&)> changes;
  // The count whose next entry is sought, strictly later than `after`.
  std::uint64_t count;
  Picos after;
  Picos expected;
};

// The clock-change row shows the arithmetic: at 15 the count is 2, the new 100 ps tick puts edges
// at 115 and 215, and the second of them reaches 0. In the last row zero is 2^64 - 1 ticks away,
// and the expected answer is kNever.
const EventCase kEvents[] = {
    {"down: first zero", Shape::Down, 3, nullptr, 0, 0, 30},
    {"down: strictly after: the next period's zero", Shape::Down, 3, nullptr, 0, 30, 70},
    {"down: the top is entered at the reload", Shape::Down, 3, nullptr, 3, 0, 40},
    {"up: top", Shape::Up, 3, nullptr, 3, 0, 30},
    {"up: zero at the wrap", Shape::Up, 3, nullptr, 0, 0, 40},
    {"updown: rising pass", Shape::UpDown, 3, nullptr, 2, 0, 20},
    {"updown: falling pass", Shape::UpDown, 3, nullptr, 2, 20, 40},
    {"updown: next period's rising pass", Shape::UpDown, 3, nullptr, 2, 40, 80},
    {"updown: zero", Shape::UpDown, 3, nullptr, 0, 0, 60},
    {"updown top 0: every tick is a zero", Shape::UpDown, 0, nullptr, 0, 25, 30},
    {"a count above the top is never reached", Shape::Down, 3, nullptr, 5, 0, kNever},
    {"new top: the zero of the period in progress stays", Shape::Down, 3, [](Counter& c) { c.set_top(1, 15); }, 0, 15,
     30},
    {"new top: the period after runs with it", Shape::Down, 3, [](Counter& c) { c.set_top(1, 15); }, 0, 30, 50},
    {"clock change moves the event", Shape::Down, 3, [](Counter& c) { c.set_tick(100, 15); }, 0, 15, 215},
    {"stopped: no event", Shape::Down, 3, [](Counter& c) { c.stop(5); }, 0, 5, kNever},
    {"no clock: no event", Shape::Down, 3, [](Counter& c) { c.set_tick(0, 5); }, 0, 5, kNever},
    {"beyond the time range: never", Shape::Down, ~std::uint64_t{0}, nullptr, 0, 0, kNever},
};

TEST(CounterTest, NextTimeAtACount) {
  for (const EventCase& row : kEvents) {
    Counter c = started(row.shape, row.top);
    if (row.changes) row.changes(c);
    EXPECT_EQ(c.next_time_at(row.count, row.after), row.expected) << row.name;
  }
}

// The interval excludes its start and includes its end, so adjoining intervals neither miss an
// entry nor count it twice.
TEST(CounterTest, EntriesCountEveryPassInTheInterval) {
  const Counter down = started(Shape::Down, 3);
  EXPECT_EQ(down.entries(0, 0, 29), 0u);
  EXPECT_EQ(down.entries(0, 0, 30), 1u);  // an entry at `to` counts
  EXPECT_EQ(down.entries(0, 30, 69), 0u);  // one at `from` does not
  // The first zero is at 30 and another follows every 40 ps: 1 + 4'000'000 / 40 = 100'001.
  EXPECT_EQ(down.entries(0, 0, 4'000'030), 100'001u);
  const Counter updown = started(Shape::UpDown, 3);
  EXPECT_EQ(updown.entries(2, 0, 60), 2u);  // both passes of a period
  EXPECT_EQ(updown.entries(3, 0, 600), 10u);
  // Top 0 gives a period of one tick, and each edge from 10 to 50 enters zero again.
  const Counter hold = started(Shape::UpDown, 0);
  EXPECT_EQ(hold.entries(0, 0, 50), 5u);
}

TEST(CounterTest, DirectionAndEdges) {
  const Counter c = started(Shape::UpDown, 3);
  EXPECT_FALSE(c.counting_down(25));
  EXPECT_FALSE(c.counting_down(30));  // at the top: the turn
  EXPECT_TRUE(c.counting_down(45));
  EXPECT_FALSE(c.counting_down(60));
  EXPECT_EQ(c.last_edge(47), 40u);
  // Position counts ticks since the period began, not the count: at 47 it is 4 while the count is
  // 2, on the way down.
  EXPECT_EQ(c.position(47), 4u);
  EXPECT_EQ(c.period_ticks(), 6u);
}

// The counter against a reference that moves one tick at a time, under random changes: the count
// and the next entry of a count must agree at every step.
class SteppedCounter {
 public:
  SteppedCounter(Shape shape, std::uint64_t top) : shape_(shape), top_(top), current_top_(top) {}
  void set_tick(Picos tick, Picos now) {
    // Edges already due must be stepped with the old tick before it is replaced; the other changes
    // catch up first for the same reason.
    catch_up(now);
    tick_ = tick;
    next_edge_ = now + tick;
  }
  void start(Picos now) {
    // Starting a running counter must keep its phase; without this return the next edge would be
    // pushed back.
    if (running_) return;
    running_ = true;
    next_edge_ = now + tick_;
  }
  void stop(Picos now) {
    // Must come before running_ is cleared, because catch_up does nothing on a stopped counter.
    catch_up(now);
    running_ = false;
  }
  void set_top(std::uint64_t top, Picos now) {
    catch_up(now);
    // Only the next period's top changes; step() copies it to current_top_ at the wrap.
    top_ = top;
  }
  void load(std::uint64_t count, Picos now) {
    catch_up(now);
    // Down treats the loaded count as the top of a fresh period. The other shapes place the
    // position at the count and stretch this one period if the count exceeds the top: Up with top
    // 3 loaded with 5 wraps to 0 on the next tick, then runs to 3 again.
    current_top_ = shape_ == Shape::Down ? count : std::max(top_, count);
    pos_ = shape_ == Shape::Down ? 0 : count;
    next_edge_ = now + tick_;
  }
  std::uint64_t value(Picos now) {
    catch_up(now);
    return count();
  }
  Picos next_time_at(std::uint64_t count_wanted, Picos after) {
    // The search steps a copy, so looking ahead leaves the counter where it is. Catching up to
    // `after` uses up an edge exactly at that time, which makes the result strictly later.
    SteppedCounter copy = *this;
    copy.catch_up(after);
    if (!copy.running_ || copy.tick_ == 0) return kNever;
    for (int i = 0; i < 10'000; ++i) {
      // Saved first, since step() moves next_edge_ on to the following tick.
      const Picos edge = copy.next_edge_;
      copy.step();
      if (copy.count() == count_wanted) return edge;
    }
    return kNever;  // not within the bound: the rows keep counts small
  }

 private:
  std::uint64_t length(std::uint64_t top) const {
    // Top 3 gives the counts 0 1 2 3 2 1, six positions; the closing zero belongs to the next
    // period.
    if (shape_ == Shape::UpDown) return top == 0 ? 1 : 2 * top;
    return top + 1;
  }
  std::uint64_t count() const {
    if (shape_ == Shape::Down) return current_top_ - pos_;
    if (shape_ == Shape::Up) return pos_;
    // Past the top the count mirrors back: with top 3, position 4 gives 6 - 4 = 2.
    return pos_ <= current_top_ ? pos_ : 2 * current_top_ - pos_;
  }
  void step() {
    next_edge_ += tick_;
    if (++pos_ < length(current_top_)) return;
    pos_ = 0;
    current_top_ = top_;
  }
  void catch_up(Picos now) {
    // With a zero tick next_edge_ would never pass now and the loop below would not end.
    if (!running_ || tick_ == 0) return;
    while (next_edge_ <= now) step();
  }

  Shape shape_;
  std::uint64_t top_, current_top_;
  std::uint64_t pos_ = 0;
  Picos tick_ = 0;
  Picos next_edge_ = 0;
  bool running_ = false;
};

TEST(CounterTest, AgreesWithATickByTickReference) {
  // The fixed seed makes each run replay the same changes, so a reported step can be reproduced.
  std::mt19937_64 random(20261225);
  for (const Shape shape : {Shape::Down, Shape::Up, Shape::UpDown}) {
    for (int run = 0; run < 40; ++run) {
      const std::uint64_t top = random() % 12;
      Counter fast(shape, top);
      SteppedCounter slow(shape, top);
      Picos now = 0;
      fast.set_tick(7, now);
      slow.set_tick(7, now);
      fast.start(now);
      slow.start(now);
      for (int step = 0; step < 60; ++step) {
        // An advance of 0 is possible, so several changes can land on the same instant.
        now += random() % 40;
        // Values 5 to 7 fall to the default, so some steps only let time pass.
        switch (random() % 8) {
          case 0: {
            const std::uint64_t t = random() % 12;
            fast.set_top(t, now);
            slow.set_top(t, now);
            break;
          }
          case 1: {
            // Loads reach 13 while tops stop at 11, which exercises loads above the top.
            const std::uint64_t c = random() % 14;
            fast.load(c, now);
            slow.load(c, now);
            break;
          }
          case 2: {
            const Picos tick = 1 + random() % 9;
            fast.set_tick(tick, now);
            slow.set_tick(tick, now);
            break;
          }
          case 3:
            fast.stop(now);
            slow.stop(now);
            break;
          case 4:
            fast.start(now);
            slow.start(now);
            break;
          default: break;
        }
        const std::string where = std::to_string(static_cast<int>(shape)) + "/" + std::to_string(run) + "/" +
                                  std::to_string(step) + " at " + std::to_string(now);
        // ASSERT ends the test at the first mismatch, as later steps would only repeat the
        // divergence.
        ASSERT_EQ(fast.value(now), slow.value(now)) << where;
        const std::uint64_t wanted = random() % 12;
        ASSERT_EQ(fast.next_time_at(wanted, now), slow.next_time_at(wanted, now)) << where << " count " << wanted;
      }
    }
  }
}

}  // namespace
}  // namespace boardsim
