// The set-up sequences that course labs and first projects on the evaluation board write, register
// by register, driven from the host: each is correct code for this chip, so none may draw a guest
// error, and each leaves the block doing what it was set up for.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "support/board_harness.h"

namespace boardsim::testing {
namespace {

// Register set-ups are kept as data: small builders make the steps, a sequence pairs its steps
// with a check, and one loop plays them over the harness's host reads and writes. Each sequence
// gets a fresh board, so clock gates, locks and elapsed time don't carry over to the next. The
// guest log is examined after the steps but before the check, so accesses made by the check itself
// are not covered by it.
constexpr Picos kUs = 1'000'000;
// Unlocks a GPIO port's commit register: the port sequences write it at offset 0x520 before CR at
// 0x524, because CR ignores writes while the port is locked.
constexpr std::uint32_t kKey = 0x4C4F'434B;

// One register access of a sequence: a write, a read-modify-write (|=, &=, or a field replaced in
// one write: `r = (r & ~mask) | value`), or time passing.
struct Step {
  enum Kind { Write, Or, And, Field, WaitUs } kind;
  // WaitUs keeps its microseconds in value and leaves address 0; mask matters to Field alone.
  std::uint32_t address, value, mask = 0;
};
constexpr Step w(std::uint32_t a, std::uint32_t v) { return {Step::Write, a, v}; }
constexpr Step set(std::uint32_t a, std::uint32_t v) { return {Step::Or, a, v}; }
// Takes the bits to clear and stores their complement, so clear(a, 0x08) holds 0xFFFFFFF7 and
// run() can simply AND it.
constexpr Step clear(std::uint32_t a, std::uint32_t v) { return {Step::And, a, ~v}; }
// The mask comes before the value here, the reverse of the struct's order. The value must already
// be shifted into place and lie inside the mask, since run() ORs it in unmasked.
constexpr Step field(std::uint32_t a, std::uint32_t mask, std::uint32_t v) { return {Step::Field, a, v, mask}; }
constexpr Step wait_us(std::uint32_t us) { return {Step::WaitUs, 0, us}; }

struct Sequence {
  const char* what;
  std::vector<Step> steps;
  std::function<void(BoardHarness&)> check;  // what the block does afterwards
};

// A failed ASSERT leaves only this function: the remaining steps are skipped, but the caller still
// goes on to the log test and the check.
void run(BoardHarness& h, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    if (s.kind == Step::WaitUs) {
      h.step(s.value * kUs);
      continue;
    }
    std::uint32_t value = s.value;
    if (s.kind != Step::Write) {
      const auto old = h.read(s.address);
      ASSERT_TRUE(old) << std::hex << s.address;
      // Field example: with 0xFF in the register, mask 0x7C0 and value 0x540, 0x3F survives the
      // mask and 0x57F is written.
      value = s.kind == Step::Or ? *old | s.value : s.kind == Step::And ? *old & s.value : (*old & ~s.mask) | s.value;
    }
    ASSERT_TRUE(h.write(s.address, value)) << std::hex << s.address;
  }
}

TEST(CommonInit, SetUpSequencesDrawNoGuestErrorAndWork) {
  const std::vector<Sequence> sequences = {
      {"port F: unlock PF0, CR = 0x1F, SW1/SW2 inputs with pull-ups, the LEDs outputs",
       {set(0x400F'E608, 0x20), wait_us(1), w(0x4002'5520, kKey), w(0x4002'5524, 0x1F), w(0x4002'5528, 0),
        w(0x4002'552C, 0), w(0x4002'5400, 0x0E), w(0x4002'5420, 0), w(0x4002'5510, 0x11), w(0x4002'551C, 0x1F),
        w(0x4002'5038, 0x02)},
       [](BoardHarness& h) {
         // Address bits 9:2 select the pins of a data access: 0x44 >> 2 = 0x11, so only PF4 and
         // PF0 are read.
         EXPECT_EQ(h.read(0x4002'5044), 0x11u) << "both buttons released read 1; PF1 off at this mask";
         EXPECT_TRUE(h.board().gpio('F').pin_level(1)) << "the red LED on";
       }},
      {"ports B and E the same way: unlock, CR = 0xFF / 0x3F (no protected pins there)",
       {set(0x400F'E608, 0x12), wait_us(1), w(0x4000'5520, kKey), w(0x4000'5524, 0xFF), w(0x4000'5528, 0),
        w(0x4000'552C, 0), w(0x4000'5400, 0xFF), w(0x4000'5420, 0), w(0x4000'551C, 0xFF), w(0x4002'4520, kKey),
        w(0x4002'4524, 0x3F), clear(0x4002'4400, 0x08), set(0x4002'4420, 0x08), clear(0x4002'451C, 0x08),
        set(0x4002'4528, 0x08)},
       [](BoardHarness& h) { EXPECT_EQ(h.read(0x4000'5400), 0xFFu); }},
      {"TIMER0 32-bit periodic 1 ms interrupt, TAPR written 0",
       {set(0x400F'E604, 0x01), wait_us(1), w(0x4003'000C, 0), w(0x4003'0000, 0), w(0x4003'0004, 0x2),
        w(0x4003'0028, 15'999), w(0x4003'0038, 0), w(0x4003'0024, 0x1), w(0x4003'0018, 0x1),
        w(0x4003'000C, 0x1), wait_us(1'001)},
       [](BoardHarness& h) {
         // A reload of 15,999 gives 16,000 ticks, 1 ms at 16 MHz; the 1,001 us wait passes exactly
         // one time-out.
         EXPECT_EQ(h.read(0x4003'001C), 0x1u) << "TATORIS";
         EXPECT_TRUE(h.irq(19));
       }},
      {"UART0 115200 8-N-1 with FIFOs on PA0/PA1",
       {set(0x400F'E618, 0x01), set(0x400F'E608, 0x01), wait_us(1), clear(0x4000'C030, 0x01),
        w(0x4000'C024, 8), w(0x4000'C028, 44), w(0x4000'C02C, 0x70), w(0x4000'CFC8, 0), set(0x4000'C030, 0x301),
        set(0x4000'4420, 0x03), set(0x4000'452C, 0x11), set(0x4000'451C, 0x03),
        clear(0x4000'4528, 0x03), w(0x4000'C000, 'A'), wait_us(200)},
       [](BoardHarness& h) { EXPECT_EQ(h.board().take_uart0_tx(), "A"); }},
      {"ADC0 sequencer 3 on AIN0 (PE3), processor trigger",
       {set(0x400F'E638, 0x01), set(0x400F'E608, 0x10), wait_us(1), clear(0x4002'4400, 0x08),
        set(0x4002'4420, 0x08), clear(0x4002'451C, 0x08), set(0x4002'4528, 0x08), w(0x4003'8FC4, 0x1),
        w(0x4003'8020, 0x0123), clear(0x4003'8000, 0x08), clear(0x4003'8014, 0xF000), w(0x4003'80A0, 0),
        w(0x4003'80A4, 0x6), clear(0x4003'8008, 0x08), set(0x4003'8000, 0x08), w(0x4003'8028, 0x08),
        wait_us(10)},
       [](BoardHarness& h) { EXPECT_EQ(h.read(0x4003'8004), 0x8u) << "INR3"; }},
      {"the PLL at 80 MHz through RCC2 in the datasheet's order (MOSCDIS never cleared)",
       {set(0x400F'E070, 0x8000'0000), set(0x400F'E070, 0x800), field(0x400F'E060, 0x7C0, 0x540),
        clear(0x400F'E070, 0x70), clear(0x400F'E070, 0x2000), set(0x400F'E070, 0x4000'0000),
        field(0x400F'E070, 0x1FC0'0000, 4u << 22), wait_us(3'000), clear(0x400F'E070, 0x800)},
       [](BoardHarness& h) {
         EXPECT_EQ(h.read(0x400F'E050).value_or(0) & 0x40, 0x40u) << "PLLLRIS";
         // With the 400 MHz PLL output selected, the seven-bit divisor field at bit 22 holds 4 and
         // divides by 5: 400 / 5 = 80 MHz.
         EXPECT_EQ(h.board().sysctl().sysclk_hz(), 80'000'000u);
       }},
      {"WDT0 unlocked, loaded, interrupt and reset enabled, locked again",
       {set(0x400F'E600, 0x01), wait_us(1), w(0x4000'0C00, 0x1ACC'E551), w(0x4000'0000, 16'000),
        w(0x4000'0008, 0x3), w(0x4000'0C00, 0), wait_us(1'001)},
       [](BoardHarness& h) {
         // 16,000 ticks last 1 ms. Reset is enabled too, but takes a second time-out with the
         // interrupt still pending, so the wait must stay below 2 ms.
         EXPECT_EQ(h.read(0x4000'0010), 0x1u) << "WDTRIS after the first time-out";
         EXPECT_EQ(h.read(0x4000'0C00), 0x1u) << "locked";
       }},
      {"SysTick: disable, reload, clear, enable on the core clock",
       {w(0xE000'E010, 0), w(0xE000'E014, 15'999), w(0xE000'E018, 0), w(0xE000'E010, 0x5), wait_us(1'001)},
       [](BoardHarness& h) { EXPECT_EQ(h.read(0xE000'E010).value_or(0) & 0x1'0000, 0x1'0000u) << "COUNTFLAG"; }},
  };
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(s.what);
    BoardHarness h;
    run(h, s.steps);
    // The streamed front() is evaluated only when the expectation fails, which means the log has
    // an entry to show.
    EXPECT_TRUE(h.log.guest.empty()) << h.log.guest.front();
    s.check(h);
  }
}

}  // namespace
}  // namespace boardsim::testing
