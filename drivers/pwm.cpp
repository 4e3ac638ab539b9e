// PWM driver: generator mode, period and compare values, output enables.
#include "drivers/pwm.h"

#include "drivers/reg.h"

namespace {

using hw::at;

constexpr std::uint32_t ENABLE = 0x008;

// Offsets inside a generator's block; the generator selector is the block's offset.
constexpr std::uint32_t GEN_CTL = 0x00;
constexpr std::uint32_t GEN_LOAD = 0x10;
constexpr std::uint32_t GEN_CMPA = 0x18;
constexpr std::uint32_t GEN_GENA = 0x20;
constexpr std::uint32_t GEN_COMPARE_STRIDE = 0x4;  // CMPB follows CMPA, GENB follows GENA

constexpr std::uint32_t kCompareMask = 0xFFFF;  // COMPA/COMPB [15:0]
constexpr std::uint32_t CTL_ENABLE = hw::bit<0>;
constexpr std::uint32_t CTL_MODE = hw::bit<1>;  // 1 = count up/down
// The caller's fields: every one but ENABLE and MODE. Only count-down is supported: nothing in
// the firmware counts up/down, and the width arithmetic below is count-down arithmetic.
constexpr std::uint32_t kCtlConfigurable = 0x0007FFFC;

// Action codes of GENA/GENB, two bits per event.
constexpr std::uint32_t kDriveLow = 2;
constexpr std::uint32_t kDriveHigh = 3;
using ACTLOAD = hw::Field<3, 2>;
constexpr std::uint32_t act_load(std::uint32_t a) { return a << 2; }
constexpr std::uint32_t act_cmpad(std::uint32_t a) { return a << 6; }

// Count-down: high from the reload, low from compare A (GENB: compare B, two fields up).
constexpr std::uint32_t kGenDown = act_load(kDriveHigh) | act_cmpad(kDriveLow);

// GENB has the zero and load fields where GENA has them, and its compare-B fields four bits above
// GENA's compare-A fields.
constexpr std::uint32_t for_compare_b(std::uint32_t gena) {
  return (gena & 0x0Fu) | ((gena & 0xF0u) << 4);
}

constexpr std::uint32_t kGeneratorMask = 0xFC0;
constexpr std::uint32_t kOutputOfGenerator = 0x1;

}  // namespace

extern "C" {

void PWMGenConfigure(std::uint32_t ui32Base, std::uint32_t ui32Gen, std::uint32_t ui32Config) {
  at(ui32Base, ui32Gen + GEN_CTL)
      .modify(kCtlConfigurable | CTL_MODE, ui32Config & kCtlConfigurable);  // MODE: count down
  at(ui32Base, ui32Gen + GEN_GENA).write(kGenDown);
  at(ui32Base, ui32Gen + GEN_GENA + GEN_COMPARE_STRIDE).write(for_compare_b(kGenDown));
}

void PWMGenPeriodSet(std::uint32_t ui32Base, std::uint32_t ui32Gen, std::uint32_t ui32Period) {
  at(ui32Base, ui32Gen + GEN_LOAD).write(ui32Period - 1);  // count-down: LOAD..0 is LOAD + 1 ticks
}

void PWMGenEnable(std::uint32_t ui32Base, std::uint32_t ui32Gen) {
  at(ui32Base, ui32Gen + GEN_CTL).set_bits(CTL_ENABLE);
}

void PWMPulseWidthSet(std::uint32_t ui32Base, std::uint32_t ui32PWMOut, std::uint32_t ui32Width) {
  const std::uint32_t gen = ui32PWMOut & kGeneratorMask;
  const std::uint32_t output_b = ui32PWMOut & kOutputOfGenerator;
  const std::uint32_t load = at(ui32Base, gen + GEN_LOAD).read();
  // A width of the whole period wraps below 0 and reads as 0xFFFF, above any count: no compare
  // event, so the output stays high. Only the 16-bit field is written; the rest is reserved.
  const hw::Reg compare = at(ui32Base, gen + GEN_CMPA + GEN_COMPARE_STRIDE * output_b);
  const std::uint32_t compare_value = (load - ui32Width) & kCompareMask;

  // A compare equal to the load coincides with the load event, which wins, so the output would
  // stay high. A width of 0 therefore makes the reload drive the output low.
  // The compare value waits for the counter's next zero, the reload action takes effect at once,
  // and a zero may fall between the two writes. Each write order is safe in one direction only:
  // - to 0: the reload goes low first. Every period that starts after it is low, whichever
  //   compare value is in force; one written first would meet a reload still driving high and
  //   give a period at 100 %.
  // - from 0: the compare value goes first. A period that starts before the reload turns high is
  //   still low (the old width), and one that starts after it already has the new compare value,
  //   since its reload follows a zero that came after the compare write.
  // (Timing the action to the zero as well, with GENAUPD, would not help: a zero between the
  // writes would still split the pair. Only a global synchronisation could apply both at once.)
  const hw::Reg generator = at(ui32Base, gen + GEN_GENA + GEN_COMPARE_STRIDE * output_b);
  if (ui32Width == 0) {
    generator.modify(ACTLOAD::mask, ACTLOAD::put(kDriveLow));
    compare.write(compare_value);
  } else {
    compare.write(compare_value);
    generator.modify(ACTLOAD::mask, ACTLOAD::put(kDriveHigh));
  }
}

void PWMOutputState(std::uint32_t ui32Base, std::uint32_t ui32PWMOutBits, bool bEnable) {
  if (bEnable) {
    at(ui32Base, ENABLE).set_bits(ui32PWMOutBits);
  } else {
    at(ui32Base, ENABLE).clear_bits(ui32PWMOutBits);
  }
}

}  // extern "C"
