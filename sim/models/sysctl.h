// System-control model (0x400FE000): the clock tree, clock gating, peripheral software reset and
// the identification registers. This file is the register block; the clock tree is in
// sysctl_clocks.*, the gates (per-class registers, GPIOHBCTL, the bus's gate check) in
// sysctl_gates.*.
//
// Models:
// - RCC/RCC2 with their reset values. The system clock follows from the fields: RCC2 replaces the
//   RCC source, bypass, power-down and divider when USERCC2 is set; the PLL path divides 200 MHz by
//   SYSDIV+1, or 400 MHz by {SYSDIV2,SYSDIV2LSB}+1 with DIV400; the bypass path divides the source
//   by SYSDIV+1 only with USESYSDIV (SYSDIV2LSB does not count there). Sources: main oscillator at
//   the XTAL frequency, PIOSC 16 MHz, PIOSC/4, LFIOSC (taken as 30 kHz), 32.768 kHz. The PWM clock
//   is the system clock, or with USEPWMDIV the system clock / 2^(min(PWMDIV,5)+1). Clocks that are
//   not whole hertz round to the nearest hertz.
// - The main oscillator starts when MOSCDIS is cleared, or when it becomes the active source (RCC2's
//   OSCSRC2 with USERCC2, else RCC's OSCSRC) whatever MOSCDIS says, as boards behave (see
//   docs/simulator.md), and is valid options.mosc_startup later
//   (never without a crystal), which sets RIS.MOSCPUPRIS. The PLL starts locking when it is powered
//   and its reference runs; it locks options.pll_lock_time after that (never with pll_locks false):
//   PLLSTAT.LOCK is live, RIS.PLLLRIS is sticky. A change of its reference (source, XTAL, or the
//   main oscillator restarting) restarts the lock. Powering the PLL down drops LOCK, not PLLLRIS.
// - RIS/IMC/MISC (MISC reads RIS & IMC, W1C) and the system-control interrupt: interrupt output 0
//   is high while RIS & IMC is not 0 (the board wires it to IRQ 28); a flag latches at the time
//   its oscillator or PLL event happens (next_event() says when). RESC (power-on reset: POR; bits
//   cleared by writing 0; the board carries the causes across a reset and adds the new one: SW for
//   AIRCR.SYSRESETREQ and the host's resets, EXT for the RESET pin, WDT0/WDT1 for a watchdog), GPIOHBCTL, MOSCCTL (stored), PLLFREQ0/1 derived from XTAL, DID0, DC0-DC2.
// - The per-class PP (constant), SR, RCGC and PR registers of every class of this part. PR reads 1
//   options.ready_delay_cycles system clocks after the RCGC bit is set, 0 while the instance is
//   held in software reset, and again that many cycles after the reset is released (cycles of the
//   clock in force at the moment of the write). RCGCHIB and PRHIB are 1 at reset.
// - Legacy RCGC0-2 and SRCR0-2 are views of the per-class registers: a read composes them, a write
//   sets or clears the per-class bits it covers (RCGC0: WDT0, HIB, ADC0, ADC1, PWM0, CAN0, CAN1,
//   WDT1; RCGC1: UART0-2, SSI0-1, QEI0-1, I2C0-1, TIMER0-3, COMP0 (the comparator block); RCGC2:
//   GPIOA-F, UDMA, USB0; SRCR the same positions). RCGC0.ADCnSPD and RCGC1.COMP1 are stored
//   without effect (logged once).
//
// The clock changes only at RCC/RCC2 writes (the CPU core needs the clock to stay put between
// accesses), at the time of the write, and the listener is called when sysclk or the PWM clock then
// differs. Choices where the selected source is not usable, each logged as a guest error:
// - PLL selected (BYPASS clear) but not locked: the switch does not happen; the system runs on the
//   bypass path as if BYPASS were set, until a later RCC/RCC2 write finds the PLL locked.
// - Main oscillator selected but not valid: PIOSC takes its place, as the chip's clock-fail logic
//   would, until a later RCC/RCC2 write finds the oscillator valid. Logged only when it will never
//   be valid (no crystal): selecting it while it starts up is the datasheet's initialisation order.
// - Dividers that give more than 80 MHz are applied as written and logged.
// - A reserved XTAL or OSCSRC2 code is logged and the field keeps its previous value.
//
// gate(): the board asks it before every access to a peripheral block; see the declaration.
//
// - Software reset: setting an SR bit asks the reset listener (the board) to reset the model
//   behind that gate (Peripheral::software_reset, or the board rebuilds the model from its row).
//
// Not modelled (logged on the "unimplemented" channel, once per feature): sleep and deep-sleep
// gating (ACG, SCGC/DCGC: these read their reset value), MOSC clock validation and failure
// (MOSCCTL.CVAL), the USB PLL (RCC2.USBPWRDN), and the remaining legacy and power registers
// (DC3-DC9, DID1, PBORCTL, DSLPCLKCFG, SYSPROP, PIOSC calibration, LDO and sleep power
// registers): these read 0.
//
// The registers are one register collection (bus/register_collection.h), declared in sysctl.cpp.
// Guest errors (logged, never fatal), in the collection's wording: writes to read-only registers,
// reserved bits changed by a write, reserved offsets (read 0, writes ignored), sub-word writes
// (ignored; sub-word reads return the bytes of the word), misaligned accesses (ignored); and the
// clock-selection cases above.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "bus/clock_gates.h"
#include "bus/irq_line.h"
#include "bus/peripheral.h"
#include "bus/register_model.h"
#include "models/sysctl_clocks.h"
#include "models/sysctl_gates.h"
#include "models/sysctl_log.h"

