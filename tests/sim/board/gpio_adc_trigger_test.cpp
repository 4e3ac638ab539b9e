// A GPIO pin as the ADCs' trigger (EMUX 0x4), on the board: the pin's interrupt condition
// (IS/IBE/IEV) starts the sequencer when the pin's ADCCTL bit is set and its interrupt is not
// masked (IM), each edge counted or each start of the level; port B's PB4 is the legacy trigger
// while port B's ADCCTL is 0. DMACTL is stored with no uDMA behind it. Driven from the host.
#include <gtest/gtest.h>

#include <vector>

#include "support/board_harness.h"

namespace boardsim::testing {
namespace {

constexpr Picos kUs = 1'000'000;
constexpr std::uint32_t kRcgcGpio = 0x400F'E608, kRcgcAdc = 0x400F'E638;
constexpr std::uint32_t kGpioB = 0x4000'5000, kGpioD = 0x4000'7000;
constexpr std::uint32_t kIs = 0x404, kIbe = 0x408, kIev = 0x40C, kIm = 0x410, kDen = 0x51C, kAdcCtl = 0x530,
                        kDmaCtl = 0x534;
constexpr std::uint32_t kAdc0 = 0x4003'8000, kActss = 0x000, kRis = 0x004, kIsc = 0x00C, kEmux = 0x014,
                        kSsctl3 = 0x0A4, kSsfifo3 = 0x0A8;
constexpr std::uint32_t kEmuxGpio = 0x4, kEmuxProcessor = 0x0;

struct PinTrigger {
  std::uint32_t port = kGpioD;
  int pin = 2;
  std::uint32_t is = 0, ibe = 0, iev = 0, im = 0, adcctl = 0;
  std::uint32_t emux = kEmuxGpio;  // SS3's trigger code
};

// Drives the pin low, then through `levels`, and counts SS3's conversions (INR3, one result each).
unsigned conversions(const PinTrigger& s, const std::vector<bool>& levels) {
  BoardHarness h;
  EXPECT_TRUE(h.write(kRcgcGpio, 0x3F));
  EXPECT_TRUE(h.write(kRcgcAdc, 1));
  h.step(kUs);
  const char port = s.port == kGpioB ? 'B' : 'D';
  h.board().drive_pin(port, s.pin, false, "test");
  EXPECT_TRUE(h.write(s.port + kDen, 1u << s.pin));
  EXPECT_TRUE(h.write(s.port + kIs, s.is));
  EXPECT_TRUE(h.write(s.port + kIbe, s.ibe));
  EXPECT_TRUE(h.write(s.port + kIev, s.iev));
  EXPECT_TRUE(h.write(s.port + kAdcCtl, s.adcctl));
  EXPECT_TRUE(h.write(s.port + kIm, s.im));
  EXPECT_TRUE(h.write(kAdc0 + kEmux, s.emux << 12));
  EXPECT_TRUE(h.write(kAdc0 + kSsctl3, 0x6));  // END0 | IE0
  EXPECT_TRUE(h.write(kAdc0 + kActss, 1u << 3));
  h.step(20 * kUs);
  unsigned count = 0;
  const auto take = [&] {
    h.step(20 * kUs);  // a conversion takes about 1 us at 1 Msps
    if (*h.read(kAdc0 + kRis) & (1u << 3)) {
      ++count;
      (void)h.read(kAdc0 + kSsfifo3);
      EXPECT_TRUE(h.write(kAdc0 + kIsc, 1u << 3));
    }
  };
  take();  // the set-up itself (a level already present when IS is written) may trigger
  for (const bool level : levels) {
    h.board().drive_pin(port, s.pin, level, "test");
    take();
  }
  return count;
}

TEST(GpioAdcTrigger, ThePinsInterruptConditionStartsTheSequencer) {
  const std::uint32_t pd2 = 1u << 2, pb4 = 1u << 4;
  const std::vector<bool> wave = {true, false, true, false};  // from low: rise, fall, rise, fall
  struct Case {
    const char* rule;
    PinTrigger setup;
    unsigned expected;
  };
  const Case cases[] = {
      {"rising edges (IEV 1), unmasked, ADCCTL set", {kGpioD, 2, 0, 0, pd2, pd2, pd2}, 2},
      {"falling edges (IEV 0)", {kGpioD, 2, 0, 0, 0, pd2, pd2}, 2},
      {"both edges (IBE)", {kGpioD, 2, 0, pd2, 0, pd2, pd2}, 4},
      {"each edge although RIS is never cleared", {kGpioD, 2, 0, 0, pd2, pd2, pd2}, 2},
      {"high level (IS, IEV 1): each start of the level", {kGpioD, 2, pd2, 0, pd2, pd2, pd2}, 2},
      {"low level (IS, IEV 0): each return to low", {kGpioD, 2, pd2, 0, 0, pd2, pd2}, 2},
      {"masked (IM 0): no trigger", {kGpioD, 2, 0, pd2, 0, 0, pd2}, 0},
      {"ADCCTL clear: no trigger", {kGpioD, 2, 0, pd2, 0, pd2, 0}, 0},
      {"ADCCTL names another pin", {kGpioD, 2, 0, pd2, 0, pd2, 1u << 3}, 0},
      {"the sequencer waits for another source (EMUX 0)", {kGpioD, 2, 0, pd2, 0, pd2, pd2, kEmuxProcessor}, 0},
      {"PB4 with port B's ADCCTL 0: the legacy trigger", {kGpioB, 4, 0, 0, pb4, pb4, 0}, 2},
      {"PB4 once port B's ADCCTL names another pin", {kGpioB, 4, 0, 0, pb4, pb4, 1u << 5}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(conversions(c.setup, wave), c.expected) << c.rule;
}

// DMACTL: there is no uDMA model. The register keeps what is written (the port's pins), the first
// non-zero write is logged once as unimplemented, and the pin and its interrupt go on as before.
TEST(GpioAdcTrigger, DmaCtlIsStoredAndLoggedOnce) {
  BoardHarness h;
  ASSERT_TRUE(h.write(kRcgcGpio, 1u << 3));
  h.step(kUs);
  ASSERT_TRUE(h.write(kGpioD + kDmaCtl, 0x84));
  ASSERT_TRUE(h.write(kGpioD + kDmaCtl, 0x04));
  EXPECT_EQ(h.read(kGpioD + kDmaCtl), 0x04u);
  unsigned logged = 0;
  for (const std::string& line : h.log.missing) logged += line.find("DMACTL") != std::string::npos;
  EXPECT_EQ(logged, 1u);
  EXPECT_TRUE(h.log.guest.empty());
  ASSERT_TRUE(h.write(kGpioD + kDen, 1u << 2));
  ASSERT_TRUE(h.write(kGpioD + kIev, 1u << 2));
  ASSERT_TRUE(h.write(kGpioD + kIm, 1u << 2));
  h.board().drive_pin('D', 2, true, "test");
  EXPECT_EQ(h.read(kGpioD + kIs + 0x10), 1u << 2) << "RIS: the edge latched as without DMACTL";
}

}  // namespace
}  // namespace boardsim::testing
