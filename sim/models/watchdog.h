// Watchdog timers WDT0 (system clock) and WDT1 (PIOSC, 16 MHz whatever the system clock), one
// model each. The count is the shared Counter (down from LOAD, LOAD + 1 clocks a period); nothing
// runs per clock, next_event() is the next time-out.
//
// Models:
// - LOAD (a write reloads the count at once), VALUE (the live count), CTL: INTEN starts the count
//   from LOAD and cannot be cleared again (a write of 0 leaves it set; only a reset clears it),
//   RESEN, INTTYPE; WRC on WDT1 (below). ICR: any write clears WDTRIS and reloads the count. RIS,
//   MIS (RIS while INTEN). TEST.STALL: the count holds while the debugger halts the core
//   (set_debug_halted). LOCK: 0x1ACCE551 unlocks, any other value locks; reads 1 while locked; a
//   write to another register while locked is ignored (and logged as the guest's error).
// - First time-out (the count enters 0): WDTRIS is set and the count reloads from LOAD. Output 0
//   (the interrupt line, IRQ 18, shared by both watchdogs: the board ORs them) is high while
//   WDTRIS is set with INTEN and INTTYPE 0; with INTTYPE 1 the time-out raises an NMI instead
//   (set_nmi). Second time-out with WDTRIS still set: with RESEN, the reset request
//   (set_reset_request) is called with the time and this watchdog's RESC bit (WDT0: bit 3, WDT1:
//   bit 5); the board resets the chip. Without RESEN the count goes on reloading.
// - WDT1's clock domain: after a write, CTL.WRC reads 0 for kWrcClocks PIOSC clocks (the write's
//   effect is immediate); a write while WRC is 0 is carried out and logged as the guest's error.
//   WDT0 has no WRC bit (CTL resets to 0).
//
// Not modelled: the lock does not protect ICR differently from the other registers (all are
// ignored while locked).
#pragma once

#include <cstdint>
#include <functional>

#include "bus/counter.h"
#include "bus/irq_line.h"
#include "bus/register_model.h"

namespace boardsim {

class Watchdog : public RegisterModel {
 public:
  static constexpr std::uint32_t kUnlockKey = 0x1ACC'E551;
  // The time WDT1 takes to complete a write, in PIOSC clocks (the chip's is not documented).
  static constexpr std::uint32_t kWrcClocks = 6;

  // index 0: WDT0 on the system clock; 1: WDT1 on PIOSC.
  Watchdog(unsigned index, const ClockTree& clocks, SimLog& log);

  bool write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) override;
  void advance_to(Picos now) override { catch_up(now); }
  Picos next_event() const override;
  void clock_changed(Picos now) override;
  // SRWD: back to the reset state (INTEN clear, unlocked, the count stopped).
  bool software_reset(Picos now) override;
  IrqLine* irq_output(unsigned index) override { return index == 0 ? &irq_ : nullptr; }

  // The time of the reset the next time-out makes (the flag set, RESEN); kNever for none.
  Picos reset_due() const;

  void set_debug_halted(bool halted, Picos now) override;
  void set_nmi(std::function<void(Picos)> nmi) { nmi_ = std::move(nmi); }
  void set_reset_request(std::function<void(Picos, std::uint32_t resc_bit)> request) { reset_ = std::move(request); }
  std::uint32_t resc_bit() const { return index_ == 0 ? 1u << 3 : 1u << 5; }

 private:
  void catch_up(Picos now) override;
  void update_irq(Picos now);
  void timeout(Picos t);
  void reload(Picos now);
  void apply_stall(Picos now);
  Picos clock_period() const;
  bool locked() const { return locked_; }

  unsigned index_;
  const ClockTree& clocks_;
  Counter counter_;
  IrqLine irq_;
  Register* load_ = nullptr;
  Register* ctl_ = nullptr;
  Register* ris_ = nullptr;
  Register* test_ = nullptr;
  bool locked_ = false;
  bool halted_ = false;
  bool stalled_ = false;
  bool reset_requested_ = false;
  Picos last_ = 0;
  Picos write_done_ = 0;  // WDT1: WRC reads 1 from here
  std::function<void(Picos)> nmi_;
  std::function<void(Picos, std::uint32_t)> reset_;
};

}  // namespace boardsim
