#include "models/sysctl.h"
#include "bus/hex.h"
#include "bus/memory_map.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <utility>

namespace boardsim {
namespace {

// Fixed registers.
constexpr std::uint32_t kDid0 = 0x000;
constexpr std::uint32_t kDc0 = 0x008;
constexpr std::uint32_t kDc1 = 0x010;
constexpr std::uint32_t kDc2 = 0x014;
constexpr std::uint32_t kSrcr0 = 0x040;
constexpr std::uint32_t kSrcr2 = 0x048;
constexpr std::uint32_t kRis = 0x050;
constexpr std::uint32_t kImc = 0x054;
constexpr std::uint32_t kMisc = 0x058;
constexpr std::uint32_t kResc = 0x05C;
constexpr std::uint32_t kRcc = 0x060;
constexpr std::uint32_t kGpioHbCtl = 0x06C;
constexpr std::uint32_t kRcc2 = 0x070;
constexpr std::uint32_t kMoscCtl = 0x07C;
constexpr std::uint32_t kRcgc0 = 0x100;
constexpr std::uint32_t kRcgc2 = 0x108;
constexpr std::uint32_t kPllFreq0 = 0x160;
constexpr std::uint32_t kPllFreq1 = 0x164;
constexpr std::uint32_t kPllStat = 0x168;

// Per-class groups: register = group + class offset.
constexpr std::uint32_t kPpGroup = 0x300;
constexpr std::uint32_t kSrGroup = 0x500;
constexpr std::uint32_t kRcgcGroup = 0x600;
constexpr std::uint32_t kScgcGroup = 0x700;
constexpr std::uint32_t kDcgcGroup = 0x800;
constexpr std::uint32_t kPrGroup = 0xA00;

// Identification and legacy capabilities, from knowledge of the part (revision chosen: B1).
constexpr std::uint32_t kDid0Value = (1u << 28) | (0x05u << 16) | (0x01u << 8) | 0x01u;
constexpr std::uint32_t kDc0Value = (0x7Fu << 16) | 0x7Fu;  // 32 KiB SRAM, 256 KiB flash
// clang-format off
constexpr std::uint32_t kDc1Value = (1u << 28)     // WDT1
                                    | (3u << 24)   // CAN1, CAN0
                                    | (3u << 20)   // PWM1, PWM0
                                    | (3u << 16)   // ADC1, ADC0
                                    | (2u << 12)   // MINSYSDIV: 80 MHz
                                    | (3u << 10)   // ADC1SPD: 1 Msps
                                    | (3u << 8)    // ADC0SPD: 1 Msps
                                    | 0xFFu;       // MPU HIB TEMPSNS PLL WDT0 SWO SWD JTAG
constexpr std::uint32_t kDc2Value = (3u << 24)     // COMP1, COMP0
                                    | (0xFu << 16) // TIMER3-0
                                    | (0xFu << 12) // I2C1HS, I2C1, I2C0HS, I2C0
                                    | (3u << 8)    // QEI1, QEI0
                                    | (3u << 4)    // SSI1, SSI0
                                    | 0x7u;        // UART2-0
// clang-format on

// RCC fields.
constexpr std::uint32_t kRccReset = 0x078E3AD1;
constexpr std::uint32_t kRccMoscDis = 1u << 0;
constexpr std::uint32_t kRccOscSrcMask = 0x3u << 4;
constexpr std::uint32_t kRccXtalMask = 0x1Fu << 6;
constexpr std::uint32_t kRccBypass = 1u << 11;
constexpr std::uint32_t kRccReservedOne = 1u << 12;
constexpr std::uint32_t kRccPwrDn = 1u << 13;
constexpr std::uint32_t kRccPwmDivMask = 0x7u << 17;
constexpr std::uint32_t kRccUsePwmDiv = 1u << 20;
constexpr std::uint32_t kRccUseSysDiv = 1u << 22;
constexpr std::uint32_t kRccSysDivMask = 0xFu << 23;
constexpr std::uint32_t kRccAcg = 1u << 27;
constexpr std::uint32_t kRccWritable = kRccMoscDis | kRccOscSrcMask | kRccXtalMask | kRccBypass |
                                       kRccPwrDn | kRccPwmDivMask | kRccUsePwmDiv | kRccUseSysDiv |
                                       kRccSysDivMask | kRccAcg;

// RCC2 fields.
constexpr std::uint32_t kRcc2Reset = 0x07C06810;
constexpr std::uint32_t kRcc2OscSrcMask = 0x7u << 4;
constexpr std::uint32_t kRcc2Bypass = 1u << 11;
constexpr std::uint32_t kRcc2PwrDn = 1u << 13;
constexpr std::uint32_t kRcc2UsbPwrDn = 1u << 14;
constexpr std::uint32_t kRcc2SysDivLsb = 1u << 22;
constexpr std::uint32_t kRcc2SysDivMask = 0x3Fu << 23;
constexpr std::uint32_t kRcc2Div400 = 1u << 30;
constexpr std::uint32_t kRcc2UseRcc2 = 1u << 31;
constexpr std::uint32_t kRcc2Writable = kRcc2OscSrcMask | kRcc2Bypass | kRcc2PwrDn | kRcc2UsbPwrDn |
                                        kRcc2SysDivLsb | kRcc2SysDivMask | kRcc2Div400 |
                                        kRcc2UseRcc2;

// Interrupt flags (RIS/IMC/MISC share the layout).
constexpr std::uint32_t kPllLockFlag = 1u << 6;
constexpr std::uint32_t kMoscPowerUpFlag = 1u << 8;
constexpr std::uint32_t kInterruptBits = 0xDCA;  // BOR0, VDDA, MOSCPUP, USBPLLL, PLLL, MOF, BOR1

constexpr std::uint32_t kRescPowerOn = 1u << 1;
constexpr std::uint32_t kRescBits = 0x1003F;  // MOSCFAIL, WDT1, SW, WDT0, BOR, POR, EXT
constexpr std::uint32_t kGpioHbCtlReset = 0x7E00;
constexpr std::uint32_t kGpioHbCtlWritable = 0x3F;
constexpr std::uint32_t kMoscCtlCval = 1u << 0;
constexpr std::uint32_t kMoscCtlWritable = 0x7;

// Oscillator source codes (OSCSRC / OSCSRC2).
constexpr unsigned kSrcMosc = 0;
constexpr unsigned kSrcPiosc = 1;
constexpr unsigned kSrcPioscDiv4 = 2;
constexpr unsigned kSrcLfiosc = 3;
constexpr unsigned kSrcHib32k = 7;
constexpr std::uint64_t kLfioscHz = 30'000;
constexpr std::uint64_t kHibOscHz = 32'768;
constexpr std::uint64_t kVcoHz = 400'000'000;
constexpr std::uint32_t kMaxSysclkHz = 80'000'000;
constexpr unsigned kXtal16MHz = 0x15;
constexpr std::uint32_t kSettleCycles = 3;

// clang-format off
constexpr std::array<std::uint32_t, 32> kXtalHz = [] {
  std::array<std::uint32_t, 32> t{};  // 0 = reserved code
  t[0x06] = 4'000'000;  t[0x07] = 4'096'000;  t[0x08] = 4'915'200;  t[0x09] = 5'000'000;
  t[0x0A] = 5'120'000;  t[0x0B] = 6'000'000;  t[0x0C] = 6'144'000;  t[0x0D] = 7'372'800;
  t[0x0E] = 8'000'000;  t[0x0F] = 8'192'000;  t[0x10] = 10'000'000; t[0x11] = 12'000'000;
  t[0x12] = 12'288'000; t[0x13] = 13'560'000; t[0x14] = 14'318'180; t[0x15] = 16'000'000;
  t[0x16] = 16'384'000; t[0x17] = 18'000'000; t[0x18] = 20'000'000; t[0x19] = 24'000'000;
  t[0x1A] = 25'000'000;
  return t;
}();
// clang-format on

// Peripheral classes of this part, by slot = class offset / 4; `present` is the PP value.
struct PeripheralClass {
  std::uint32_t present = 0;
  std::uint32_t gated_at_reset = 0;
  const char* name = nullptr;
};
constexpr unsigned kSlotWatchdog = 0x00 / 4;
constexpr unsigned kSlotGpio = 0x08 / 4;
constexpr unsigned kSlotDma = 0x0C / 4;
constexpr unsigned kSlotHib = 0x14 / 4;
constexpr unsigned kSlotUart = 0x18 / 4;
constexpr unsigned kSlotUsb = 0x28 / 4;
constexpr unsigned kSlotAdc = 0x38 / 4;
constexpr unsigned kSlotPwm = 0x40 / 4;

constexpr std::array<PeripheralClass, SysCtl::kClassSlots> kClasses = [] {
  std::array<PeripheralClass, SysCtl::kClassSlots> t{};
  t[kSlotWatchdog] = {0x03, 0, "WD"};
  t[0x04 / 4] = {0x3F, 0, "TIMER"};
  t[kSlotGpio] = {0x3F, 0, "GPIO"};
  t[kSlotDma] = {0x01, 0, "DMA"};
  t[kSlotHib] = {0x01, 0x01, "HIB"};
  t[kSlotUart] = {0xFF, 0, "UART"};
  t[0x1C / 4] = {0x0F, 0, "SSI"};
  t[0x20 / 4] = {0x0F, 0, "I2C"};
  t[kSlotUsb] = {0x01, 0, "USB"};
  t[0x34 / 4] = {0x03, 0, "CAN"};
  t[kSlotAdc] = {0x03, 0, "ADC"};
  t[0x3C / 4] = {0x01, 0, "ACMP"};
  t[kSlotPwm] = {0x03, 0, "PWM"};
  t[0x44 / 4] = {0x03, 0, "QEI"};
  t[0x58 / 4] = {0x01, 0, "EEPROM"};
  t[0x5C / 4] = {0x3F, 0, "WTIMER"};
  return t;
}();

// Legacy gate/reset bits and the per-class instance each one stands for.
struct LegacyBit {
  unsigned reg;  // 0, 1, 2 for RCGC0-2 / SRCR0-2
  unsigned bit;
  unsigned slot;
  unsigned instance;
};
constexpr LegacyBit kLegacyBits[] = {
    {0, 3, kSlotWatchdog, 0}, {0, 6, kSlotHib, 0},  {0, 16, kSlotAdc, 0}, {0, 17, kSlotAdc, 1},
    {0, 20, kSlotPwm, 0},     {1, 0, kSlotUart, 0}, {1, 1, kSlotUart, 1}, {1, 2, kSlotUart, 2},
    {2, 0, kSlotGpio, 0},     {2, 1, kSlotGpio, 1}, {2, 2, kSlotGpio, 2}, {2, 3, kSlotGpio, 3},
    {2, 4, kSlotGpio, 4},     {2, 5, kSlotGpio, 5}, {2, 13, kSlotDma, 0}, {2, 16, kSlotUsb, 0},
};
constexpr std::uint32_t kLegacyAdcSpeedMask = 0xF00;  // RCGC0.ADC1SPD, ADC0SPD

struct UnmodelledRegister {
  std::uint32_t offset;
  const char* name;
};
constexpr UnmodelledRegister kUnmodelled[] = {
    {0x004, "DID1"},     {0x018, "DC3"},       {0x01C, "DC4"},        {0x020, "DC5"},
    {0x024, "DC6"},      {0x028, "DC7"},       {0x02C, "DC8"},        {0x030, "PBORCTL"},
    {0x110, "SCGC0"},    {0x114, "SCGC1"},     {0x118, "SCGC2"},      {0x120, "DCGC0"},
    {0x124, "DCGC1"},    {0x128, "DCGC2"},     {0x144, "DSLPCLKCFG"}, {0x14C, "SYSPROP"},
    {0x150, "PIOSCCAL"}, {0x154, "PIOSCSTAT"}, {0x188, "SLPPWRCFG"},  {0x18C, "DSLPPWRCFG"},
    {0x190, "DC9"},      {0x1A0, "NVMSTAT"},   {0x1B4, "LDOSPCTL"},   {0x1B8, "LDOSPCAL"},
    {0x1BC, "LDODPCTL"}, {0x1C0, "LDODPCAL"},  {0x1CC, "SDPMST"},
};



constexpr std::uint32_t field(std::uint32_t v, std::uint32_t mask) {
  return (v & mask) >> std::countr_zero(mask);
}

constexpr std::uint64_t rounded_hz(std::uint64_t num, std::uint64_t den) {
  return (num + den / 2) / den;
}

// The clock-relevant fields after RCC2 has replaced what it replaces.
struct ClockFields {
  bool use_rcc2;
  unsigned source;
  bool bypass;
  bool pll_powered;
  unsigned sysdiv;
  bool div400;
  bool sysdiv2_lsb;
  bool use_sysdiv;
  bool use_pwmdiv;
  unsigned pwmdiv;
  unsigned xtal;
};

ClockFields decode(std::uint32_t rcc, std::uint32_t rcc2) {
  const bool u = rcc2 & kRcc2UseRcc2;
  return ClockFields{
      .use_rcc2 = u,
      .source = u ? field(rcc2, kRcc2OscSrcMask) : field(rcc, kRccOscSrcMask),
      .bypass = u ? (rcc2 & kRcc2Bypass) != 0 : (rcc & kRccBypass) != 0,
      .pll_powered = u ? (rcc2 & kRcc2PwrDn) == 0 : (rcc & kRccPwrDn) == 0,
      .sysdiv = u ? field(rcc2, kRcc2SysDivMask) : field(rcc, kRccSysDivMask),
      .div400 = u && (rcc2 & kRcc2Div400),
      .sysdiv2_lsb = (rcc2 & kRcc2SysDivLsb) != 0,
      .use_sysdiv = (rcc & kRccUseSysDiv) != 0,
      .use_pwmdiv = (rcc & kRccUsePwmDiv) != 0,
      .pwmdiv = field(rcc, kRccPwmDivMask),
      .xtal = field(rcc, kRccXtalMask),
  };
}

// PLL settings that give a 400 MHz VCO from the crystal: the input is divided down to at most
// 8 MHz, the multiplier is rounded to 1/1024.
struct PllSettings {
  std::uint32_t mint;
  std::uint32_t mfrac;
  std::uint32_t n;
  std::uint32_t q;
};

PllSettings pll_settings_for(std::uint32_t xtal_hz) {
  std::uint32_t n = 0;
  while (xtal_hz > 8'000'000ULL * (n + 1)) ++n;
  const std::uint64_t m1024 = (kVcoHz * (n + 1) * 1024 + xtal_hz / 2) / xtal_hz;
  return {static_cast<std::uint32_t>(m1024 >> 10), static_cast<std::uint32_t>(m1024 & 0x3FF), n, 0};
}

struct BlockRef {
  unsigned slot;
  unsigned instance;
  std::optional<bool> ahb;  // GPIO only: which aperture
};

// The gate of the block at `base`, from the chip's memory map; nothing for blocks whose gate is
// not modelled (they have no model either, so the bus faults them anyway).
std::optional<BlockRef> find_block(std::uint32_t base) {
  const auto block = chip::block_at(base);
  if (!block) return std::nullopt;
  std::optional<bool> ahb;
  if (block->aperture != chip::Aperture::Only) ahb = block->aperture == chip::Aperture::Ahb;
  switch (block->gate) {
    case chip::GateClass::Gpio: return BlockRef{kSlotGpio, block->instance, ahb};
    case chip::GateClass::Uart: return BlockRef{kSlotUart, block->instance, ahb};
    case chip::GateClass::Adc: return BlockRef{kSlotAdc, block->instance, ahb};
    case chip::GateClass::Pwm: return BlockRef{kSlotPwm, block->instance, ahb};
    case chip::GateClass::None: break;
  }
  return std::nullopt;
}

}  // namespace

SysCtl::SysCtl(SimLog& log, SysCtlOptions options)
    : log_(log),
      options_(options),
      rcc_(kRccReset),
      rcc2_(kRcc2Reset),
      resc_(kRescPowerOn),
      gpiohbctl_(kGpioHbCtlReset) {
  for (unsigned slot = 0; slot < kClassSlots; ++slot) {
    classes_[slot].rcgc = kClasses[slot].gated_at_reset;  // clocked since power-on: ready at 0
  }
  pll_input_ = pll_input();
}

void SysCtl::set_clock_listener(std::function<void(Picos)> on_change) {
  clock_listener_ = std::move(on_change);
}

bool SysCtl::aperture_is_ahb(int port) const {
  return port >= 0 && port < 6 && ((gpiohbctl_ >> port) & 1);
}

std::optional<Picos> SysCtl::mosc_valid_at() const {
  if (!mosc_started_ || !options_.crystal_present) return std::nullopt;
  return *mosc_started_ + options_.mosc_startup;
}

bool SysCtl::mosc_valid(Picos now) const {
  const auto at = mosc_valid_at();
  return at && *at <= now;
}

bool SysCtl::pll_locked(Picos now) const { return pll_lock_at_ && *pll_lock_at_ <= now; }

SysCtl::Gate SysCtl::gate(std::uint32_t block_base, Picos now) const {
  const auto block = find_block(block_base);
  if (!block) return Gate::Open;
  if (block->ahb && *block->ahb != aperture_is_ahb(static_cast<int>(block->instance))) {
    return Gate::Closed;
  }
  const ClassState& c = classes_[block->slot];
  if (!((c.rcgc >> block->instance) & 1)) return Gate::Closed;
  if (now < c.timing[block->instance].settled_at) return Gate::TooSoon;
  return Gate::Open;
}

Picos SysCtl::open_from(std::uint32_t block_base) const {
  const auto block = find_block(block_base);
  if (!block) return 0;
  if (block->ahb && *block->ahb != aperture_is_ahb(static_cast<int>(block->instance))) return kNever;
  const ClassState& c = classes_[block->slot];
  if (!((c.rcgc >> block->instance) & 1)) return kNever;
  return c.timing[block->instance].settled_at;
}

void SysCtl::advance_to(Picos now) { catch_up(now); }


// Latches the flags of oscillator and PLL events that have happened by `now`.
void SysCtl::catch_up(Picos now) {
  if (!mosc_flag_latched_ && mosc_valid(now)) {
    ris_ |= kMoscPowerUpFlag;
    mosc_flag_latched_ = true;
  }
  if (!pll_flag_latched_ && pll_locked(now)) {
    ris_ |= kPllLockFlag;
    pll_flag_latched_ = true;
  }
}

bool SysCtl::read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) {
  catch_up(now);
  value = 0;
  if (offset % size != 0) {
    guest("misaligned " + std::to_string(size) + "-byte read at " + hex(offset) + " ignored");
    return true;
  }
  const std::uint32_t word = read_word(offset & ~3u, now);
  const unsigned shift = 8 * (offset & 3);
  const std::uint32_t lanes = size == 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
  value = (word >> shift) & lanes;
  return true;
}

