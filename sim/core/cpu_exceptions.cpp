// Exception entry, return and fault escalation of the core (see cpu.h for the deviations).
#include <unicorn/unicorn.h>

#include <algorithm>
#include <sstream>

#include "core/cpu.h"
#include "bus/hex.h"

namespace boardsim {
namespace {

// unicorn's exception numbers (the emulated core's internal ones) as seen in the interrupt hook.
constexpr std::uint32_t kExcpUndefined = 1, kExcpSvc = 2, kExcpPrefetchAbort = 3, kExcpDataAbort = 4;
constexpr std::uint32_t kExcpBreakpoint = 7, kExcpExceptionExit = 8, kExcpNoCoprocessor = 17;
constexpr std::uint32_t kExcpInvalidState = 18, kExcpUnaligned = 22;

constexpr std::uint32_t kBasicFrame = 0x20, kExtendedFrame = 0x68;
constexpr std::uint32_t kControlSpsel = 1u << 1, kControlFpca = 1u << 2;
constexpr std::uint32_t kFpccrAspen = 1u << 31, kFpccrLspen = 1u << 30, kFpccrLspact = 1u << 0;
constexpr std::uint32_t kXpsrPadding = 1u << 9;
constexpr int kThreadPriority = 256;


bool valid_exc_return(std::uint32_t v) {
  switch (v) {
    case 0xFFFF'FFF1: case 0xFFFF'FFF9: case 0xFFFF'FFFD:
    case 0xFFFF'FFE1: case 0xFFFF'FFE9: case 0xFFFF'FFED:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool Cpu::nmi_active() const { return std::find(active_.begin(), active_.end(), kExcNmi) != active_.end(); }

int Cpu::exception_priority(std::uint32_t exception) const { return scs_.nvic().group_priority(exception); }

// The execution priority of the context with the first `active_count` exceptions of the stack
// active, under the present masks.
// The masks' effect on the execution priority: BASEPRI keeps 3 bits and masks by group priority,
// as the exceptions' own bytes do; PRIMASK boosts to 0 (unless left out), FAULTMASK to -1.
int Cpu::mask_priority(bool with_primask) const {
  const Specials& masks = specials();
  int priority = kThreadPriority;
  const std::uint32_t basepri = masks.basepri & Nvic::kPriorityMask;
  if (basepri != 0) priority = static_cast<int>(basepri & scs_.nvic().group_mask());
  if (with_primask && (masks.primask & 1)) priority = std::min(priority, 0);
  if (masks.faultmask & 1) priority = std::min(priority, -1);
  return priority;
}

// The execution priority of the context with the first `active_count` exceptions of the stack
// active, under the present masks.
int Cpu::priority_of_context(std::size_t active_count) const {
  int priority = mask_priority(true);
  for (std::size_t i = 0; i < active_count && i < active_.size(); ++i)
    priority = std::min(priority, exception_priority(active_[i]));
  return priority;
}

int Cpu::execution_priority() const { return priority_of_context(active_.size()); }

int Cpu::execution_priority_without_primask() const {
  int priority = mask_priority(false);
  for (const std::uint32_t exception : active_) priority = std::min(priority, exception_priority(exception));
  return priority;
}

void Cpu::take_pending_fault() {
  const PendingFault pending = *pending_fault_;
  pending_fault_.reset();
  refresh_hook_limit();
  const bool precise_data = pending.kind == PendingFault::Load ||
                            (pending.kind == PendingFault::Store && scs_.precise_store_faults());
  if (precise_data && scs_.bus_faults_ignored_at_negative_priority() && execution_priority() < 0) {
    ignore_bus_fault(pending);
    return;
  }
  Fault fault = Fault::of(kExcBusFault);
  std::uint32_t return_address = pending.pc;
  switch (pending.kind) {
    case PendingFault::Load:
      fault.cfsr = fault_bits::kPreciseErr | fault_bits::kBfarValid;
      fault.bfar = pending.address;
      break;
    case PendingFault::Store:
      if (scs_.precise_store_faults()) {
        fault.cfsr = fault_bits::kPreciseErr | fault_bits::kBfarValid;
        fault.bfar = pending.address;
      } else {
        fault.cfsr = fault_bits::kImpreciseErr;
      }
      break;
    case PendingFault::Fetch:
      fault.cfsr = fault_bits::kIbusErr;
      return_address = pending.address;
      break;
  }
  // An imprecise fault is asynchronous: an enabled BusFault that cannot preempt now waits pending
  // instead of escalating (synchronous faults escalate).
  const bool imprecise = fault.cfsr == fault_bits::kImpreciseErr;
  if (imprecise && scs_.fault_enabled(kExcBusFault) && exception_priority(kExcBusFault) >= execution_priority()) {
    ++faults_raised_;
    scs_.record_cfsr(fault.cfsr);
    pend_bus_fault(record_fault(fault, return_address, kExcBusFault));
    return;
  }
  raise_fault(fault, return_address);
}

// A BusFault that waits pending for its turn, with the record of the fault it will serve.
void Cpu::pend_bus_fault(int record) {
  waiting_bus_fault_record_ = record;
  scs_.nvic().pend(kExcBusFault);
}

// CCR.BFHFNMIGN at priority -1 or -2 (HardFault, NMI, FAULTMASK): a precise data bus fault is
// ignored, nothing recorded. A peripheral access has completed (a load read 0, a store was
// dropped); an access caught before it was made (unmapped memory) is skipped: the instruction
// completes without it, its destination and base registers unchanged (the load's value is
// UNKNOWN in the architecture).
void Cpu::ignore_bus_fault(const PendingFault& pending) {
  ++bus_faults_ignored_;
  if (pending.from_mmio) return;
  std::uint8_t first[2] = {};
  read_memory(pending.pc, first, 2);
  const std::uint16_t half = static_cast<std::uint16_t>(first[0] | first[1] << 8);
  pc_ = next_pc_ = pending.pc + ((half & 0xF800) >= 0xE800 ? 4 : 2);
  current_pc_ = pending.pc;
}

void Cpu::take_interrupt(std::uint32_t intno) {
  switch (intno) {
    case kExcpExceptionExit:
      exception_return(pc_ | 1);
      return;
    case kExcpSvc:  // pc_ is already the instruction after the SVC
      if (exception_priority(kExcSvCall) < execution_priority()) {
        enter_exception(kExcSvCall, pc_);
      } else {
        raise_fault(Fault::of(kExcHardFault, 0, fault_bits::kForced), pc_);
      }
      return;
    case kExcpUndefined:
      raise_fault(Fault::of(kExcUsageFault, fault_bits::kUndefInstr), pc_);
      return;
    case kExcpNoCoprocessor:
      raise_fault(Fault::of(kExcUsageFault, fault_bits::kNoCp), pc_);
      return;
    case kExcpInvalidState:
      raise_fault(Fault::of(kExcUsageFault, fault_bits::kInvState), pc_);
      return;
    case kExcpUnaligned:
      raise_fault(Fault::of(kExcUsageFault, fault_bits::kUnaligned), pc_);
      return;
    case kExcpBreakpoint:  // no debugger attached: BKPT escalates
      raise_fault(Fault::of(kExcHardFault, 0, fault_bits::kDebugEvt), pc_);
      return;
    case kExcpPrefetchAbort:
      if (pc_ >= 0xE000'0000) {  // execute-never system region
        raise_fault(Fault::of(kExcMemManage, fault_bits::kIaccViol), pc_);
      } else {
        log_.guest_error("core", "instruction fetch from " + hex(pc_) + ": bus fault");
        raise_fault(Fault::of(kExcBusFault, fault_bits::kIbusErr), pc_);
      }
      return;
    case kExcpDataAbort:  // the emulator's own alignment check (exclusive loads) comes this way
      if (misaligned_access(pc_)) raise_fault(Fault::of(kExcUsageFault, fault_bits::kUnaligned), pc_);
      else raise_fault(Fault::of(kExcBusFault, fault_bits::kPreciseErr), pc_);
      return;
    default:
      log_.unimplemented("core", "CPU exception " + std::to_string(intno) + " at " + hex(pc_));
      lock_up("unhandled CPU exception " + std::to_string(intno) + " at " + hex(pc_));
      return;
  }
}

// Returns the record's index, or kNotKept past the first kFaultRecordsKept.
int Cpu::record_fault(const Fault& fault, std::uint32_t return_address, std::uint32_t handler) {
  FaultRecord record{fault.exception, return_address, scs_.cfsr(), scs_.hfsr(), fault.bfar, handler, 0, cycles_,
                     epoch_, handler == 0, false};
  if (handler != 0) read_memory(scs_.vtor() + 4 * handler, &record.handler_pc, 4);
  record.handler_pc &= ~1u;
  if (!first_fault_) first_fault_ = record;
  if (fault_records_.size() >= kFaultRecordsKept) return kNotKept;
  fault_records_.push_back(record);
  return static_cast<int>(fault_records_.size()) - 1;
}

// The handler just entered serves fault record `record`: its return is noted there.
void Cpu::handler_serves_fault(std::uint32_t handler, int record) {
  if (!active_.empty() && active_.back() == handler) active_fault_.back() = record;
}

void Cpu::raise_fault(const Fault& fault, std::uint32_t return_address) {
  ++faults_raised_;
  scs_.record_cfsr(fault.cfsr);
  if (fault.bfar) scs_.set_bfar(*fault.bfar);
  const int current = execution_priority();
  std::uint32_t target = fault.exception;
  std::uint32_t hfsr = fault.hfsr;
  if (target != kExcHardFault && !(scs_.fault_enabled(target) && exception_priority(target) < current)) {
    target = kExcHardFault;  // disabled, or not allowed to preempt: escalates
    hfsr |= fault_bits::kForced;
  }
  scs_.record_hfsr(hfsr);
  if (exception_priority(target) >= current) {
    record_fault(fault, return_address, 0);
    lock_up("fault at " + hex(return_address) + " while at priority " + std::to_string(current) +
            " (CFSR " + hex(scs_.cfsr()) + ", HFSR " + hex(scs_.hfsr()) + ")");
    return;
  }
  const int record = record_fault(fault, return_address, target);
  sleep_on_exit_return_.reset();
  enter_exception(target, return_address);
  handler_serves_fault(target, record);
}

bool Cpu::write_frame(std::uint32_t address, const std::array<std::uint32_t, 8>& words) {
  if (address < kSramBase || address - kSramBase > kSramSize - sizeof words) return false;
  return uc_mem_write(uc_, address, words.data(), sizeof words) == UC_ERR_OK;
}

// Stacking: the basic or extended frame on the active stack, 8-byte aligned with STKALIGN. False
// when the frame could not be written (the derived fault has been dealt with).
bool Cpu::stack_frame(std::uint32_t exception, std::uint32_t return_address) {
  // Thread mode is IPSR 0 (software may have made exceptions active from the thread: SHCSR).
  const bool from_thread = (reg(UC_ARM_REG_IPSR) & 0x1FF) == 0;
  const std::uint32_t control = reg(UC_ARM_REG_CONTROL);
  const bool on_psp = from_thread && (control & kControlSpsel);
  const bool fp_frame = (control & kControlFpca) && (scs_.fpccr() & kFpccrAspen);
  // One batch: the frame's registers and SP, the active stack (PSP when on_psp, else MSP).
  std::array<std::uint32_t, 8> words{};
  std::uint32_t sp = 0;
  int regs[8] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR,
                 UC_ARM_REG_XPSR, UC_ARM_REG_SP};
  void* out[8] = {&words[0], &words[1], &words[2], &words[3], &words[4], &words[5], &words[7], &sp};
  uc_reg_read_batch(uc_, regs, out, 8);
  const std::uint32_t flags = words[7];
  std::uint32_t frame = (sp - (fp_frame ? kExtendedFrame : kBasicFrame)) & ~3u;
  const bool padded = scs_.stack_align() && (frame & 4);
  if (padded) frame -= 4;

  words[6] = return_address & ~1u;
  words[7] = (words[7] & ~kXpsrPadding) | (padded ? kXpsrPadding : 0);
  const bool written = write_frame(frame, words);
  // The new SP of the same active stack. On the main stack it goes with the handler's registers
  // (enter_handler); the process stack's must be in place before enter_handler switches stacks,
  // and a frame that failed may end in a lockup, with no handler entered.
  if (written && !on_psp) {
    entry_sp_ = frame;
  } else {
    set_reg(UC_ARM_REG_SP, frame);
  }
  if (written) entry_flags_ = flags;
  std::uint32_t exc_return = from_thread ? (on_psp ? 0xFFFF'FFFD : 0xFFFF'FFF9) : 0xFFFF'FFF1;
  if (fp_frame) exc_return &= ~0x10u;
  entry_exc_return_ = exc_return;
  if (!written) {
    stacking_fault(exception, frame, return_address);
    return false;
  }
  if (fp_frame) stack_fp_state(frame + kBasicFrame);
  return true;
}

// A frame that cannot be written (a stack overflowing SRAM): STKERR, and the derived BusFault
// (escalated to HardFault when disabled or not urgent enough) arrives late, on the same unwritten
// frame: the more urgent of it and the exception being entered is taken; an interrupt being
// entered stays pending. A derived HardFault while the core already runs at -1 or -2 locks it up.
void Cpu::stacking_fault(std::uint32_t exception, std::uint32_t frame, std::uint32_t return_address) {
  ++faults_raised_;
  scs_.record_cfsr(fault_bits::kStkErr);
  log_.guest_error("core", "exception " + std::to_string(exception) + " stacking at " + hex(frame) +
                               " outside SRAM: bus fault (STKERR)");
  const Fault fault = Fault::of(kExcBusFault, fault_bits::kStkErr);
  const int current = execution_priority();
  std::uint32_t derived = kExcBusFault;
  if (!(scs_.fault_enabled(kExcBusFault) && exception_priority(kExcBusFault) < current)) {
    derived = kExcHardFault;
    scs_.record_hfsr(fault_bits::kForced);
  }
  if (exception_priority(derived) >= current) {
    record_fault(fault, return_address, 0);
    lock_up("stacking for exception " + std::to_string(exception) + " at " + hex(frame) + " (CFSR " +
            hex(scs_.cfsr()) + ", HFSR " + hex(scs_.hfsr()) + ")");
    return;
  }
  const std::uint32_t taken = exception_priority(exception) < exception_priority(derived) ? exception : derived;
  if (taken != derived && derived == kExcBusFault) {  // the BusFault waits for its turn
    pend_bus_fault(record_fault(fault, return_address, derived));
    cycles_ += kExceptionEntryCycles;
    enter_handler(taken, entry_exc_return_);
    return;
  }
  const int record = record_fault(fault, return_address, taken);
  cycles_ += kExceptionEntryCycles;
  enter_handler(taken, entry_exc_return_);
  handler_serves_fault(taken, record);
}

void Cpu::stack_fp_state(std::uint32_t fp_area) {
  if (scs_.fpccr() & kFpccrLspen) {
    scs_.set_lazy_fp_frame(fp_area);  // saved by the handler's first FP instruction, if any
  } else {
    std::array<std::uint32_t, 17> words{};
    for (int i = 0; i < 16; ++i) words[static_cast<std::size_t>(i)] = reg(UC_ARM_REG_S0 + i);
    words[16] = reg(UC_ARM_REG_FPSCR);
    uc_mem_write(uc_, fp_area, words.data(), sizeof words);
  }
  refresh_slow_mask();
}

void Cpu::enter_exception(std::uint32_t exception, std::uint32_t return_address, bool most_urgent_pending) {
  const int before = execution_priority();
  if (!stack_frame(exception, return_address)) return;
  cycles_ += kExceptionEntryCycles;
  // Late arrival: a more urgent exception that became pending while the frame was stacked takes
  // the vector fetch; the first stays pending and chains in later.
  if (exception != kExcNmi && exception != kExcHardFault) {
    // Only an event due by now can have pended something new: with none due (the stop the run
    // loop keeps is at the next one), the models would have nothing to do, and an exception that
    // was the most urgent pending one still is.
    const bool event_due = cycles_ >= stop_cycles_;
    if (event_due) service_events();
    if (event_due || !most_urgent_pending) {
      if (const auto later = preempting(std::min(before, exception_priority(exception)));
          later && later->exception != exception) {
        ++late_arrivals_;
        exception = later->exception;
      }
    }
  }
  enter_handler(exception, entry_exc_return_);
}

// SHCSR's active bits written by software: the exception joins or leaves the active set that
// the execution priority, RETTOBASE and the return's checks are computed from (below the running
// handler, which stays the one in IPSR).
void Cpu::set_exception_active(std::uint32_t exception, bool active) {
  scs_.nvic().set_active(exception, active);
  const auto it = std::find(active_.begin(), active_.end(), exception);
  if (active && it == active_.end()) {
    active_.insert(active_.begin(), exception);
    active_fault_.insert(active_fault_.begin(), kNoFaultRecord);
  } else if (!active && it != active_.end()) {
    active_fault_.erase(active_fault_.begin() + (it - active_.begin()));
    active_.erase(it);
  }
  exception_check_ = true;  // a lower execution priority may let a pending exception in
  refresh_hook_limit();
}

void Cpu::tail_chain(std::uint32_t exception, std::uint32_t exc_return) {
  ++tail_chains_;
  cycles_ += kTailChainCycles;
  enter_handler(exception, exc_return);
}

// Handler mode with LR = EXC_RETURN, on the main stack, no FP context of its own yet; the vector
// fetched from the table VTOR names (a table that cannot be read: HardFault with VECTTBL, and a
// lockup when that is HardFault's own vector).
void Cpu::enter_handler(std::uint32_t exception, std::uint32_t exc_return) {
  const std::uint32_t control = reg(UC_ARM_REG_CONTROL);
  if (control & (kControlSpsel | kControlFpca)) set_reg(UC_ARM_REG_CONTROL, control & ~(kControlSpsel | kControlFpca));
  // LR, IPSR, the main stack's new SP after stacking, then the NZCV flags written back as they
  // are (the engine's mode flags follow IPSR only on a write of the flags through CPSR, which
  // APSR_NZCV is; stack_frame read them with the frame): one batch.
  rearm_loop_entry();
  std::uint32_t lr = exc_return, ipsr = exception, sp = entry_sp_.value_or(0), flags = 0;
  if (entry_flags_) {
    flags = *entry_flags_;
  } else {
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &flags);
  }
  int regs[4] = {UC_ARM_REG_LR, UC_ARM_REG_IPSR, UC_ARM_REG_SP, UC_ARM_REG_APSR_NZCV};
  const void* in[4] = {&lr, &ipsr, &sp, &flags};
  if (!entry_sp_) regs[2] = UC_ARM_REG_APSR_NZCV, in[2] = &flags;
  uc_reg_write_batch(uc_, regs, const_cast<void* const*>(in), entry_sp_ ? 4 : 3);
  entry_sp_.reset();
  entry_flags_.reset();
  ipsr_ = exception;
  forget_specials();

  active_.push_back(exception);
  active_fault_.push_back(-1);
  if (exception == kExcBusFault && waiting_bus_fault_record_) {  // a BusFault that waited pending
    active_fault_.back() = *waiting_bus_fault_record_;
    waiting_bus_fault_record_.reset();
  }
  scs_.set_handler_active(exception, true);
  ++exceptions_taken_;
  state_ = State::Running;
  event_register_ = true;

  std::uint32_t vector = 0;
  if (!read_memory(scs_.vtor() + 4 * exception, &vector, 4)) {
    scs_.record_hfsr(fault_bits::kVectTbl);
    const std::string where = hex(scs_.vtor() + 4 * exception);
    if (exception == kExcHardFault || exception == kExcNmi) {
      lock_up("vector " + std::to_string(exception) + " unreadable at " + where);
      return;
    }
    log_.guest_error("core", "vector " + std::to_string(exception) + " unreadable at " + where + ": HardFault (VECTTBL)");
    ++faults_raised_;
    const int record = record_fault(Fault::of(kExcHardFault, 0, fault_bits::kVectTbl), pc_, kExcHardFault);
    // The HardFault takes the place of the exception whose vector failed, on the same frame.
    scs_.set_handler_active(exception, false);
    active_.pop_back();
    active_fault_.pop_back();
    enter_handler(kExcHardFault, exc_return);
    handler_serves_fault(kExcHardFault, record);
    return;
  }
  pc_ = next_pc_ = current_pc_ = vector & ~1u;
  note_exception_entry(exception);
  if (!(vector & 1)) {
    log_.guest_error("core", "vector " + std::to_string(exception) + " (" + hex(vector) + ") lacks the Thumb bit");
    raise_fault(Fault::of(kExcUsageFault, fault_bits::kInvState), pc_);
  }
}

void Cpu::exception_return(std::uint32_t exc_return) {
  const bool to_thread = exc_return & 8;
  const bool nested_to_thread = to_thread && active_.size() > 1 && !(scs_.ccr() & 1u);  // NONBASETHRDENA
  if (!valid_exc_return(exc_return) || active_.empty() || nested_to_thread) {
    raise_fault(Fault::of(kExcUsageFault, fault_bits::kInvPc), current_pc_);
    return;
  }
  // The exception returned from is the one in IPSR; one whose active bit software cleared
  // (SHCSR) cannot be returned from.
  const std::uint32_t returning = reg(UC_ARM_REG_IPSR) & 0x1FF;
  const auto it = std::find(active_.rbegin(), active_.rend(), returning);
  if (it == active_.rend()) {
    raise_fault(Fault::of(kExcUsageFault, fault_bits::kInvPc), current_pc_);
    return;
  }
  const auto index = static_cast<std::size_t>(active_.rend() - it - 1);
  const int record = active_fault_[index];
  active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(index));
  active_fault_.erase(active_fault_.begin() + static_cast<std::ptrdiff_t>(index));
  scs_.set_handler_active(returning, false);
  if (record != kNoFaultRecord) {
    ++faults_returned_;
    if (record >= 0) fault_records_[static_cast<std::size_t>(record)].returned = true;
    if (record == 0) first_fault_->returned = true;
  }
  if (returning != kExcNmi && (specials().faultmask & 1)) set_reg(UC_ARM_REG_FAULTMASK, 0);
  event_register_ = true;

