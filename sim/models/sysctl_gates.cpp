/*
 * Keeps the clock-gate and software-reset bits of each peripheral class and answers whether a
 * block can be accessed at a given time. The per-class and legacy registers share this one state:
 * legacy writes are translated into per-class values and go through the same set_rcgc and set_sr.
 * Those two stamp times on the instances that change, and gate(), open_from() and pr() compare the
 * stamps with the current bits. Delays are counted in periods of the system clock in force at the
 * write.
 */
#include "models/sysctl_gates.h"

#include <algorithm>
#include <string>

namespace boardsim {
namespace {

constexpr std::uint32_t kSettleCycles = 3;

// Peripheral classes of this part, by slot = class offset / 4; `present` is the PP value.
struct PeripheralClass {
  // One bit per instance. A value of 0 marks a slot with no class, which known_slot relies on.
  std::uint32_t present = 0;
  std::uint32_t gated_at_reset = 0;
  const char* name = nullptr;
};
constexpr unsigned slot(GateClass c) { return static_cast<unsigned>(c); }

// Slots not filled in here keep 0 and a null name. A mask such as 0x3F means instances 0 to 5.
constexpr std::array<PeripheralClass, SysCtlGates::kClassSlots> kClasses = [] {
  std::array<PeripheralClass, SysCtlGates::kClassSlots> t{};
  t[slot(GateClass::Watchdog)] = {0x03, 0, "WD"};
  t[slot(GateClass::Timer)] = {0x3F, 0, "TIMER"};
  t[slot(GateClass::Gpio)] = {0x3F, 0, "GPIO"};
  t[slot(GateClass::Dma)] = {0x01, 0, "DMA"};
  t[slot(GateClass::Hib)] = {0x01, 0x01, "HIB"};
  t[slot(GateClass::Uart)] = {0xFF, 0, "UART"};
  t[slot(GateClass::Ssi)] = {0x0F, 0, "SSI"};
  t[slot(GateClass::I2c)] = {0x0F, 0, "I2C"};
  t[slot(GateClass::Usb)] = {0x01, 0, "USB"};
  t[slot(GateClass::Can)] = {0x03, 0, "CAN"};
  t[slot(GateClass::Adc)] = {0x03, 0, "ADC"};
  t[slot(GateClass::Comparator)] = {0x01, 0, "ACMP"};
  t[slot(GateClass::Pwm)] = {0x03, 0, "PWM"};
  t[slot(GateClass::Qei)] = {0x03, 0, "QEI"};
  t[slot(GateClass::Eeprom)] = {0x01, 0, "EEPROM"};
  t[slot(GateClass::WideTimer)] = {0x3F, 0, "WTIMER"};
  return t;
}();

// The legacy registers' bits and the per-class instance each one stands for. COMP1 and the ADC
// rate fields have no per-class counterpart: the register declarations keep them as unmodelled.
using Legacy = SysCtlGates::LegacyBit;
// Each row gives the legacy register number, the bit in it, the class slot, the instance and a
// name. The same rows serve the RCGC and SRCR groups. Bits are not always adjacent: I2C0 is bit 12
// and I2C1 is bit 14. Instances without a row, such as UART 3 to 7, cannot be reached through the
// legacy registers.
constexpr Legacy kLegacyBits[] = {
    {0, 3, slot(GateClass::Watchdog), 0, "WDT0"},  {0, 6, slot(GateClass::Hib), 0, "HIB"},
    {0, 16, slot(GateClass::Adc), 0, "ADC0"},      {0, 17, slot(GateClass::Adc), 1, "ADC1"},
    {0, 20, slot(GateClass::Pwm), 0, "PWM0"},      {0, 24, slot(GateClass::Can), 0, "CAN0"},
    {0, 25, slot(GateClass::Can), 1, "CAN1"},      {0, 28, slot(GateClass::Watchdog), 1, "WDT1"},
    {1, 0, slot(GateClass::Uart), 0, "UART0"},     {1, 1, slot(GateClass::Uart), 1, "UART1"},
    {1, 2, slot(GateClass::Uart), 2, "UART2"},     {1, 4, slot(GateClass::Ssi), 0, "SSI0"},
    {1, 5, slot(GateClass::Ssi), 1, "SSI1"},       {1, 8, slot(GateClass::Qei), 0, "QEI0"},
    {1, 9, slot(GateClass::Qei), 1, "QEI1"},       {1, 12, slot(GateClass::I2c), 0, "I2C0"},
    {1, 14, slot(GateClass::I2c), 1, "I2C1"},      {1, 16, slot(GateClass::Timer), 0, "TIMER0"},
    {1, 17, slot(GateClass::Timer), 1, "TIMER1"},  {1, 18, slot(GateClass::Timer), 2, "TIMER2"},
    {1, 19, slot(GateClass::Timer), 3, "TIMER3"},  {1, 24, slot(GateClass::Comparator), 0, "COMP0"},
    {2, 0, slot(GateClass::Gpio), 0, "GPIOA"},     {2, 1, slot(GateClass::Gpio), 1, "GPIOB"},
    {2, 2, slot(GateClass::Gpio), 2, "GPIOC"},     {2, 3, slot(GateClass::Gpio), 3, "GPIOD"},
    {2, 4, slot(GateClass::Gpio), 4, "GPIOE"},     {2, 5, slot(GateClass::Gpio), 5, "GPIOF"},
    {2, 13, slot(GateClass::Dma), 0, "UDMA"},      {2, 16, slot(GateClass::Usb), 0, "USB0"},
};

bool known_slot(unsigned s) { return s < SysCtlGates::kClassSlots && kClasses[s].present != 0; }

}  // namespace

std::uint32_t SysCtlGates::present(unsigned s) { return s < kClassSlots ? kClasses[s].present : 0; }
const char* SysCtlGates::class_name(unsigned s) { return s < kClassSlots ? kClasses[s].name : nullptr; }
std::uint32_t SysCtlGates::gated_at_reset(unsigned s) { return s < kClassSlots ? kClasses[s].gated_at_reset : 0; }

const SysCtlGates::LegacyBit* SysCtlGates::legacy_bits(std::size_t& count) {
  count = std::size(kLegacyBits);
  return kLegacyBits;
}

SysCtlGates::SysCtlGates(SysCtlLog& log, const SysCtlOptions& options, const SysCtlClocks& clocks)
    : log_(log), options_(options), clocks_(clocks) {
  for (unsigned s = 0; s < kClassSlots; ++s) {
    classes_[s].rcgc = kClasses[s].gated_at_reset;  // clocked since power-on: ready at 0
  }
}

bool SysCtlGates::aperture_is_ahb(int port) const {
  // The range check comes first, so a port outside 0 to 5 reads as not AHB and is never used as a
  // shift count.
  return port >= 0 && port < 6 && ((gpiohbctl_ >> port) & 1);
}

// Exactly one of a port's two apertures is live. With GPIOHBCTL at 0x20, port 5 answers only
// through AHB and ports 0 to 4 only through the other one.
bool SysCtlGates::aperture_live(const GateRef& block) const {
  if (block.aperture == Aperture::Only) return true;
  return (block.aperture == Aperture::Ahb) == aperture_is_ahb(block.instance);
}

ClockGates::Gate SysCtlGates::gate(const GateRef& block, Picos now) const {
  using Gate = ClockGates::Gate;
  const unsigned s = slot(block.gate_class);
  // This test also guards the array index and the shifts below.
  if (!known_slot(s) || block.instance >= kMaxInstances) return Gate::Open;
  if (!aperture_live(block)) return Gate::Closed;
  const ClassState& c = classes_[s];
  if (!((c.rcgc >> block.instance) & 1)) return Gate::Closed;
  // The stamp matters only while the RCGC bit is set, which is why the bit is tested first;
  // closing a gate leaves the old stamp in place.
  if (now < c.timing[block.instance].settled_at) return Gate::TooSoon;
  return Gate::Open;
}

// Must stay in step with gate(): kNever where that says Closed, 0 where nothing restricts access,
// else the time TooSoon ends, which may already be past.
Picos SysCtlGates::open_from(const GateRef& block) const {
  const unsigned s = slot(block.gate_class);
  if (!known_slot(s) || block.instance >= kMaxInstances) return 0;
  if (!aperture_live(block)) return kNever;
  const ClassState& c = classes_[s];
  if (!((c.rcgc >> block.instance) & 1)) return kNever;
  return c.timing[block.instance].settled_at;
}

void SysCtlGates::set_rcgc(unsigned s, std::uint32_t value, Picos now) {
  ClassState& c = classes_[s];
  // Only bits going from 0 to 1 are timed, so rewriting an open gate does not make it settle
  // again. With 0x01 held and 0x21 written, only instance 5 is stamped: at 16 MHz it is accessible
  // after 187.5 ns and, with the default delay, ready after 312.5 ns.
  const std::uint32_t opening = value & ~c.rcgc;
  for (unsigned i = 0; i < kMaxInstances; ++i) {
    if (!((opening >> i) & 1)) continue;
    c.timing[i].settled_at = now + kSettleCycles * clocks_.sysclk_period();
    c.timing[i].ready_at = now + options_.ready_delay_cycles * clocks_.sysclk_period();
  }
  c.rcgc = value;
}

void SysCtlGates::set_sr(unsigned s, std::uint32_t value, Picos now) {
  ClassState& c = classes_[s];
  const std::uint32_t released = c.sr & ~value;
  for (unsigned i = 0; i < kMaxInstances; ++i) {
    if (!((released >> i) & 1)) continue;
    // The later time wins, so a release never shortens a wait still running from the gate's
    // opening, for instance one counted in 30 kHz cycles before the clock was raised.
    c.timing[i].ready_at =
        std::max(c.timing[i].ready_at, now + options_.ready_delay_cycles * clocks_.sysclk_period());
  }
  // Taken before sr is overwritten, since it needs the old bits. The new value is stored before
  // the listener runs, so pr() already reads 0 for these instances. Holding a bit at 1 does not
  // ask for a second reset.
  const std::uint32_t entering = value & ~c.sr;
  c.sr = value;
  for (unsigned i = 0; i < kMaxInstances; ++i) {
    if (!((entering >> i) & 1)) continue;
    const GateRef block{static_cast<GateClass>(s), static_cast<std::uint8_t>(i)};
    // A listener that returns false counts as not having reset the block, just like having no
    // listener.
    if (!reset_listener_ || !reset_listener_(block, now)) {
      log_.unimplemented_once(std::string("software reset (SR") + kClasses[s].name + " R" + std::to_string(i) +
                              ") does not reset the peripheral's registers");
    }
  }
}

std::uint32_t SysCtlGates::pr(unsigned s, Picos now) const {
  const ClassState& c = classes_[s];
  std::uint32_t ready = 0;
  for (unsigned i = 0; i < kMaxInstances; ++i) {
    const bool running = ((c.rcgc & ~c.sr) >> i) & 1;
    // Closing the gate or asserting reset clears the bit at once; only the way back to 1 is
    // delayed.
    if (running && now >= c.timing[i].ready_at) ready |= 1u << i;
  }
  return ready;
}

// `reset_group` picks SR over RCGC. Timer instances 0 and 2 gated on read back as bits 16 and 18
// of register 1.
std::uint32_t SysCtlGates::read_legacy(unsigned reg, bool reset_group) const {
  std::uint32_t value = 0;
  for (const LegacyBit& b : kLegacyBits) {
    if (b.reg != reg) continue;
    const ClassState& c = classes_[b.slot];
    const std::uint32_t bits = reset_group ? c.sr : c.rcgc;
    if ((bits >> b.instance) & 1) value |= 1u << b.bit;
  }
  return value;
}

void SysCtlGates::write_legacy(unsigned reg, bool reset_group, std::uint32_t value, Picos now) {
  std::array<std::uint32_t, kClassSlots> next{};
  std::array<bool, kClassSlots> touched{};
  for (const LegacyBit& b : kLegacyBits) {
    if (b.reg != reg) continue;
    const ClassState& c = classes_[b.slot];
    // Starts from the current value, so instances the legacy register does not cover survive. With
    // UART RCGC at 0x81, writing only bit 1 to RCGC1 clears instance 0, sets 1 and keeps 7, giving
    // 0x82.
    if (!touched[b.slot]) next[b.slot] = reset_group ? c.sr : c.rcgc;
    touched[b.slot] = true;
    const std::uint32_t mask = 1u << b.instance;
    next[b.slot] = ((value >> b.bit) & 1) ? next[b.slot] | mask : next[b.slot] & ~mask;
  }
  // Each class is applied once, after all its bits are gathered, so the setters compare the old
  // value with the final one and never with a half-built mask.
  for (unsigned s = 0; s < kClassSlots; ++s) {
    if (!touched[s]) continue;
    if (reset_group) {
      set_sr(s, next[s], now);
    } else {
      set_rcgc(s, next[s], now);
    }
  }
}

}  // namespace boardsim
