// System control driver: the clock tree (RCC/RCC2, main oscillator, PLL) and the per-class
// peripheral registers (present, clock gate, ready).
#include "drivers/sysctl.h"

#include "drivers/reg.h"

namespace {

using hw::Field;
using hw::Reg;

constexpr std::uint32_t kSysCtlBase = 0x400FE000;
constexpr Reg RIS{kSysCtlBase + 0x050};
constexpr Reg MISC{kSysCtlBase + 0x058};
constexpr Reg RCC{kSysCtlBase + 0x060};
constexpr Reg RCC2{kSysCtlBase + 0x070};
constexpr Reg PLLFREQ0{kSysCtlBase + 0x160};
constexpr Reg PLLFREQ1{kSysCtlBase + 0x164};

// Per-class register groups; the identifier's class byte is the offset inside each group.
constexpr std::uint32_t kPresentGroup = kSysCtlBase + 0x300;
constexpr std::uint32_t kGateGroup = kSysCtlBase + 0x600;
constexpr std::uint32_t kReadyGroup = kSysCtlBase + 0xA00;

constexpr std::uint32_t RIS_PLLLRIS = hw::bit<6>;
constexpr std::uint32_t RIS_MOSCPUPRIS = hw::bit<8>;

// RCC fields.
using RCC_SYSDIV = Field<26, 23>;
constexpr std::uint32_t RCC_USESYSDIV = hw::bit<22>;
constexpr std::uint32_t RCC_PWRDN = hw::bit<13>;
constexpr std::uint32_t RCC_BYPASS = hw::bit<11>;
using RCC_XTAL = Field<10, 6>;
using RCC_OSCSRC = Field<5, 4>;
constexpr std::uint32_t RCC_MOSCDIS = hw::bit<0>;

// RCC2 fields.
constexpr std::uint32_t RCC2_USERCC2 = hw::bit<31>;
constexpr std::uint32_t RCC2_DIV400 = hw::bit<30>;
using RCC2_SYSDIV2 = Field<28, 23>;
constexpr std::uint32_t RCC2_SYSDIV2LSB = hw::bit<22>;
constexpr std::uint32_t RCC2_PWRDN2 = hw::bit<13>;
constexpr std::uint32_t RCC2_BYPASS2 = hw::bit<11>;
using RCC2_OSCSRC2 = Field<6, 4>;

using PLLFREQ0_MFRAC = Field<19, 10>;
using PLLFREQ0_MINT = Field<9, 0>;
using PLLFREQ1_Q = Field<12, 8>;
using PLLFREQ1_N = Field<4, 0>;

constexpr std::uint32_t kOscMain = 0;
constexpr std::uint32_t kOscPiosc = 1;
constexpr std::uint32_t kOscPioscDiv4 = 2;
constexpr std::uint32_t kOscLowFreq = 3;
constexpr std::uint32_t kPioscHz = 16'000'000;
constexpr std::uint32_t kLowFreqOscHz = 30'000;  // nominal; the oscillator is imprecise

// Polls of the status flags before giving up: far beyond the oscillator's start-up and the PLL's
// lock time at any clock the chip starts on, yet bounded so a board without a crystal still boots.
constexpr std::uint32_t kOscillatorPolls = 0x40000;
constexpr std::uint32_t kPllLockPolls = 0x10000;

// Crystal frequencies by RCC.XTAL code, from code 0x06 (4 MHz) up to 0x1A (25 MHz).
constexpr std::uint32_t kFirstXtalCode = 0x06;
constexpr std::uint32_t kXtalHz[] = {
    4000000,  4096000,  4915200,  5000000,  5120000,  6000000,  6144000,
    7372800,  8000000,  8192000,  10000000, 12000000, 12288000, 13560000,
    14318180, 16000000, 16384000, 18000000, 20000000, 24000000, 25000000,
};
constexpr std::uint32_t kXtalCodeCount = sizeof(kXtalHz) / sizeof(kXtalHz[0]);

std::uint32_t crystal_hz(std::uint32_t rcc) {
  const std::uint32_t index = RCC_XTAL::get(rcc) - kFirstXtalCode;  // codes below wrap high
  return index < kXtalCodeCount ? kXtalHz[index] : 0;
}

bool wait_for_flag(std::uint32_t flag, std::uint32_t polls) {
  while (polls-- != 0) {
    if (RIS.any(flag)) return true;
  }
  return false;
}

// RCC is written before RCC2, and a rewritten RCC needs another register access before the next
// RCC2 write: reading RCC back serves both.
void write_clock_registers(std::uint32_t rcc, std::uint32_t rcc2) {
  RCC.write(rcc);
  (void)RCC.read();
  RCC2.write(rcc2);
}

// The peripheral's register in a per-class group and its bit; false for an identifier whose class
// is not a register offset.
bool locate(std::uint32_t peripheral, std::uint32_t group, Reg& reg, std::uint32_t& mask) {
  const std::uint32_t class_offset = (peripheral >> 8) & 0xFF;
  const std::uint32_t instance = peripheral & 0xFF;
  if ((class_offset & 3) != 0 || instance > 31) return false;
  reg = Reg{group + class_offset};
  mask = 1u << instance;
  return true;
}

std::uint32_t oscillator_hz(std::uint32_t source, std::uint32_t rcc) {
  switch (source) {
    case kOscMain: return crystal_hz(rcc);
    case kOscPiosc: return kPioscHz;
    case kOscPioscDiv4: return kPioscHz / 4;
    case kOscLowFreq: return kLowFreqOscHz;
    default: return 32768;  // the hibernation module's oscillator, reachable through RCC2 only
  }
}

// The PLL's VCO as PLLFREQ0/1 report it: f_in * (MINT + MFRAC/1024) / ((N + 1)(Q + 1)).
std::uint32_t pll_vco_hz(std::uint32_t input_hz) {
  const std::uint32_t freq0 = PLLFREQ0.read();
  const std::uint32_t freq1 = PLLFREQ1.read();
  const std::uint32_t reference =
      input_hz / ((PLLFREQ1_N::get(freq1) + 1) * (PLLFREQ1_Q::get(freq1) + 1));
  // The fraction in two shifts keeps the product within 32 bits for every crystal.
  return reference * PLLFREQ0_MINT::get(freq0) + (((reference >> 3) * PLLFREQ0_MFRAC::get(freq0)) >> 7);
}

}  // namespace