bool SysCtl::write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) {
  catch_up(now);
  ++writes_;
  if (offset % size != 0) {
    guest("misaligned " + std::to_string(size) + "-byte write at " + hex(offset) + " ignored");
    return true;
  }
  if (size != 4) {
    guest(std::to_string(size) + "-byte write to word register at " + hex(offset) + " ignored");
    return true;
  }
  write_word(offset, value, now);
  return true;
}

std::uint32_t SysCtl::read_word(std::uint32_t offset, Picos now) {
  switch (offset) {
    case kDid0: return kDid0Value;
    case kDc0: return kDc0Value;
    case kDc1: return kDc1Value;
    case kDc2: return kDc2Value;
    case kRis: return ris_;
    case kImc: return imc_;
    case kMisc: return ris_ & imc_;
    case kResc: return resc_;
    case kRcc: return rcc_;
    case kGpioHbCtl: return gpiohbctl_;
    case kRcc2: return rcc2_;
    case kMoscCtl: return moscctl_;
    case kPllStat: return pll_locked(now) ? 1u : 0u;
    case kPllFreq0:
    case kPllFreq1: {
      const PllSettings p = pll_settings_for(kXtalHz[field(rcc_, kRccXtalMask)]);
      return offset == kPllFreq0 ? (p.mfrac << 10) | p.mint : (p.q << 8) | p.n;
    }
    default: break;
  }
  if (offset >= kSrcr0 && offset <= kSrcr2) return read_legacy((offset - kSrcr0) / 4, true);
  if (offset >= kRcgc0 && offset <= kRcgc2) return read_legacy((offset - kRcgc0) / 4, false);
  if (auto v = read_class_group(offset, now)) return *v;
  if (auto reg = unmodelled_register_name(offset)) {
    unimplemented_once(*reg + " (reads 0, writes ignored)");
    return 0;
  }
  guest("read of reserved offset " + hex(offset) + " (reads 0)");
  return 0;
}

