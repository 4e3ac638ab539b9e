// The board: core, bus and the real models wired together. Guest code only where the core itself
// is the subject (a reset re-running the program, SRAM kept across it, the stack); the models
// are driven from the host (HostDrivenBoardTest).
#include <gtest/gtest.h>

#include "board/board.h"
#include "support/board_harness.h"
#include "support/core_support.h"
#include "support/run_fixtures.h"
#include "frontends/simulator.h"

namespace boardsim::testing {
namespace {

constexpr Picos kMs = kPicosPerSecond / 1000;

class BoardTest : public AssembledBoardTest {
 protected:
  std::uint32_t sysctl_register(std::uint32_t offset) {
    std::uint32_t v = 0;
    board->sysctl().read(offset, 4, board->now(), v);
    return v;
  }
};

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

// Host-driven (no guest code): the board's wiring of the models, register by register.
class HostDrivenBoardTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kSysCtl = 0x400F'E000, kPortA = 0x4000'4000, kPortB = 0x4000'5000;
  static constexpr std::uint32_t kUart0 = 0x4000'C000, kAdc0 = 0x4003'8000, kPwm0 = 0x4002'8000;

  void w(std::uint32_t address, std::uint32_t value) { ASSERT_TRUE(h.write(address, value)) << std::hex << address; }
  std::uint32_t r(std::uint32_t address) {
    const auto v = h.read(address);
    EXPECT_TRUE(v) << std::hex << address;
    return v.value_or(0);
  }
  // Opens the gates at RCGC offset `rcgc` (bits `bits`) and waits for them.
  void clock(std::uint32_t rcgc, std::uint32_t bits) {
    w(kSysCtl + rcgc, r(kSysCtl + rcgc) | bits);
    h.step(kMs / 1000);
  }
  // UART0 at 115200 baud from the 16 MHz reset clock, 8N1 with FIFOs, on PA0/PA1.
  void uart0_at_115200() {
    clock(0x618, 1);
    clock(0x608, 1);
    w(kPortA + 0x420, 3);  // AFSEL
    w(kPortA + 0x51C, 3);  // DEN
    w(kUart0 + 0x30, 0);
    w(kUart0 + 0x24, 8);
    w(kUart0 + 0x28, 44);
    w(kUart0 + 0x2C, 0x70);
    w(kUart0 + 0x30, 0x301);
  }

