// The nested vectored interrupt controller with the exception state of the core: for every
// exception number (1-154) its priority byte, pending and active bits; the enable bits of the
// chip's IRQs 0-138; the interrupt inputs (IrqSink) the board wires the models' lines to.
//
// Models: ISER/ICER/ISPR/ICPR/IABR (5 words each; the architecture's words 5-15 of each bank read 0
// and ignore writes), IPR (bits 7:5 of each byte kept, 4:0 read 0; byte access), STIR, declared on
// a register collection ("nvic", at their SCS offsets; the exception state stays in the arrays
// below, which the registers' callbacks read and write), the priority bytes of SHPR1-3 (stored
// here, addressed through the SCS), PRIGROUP and the group priority it gives, the pending state of
// PendSV and SysTick, the choice of the pending exception that is taken next (group priority, then
// subpriority, then number).
// Inputs are levels (bus/irq_line.h): a rising level pends its IRQ; a level still high when the
// handler returns, or when the guest clears the pending bit, pends it again, as the NVIC does for
// a peripheral whose masked status has not been cleared.
// The pending bits of MemManage, BusFault, UsageFault and SVCall (SHCSR's PENDED bits: software
// pends them, and a derived fault less urgent than the exception being entered waits in them);
// a pending configurable fault is taken only while SHCSR enables it, as a disabled IRQ waits.
// Does not model: NMI (the core keeps it).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "bus/irq_line.h"
#include "bus/peripheral.h"
#include "bus/register_collection.h"

namespace boardsim {

class Nvic : public IrqSink {
 public:
  static constexpr unsigned kIrqCount = 139;
  static constexpr unsigned kFirstIrq = 16;
  static constexpr unsigned kExceptionCount = kFirstIrq + kIrqCount;
  static constexpr unsigned kWords = 5;
  static constexpr std::uint8_t kPriorityMask = 0xE0;  // the chip keeps 3 bits

  explicit Nvic(SimLog& log);
  void reset();
  // Called whenever an exception became pending (true: an event for SCR.SEVONPEND) or enabled
  // (false): the core looks again.
  void set_change_listener(std::function<void(bool)> listener) { changed_ = std::move(listener); }

  void set_irq(unsigned line, bool level, Picos when) override;

  // The registers at their SCS offsets (0x100-0x4EF and STIR at 0xF00), for the SCS's bus side.
  RegisterCollection& registers() { return regs_; }
  const RegisterCollection& registers() const { return regs_; }
  // A word of the banks read as the guest would (false: no NVIC register at `offset`), and a
  // write of the bytes in `lanes` (false likewise).
  bool read(std::uint32_t offset, std::uint32_t& value) const;
  bool write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);
  void software_trigger(std::uint32_t value);  // STIR

  // Exception state, by exception number.
  void pend(std::uint32_t exception);
  void clear_pending(std::uint32_t exception);
  bool pending(std::uint32_t exception) const;
  bool irq_enabled(unsigned irq) const { return irq < kIrqCount && (enabled_[irq / 32] >> (irq % 32) & 1); }
  // Inline: after every bus access the core asks whether a model's event may pend an interrupt.
  bool any_irq_enabled() const {
    for (const std::uint32_t w : enabled_)
      if (w) return true;
    return false;
  }
  // Taken: pending clears, active sets. Returned from: active clears; a held line pends again.
  void activate(std::uint32_t exception);
  void deactivate(std::uint32_t exception);
  bool active(std::uint32_t exception) const { return exception < kExceptionCount && active_[exception]; }
  // SHCSR's active bits written by software: only the bit changes (pending and levels stay).
  void set_active(std::uint32_t exception, bool active) {
    if (exception < kExceptionCount) active_[exception] = active;
  }
  // SHCSR's enables of MemManage, BusFault and UsageFault: whether their pending state is taken.
  void set_fault_enabled(std::uint32_t exception, bool enabled);

  std::uint8_t priority_byte(std::uint32_t exception) const {
    return exception < kExceptionCount ? priority_[exception] : 0;
  }
  void set_priority_byte(std::uint32_t exception, std::uint8_t value);
  void set_prigroup(std::uint32_t prigroup) { prigroup_ = prigroup & 7; }
  std::uint32_t prigroup() const { return prigroup_; }
  // The bits of a priority byte that decide preemption under PRIGROUP.
  std::uint32_t group_mask() const { return (0xFFu << (prigroup_ + 1)) & 0xFF; }
  // -3/-2/-1 for Reset, NMI and HardFault; the group priority for the others.
  int group_priority(std::uint32_t exception) const;

  struct Candidate {
    std::uint32_t exception = 0;
    int group = 0;
  };
  // The pending, enabled exception that would be taken next (NMI aside), whatever its priority.
  std::optional<Candidate> next_pending() const;
  // Any IRQ pending, enabled or not (ICSR.ISRPENDING).
  bool any_irq_pending() const;

 private:
  void notify(bool pended) {
    if (changed_) changed_(pended);
  }
  void declare_registers();
  void declare_bank(std::uint32_t base, const char* name);
  std::uint32_t bank_word(std::uint32_t bank, unsigned index) const;
  void write_bank(std::uint32_t bank, unsigned index, std::uint32_t bits);
  std::uint32_t priority_word(unsigned first_irq) const;
  void write_priorities(unsigned first_irq, std::uint32_t written, std::uint32_t lanes);

  SimLog& log_;
  RegisterCollection regs_;
  std::function<void(bool)> changed_;
  std::array<std::uint32_t, kWords> enabled_{}, levels_{};
  std::array<bool, kExceptionCount> pending_{}, active_{};
  std::array<bool, 7> fault_enabled_{};  // by exception number, 4-6 used
  std::array<std::uint8_t, kExceptionCount> priority_{};
  std::uint32_t prigroup_ = 0;
};

}  // namespace boardsim