void SysCtl::write_word(std::uint32_t offset, std::uint32_t value, Picos now) {
  switch (offset) {
    case kRcc: write_rcc(value, now); return;
    case kRcc2: write_rcc2(value, now); return;
    case kImc:
      check_reserved("IMC", value, kInterruptBits);
      imc_ = value & kInterruptBits;
      if (imc_) unimplemented_once("system-control interrupt (IMC): IRQ 28 is never raised");
      return;
    case kMisc:
      check_reserved("MISC", value, kInterruptBits);
      ris_ = write_one_to_clear(ris_, value, kInterruptBits);
      return;
    case kResc:
      check_reserved("RESC", value, kRescBits);
      resc_ &= value;
      return;
    case kGpioHbCtl:
      check_reserved("GPIOHBCTL", value, kGpioHbCtlWritable, kGpioHbCtlReset);
      gpiohbctl_ = kGpioHbCtlReset | (value & kGpioHbCtlWritable);
      return;
    case kMoscCtl:
      check_reserved("MOSCCTL", value, kMoscCtlWritable);
      moscctl_ = value & kMoscCtlWritable;
      if (moscctl_ & kMoscCtlCval) unimplemented_once("main oscillator validation (MOSCCTL.CVAL)");
      return;
    case kDid0: write_read_only("DID0"); return;
    case kDc0: write_read_only("DC0"); return;
    case kDc1: write_read_only("DC1"); return;
    case kDc2: write_read_only("DC2"); return;
    case kRis: write_read_only("RIS"); return;
    case kPllFreq0: write_read_only("PLLFREQ0"); return;
    case kPllFreq1: write_read_only("PLLFREQ1"); return;
    case kPllStat: write_read_only("PLLSTAT"); return;
    default: break;
  }
  if (offset >= kSrcr0 && offset <= kSrcr2)
    return write_legacy((offset - kSrcr0) / 4, true, value, now);
  if (offset >= kRcgc0 && offset <= kRcgc2)
    return write_legacy((offset - kRcgc0) / 4, false, value, now);
  if (write_class_group(offset, value, now)) return;
  if (auto reg = unmodelled_register_name(offset)) {
    unimplemented_once(*reg + " (reads 0, writes ignored)");
    return;
  }
  guest("write of " + hex(value) + " to reserved offset " + hex(offset) + " ignored");
}

