// RESC after each kind of reset, as the datasheet names the causes: POR at power-on, EXT for the
// RESET pin, SW for AIRCR.SYSRESETREQ, WDT0/WDT1 for a watchdog's second time-out with RESEN. The
// bits add up across resets until the guest writes them 0.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "support/board_harness.h"

namespace boardsim::testing {
namespace {

constexpr Picos kUs = 1'000'000;
constexpr std::uint32_t kResc = 0x400F'E05C, kRcgcWd = 0x400F'E600;
constexpr std::uint32_t kExt = 1u << 0, kPor = 1u << 1, kWdt0 = 1u << 3, kSw = 1u << 4, kWdt1 = 1u << 5;

// Requests a system reset once (AIRCR.SYSRESETREQ with the key), unless RESC already shows SW.
constexpr const char* kSysResetReqProgram = R"(
FUNC reset
  ldr r0, =0x400FE05C
  ldr r1, [r0]
  tst r1, #0x10
  bne done
  ldr r0, =0xE000ED0C
  ldr r1, =0x05FA0004
  str r1, [r0]
  dsb
1:
  b 1b
FUNC done
  b done
)";

void watchdog_reset(BoardHarness& h, std::uint32_t base) {
  ASSERT_TRUE(h.write(kRcgcWd, 3));
  h.step(kUs);
  ASSERT_TRUE(h.write(base + 0x000, 1600));  // 100 us on either watchdog's 16 MHz clock
  h.step(kUs);
  ASSERT_TRUE(h.write(base + 0x008, 3));  // INTEN | RESEN: the second time-out resets
  h.step(300 * kUs);
}

void press_reset(BoardHarness& h) {
  ASSERT_EQ(h.board().set_control("reset", "pressed", 1), "");
  ASSERT_EQ(h.board().set_control("reset", "pressed", 0), "");
}

TEST(ResetCause, EachResetSetsTheBitTheDatasheetNames) {
  struct Case {
    const char* what;
    std::function<void(BoardHarness&)> act;
    unsigned resets;
    std::uint32_t resc;
  };
  const std::vector<Case> cases = {
      {"power-on", [](BoardHarness&) {}, 0, kPor},
      {"RESET pin", press_reset, 1, kPor | kExt},
      {"watchdog 0", [](BoardHarness& h) { watchdog_reset(h, 0x4000'0000); }, 1, kPor | kWdt0},
      {"watchdog 1", [](BoardHarness& h) { watchdog_reset(h, 0x4000'1000); }, 1, kPor | kWdt1},
      {"the host's system reset (debugger, injection)", [](BoardHarness& h) { h.board().reset(); }, 1, kPor | kSw},
      {"cleared, then the RESET pin",
       [](BoardHarness& h) {
         ASSERT_TRUE(h.write(kResc, 0));
         press_reset(h);
       },
       1, kExt},
      {"cleared, then watchdog 0, then the RESET pin",
       [](BoardHarness& h) {
         ASSERT_TRUE(h.write(kResc, 0));
         watchdog_reset(h, 0x4000'0000);
         press_reset(h);
       },
       2, kWdt0 | kExt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoardHarness h;
    c.act(h);
    EXPECT_EQ(h.board().resets(), c.resets);
    EXPECT_EQ(h.read(kResc), c.resc);
  }
}

// The core's own AIRCR.SYSRESETREQ write: one reset, RESC shows SW beside POR, and the program,
// which looks for SW, does not ask again.
TEST(ResetCause, SysResetReqFromTheCoreSetsSw) {
  const ElfImage image = assemble(kSysResetReqProgram);
  RecordingLog log;
  Board board(image, log);
  board.run_until(1000 * kUs);
  EXPECT_EQ(board.resets(), 1u);
  std::uint32_t resc = 0;
  ASSERT_TRUE(board.bus_read(kResc, 4, resc));
  EXPECT_EQ(resc, kPor | kSw);
  EXPECT_EQ(board.parked_at(), "done");
}

}  // namespace
}  // namespace boardsim::testing