namespace boardsim {

// RESC's cause bits.
namespace reset_cause {
inline constexpr std::uint32_t kExternal = 1u << 0, kPowerOn = 1u << 1, kBrownOut = 1u << 2, kWatchdog0 = 1u << 3,
                               kSoftware = 1u << 4, kWatchdog1 = 1u << 5, kMoscFail = 1u << 16;
}

class SysCtl : public RegisterModel, public ClockTree, public ClockGates {
 public:
  explicit SysCtl(SimLog& log, SysCtlOptions options = {});

  // Every write may change a gate: the gate epoch counts them.
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) override;
  // Latches the oscillator and PLL flags at their times, raising the interrupt if IMC asks.
  void advance_to(Picos now) override;
  Picos next_event() const override { return clocks_.next_flag_time(); }
  // Output 0: the system-control interrupt.
  IrqLine* irq_output(unsigned index) override { return index == 0 ? &irq_ : nullptr; }

  std::uint32_t sysclk_hz() const override { return clocks_.sysclk_hz(); }
  std::uint32_t pwm_clock_hz() const override { return clocks_.pwm_clock_hz(); }

  // Whether an access at `now` to a block behind `block` is allowed: Closed while its RCGC bit is
  // 0 (or, for a GPIO port, through the aperture GPIOHBCTL does not select), TooSoon within 3
  // sysclk cycles of the gate opening, else Open. A class or instance this part does not have:
  // Open. A software reset in progress does not close the gate.
  Gate gate(const GateRef& block, Picos now) const override { return gates_.gate(block, now); }
  Picos open_from(const GateRef& block) const override { return gates_.open_from(block); }
  std::uint64_t gate_epoch() const override { return writes_; }
  bool aperture_is_ahb(int port) const { return gates_.aperture_is_ahb(port); }  // GPIOHBCTL bit
  // Called for every block a write to an SRx register puts in software reset (see SysCtlGates).
  void set_reset_listener(SysCtlGates::ResetListener listener) { gates_.set_reset_listener(std::move(listener)); }
  // Called with the time of the RCC/RCC2 write after which sysclk or the PWM clock changed.
  void set_clock_listener(std::function<void(Picos)> on_change) { clocks_.set_listener(std::move(on_change)); }

  // RESC: the causes accumulate across resets until the guest clears them, so the board carries
  // them from the old model to the new one with the new cause added.
  std::uint32_t reset_causes() const { return regs_.value(0x05C); }
  void set_reset_causes(std::uint32_t causes) { regs_.at(0x05C).set(causes & kRescCauses); }
  static constexpr std::uint32_t kRescCauses = 0x0001'003F;

  // For stats and tests:
  bool mosc_valid(Picos now) const { return clocks_.mosc_valid(now); }
  bool pll_locked(Picos now) const { return clocks_.pll_locked(now); }

  static constexpr unsigned kClassSlots = SysCtlGates::kClassSlots;
  static constexpr unsigned kMaxInstances = SysCtlGates::kMaxInstances;

 private:
  void declare_registers();
  void declare_clock_registers();
  void declare_class_registers();
  void declare_legacy_registers();
  void catch_up(Picos now) override;
  void update_irq(Picos now);

  SysCtlLog log_;
  SysCtlOptions options_;
  SysCtlClocks clocks_;
  SysCtlGates gates_;
  std::uint64_t writes_ = 0;  // the gate epoch
  Register* ris_ = nullptr;
  Register* imc_ = nullptr;
  IrqLine irq_;
};

}  // namespace boardsim