  // Tail-chaining: something pending that beats the context returned to is entered directly.
  if (const auto next = preempting(priority_of_context(active_.size()))) {
    tail_chain(next->exception, exc_return);
    return;
  }
  if (to_thread && active_.empty() && scs_.sleep_on_exit()) {
    sleep_on_exit_return_ = exc_return;  // the frame stays: a wake-up chains into its handler
    state_ = State::Sleeping;
    sleep_for_event_ = false;
    ++sleeps_;
    refresh_event_limit();
    return;
  }
  if (pop_preempted(exc_return)) return;
  unstack(exc_return);
}

// Pop preemption: an exception that arrives while the frame is being unstacked (within the 10
// cycles) and beats the context being returned to abandons the unstacking and chains in as a
// tail-chain from the moment it arrived: its handler starts 6 cycles after the arrival. One that
// arrives as the unstacking ends is taken at the instruction boundary after it, with a full entry.
bool Cpu::pop_preempted(std::uint32_t exc_return) {
  // The stop the run loop keeps is never later than the next event: past the unstacking, none can
  // arrive within it.
  if (stop_cycles_ >= cycles_ + kExceptionReturnCycles) return false;
  const Picos event = next_interrupt_event();
  if (event == kNever) return false;
  const std::uint64_t start = cycles_;
  const std::uint64_t arrival = std::max(cycles_at(event), start);
  if (arrival >= start + kExceptionReturnCycles) return false;
  cycles_ = arrival;
  service_events();
  const auto next = preempting(priority_of_context(active_.size()));
  if (!next) {
    cycles_ = start;  // what arrived waits; the models stay at the arrival, before the unstacking ends
    refresh_event_limit();
    return false;
  }
  ++pop_preemptions_;
  tail_chain(next->exception, exc_return);
  return true;
}

void Cpu::unstack(std::uint32_t exc_return) {
  const bool to_thread = exc_return & 8, to_psp = exc_return & 4, fp_frame = !(exc_return & 0x10);
  // The frame's stack (in handler mode SP is MSP).
  std::uint32_t frame = 0;
  {
    const int where = to_psp ? UC_ARM_REG_PSP : UC_ARM_REG_SP;
    const SpecialAccess access(*this, where);
    uc_reg_read(uc_, where, &frame);
  }
  std::array<std::uint32_t, 8> words{};
  if (frame < kSramBase || !read_memory(frame, words.data(), sizeof words)) {
    log_.guest_error("core", "exception return unstacking at " + hex(frame) + " outside SRAM: bus fault (UNSTKERR)");
    raise_fault(Fault::of(kExcBusFault, fault_bits::kUnstkErr), current_pc_);
    return;
  }
  if (fp_frame) unstack_fp_state(frame + kBasicFrame);

  const std::uint32_t stacked_xpsr = words[7];
  const std::uint32_t new_sp =
      frame + (fp_frame ? kExtendedFrame : kBasicFrame) + ((stacked_xpsr & kXpsrPadding) ? 4 : 0);
  rearm_loop_entry();
  const std::uint32_t before = reg(UC_ARM_REG_CONTROL);  // the mode changes below leave it as it is
  // R0-R3, R12, LR, IPSR and the flags (NZCVQ and GE) from the frame, then NZCV once more through
  // CPSR (APSR_NZCV) so that the engine's mode flags follow IPSR: one batch.
  constexpr std::uint32_t kFlags = 0xF80F'0000u;
  const std::uint32_t ipsr = to_thread ? 0 : stacked_xpsr & 0x1FF;
  const std::uint32_t ipsr_and_flags = ipsr | (stacked_xpsr & kFlags);
  std::uint32_t control = before & ~(kControlSpsel | kControlFpca);
  if (to_psp) control |= kControlSpsel;
  if (fp_frame) control |= kControlFpca;
  // With CONTROL as it was, the active stack is already the frame's (SPSEL matches to_psp in thread
  // mode; a handler uses MSP): SP is it, a plain register, popped in the same batch.
  const bool same_stack = control == before;
  int regs[9] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR,
                 UC_ARM_REG_IAPSR_NZCVQG, UC_ARM_REG_SP, UC_ARM_REG_APSR_NZCV};
  const void* in[9] = {&words[0], &words[1], &words[2],        &words[3],    &words[4],
                       &words[5], &ipsr_and_flags, &new_sp, &ipsr_and_flags};
  if (!same_stack) regs[7] = UC_ARM_REG_APSR_NZCV, in[7] = &ipsr_and_flags;
  uc_reg_write_batch(uc_, regs, const_cast<void* const*>(in), same_stack ? 9 : 8);
  ipsr_ = ipsr;
  forget_specials();
  // Otherwise back in thread mode the stack selection takes effect, then the frame is popped.
  if (!same_stack) {
    set_reg(UC_ARM_REG_CONTROL, control);
    set_reg(to_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, new_sp);
  }
  pc_ = next_pc_ = current_pc_ = words[6] & ~1u;
  cycles_ += kExceptionReturnCycles;
}

