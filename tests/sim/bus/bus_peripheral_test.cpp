// The board's bus: clock gating through the real system-control model, unmapped blocks, model
// catch-up before each access, fault injection and the access trace.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/core_support.h"
#include "bus/peripheral_bus.h"
#include "models/sysctl.h"

namespace boardsim::testing {
namespace {

constexpr Picos kCycle = 62'500;  // 16 MHz after reset
constexpr std::uint32_t kPortB = 0x4000'5000, kPortBAhb = 0x4005'9000;
constexpr std::uint32_t kRcgcGpio = 0x400F'E608, kGpioHbCtl = 0x400F'E06C;

// Records what reached it and when it was last caught up.
class FakeModel : public Peripheral {
 public:
  FakeModel(std::string name, std::vector<std::string>& order) : name_(std::move(name)), order_(order) {}
  std::string_view name() const override { return name_; }
  bool read(std::uint32_t offset, unsigned, Picos now, std::uint32_t& value) override {
    seen.push_back({offset, now, advanced_to});
    value = 0x1234;
    return true;
  }
  bool write(std::uint32_t offset, unsigned, std::uint32_t, Picos now) override {
    seen.push_back({offset, now, advanced_to});
    return true;
  }
  void advance_to(Picos now) override {
    advanced_to = now;
    order_.push_back(name_);
  }
  struct Seen {
    std::uint32_t offset;
    Picos now, advanced_to;
  };
  std::vector<Seen> seen;
  Picos advanced_to = 0;

 private:
  std::string name_;
  std::vector<std::string>& order_;
};

// SysCtl that also reports its catch-up order.
class OrderedSysCtl : public SysCtl {
 public:
  OrderedSysCtl(SimLog& log, std::vector<std::string>& order) : SysCtl(log), order_(order) {}
  void advance_to(Picos now) override {
    order_.push_back("sysctl");
    SysCtl::advance_to(now);
  }

