#include "models/sysctl_gates.h"

#include <algorithm>

#include "bus/hex.h"
#include "bus/memory_map.h"

namespace boardsim {
namespace {

constexpr std::uint32_t kGpioHbCtlReset = 0x7E00;
constexpr std::uint32_t kGpioHbCtlWritable = 0x3F;
constexpr std::uint32_t kSettleCycles = 3;

// Per-class groups: register = group + class offset.
constexpr std::uint32_t kPpGroup = 0x300;
constexpr std::uint32_t kSrGroup = 0x500;
constexpr std::uint32_t kRcgcGroup = 0x600;
constexpr std::uint32_t kScgcGroup = 0x700;
constexpr std::uint32_t kDcgcGroup = 0x800;
constexpr std::uint32_t kPrGroup = 0xA00;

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

constexpr std::array<PeripheralClass, SysCtlGates::kClassSlots> kClasses = [] {
  std::array<PeripheralClass, SysCtlGates::kClassSlots> t{};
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

SysCtlGates::SysCtlGates(SysCtlLog& log, const SysCtlOptions& options, const SysCtlClocks& clocks)
    : log_(log), options_(options), clocks_(clocks), gpiohbctl_(kGpioHbCtlReset) {
  for (unsigned slot = 0; slot < kClassSlots; ++slot) {
    classes_[slot].rcgc = kClasses[slot].gated_at_reset;  // clocked since power-on: ready at 0
  }
}

bool SysCtlGates::aperture_is_ahb(int port) const {
  return port >= 0 && port < 6 && ((gpiohbctl_ >> port) & 1);
}

void SysCtlGates::write_gpiohbctl(std::uint32_t value) {
  log_.check_reserved("GPIOHBCTL", value, kGpioHbCtlWritable, kGpioHbCtlReset);
  gpiohbctl_ = kGpioHbCtlReset | (value & kGpioHbCtlWritable);
}

ClockGates::Gate SysCtlGates::gate(std::uint32_t block_base, Picos now) const {
  using Gate = ClockGates::Gate;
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

Picos SysCtlGates::open_from(std::uint32_t block_base) const {
  const auto block = find_block(block_base);
  if (!block) return 0;
  if (block->ahb && *block->ahb != aperture_is_ahb(static_cast<int>(block->instance))) return kNever;
  const ClassState& c = classes_[block->slot];
  if (!((c.rcgc >> block->instance) & 1)) return kNever;
  return c.timing[block->instance].settled_at;
}

std::optional<std::string> SysCtlGates::unmodelled_class_register(std::uint32_t offset) const {
  const std::uint32_t group = offset & ~0xFFu;
  const unsigned slot = (offset & 0xFF) / 4;
  if ((group == kScgcGroup || group == kDcgcGroup) && slot < kClassSlots &&
      kClasses[slot].present != 0) {
    return std::string(group == kScgcGroup ? "SCGC" : "DCGC") + kClasses[slot].name;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> SysCtlGates::read_class_group(std::uint32_t offset, Picos now) const {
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

bool SysCtlGates::write_class_group(std::uint32_t offset, std::uint32_t value, Picos now) {
  const std::uint32_t group = offset & ~0xFFu;
  const unsigned slot = (offset & 0xFF) / 4;
  if (slot >= kClassSlots || kClasses[slot].present == 0) return false;
  const std::string cls = kClasses[slot].name;
  switch (group) {
    case kPpGroup: log_.write_read_only("PP" + cls); return true;
    case kPrGroup: log_.write_read_only("PR" + cls); return true;
    case kSrGroup:
      log_.check_reserved("SR" + cls, value, kClasses[slot].present);
      set_sr(slot, value & kClasses[slot].present, now);
      return true;
    case kRcgcGroup:
      log_.check_reserved("RCGC" + cls, value, kClasses[slot].present);
      set_rcgc(slot, value & kClasses[slot].present, now);
      return true;
    default: return false;
  }
}

void SysCtlGates::set_rcgc(unsigned slot, std::uint32_t value, Picos now) {
  ClassState& c = classes_[slot];
  const std::uint32_t opening = value & ~c.rcgc;
  for (unsigned i = 0; i < kMaxInstances; ++i) {
    if (!((opening >> i) & 1)) continue;
    c.timing[i].settled_at = now + kSettleCycles * clocks_.sysclk_period();
    c.timing[i].ready_at = now + options_.ready_delay_cycles * clocks_.sysclk_period();
  }
  c.rcgc = value;
}

void SysCtlGates::set_sr(unsigned slot, std::uint32_t value, Picos now) {
  ClassState& c = classes_[slot];
  const std::uint32_t released = c.sr & ~value;
  for (unsigned i = 0; i < kMaxInstances; ++i) {
    if (!((released >> i) & 1)) continue;
    c.timing[i].ready_at =
        std::max(c.timing[i].ready_at, now + options_.ready_delay_cycles * clocks_.sysclk_period());
  }
  if (value & ~c.sr) {
    log_.unimplemented_once(std::string("software reset (SR") + kClasses[slot].name +
                       ") does not reset the peripheral's registers");
  }
  c.sr = value;
}

std::uint32_t SysCtlGates::pr(unsigned slot, Picos now) const {
  const ClassState& c = classes_[slot];
  std::uint32_t ready = 0;
  for (unsigned i = 0; i < kMaxInstances; ++i) {
    const bool running = ((c.rcgc & ~c.sr) >> i) & 1;
    if (running && now >= c.timing[i].ready_at) ready |= 1u << i;
  }
  return ready;
}

std::uint32_t SysCtlGates::read_legacy(unsigned reg, bool reset_group) const {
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

void SysCtlGates::write_legacy(unsigned reg, bool reset_group, std::uint32_t value, Picos now) {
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
    if (legacy_adc_speed_) log_.unimplemented_once("legacy ADC rate (RCGC0.ADCnSPD): stored only");
  }
  const std::string reg_name = (reset_group ? "SRCR" : "RCGC") + std::to_string(reg);
  if (value & ~known) {
    log_.unimplemented_once(reg_name + " bits " + hex(value & ~known) +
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

}  // namespace boardsim