// The thread's S0-S15 and FPSCR come back from the frame, unless lazy stacking never saved them
// (the handler used no FP instruction), in which case the registers still hold them.
void Cpu::unstack_fp_state(std::uint32_t fp_area) {
  if (scs_.fpccr() & kFpccrLspact) {
    scs_.clear_lazy_fp();
    refresh_slow_mask();
    return;
  }
  std::array<std::uint32_t, 17> words{};
  if (!read_memory(fp_area, words.data(), sizeof words)) return;
  for (int i = 0; i < 16; ++i) set_reg(UC_ARM_REG_S0 + i, words[static_cast<std::size_t>(i)]);
  set_reg(UC_ARM_REG_FPSCR, words[16]);
}

// The interrupt hook's exception return (a handler's bx lr, pop or ldr of an EXC_RETURN value):
// a plain one completes here, and the engine goes on at the return address without stopping, so
// that an interrupt costs one engine entry rather than two. The run loop would do nothing else
// there before the next instruction: whatever it must look at (attention, a stop that is due)
// stops that instruction through the code hook, as after any instruction. Returns that need the
// run loop (sleep-on-exit, a fault, a lockup, an IT block to resume, the debugger) stop the engine
// as before, with the return already done when it was.
bool Cpu::return_in_engine(std::uint32_t intno) {
  if (intno != kExcpExceptionExit || exit_ != Exit::None || single_step_ || attention()) return false;
  const bool to_thread_asleep = active_.size() == 1 && scs_.sleep_on_exit();
  if (to_thread_asleep) return false;
  const std::uint64_t faults = faults_raised_;
  exception_return(reg(UC_ARM_REG_PC) | 1);
  const bool in_it = entries_[std::min(pc_, kFlashSize) >> 1] & kInItBlock;
  if (state_ != State::Running || faults_raised_ != faults || in_it || attention() || exit_ != Exit::None) {
    stopped_in_block(pc_);  // the run loop resumes at pc_, not at unicorn's PC
    uc_emu_stop(uc_);
    return true;
  }
  std::uint32_t pc = pc_ | 1;
  uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
  refresh_hook_limit();
  return true;
}

void Cpu::lock_up(const std::string& why) {
  state_ = State::LockedUp;
  lockup_reason_ = why;
  log_.guest_error("core", "lockup: " + why);
  note_lockup();
}

}  // namespace boardsim