void SysCtl::write_read_only(std::string_view reg) {
  guest("write to read-only " + std::string(reg) + " ignored");
}

void SysCtl::check_reserved(std::string_view reg, std::uint32_t value, std::uint32_t writable,
                            std::uint32_t reserved_reads) {
  const std::uint32_t wrong = (value ^ reserved_reads) & ~writable;
  if (wrong) {
    guest(std::string(reg) + " write " + hex(value) + " changes reserved bits " + hex(wrong) +
          " (kept)");
  }
}

void SysCtl::unimplemented_once(const std::string& feature) {
  reported_unimplemented_.unimplemented(log_, name(), feature);
}

// --- Clock tree -----------------------------------------------------------------------------

void SysCtl::write_rcc(std::uint32_t value, Picos now) {
  check_reserved("RCC", value, kRccWritable, kRccReservedOne);
  std::uint32_t next = (value & kRccWritable) | kRccReservedOne;
  if (kXtalHz[field(next, kRccXtalMask)] == 0) {
    guest("RCC.XTAL code " + hex(field(next, kRccXtalMask)) + " is reserved (field unchanged)");
    next = (next & ~kRccXtalMask) | (rcc_ & kRccXtalMask);
  }
  if (next & kRccAcg) unimplemented_once("sleep-mode clock gating (RCC.ACG)");
  rcc_ = next;
  update_oscillator(now);
  update_pll(now);
  update_clocks(now);
}