 private:
  std::vector<std::string>& order_;
};

class BusTest : public ::testing::Test {
 protected:
  BusTest() {
    bus.map(0x400F'E000, sysctl);
    bus.map(kPortB, port, {GateClass::Gpio, 1, Aperture::Apb});
    bus.map(kPortBAhb, port, {GateClass::Gpio, 1, Aperture::Ahb});
    bus.map(0x4000'C000, other, {GateClass::Uart, 0});
    bus.set_clock_gates(&sysctl);
    bus.set_scs(&scs);
    bus.set_models({&sysctl, &port, &other});
  }
  bool rd(std::uint32_t address, Picos now, std::uint32_t& value) {
    return bus.read(address, 4, {now, now / kCycle, 0x100}, value);
  }
  bool rd(std::uint32_t address, Picos now) {
    std::uint32_t v = 0;
    return rd(address, now, v);
  }
  bool wr(std::uint32_t address, std::uint32_t value, Picos now) {
    return bus.write(address, 4, value, {now, now / kCycle, 0x100});
  }

  RecordingLog log;
  std::vector<std::string> order;
  OrderedSysCtl sysctl{log, order};
  FakeModel port{"gpioB", order}, other{"uart0", order};
  Scs scs{log};
  PeripheralBus bus{log};
};

TEST_F(BusTest, ClosedGateIsABusFault) {
  EXPECT_FALSE(rd(kPortB, 0));
  EXPECT_TRUE(port.seen.empty());
  EXPECT_TRUE(RecordingLog::mentions(log.guest, "clock gate closed"));
}

TEST_F(BusTest, GateOpensThreeSystemClocksAfterTheWrite) {
  const Picos opened = 10 * kCycle;
  ASSERT_TRUE(wr(kRcgcGpio, 1u << 1, opened));
  EXPECT_FALSE(rd(kPortB, opened + 3 * kCycle - 1));
  EXPECT_TRUE(RecordingLog::mentions(log.guest, "less than 3 system clocks"));
  std::uint32_t v = 0;
  EXPECT_TRUE(rd(kPortB + 0x400, opened + 3 * kCycle, v));
  EXPECT_EQ(v, 0x1234u);
  ASSERT_EQ(port.seen.size(), 1u);
  EXPECT_EQ(port.seen[0].offset, 0x400u);
}

TEST_F(BusTest, OnlyTheApertureGpiohbctlSelectsIsOpen) {
  ASSERT_TRUE(wr(kRcgcGpio, 1u << 1, 0));
  const Picos later = 100 * kCycle;
  EXPECT_TRUE(rd(kPortB, later));
  EXPECT_FALSE(rd(kPortBAhb, later));
  ASSERT_TRUE(wr(kGpioHbCtl, 0x7E00 | (1u << 1), later));
  EXPECT_FALSE(rd(kPortB, later + kCycle));
  EXPECT_TRUE(rd(kPortBAhb, later + kCycle));
}

TEST_F(BusTest, BlocksWithoutAModelAreNamedFaults) {
  EXPECT_FALSE(rd(0x4000'8004, 0));
  EXPECT_TRUE(RecordingLog::mentions(log.guest, "SSI0, not on this board"));
  EXPECT_FALSE(wr(0x4008'0000, 1, 0));
  EXPECT_TRUE(RecordingLog::mentions(log.guest, "no peripheral there"));
}

TEST_F(BusTest, EveryModelCatchesUpBeforeTheAccessSystemControlFirst) {
  ASSERT_TRUE(wr(kRcgcGpio, 1u << 1, 0));
  ASSERT_TRUE(wr(0x400F'E060, 0x078E'3AD0, 0));  // main oscillator on: system control has an event due
  order.clear();
  const Picos t = 2 * kPicosPerSecond / 1000;
  EXPECT_TRUE(rd(kPortB, t));
  EXPECT_EQ(order, (std::vector<std::string>{"sysctl", "gpioB", "uart0"}));
  EXPECT_EQ(port.seen.back().advanced_to, t);
  EXPECT_EQ(other.advanced_to, t);
}

// A model that says when its next event is due.
class ScheduledModel : public FakeModel {
 public:
  using FakeModel::FakeModel;
  Picos next_event() const override { return next; }
  Picos next = kNever;
};

TEST(BusScheduleTest, OnlyDueModelsAreAdvancedAndAnAccessedModelIsAskedAgain) {
  RecordingLog log;
  std::vector<std::string> order;
  ScheduledModel early{"early", order}, late{"late", order};
  PeripheralBus bus{log};
  bus.map(0x4000'C000, early);
  bus.map(0x4000'D000, late);
  bus.set_models({&early, &late});
  early.next = 100;
  late.next = 1'000;
  bus.advance_models(50);  // both are asked first: nothing is known of them yet
  order.clear();
  bus.advance_models(99);
  EXPECT_TRUE(order.empty());
  bus.advance_models(100);
  EXPECT_EQ(order, (std::vector<std::string>{"early"}));
  EXPECT_EQ(early.advanced_to, 100u);
  // The early model now has nothing pending; an access to the late one may schedule it anew.
  early.next = kNever;
  bus.advance_models(101);
  order.clear();
  late.next = 500;
  std::uint32_t v = 0;
  ASSERT_TRUE(bus.read(0x4000'D000, 4, {200, 0, 0}, v));
  EXPECT_TRUE(order.empty());  // at 200 neither is due
  bus.advance_models(499);
  EXPECT_TRUE(order.empty());
  bus.advance_models(500);
  EXPECT_EQ(order, (std::vector<std::string>{"late"}));
  late.next = kNever;
  bus.advance_models(501);
  // A host-side change reaches the schedule through refresh_events.
  order.clear();
  early.next = 600;
  bus.advance_models(600);
  EXPECT_TRUE(order.empty());  // the bus still holds "never" for it
  bus.refresh_events();
  bus.advance_models(600);
  EXPECT_EQ(order, (std::vector<std::string>{"early"}));
}

// The next timed event, for the core's interrupt timing: a model caught up before every access
// (next event 0, as system control) has none, or the core would stop on every cycle.
TEST(BusScheduleTest, NextModelEventSkipsModelsCaughtUpOnEveryAccess) {
  RecordingLog log;
  std::vector<std::string> order;
  ScheduledModel always{"always", order}, timed{"timed", order};
  always.next = 0;
  timed.next = 7'000;
  PeripheralBus bus{log};
  bus.set_models({&always, &timed});
  bus.refresh_events();
  EXPECT_EQ(bus.next_model_event(), 7'000u);
  timed.next = kNever;
  bus.refresh_events();
  EXPECT_EQ(bus.next_model_event(), kNever);
}

// A reset cancels an injected fault that no access has taken yet.
TEST_F(BusTest, CancelledInjectionLeavesTheNextAccessAlone) {
  bus.inject_fault();
  bus.cancel_fault_injection();
  EXPECT_FALSE(bus.fault_injection_pending());
}

TEST_F(BusTest, InjectedFaultHitsOnlyTheNextPeripheralAccess) {
  ASSERT_TRUE(wr(kRcgcGpio, 1u << 1, 0));
  bus.inject_fault();
  std::uint32_t cpuid = 0;
  EXPECT_TRUE(rd(Scs::kBase + 0xD00, kCycle * 10, cpuid));  // the SCS is not a peripheral
  EXPECT_EQ(cpuid, Scs::kCpuid);
  EXPECT_FALSE(rd(kPortB, kCycle * 10));
  EXPECT_TRUE(rd(kPortB, kCycle * 11));
  EXPECT_FALSE(bus.fault_injection_pending());
  EXPECT_TRUE(log.guest.empty());
}

TEST_F(BusTest, OtherPrivateBusBlocksReadZero) {
  std::uint32_t v = 7;
  EXPECT_TRUE(rd(0xE000'1004, 0, v));  // DWT
  EXPECT_EQ(v, 0u);
  EXPECT_TRUE(RecordingLog::mentions(log.missing, "0xe0001004"));
}

TEST_F(BusTest, TraceHasOneLinePerAccess) {
  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* trace = open_memstream(&text, &length);
  bus.set_trace(trace);
  wr(kRcgcGpio, 2, 12 * kCycle);
  rd(kPortB, 13 * kCycle);
  std::fclose(trace);
  EXPECT_EQ(std::string(text, length),
            "12 0x00000100 w 4 0x400fe608 0x00000002\n"
            "13 0x00000100 r 4 0x40005000 0x00000000 fault\n");
  std::free(text);
}

}  // namespace
}  // namespace boardsim::testing
