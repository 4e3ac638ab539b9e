// Interrupt delivery, sleep and the time of the next interrupt (see cpu.h).
//
// The run loop stops the core at the earlier of the time asked for and the next event that could
// pend an exception (SysTick's next count to 0; while any IRQ is enabled or the core sleeps, the
// next event of any model, since a model drives its interrupt lines as it advances). There the
// SysTick and the models are caught up; whatever became pending is taken at that instruction
// boundary when its group priority beats the execution priority. Changes the core makes itself
// (an NVIC or SCB write, MSR/CPS, an exception return) are looked at before the next instruction.
#include <unicorn/unicorn.h>

#include <algorithm>

#include "core/cpu.h"
#include "core/cpu_engine.h"
#include "bus/hex.h"

namespace boardsim {

bool Cpu::interrupts_live() const {
  return scs_.nvic().any_irq_enabled() || (state_ == State::Sleeping && scs_.sev_on_pend());
}

Picos Cpu::next_interrupt_event() {
  Picos next = scs_.systick().next_exception();
  if (interrupts_live()) next = std::min(next, bus_.next_model_event());
  return next;
}

void Cpu::refresh_event_limit() {
  const Picos event = next_interrupt_event();
  std::uint64_t limit = until_cycles_;
  if (event != kNever) limit = std::min(limit, std::max(cycles_at(event), cycles_ + 1));
  stop_cycles_ = limit;
  refresh_hook_limit();
}

void Cpu::service_events() {
  const Picos t = now();
  scs_.systick().advance_to(t);
  if (interrupts_live()) bus_.advance_models_to(t);
  refresh_event_limit();
}

// A write to the SCS may make a pending exception takeable (priorities, enables, PRIGROUP); any
// access may move a model's next event.
void Cpu::after_bus_access(std::uint32_t address, bool is_write) {
  if (is_write && address >= bus_region::kScsBase && address - bus_region::kScsBase < 0x1000) exception_check_ = true;
  if (exception_check_ || interrupts_live()) refresh_event_limit();
}

void Cpu::on_exception_changed(bool newly_pending) {
  exception_check_ = true;
  if (newly_pending && scs_.sev_on_pend()) event_register_ = true;
  refresh_hook_limit();
}

std::optional<Nvic::Candidate> Cpu::preempting(int priority) const {
  const auto next = scs_.nvic().next_pending();
  if (next && next->group < priority) return next;
  return std::nullopt;
}

void Cpu::take_nmi() {
  nmi_pending_ = false;
  state_ = State::Running;
  if (sleep_on_exit_return_) {
    const std::uint32_t exc_return = *sleep_on_exit_return_;
    sleep_on_exit_return_.reset();
    tail_chain(kExcNmi, exc_return);
  } else {
    enter_exception(kExcNmi, pc_);
  }
}

bool Cpu::take_pending_exception() {
  const auto next = preempting(execution_priority());
  if (!next) return false;
  state_ = State::Running;
  if (sleep_on_exit_return_) {  // asleep with the frame still stacked: chain straight in
    const std::uint32_t exc_return = *sleep_on_exit_return_;
    sleep_on_exit_return_.reset();
    tail_chain(next->exception, exc_return);
  } else {
    enter_exception(next->exception, pc_, true);
  }
  return true;
}

// WFI/WFE at `pc` (the core stopped before it): the instruction completes, then the core sleeps
// unless something would wake it at once (the run loop looks).
void Cpu::execute_sleep(std::uint32_t pc, std::uint32_t entry) {
  const std::uint32_t size = pc + 2 <= kFlashSize ? engine::thumb_size(flash_.get() + pc) : 2;
  cycles_ += entry & 0xFF;
  ++instructions_;
  current_pc_ = pc;
  pc_ = next_pc_ = pc + size;
  if (entry & kWaitEvent) {
    if (event_register_) {  // WFE with the event register set: clear it and go on
      event_register_ = false;
      return;
    }
    sleep_for_event_ = true;
  } else {
    sleep_for_event_ = false;
  }
  state_ = State::Sleeping;
  ++sleeps_;
  refresh_event_limit();
}

// WFI met by the per-instruction hook (before it runs), with no stop due: the instruction, the
// sleep to the next event, the wake-up and the exception taken are done here, each step as the
// run loop does it and in its order, and the engine goes on at the handler without stopping, so
// that a tick costs no engine exit and entry. At whatever step the run loop would do anything else
// (return at the stop time, a fault, NMI, a reset, the debugger, block mode, an IT block), the
// engine stops there and the run loop goes on from that point. False (nothing done): the engine
// stops before the instruction, as for WFE and under a debugger.
bool Cpu::sleep_in_engine(std::uint32_t pc, std::uint32_t entry) {
  if ((entry & kWaitEvent) || in_blocks_ || single_step_ || vector_catch_ || !watchpoints_.empty() ||
      !debug_breakpoints_.empty())
    return false;
  forget_specials();  // the guest ran
  deferred_in_it_ = 0;
  next_pc_ = current_pc_ = pc;
  execute_sleep(pc, entry);
  for (;;) {  // run_until's steps that run no guest code
    StopReason unused = StopReason::TimeReached;
    const LoopStep step = loop_step(unused, true);
    if (step == LoopStep::Again) continue;
    if (step == LoopStep::Stop) break;
    // The guest runs on at pc_ (use_blocks() would say no and change nothing).
    const bool in_it = entries_[std::min(pc_, kFlashSize) >> 1] & kInItBlock;
    if (exit_ != Exit::None || cycles_ >= blocks_again_at_ || in_it) break;
    refresh_hook_limit();
    const std::uint32_t resume = pc_ | 1;
    uc_reg_write(uc_, UC_ARM_REG_PC, &resume);
    return true;
  }
  exit_ = Exit::Attention;  // nothing more to do for it: the run loop goes on at its top
  stopped_in_block(pc_);    // where the core is (not unicorn's PC)
  uc_emu_stop(uc_);
  return true;
}

// An exception that would preempt were PRIMASK clear wakes WFI (with PRIMASK set the core goes
// on after the WFI without taking it); WFE also wakes on the event register.
bool Cpu::wake_up() {
  bool wake = nmi_pending_ || preempting(execution_priority_without_primask()).has_value();
  if (sleep_for_event_ && event_register_) {
    event_register_ = false;
    wake = true;
  }
  if (!wake) return false;
  state_ = State::Running;
  bool unstacked = false;
  if (sleep_on_exit_return_ && !preempting(execution_priority())) {
    // Woken with nothing to chain to (PRIMASK holds it off): the return to thread mode completes.
    const std::uint32_t exc_return = *sleep_on_exit_return_;
    sleep_on_exit_return_.reset();
    unstack(exc_return);
    unstacked = true;
  }
  exception_check_ = true;
  // The run loop's stop is at the next event as the sleeping core saw it (the loop looks at the
  // time before it asks whether to wake); only SEVONPEND makes the awake core see other events.
  if (unstacked || scs_.sev_on_pend()) {
    refresh_event_limit();
  } else {
    refresh_hook_limit();
  }
  return true;
}

// Nothing executes while the core sleeps: time goes straight to the next event (or the stop).
void Cpu::sleep_until_event() {
  if (stop_cycles_ > cycles_) {
    sleep_cycles_ += stop_cycles_ - cycles_;
    cycles_ = stop_cycles_;
  }
}

// The handler's first FP instruction while a thread's FP state waits for lazy stacking: S0-S15
// and FPSCR go to the space reserved in its frame, before the instruction changes them.
void Cpu::lazy_fp_save() {
  if (!(scs_.fpccr() & 1u)) return;
  const std::uint32_t at = scs_.fpcar();
  std::array<std::uint32_t, 17> words{};
  for (int i = 0; i < 16; ++i) words[static_cast<std::size_t>(i)] = reg(UC_ARM_REG_S0 + i);
  words[16] = reg(UC_ARM_REG_FPSCR);
  const bool in_sram = at >= kSramBase && at - kSramBase <= kSramSize - sizeof words;
  if (!in_sram || uc_mem_write(uc_, at, words.data(), sizeof words) != UC_ERR_OK) {
    scs_.record_cfsr(1u << 13);  // LSPERR: the registers are not saved; the handler goes on
    log_.guest_error("core", "lazy FP stacking at " + hex(at) + " outside SRAM: bus fault (LSPERR)");
  }
  scs_.clear_lazy_fp();
  refresh_slow_mask();
}

}  // namespace boardsim