void SysCtl::write_rcc2(std::uint32_t value, Picos now) {
  check_reserved("RCC2", value, kRcc2Writable);
  std::uint32_t next = value & kRcc2Writable;
  const unsigned source = field(next, kRcc2OscSrcMask);
  if (source > kSrcLfiosc && source != kSrcHib32k) {
    guest("RCC2.OSCSRC2 code " + std::to_string(source) + " is reserved (field unchanged)");
    next = (next & ~kRcc2OscSrcMask) | (rcc2_ & kRcc2OscSrcMask);
  }
  if (!(next & kRcc2UsbPwrDn)) unimplemented_once("USB PLL (RCC2.USBPWRDN clear): never locks");
  rcc2_ = next;
  update_oscillator(now);
  update_pll(now);
  update_clocks(now);
}

void SysCtl::update_oscillator(Picos now) {
  const bool enabled = !(rcc_ & kRccMoscDis);
  if (enabled && !mosc_started_) {
    mosc_started_ = now;
    mosc_flag_latched_ = false;
  } else if (!enabled) {
    mosc_started_.reset();
  }
}

SysCtl::PllInput SysCtl::pll_input() const {
  const ClockFields f = decode(rcc_, rcc2_);
  PllInput in;
  if (!f.pll_powered) return in;
  in.powered = true;
  in.source = f.source;
  in.xtal = f.xtal;
  if (f.source == kSrcMosc) in.mosc_started = mosc_started_;
  return in;
}

