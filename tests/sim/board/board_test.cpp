// The board: core, bus and the real models wired together, driven from the host side.
#include <gtest/gtest.h>

#include "board/board.h"
#include "support/core_support.h"
#include "support/run_fixtures.h"
#include "frontends/simulator.h"

namespace boardsim::testing {
namespace {

constexpr Picos kMs = kPicosPerSecond / 1000;

// UART0 at 115200 baud from the 16 MHz reset clock, 8N1 with FIFOs, PA0/PA1 routed; r0 = UART0.
const std::string kUartSetup = std::string("\nFUNC reset\n") + kUart0Clocks +
                               "  ldr r1, [r0, #0x618]\n" + kUart0Pins +
                               "  movs r1, #0\n"
                               "  str r1, [r0, #0x30]\n" +
                               kUart0At115200;

class BoardTest : public AssembledBoardTest {
 protected:
  std::uint32_t sysctl_register(std::uint32_t offset) {
    std::uint32_t v = 0;
    board->sysctl().read(offset, 4, board->now(), v);
    return v;
  }
};

TEST_F(BoardTest, Uart0BytesReachTheHostAndThePin) {
  start(kUartSetup + R"(
  movs r2, #'H'
  bl putc
  movs r2, #'i'
  bl putc
FUNC done
  b done
FUNC putc
1:
  ldr r3, [r0, #0x18]
  tst r3, #0x20
  bne 1b
  str r2, [r0]
  bx lr
)");
  board->run_until(2 * kMs);
  EXPECT_EQ(board->take_uart0_tx(), "Hi");
  EXPECT_EQ(board->console_bytes(), 2u);
  EXPECT_GT(board->pa1().edges(), 4u);
  EXPECT_TRUE(board->pa1().level());  // idle high after the stop bits
  EXPECT_EQ(board->parked_at(), "done");
  EXPECT_TRUE(log.guest.empty()) << log.guest.front();
}

TEST_F(BoardTest, ReceivedCharactersCarryInjectedErrors) {
  start(kUartSetup + R"(
  ldr r4, =0x20001000
rx:
  ldr r3, [r0, #0x18]
  tst r3, #0x10
  bne rx
  ldr r3, [r0]
  str r3, [r4], #4
  b rx
)");
  board->run_until(kMs);
  board->uart0_receive('A');
  board->inject_rx_error(rx_error::kParity);
  board->uart0_receive('B');
  board->inject_rx_error(rx_error::kBreak);
  board->run_until(5 * kMs);
  const Cpu& cpu = board->cpu();
  EXPECT_EQ(cpu.read_word(0x2000'1000), 0x41u);
  EXPECT_EQ(cpu.read_word(0x2000'1004), 0x242u);  // PE (bit 9) with 'B'
  const std::uint32_t brk = cpu.read_word(0x2000'1008);
  EXPECT_EQ(brk & 0x4FF, 0x400u);  // BE (bit 10), data 0
}

TEST_F(BoardTest, Ain0IsSampledAtConversionTime) {
  start(R"(
FUNC reset
  ldr r0, =0x400FE000
  movs r1, #1
  str r1, [r0, #0x638]
  ldr r1, [r0, #0x638]
  ldr r1, [r0, #0x638]
  ldr r0, =0x40038000
  movs r1, #0
  str r1, [r0, #0x00]
  str r1, [r0, #0x14]
  str r1, [r0, #0xA0]
  movs r1, #6
  str r1, [r0, #0xA4]
  movs r1, #8
  str r1, [r0, #0x00]
  ldr r4, =0x20001000
again:
  movs r1, #8
  str r1, [r0, #0x28]
1:
  ldr r2, [r0, #0x04]
  tst r2, #8
  beq 1b
  ldr r2, [r0, #0xA8]
  str r2, [r4], #4
  str r1, [r0, #0x0C]
  ldr r5, =12000
2:
  subs r5, #1
  bne 2b
  ldr r3, =0x20001008
  cmp r4, r3
  bne again
FUNC done
  b done
)");
  // 12000 delay passes take 2.25 ms at 16 MHz: the second conversion sees the step at 1 ms.
  board->set_ain0_profile([](Picos t) { return t < kMs ? 1.65 : 3.3; });
  board->run_until(5 * kMs);
  EXPECT_EQ(board->parked_at(), "done");
  EXPECT_EQ(board->cpu().read_word(0x2000'1000), Adc::volts_to_code(1.65));
  EXPECT_EQ(board->cpu().read_word(0x2000'1004), 4095u);
}

TEST_F(BoardTest, SystemResetRebuildsModelsAndKeepsSram) {
  start(R"(
FUNC reset
  ldr r0, =0x20001000
  ldr r1, [r0]
  ldr r2, =0xDEADBEEF
  cmp r1, r2
  bne counted
  movs r1, #0
counted:
  adds r1, #1
  str r1, [r0]
  cmp r1, #2
  beq done
  ldr r2, =0x400FE608
  movs r3, #2
  str r3, [r2]
  ldr r0, =0xE000ED0C
  ldr r1, =0x05FA0004
  str r1, [r0]
1:
  b 1b
FUNC done
  b done
)");
  board->run_until(kMs);
  EXPECT_EQ(board->resets(), 1u);
  EXPECT_EQ(board->cpu().read_word(0x2000'1000), 2u);  // SRAM survived the reset
  EXPECT_EQ(sysctl_register(0x608), 0u);                // the gate write did not
  EXPECT_EQ(board->parked_at(), "done");
}

// A reset clears what is pending, an injected bus fault too; the core comes out of it with the
// Thumb bit set in xPSR and nothing else, as the chip reads it.
TEST_F(BoardTest, ResetClearsAPendingInjectedFaultAndSetsThumbState) {
  start(R"(
FUNC reset
  ldr r0, =0x400FE608
  movs r1, #1
  str r1, [r0]
FUNC done
  b done
)");
  EXPECT_EQ(board->cpu().registers().xpsr, 0x0100'0000u);
  board->run_until(kMs);
  board->inject_bus_fault();  // the core is parked: no access takes it
  board->reset();
  EXPECT_EQ(board->cpu().registers().xpsr, 0x0100'0000u);
  board->run_until(2 * kMs);
  EXPECT_EQ(board->cpu().faults_raised(), 0u);
  EXPECT_EQ(board->parked_at(), "done");
}

TEST_F(BoardTest, PinsThatAResetChangesAreReported) {
  start(kPb4HighProgram);
  board->run_until(kMs);
  ASSERT_TRUE(board->pb4().level());
  const Picos reset_time = board->now();
  board->reset();
  EXPECT_FALSE(board->pb4().level());
  EXPECT_EQ(board->pb4().edges(), 2u);
  EXPECT_EQ(board->pb4().last_edge(), reset_time);
  board->run_until(2 * kMs);
  EXPECT_TRUE(board->pb4().level());
}

TEST_F(BoardTest, SysctlOptionsForTheNextResetTakeEffectThere) {
  // Starts the main oscillator; RIS.MOSCPUPRIS (bit 8) says whether a crystal answered.
  start(R"(
FUNC reset
  ldr r0, =0x400FE000
  ldr r1, [r0, #0x060]
  bic r1, r1, #1
  str r1, [r0, #0x060]
FUNC done
  b done
)");
  board->run_until(5 * kMs);
  EXPECT_TRUE(sysctl_register(0x050) & 0x100);
  SysCtlOptions missing = board->sysctl_at_reset();
  missing.crystal_present = false;
  board->set_sysctl_at_reset(missing);
  board->run_until(10 * kMs);
  EXPECT_TRUE(sysctl_register(0x050) & 0x100);  // the running chip keeps its crystal
  board->reset();
  board->run_until(20 * kMs);
  EXPECT_FALSE(sysctl_register(0x050) & 0x100);
  EXPECT_FALSE(board->sysctl_at_reset().crystal_present);
}

TEST_F(BoardTest, PinHistoryKeepsPb4AndPa1) {
  BoardOptions options;
  options.pin_history_edges = 8;
  start(kPb4HighProgram, options);
  ASSERT_NE(board->pin_history(), nullptr);
  board->run_until(kMs);
  const PinRecorder& pins = *board->pin_history();
  EXPECT_EQ(pins.pin(0).name, "PB4");
  EXPECT_EQ(pins.window(0, 0, kMs).edges.size(), 1u);
  EXPECT_TRUE(pins.level(0));
  EXPECT_TRUE(pins.level(1));  // PA1 idles high
  EXPECT_EQ(Board(*image, log).pin_history(), nullptr);
}

TEST_F(BoardTest, StackHighWaterCountsTouchedWords) {
  start(R"(
FUNC reset
  push {r0-r7}
  pop {r0-r7}
FUNC done
  b done
)");
  board->run_until(kMs);
  EXPECT_EQ(board->stack_size_bytes(), 0x200u);
  EXPECT_EQ(board->stack_high_water_bytes(), 32u);
}

TEST_F(BoardTest, PwmOnPb4ShowsInTheStatistics) {
  start(R"(
FUNC reset
  ldr r0, =0x400FE000
  movs r1, #1
  str r1, [r0, #0x640]
  movs r1, #2
  str r1, [r0, #0x608]
  ldr r1, [r0, #0x608]
  ldr r1, [r0, #0x640]
  ldr r0, =0x40005000
  movs r1, #0x10
  str r1, [r0, #0x420]
  str r1, [r0, #0x51C]
  ldr r1, =0x00043300
  str r1, [r0, #0x52C]
  ldr r0, =0x40028000
  movs r1, #0
  str r1, [r0, #0x80]
  movs r1, #0x8C
  str r1, [r0, #0xA0]
  movw r1, #399
  str r1, [r0, #0x90]
  movw r1, #299
  str r1, [r0, #0x98]
  movs r1, #1
  str r1, [r0, #0x80]
  movs r1, #4
  str r1, [r0, #0x08]
FUNC done
  b done
)");
  board->run_until(10 * kMs);
  // 16 MHz / 400 = 40 kHz; high from LOAD down to CMPA: 100 of 400 counts.
  const std::string stats = board_stats(*board, RunSummary{}).str();
  EXPECT_NE(stats.find("\"pwm_freq_hz\": 40000,"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"pwm_duty\": 0.25,"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"_1_load\": 399"), std::string::npos);
  EXPECT_TRUE(log.guest.empty()) << log.guest.front();
}

}  // namespace
}  // namespace boardsim::testing