extern "C" {

void SysCtlClockSet(std::uint32_t ui32Config) {
  const std::uint32_t old_rcc = RCC.read();
  const std::uint32_t old_rcc2 = RCC2.read();

  // Run from the raw oscillator while the clock tree changes.
  std::uint32_t rcc = (old_rcc | RCC_BYPASS) & ~RCC_USESYSDIV;
  std::uint32_t rcc2 = old_rcc2 | RCC2_BYPASS2;
  write_clock_registers(rcc, rcc2);

  const std::uint32_t source = RCC_OSCSRC::get(ui32Config);
  const bool want_main_osc = (ui32Config & RCC_MOSCDIS) == 0;
  if (want_main_osc && (rcc & RCC_MOSCDIS) != 0) {
    MISC.write(RIS_MOSCPUPRIS);
    rcc &= ~RCC_MOSCDIS;
    RCC.write(rcc);
    if (source == kOscMain && !wait_for_flag(RIS_MOSCPUPRIS, kOscillatorPolls)) {
      write_clock_registers(old_rcc, old_rcc2);  // no crystal: stay on the clock we had
      return;
    }
  }

  constexpr std::uint32_t kRccFromConfig =
      RCC_XTAL::mask | RCC_OSCSRC::mask | RCC_PWRDN | RCC_MOSCDIS;
  rcc = (rcc & ~kRccFromConfig) | (ui32Config & kRccFromConfig);
  rcc2 = (rcc2 & ~(RCC2_USERCC2 | RCC2_OSCSRC2::mask | RCC2_PWRDN2)) |
         (ui32Config & (RCC2_USERCC2 | RCC_PWRDN)) | RCC2_OSCSRC2::put(source);
  MISC.write(RIS_PLLLRIS);  // an old lock must not satisfy the wait below
  write_clock_registers(rcc, rcc2);

  constexpr std::uint32_t kRccDivider = RCC_SYSDIV::mask | RCC_USESYSDIV;
  constexpr std::uint32_t kRcc2Divider = RCC2_DIV400 | RCC2_SYSDIV2::mask | RCC2_SYSDIV2LSB;
  rcc = (rcc & ~kRccDivider) | (ui32Config & kRccDivider);
  rcc2 = (rcc2 & ~kRcc2Divider) | (ui32Config & kRcc2Divider);
  if ((ui32Config & RCC2_USERCC2) != 0) rcc |= RCC_USESYSDIV;  // RCC2's divisor applies too
  write_clock_registers(rcc, rcc2);

  if ((ui32Config & RCC_BYPASS) != 0) return;  // the oscillator itself, divided as asked
  if (!wait_for_flag(RIS_PLLLRIS, kPllLockPolls)) {
    RCC.write(rcc & ~RCC_USESYSDIV);  // no lock: the undivided oscillator, never an unlocked PLL
    return;
  }
  write_clock_registers(rcc & ~RCC_BYPASS, rcc2 & ~RCC2_BYPASS2);
}

std::uint32_t SysCtlClockGet(void) {
  const std::uint32_t rcc = RCC.read();
  const std::uint32_t rcc2 = RCC2.read();
  const bool use_rcc2 = (rcc2 & RCC2_USERCC2) != 0;

  const std::uint32_t source = use_rcc2 ? RCC2_OSCSRC2::get(rcc2) : RCC_OSCSRC::get(rcc);
  const bool bypass = ((use_rcc2 ? rcc2 & RCC2_BYPASS2 : rcc & RCC_BYPASS)) != 0;
  std::uint32_t divisor = use_rcc2 ? RCC2_SYSDIV2::get(rcc2) : RCC_SYSDIV::get(rcc);

  std::uint32_t clock = oscillator_hz(source, rcc);
  if (!bypass) {
    clock = pll_vco_hz(clock);
    if (use_rcc2 && (rcc2 & RCC2_DIV400) != 0) {
      divisor = (divisor << 1) | ((rcc2 & RCC2_SYSDIV2LSB) != 0 ? 1 : 0);
    } else {
      clock /= 2;  // the 200 MHz path
    }
  } else if ((rcc & RCC_USESYSDIV) == 0) {
    return clock;
  }
  return clock / (divisor + 1);
}

#if defined(__arm__)
// Two instructions per count: subs (1 cycle) and a taken bhi (2 cycles). bhi, not bne, so that a
// count of 0 leaves at once: the subs from 0 borrows (carry clear) and the loop ends as for 1,
// instead of wrapping to 2^32 counts. For every other count it branches exactly like bne.
__attribute__((naked, noinline)) void SysCtlDelay(std::uint32_t) {
  __asm volatile(
      "1: subs r0, #1\n"
      "   bhi 1b\n"
      "   bx lr\n");
}
#else
// Host builds of the driver (register tests) only need the count to run down.
void SysCtlDelay(std::uint32_t ui32Count) {
  volatile std::uint32_t count = ui32Count;
  while (count != 0) count = count - 1;
}
#endif

void SysCtlPeripheralEnable(std::uint32_t ui32Peripheral) {
  Reg gate{};
  std::uint32_t mask = 0;
  if (!locate(ui32Peripheral, kGateGroup, gate, mask)) return;
  gate.set_bits(mask);
  // The clock reaches the peripheral 3 system clocks after the gate opens; reading the gate back
  // takes that long, so the caller may touch the peripheral right after this returns.
  (void)gate.read();
}

bool SysCtlPeripheralReady(std::uint32_t ui32Peripheral) {
  Reg ready{};
  std::uint32_t mask = 0;
  return locate(ui32Peripheral, kReadyGroup, ready, mask) && ready.any(mask);
}

bool SysCtlPeripheralPresent(std::uint32_t ui32Peripheral) {
  Reg present{};
  std::uint32_t mask = 0;
  return locate(ui32Peripheral, kPresentGroup, present, mask) && present.any(mask);
}

}  // extern "C"