// Restarts the lock whenever the PLL is powered up or its reference changes.
void SysCtl::update_pll(Picos now) {
  const PllInput in = pll_input();
  if (in == pll_input_) return;
  pll_input_ = in;
  pll_lock_at_.reset();
  pll_flag_latched_ = false;
  if (!in.powered) return;
  std::optional<Picos> reference_from;
  if (in.source == kSrcPiosc) {
    reference_from = now;
    if (in.xtal != kXtal16MHz) {
      guest("PLL fed by PIOSC with RCC.XTAL " + hex(in.xtal) +
            " instead of 0x15 (16 MHz): VCO off 400 MHz");
    }
  } else if (in.source == kSrcMosc) {
    if (auto valid = mosc_valid_at()) reference_from = std::max(now, *valid);
  } else {
    guest("PLL powered with oscillator source " + std::to_string(in.source) +
          ", which cannot drive it: it never locks");
  }
  if (reference_from && options_.pll_locks) pll_lock_at_ = *reference_from + options_.pll_lock_time;
}

SysCtl::Rate SysCtl::source_rate(unsigned source, Picos now) {
  switch (source) {
    case kSrcMosc:
      if (mosc_valid(now)) return {kXtalHz[field(rcc_, kRccXtalMask)], 1};
      guest("main oscillator selected while not valid: running from PIOSC (clock-fail fallback)");
      return {kPioscHz, 1};
    case kSrcPioscDiv4: return {kPioscHz / 4, 1};
    case kSrcLfiosc: return {kLfioscHz, 1};
    case kSrcHib32k: return {kHibOscHz, 1};
    default: return {kPioscHz, 1};
  }
}

