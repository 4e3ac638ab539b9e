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
constexpr std::uint32_t kFpccrAspen = 1u << 31, kFpccrLspact = 1u << 0;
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

int Cpu::exception_priority(std::uint32_t exception) const {
  if (exception == kExcReset) return -3;
  if (exception == kExcNmi) return -2;
  if (exception == kExcHardFault) return -1;
  // Only the group priority decides preemption; PRIGROUP moves the split inside the byte.
  const std::uint32_t prigroup = (scs_.aircr() >> 8) & 7;
  return static_cast<int>(scs_.priority(exception) & ((0xFFu << (prigroup + 1)) & 0xFF));
}

int Cpu::execution_priority() const {
  int priority = kThreadPriority;
  for (const std::uint32_t exception : active_) priority = std::min(priority, exception_priority(exception));
  const std::uint32_t basepri = reg(UC_ARM_REG_BASEPRI) & 0xE0;  // the chip keeps 3 bits
  if (basepri != 0) priority = std::min(priority, static_cast<int>(basepri));
  if (reg(UC_ARM_REG_PRIMASK) & 1) priority = std::min(priority, 0);
  if (reg(UC_ARM_REG_FAULTMASK) & 1) priority = std::min(priority, -1);
  return priority;
}

void Cpu::take_pending_fault() {
  const PendingFault pending = *pending_fault_;
  pending_fault_.reset();
  refresh_hook_limit();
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
  raise_fault(fault, return_address);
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
    case kExcpDataAbort:
      raise_fault(Fault::of(kExcBusFault, fault_bits::kPreciseErr), pc_);
      return;
    default:
      log_.unimplemented("core", "CPU exception " + std::to_string(intno) + " at " + hex(pc_));
      lock_up("unhandled CPU exception " + std::to_string(intno) + " at " + hex(pc_));
      return;
  }
}

void Cpu::raise_fault(const Fault& fault, std::uint32_t return_address) {
  ++faults_raised_;
  if (!first_fault_) first_fault_ = FaultRecord{fault.exception, return_address};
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
    lock_up("fault at " + hex(return_address) + " while at priority " + std::to_string(current) +
            " (CFSR " + hex(scs_.cfsr()) + ", HFSR " + hex(scs_.hfsr()) + ")");
    return;
  }
  enter_exception(target, return_address);
}

bool Cpu::write_frame(std::uint32_t address, const std::array<std::uint32_t, 8>& words) {
  if (address < kSramBase || address - kSramBase > kSramSize - sizeof words) return false;
  return uc_mem_write(uc_, address, words.data(), sizeof words) == UC_ERR_OK;
}