  BoardHarness h;
};

TEST_F(HostDrivenBoardTest, Uart0BytesReachTheHostAndThePin) {
  uart0_at_115200();
  w(kUart0, 'H');
  w(kUart0, 'i');
  h.step(2 * kMs);
  EXPECT_EQ(h.board().take_uart0_tx(), "Hi");
  EXPECT_EQ(h.board().console_bytes(), 2u);
  EXPECT_GT(h.board().pa1().edges(), 4u);
  EXPECT_TRUE(h.board().pa1().level());  // idle high after the stop bits
  EXPECT_TRUE(r(kUart0 + 0x18) & 0x80) << "FR.TXFE";
  EXPECT_TRUE(h.log.guest.empty()) << h.log.guest.front();
}

// The host's characters reach UART0's DR with the receive errors injected before them: DR bit 9
// PE with the data, a break as BE (bit 10) with data 0.
TEST_F(HostDrivenBoardTest, ReceivedCharactersCarryInjectedErrors) {
  uart0_at_115200();
  h.board().uart0_receive('A');
  h.board().inject_rx_error(rx_error::kParity);
  h.board().uart0_receive('B');
  h.board().inject_rx_error(rx_error::kBreak);
  h.step(5 * kMs);
  EXPECT_EQ(r(kUart0), 0x41u);
  EXPECT_EQ(r(kUart0), 0x242u);  // PE (bit 9) with 'B'
  EXPECT_EQ(r(kUart0) & 0x4FF, 0x400u);  // BE (bit 10), data 0
  EXPECT_TRUE(r(kUart0 + 0x18) & 0x10) << "FR.RXFE: nothing else arrived";
}

// The pin history (BoardOptions::pin_history_edges) records PB4 and PA1; a board without the
// option keeps none.
TEST(HostDrivenPinHistory, KeepsPb4AndPa1) {
  BoardOptions options;
  options.pin_history_edges = 8;
  BoardHarness h(options);
  ASSERT_NE(h.board().pin_history(), nullptr);
  ASSERT_TRUE(h.write(0x400F'E608, 0x2));  // RCGCGPIO: port B
  h.step(kMs / 1000);
  ASSERT_TRUE(h.write(0x4000'5400, 0x10));  // DIR: PB4 out
  ASSERT_TRUE(h.write(0x4000'551C, 0x10));  // DEN
  ASSERT_TRUE(h.write(0x4000'5040, 0x10));  // DATA, PB4's mask: high
  h.step(kMs);
  const PinRecorder& pins = *h.board().pin_history();
  EXPECT_EQ(pins.pin(0).name, "PB4");
  EXPECT_EQ(pins.window(0, 0, h.now()).edges.size(), 1u);
  EXPECT_TRUE(pins.level(0));
  EXPECT_TRUE(pins.level(1));  // PA1 idles high
  EXPECT_EQ(BoardHarness().board().pin_history(), nullptr);
}

TEST_F(HostDrivenBoardTest, Ain0IsSampledAtConversionTime) {
  clock(0x638, 1);
  w(kAdc0 + 0x00, 0);    // ACTSS: sequencers off
  w(kAdc0 + 0x14, 0);    // EMUX: processor trigger
  w(kAdc0 + 0xA0, 0);    // SSMUX3: AIN0
  w(kAdc0 + 0xA4, 6);    // SSCTL3: IE0, END0
  w(kAdc0 + 0x00, 8);    // ACTSS: sequencer 3
  h.board().set_ain0_profile([](Picos t) { return t < kMs ? 1.65 : 3.3; });
  std::uint32_t samples[2] = {};
  for (std::uint32_t& sample : samples) {
    w(kAdc0 + 0x28, 8);  // PSSI: start sequencer 3
    h.step(kMs / 100);
    EXPECT_TRUE(r(kAdc0 + 0x04) & 8) << "RIS.INR3";
    sample = r(kAdc0 + 0xA8);  // SSFIFO3
    w(kAdc0 + 0x0C, 8);        // ISC
    h.step(kMs);
  }
  EXPECT_EQ(samples[0], Adc::volts_to_code(1.65));
  EXPECT_EQ(samples[1], 4095u) << "the second conversion sees the step at 1 ms";
}

TEST_F(HostDrivenBoardTest, SysctlOptionsForTheNextResetTakeEffectThere) {
  // The main oscillator started; RIS.MOSCPUPRIS (bit 8) says whether a crystal answered.
  w(kSysCtl + 0x060, r(kSysCtl + 0x060) & ~1u);
  h.step(5 * kMs);
  EXPECT_TRUE(r(kSysCtl + 0x050) & 0x100);
  SysCtlOptions missing = h.board().sysctl_at_reset();
  missing.crystal_present = false;
  h.board().set_sysctl_at_reset(missing);
  h.step(5 * kMs);
  EXPECT_TRUE(r(kSysCtl + 0x050) & 0x100) << "the running chip keeps its crystal";
  h.board().reset();
  w(kSysCtl + 0x060, r(kSysCtl + 0x060) & ~1u);
  h.step(10 * kMs);
  EXPECT_FALSE(r(kSysCtl + 0x050) & 0x100);
  EXPECT_FALSE(h.board().sysctl_at_reset().crystal_present);
}

TEST_F(HostDrivenBoardTest, PwmOnPb4ShowsInTheStatistics) {
  clock(0x640, 1);
  clock(0x608, 2);
  w(kPortB + 0x420, 0x10);        // AFSEL PB4
  w(kPortB + 0x51C, 0x10);        // DEN
  w(kPortB + 0x52C, 0x0004'3300);  // PCTL: PB4 = M0PWM2
  w(kPwm0 + 0x80, 0);             // _1_CTL stopped
  w(kPwm0 + 0xA0, 0x8C);          // _1_GENA: high at LOAD, low at CMPA down
  w(kPwm0 + 0x90, 399);           // _1_LOAD
  w(kPwm0 + 0x98, 299);           // _1_CMPA
  w(kPwm0 + 0x80, 1);             // run
  w(kPwm0 + 0x08, 4);             // ENABLE PWM2
  h.step(10 * kMs);
  // 16 MHz / 400 = 40 kHz; high from LOAD down to CMPA: 100 of 400 counts.
  const std::string stats = board_stats(h.board(), RunSummary{}).str();
  EXPECT_NE(stats.find("\"pwm_freq_hz\": 40000,"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"pwm_duty\": 0.25,"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"_1_load\": 399"), std::string::npos);
  EXPECT_TRUE(h.log.guest.empty()) << h.log.guest.front();
}

}  // namespace
}  // namespace boardsim::testing