SysCtl::Rate SysCtl::system_rate(Picos now) {
  const ClockFields f = decode(rcc_, rcc2_);
  if (!f.bypass) {
    if (pll_locked(now)) {
      // A PIOSC reference is scaled by the multiplier chosen for the XTAL setting.
      const Rate vco =
          f.source == kSrcPiosc ? Rate{kVcoHz * kPioscHz, kXtalHz[f.xtal]} : Rate{kVcoHz, 1};
      const std::uint64_t divisor =
          f.div400 ? 2ULL * f.sysdiv + (f.sysdiv2_lsb ? 1 : 0) + 1 : 2ULL * (f.sysdiv + 1);
      return {vco.num, vco.den * divisor};
    }
    guest("system clock switched to the PLL before it locked: staying on the bypass path");
  }
  const Rate source = source_rate(f.source, now);
  return {source.num, source.den * (f.use_sysdiv ? f.sysdiv + 1 : 1)};
}

void SysCtl::update_clocks(Picos now) {
  const Rate rate = system_rate(now);
  const ClockFields f = decode(rcc_, rcc2_);
  const auto sysclk = static_cast<std::uint32_t>(rounded_hz(rate.num, rate.den));
  const unsigned pwm_shift = std::min(f.pwmdiv, 5u) + 1;
  const auto pwm = f.use_pwmdiv
                       ? static_cast<std::uint32_t>(rounded_hz(rate.num, rate.den << pwm_shift))
                       : sysclk;
  if (sysclk > kMaxSysclkHz) {
    guest("system clock " + std::to_string(sysclk) +
          " Hz exceeds the 80 MHz maximum (reserved "
          "divider)");
  }
  if (sysclk == sysclk_hz_ && pwm == pwm_clock_hz_) return;
  sysclk_hz_ = sysclk;
  pwm_clock_hz_ = pwm;
  if (clock_listener_) clock_listener_(now);
}

// --- Per-class gating, reset and readiness --------------------------------------------------

std::optional<std::uint32_t> SysCtl::read_class_group(std::uint32_t offset, Picos now) const {
  const std::uint32_t group = offset & ~0xFFu;
  const unsigned slot = (offset & 0xFF) / 4;
  if (slot >= kClassSlots || kClasses[slot].present == 0) return std::nullopt;
  const ClassState& c = classes_[slot];
  switch (group) {
    case kPpGroup: return kClasses[slot].present;
    case kSrGroup: return c.sr;
    case kRcgcGroup: return c.rcgc;
    case kPrGroup: return pr(slot, now);
    default: return std::nullopt;
  }
}

bool SysCtl::write_class_group(std::uint32_t offset, std::uint32_t value, Picos now) {
  const std::uint32_t group = offset & ~0xFFu;
  const unsigned slot = (offset & 0xFF) / 4;
  if (slot >= kClassSlots || kClasses[slot].present == 0) return false;
  const std::string cls = kClasses[slot].name;
  switch (group) {
    case kPpGroup: write_read_only("PP" + cls); return true;
    case kPrGroup: write_read_only("PR" + cls); return true;
    case kSrGroup:
      check_reserved("SR" + cls, value, kClasses[slot].present);
      set_sr(slot, value & kClasses[slot].present, now);
      return true;
    case kRcgcGroup:
      check_reserved("RCGC" + cls, value, kClasses[slot].present);
      set_rcgc(slot, value & kClasses[slot].present, now);
      return true;
    default: return false;
  }
}