void Cpu::enter_exception(std::uint32_t exception, std::uint32_t return_address) {
  const bool from_thread = active_.empty();
  std::uint32_t control = reg(UC_ARM_REG_CONTROL);
  const bool on_psp = from_thread && (control & kControlSpsel);
  const bool fp_frame = (control & kControlFpca) && (scs_.fpccr() & kFpccrAspen);
  const std::uint32_t sp = reg(on_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP);
  std::uint32_t frame = (sp - (fp_frame ? kExtendedFrame : kBasicFrame)) & ~3u;
  const bool padded = scs_.stack_align() && (frame & 4);
  if (padded) frame -= 4;

  const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
  const std::array<std::uint32_t, 8> words = {
      reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2), reg(UC_ARM_REG_R3), reg(UC_ARM_REG_R12),
      reg(UC_ARM_REG_LR), return_address & ~1u, (xpsr & ~kXpsrPadding) | (padded ? kXpsrPadding : 0)};
  if (!write_frame(frame, words)) {
    // The handler is still entered, with the derived bus fault recorded (not taken).
    scs_.record_cfsr(fault_bits::kStkErr);
    if (exception != kExcNmi) scs_.record_hfsr(fault_bits::kForced);
    log_.guest_error("core", "exception " + std::to_string(exception) + " stacking at " + hex(frame) +
                                 " outside SRAM: bus fault (STKERR)");
  }
  if (fp_frame) scs_.set_lazy_fp_frame(frame + kBasicFrame);

  // Handler mode always runs on the main stack, with no FP context of its own yet.
  control &= ~(kControlSpsel | kControlFpca);
  set_reg(UC_ARM_REG_CONTROL, control);
  if (on_psp) set_reg(UC_ARM_REG_PSP, frame);
  else set_reg(UC_ARM_REG_MSP, frame);
  std::uint32_t exc_return = from_thread ? (on_psp ? 0xFFFF'FFFD : 0xFFFF'FFF9) : 0xFFFF'FFF1;
  if (fp_frame) exc_return &= ~0x10u;
  set_reg(UC_ARM_REG_LR, exc_return);
  set_reg(UC_ARM_REG_IPSR, exception);
  rebuild_mode_flags();

  active_.push_back(exception);
  scs_.set_handler_active(exception, true);
  ++exceptions_taken_;
  cycles_ += kExceptionEntryCycles;
  state_ = State::Running;

  std::uint32_t vector = 0;
  if (!read_memory(scs_.vtor() + 4 * exception, &vector, 4)) {
    scs_.record_hfsr(fault_bits::kVectTbl);
    lock_up("vector " + std::to_string(exception) + " unreadable at " + hex(scs_.vtor() + 4 * exception));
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
  if (!valid_exc_return(exc_return) || active_.empty()) {
    raise_fault(Fault::of(kExcUsageFault, fault_bits::kInvPc), current_pc_);
    return;
  }
  const bool to_thread = exc_return & 8, to_psp = exc_return & 4, fp_frame = !(exc_return & 0x10);
  const std::uint32_t frame = reg(to_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP);
  std::array<std::uint32_t, 8> words{};
  if (frame < kSramBase || !read_memory(frame, words.data(), sizeof words)) {
    log_.guest_error("core", "exception return unstacking at " + hex(frame) + " outside SRAM: bus fault (UNSTKERR)");
    raise_fault(Fault::of(kExcBusFault, fault_bits::kUnstkErr), current_pc_);
    return;
  }
  const std::uint32_t returning = active_.back();
  active_.pop_back();
  scs_.set_handler_active(returning, false);
  if (fp_frame && (scs_.fpccr() & kFpccrLspact)) scs_.clear_lazy_fp();

  const std::uint32_t stacked_xpsr = words[7];
  const std::uint32_t new_sp =
      frame + (fp_frame ? kExtendedFrame : kBasicFrame) + ((stacked_xpsr & kXpsrPadding) ? 4 : 0);
  set_reg(UC_ARM_REG_R0, words[0]);
  set_reg(UC_ARM_REG_R1, words[1]);
  set_reg(UC_ARM_REG_R2, words[2]);
  set_reg(UC_ARM_REG_R3, words[3]);
  set_reg(UC_ARM_REG_R12, words[4]);
  set_reg(UC_ARM_REG_LR, words[5]);
  set_reg(UC_ARM_REG_APSR_NZCVQG, stacked_xpsr);
  set_reg(UC_ARM_REG_IPSR, to_thread ? 0 : stacked_xpsr & 0x1FF);
  rebuild_mode_flags();
  // Back in thread mode the stack selection takes effect, then the frame is popped.
  std::uint32_t control = reg(UC_ARM_REG_CONTROL) & ~(kControlSpsel | kControlFpca);
  if (to_psp) control |= kControlSpsel;
  if (fp_frame) control |= kControlFpca;
  set_reg(UC_ARM_REG_CONTROL, control);
  set_reg(to_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, new_sp);
  pc_ = next_pc_ = current_pc_ = words[6] & ~1u;
  cycles_ += kExceptionReturnCycles;
}

void Cpu::lock_up(const std::string& why) {
  state_ = State::LockedUp;
  lockup_reason_ = why;
  log_.guest_error("core", "lockup: " + why);
  note_lockup();
}

}  // namespace boardsim