void SysCtl::set_rcgc(unsigned slot, std::uint32_t value, Picos now) {
  ClassState& c = classes_[slot];
  const std::uint32_t opening = value & ~c.rcgc;
  for (unsigned i = 0; i < kMaxInstances; ++i) {
    if (!((opening >> i) & 1)) continue;
    c.timing[i].settled_at = now + kSettleCycles * sysclk_period();
    c.timing[i].ready_at = now + options_.ready_delay_cycles * sysclk_period();
  }
  c.rcgc = value;
}

void SysCtl::set_sr(unsigned slot, std::uint32_t value, Picos now) {
  ClassState& c = classes_[slot];
  const std::uint32_t released = c.sr & ~value;
  for (unsigned i = 0; i < kMaxInstances; ++i) {
    if (!((released >> i) & 1)) continue;
    c.timing[i].ready_at =
        std::max(c.timing[i].ready_at, now + options_.ready_delay_cycles * sysclk_period());
  }
  if (value & ~c.sr) {
    unimplemented_once(std::string("software reset (SR") + kClasses[slot].name +
                       ") does not reset the peripheral's registers");
  }
  c.sr = value;
}

std::uint32_t SysCtl::pr(unsigned slot, Picos now) const {
  const ClassState& c = classes_[slot];
  std::uint32_t ready = 0;
  for (unsigned i = 0; i < kMaxInstances; ++i) {
    const bool running = ((c.rcgc & ~c.sr) >> i) & 1;
    if (running && now >= c.timing[i].ready_at) ready |= 1u << i;
  }
  return ready;
}

std::uint32_t SysCtl::read_legacy(unsigned reg, bool reset_group) const {
  std::uint32_t value = 0;
  for (const LegacyBit& b : kLegacyBits) {
    if (b.reg != reg) continue;
    const ClassState& c = classes_[b.slot];
    const std::uint32_t bits = reset_group ? c.sr : c.rcgc;
    if ((bits >> b.instance) & 1) value |= 1u << b.bit;
  }
  if (!reset_group && reg == 0) value |= legacy_adc_speed_;
  return value;
}

void SysCtl::write_legacy(unsigned reg, bool reset_group, std::uint32_t value, Picos now) {
  std::array<std::uint32_t, kClassSlots> next{};
  std::array<bool, kClassSlots> touched{};
  std::uint32_t known = 0;
  for (const LegacyBit& b : kLegacyBits) {
    if (b.reg != reg) continue;
    const ClassState& c = classes_[b.slot];
    if (!touched[b.slot]) next[b.slot] = reset_group ? c.sr : c.rcgc;
    touched[b.slot] = true;
    known |= 1u << b.bit;
    const std::uint32_t mask = 1u << b.instance;
    next[b.slot] = ((value >> b.bit) & 1) ? next[b.slot] | mask : next[b.slot] & ~mask;
  }
  if (!reset_group && reg == 0) {
    known |= kLegacyAdcSpeedMask;
    legacy_adc_speed_ = value & kLegacyAdcSpeedMask;
    if (legacy_adc_speed_) unimplemented_once("legacy ADC rate (RCGC0.ADCnSPD): stored only");
  }
  const std::string reg_name = (reset_group ? "SRCR" : "RCGC") + std::to_string(reg);
  if (value & ~known) {
    unimplemented_once(reg_name + " bits " + hex(value & ~known) +
                       " have no per-class counterpart in this model (ignored)");
  }
  for (unsigned slot = 0; slot < kClassSlots; ++slot) {
    if (!touched[slot]) continue;
    if (reset_group) {
      set_sr(slot, next[slot], now);
    } else {
      set_rcgc(slot, next[slot], now);
    }
  }
}

std::optional<std::string> SysCtl::unmodelled_register_name(std::uint32_t offset) const {
  for (const UnmodelledRegister& r : kUnmodelled) {
    if (r.offset == offset) return std::string(r.name);
  }
  const std::uint32_t group = offset & ~0xFFu;
  const unsigned slot = (offset & 0xFF) / 4;
  if ((group == kScgcGroup || group == kDcgcGroup) && slot < kClassSlots &&
      kClasses[slot].present != 0) {
    return std::string(group == kScgcGroup ? "SCGC" : "DCGC") + kClasses[slot].name;
  }
  return std::nullopt;
}

}  // namespace boardsim
