#include "core/cpu.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace boardsim {
namespace {

constexpr int kCoreRegs[16] = {
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

std::string hex(std::uint32_t v) {
  std::ostringstream out;
  out << "0x" << std::hex << v;
  return out.str();
}

std::uint8_t* page_aligned(std::size_t size) {
  void* p = std::aligned_alloc(4096, size);
  if (!p) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(p);
}

unsigned thumb_size(const std::uint8_t* code) {
  const std::uint16_t first = static_cast<std::uint16_t>(code[0] | code[1] << 8);
  return (first & 0xF800) >= 0xE800 ? 4 : 2;
}

}  // namespace

Cpu::Cpu(const ElfImage& image, MemoryBus& bus, Scs& scs, SimLog& log, bool accelerate)
    : image_(image), bus_(bus), scs_(scs), log_(log), accelerate_(accelerate),
      flash_(page_aligned(kFlashSize)), sram_(page_aligned(kSramSize)),
      table_(kFlashSize / 2 + 1, kUndecoded) {
  table_.back() = kSramEntry;
  entries_ = table_.data();
  std::memcpy(flash_.get(), image.flash().data(), kFlashSize);
  std::memset(sram_.get(), 0, kSramSize);
  open_engine();
  scs_.set_core_link({
      .active_exception = [this] { return active_exception(); },
      .active_count = [this] { return active_count(); },
      .request_system_reset = [this] { request_system_reset(); },
      .pend_nmi = [this] { raise_nmi(); },
      .fpu_access_changed = [this] { fpu_access_changed(); },
  });
  refresh_slow_mask();
}

// The engine is closed here, before the members holding the memory it maps are destroyed.
Cpu::~Cpu() {
  if (uc_) uc_close(uc_);
}

void Cpu::FreeDeleter::operator()(std::uint8_t* p) const { std::free(p); }

void Cpu::open_engine() {
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
  // The model must be chosen before any map or register call, or unicorn keeps its default core.
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "select Cortex-M4");
  check(uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get()), "map flash");
  check(uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_.get()), "map SRAM");
  check(uc_mmio_map(uc_, kPeripheralBase, kPeripheralSize, on_mmio_read, this, on_mmio_write, this),
        "map peripherals");
  check(uc_mmio_map(uc_, kPpbBase, kPpbSize, on_ppb_read, this, on_ppb_write, this), "map PPB");
  // An empty exit list: only the hooks stop the core (`until` would stop at address 0).
  std::uint64_t no_exits[1] = {0};
  check(uc_ctl_exits_enable(uc_), "enable exits");
  check(uc_ctl_set_exits(uc_, no_exits, 0), "set exits");
  uc_hook hook;
  check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_code), this, 1, 0), "code hook");
  check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0), "interrupt hook");
  check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_invalid_memory), this, 1, 0),
        "invalid memory hook");
}

void Cpu::power_on() {
  for (std::uint32_t i = 0; i < kSramSize; i += 4) std::memcpy(sram_.get() + i, &kSramPaint, 4);
  reset();
}

void Cpu::reset() {
  active_.clear();
  pending_fault_.reset();
  nmi_pending_ = reset_requested_ = false;
  state_ = State::Running;
  lockup_reason_.clear();
  profile_frames_.clear();
  for (const auto& [address, count] : return_marks_) mark(address, kProfileReturn, false);
  return_marks_.clear();

  set_reg(UC_ARM_REG_CONTROL, 0);  // main stack, no FP context
  for (int r = 0; r <= 12; ++r) set_reg(kCoreRegs[r], 0);
  set_reg(UC_ARM_REG_PRIMASK, 0);
  set_reg(UC_ARM_REG_FAULTMASK, 0);
  set_reg(UC_ARM_REG_BASEPRI, 0);
  set_reg(UC_ARM_REG_PSP, 0);
  set_reg(UC_ARM_REG_MSP, flash_word(0) & ~3u);
  set_reg(UC_ARM_REG_LR, 0xFFFF'FFFF);
  set_reg(UC_ARM_REG_FPSCR, 0);
  set_reg(UC_ARM_REG_IPSR, 0);
  rebuild_mode_flags();
  pc_ = flash_word(4) & ~1u;  // the image in flash now: the debugger may have programmed another
  debug_stop_ = DebugStop::None;
  resume_from_.reset();
  next_pc_ = current_pc_ = pc_;
  refresh_slow_mask();
  refresh_hook_limit();
}

// ---- The per-instruction hook ------------------------------------------------------------------

void Cpu::on_code(uc_struct*, std::uint64_t address, std::uint32_t size, void* self) {
  Cpu& c = *static_cast<Cpu*>(self);
  const auto pc = static_cast<std::uint32_t>(address);
  const std::uint64_t cycles = c.cycles_ + (pc != c.next_pc_ ? kBranchRefill : 0);
  // Anything past flash (SRAM) shares the sentinel entry after the flash table.
  const std::uint32_t entry = c.entries_[std::min(pc, kFlashSize) >> 1];
  if ((entry & c.slow_mask_) != 0 || cycles >= c.hook_limit_) [[unlikely]] {
    c.cycles_ = cycles;
    c.slow_path(pc, size, entry);
    return;
  }
  c.cycles_ = cycles + (entry & 0xFF);
  ++c.instructions_;
  c.next_pc_ = pc + size;
  c.current_pc_ = pc;
}

void Cpu::slow_path(std::uint32_t pc, std::uint32_t size, std::uint32_t entry) {
  if (entry & kUndecoded) entry = decode_entry(pc);
  if (entry & kRearm) {
    rearm_loop_entry();
    entry &= ~kRearm;
  }
  // Inside an IT block unicorn cannot stop and resume, so every decision waits for its end. The
  // mark is by address: more consecutive marked instructions than a block can hold, with no IT
  // instruction (never marked) among them, means the core runs with no IT state after all.
  bool may_stop = exit_ == Exit::None;
  if (may_stop && (entry & kInItBlock) && deferred_in_it_ < kMaxItBlockLength) {
    if (attention() || cycles_ >= stop_cycles_) ++deferred_in_it_;
    may_stop = false;
  }
  if (may_stop) {
    if (attention()) return stop_here(pc, Exit::Attention);
    if (step_done()) {
      debug_stop_ = DebugStop::Step;
      return stop_here(pc, Exit::Debug);
    }
    if (cycles_ >= stop_cycles_) return stop_here(pc, Exit::Time);
    if (entry & kBreak) {
      if (std::find(breakpoints_.begin(), breakpoints_.end(), pc) != breakpoints_.end()) {
        std::erase(breakpoints_, pc);
        mark(pc, kBreak, debug_breakpoints_.contains(pc));
        return stop_here(pc, Exit::Breakpoint);
      }
      if (debug_break_at(pc)) {
        debug_stop_ = DebugStop::Breakpoint;
        return stop_here(pc, Exit::Debug);
      }
    }
    if (!watchpoints_.empty() && watch_hit_before(pc)) return stop_here(pc, Exit::Debug);
    if ((entry & kFloat) && !scs_.fpu_accessible()) return stop_here(pc, Exit::NoCp);
    if (entry & kProfileReturn) profile_return(pc);
    if (entry & kProfileEntry) profile_entry(pc);
    if (entry & kSelfBranch) return stop_here(pc, Exit::Parked);
    if (accelerate_ && !single_step_ && (entry & kLoopHead)) {
      fast_forward_loop(pc, entry);
      if (cycles_ >= stop_cycles_) return stop_here(pc, Exit::Time);
    }
  }
  unsigned cost = entry & 0xFF;
  if (entry & kDivide) {
    const InstructionInfo& info = info_.at(pc);
    const std::uint32_t divisor = reg(kCoreRegs[info.reg2 & 15]);
    if (divisor == 0 && scs_.div0_trap() && may_stop) return stop_here(pc, Exit::DivideByZero);
    cost = divide_cycles(reg(kCoreRegs[info.reg & 15]), divisor, info.is_signed);
  }
  cycles_ += cost;
  ++instructions_;
  next_pc_ = pc + size;
  current_pc_ = pc;
  refresh_hook_limit();
}

void Cpu::stop_here(std::uint32_t pc, Exit exit) {
  exit_ = exit;
  deferred_in_it_ = 0;
  next_pc_ = current_pc_ = pc;  // the instruction runs (and is counted) when the core resumes
  uc_emu_stop(uc_);
}

std::uint32_t Cpu::decode_entry(std::uint32_t pc) {
  const InstructionInfo info = decoder_.decode(flash_.get() + pc, kFlashSize - pc, pc);
  std::uint32_t flags = 0;
  if (info.flags & InstructionInfo::kLoopHead) flags |= kLoopHead;
  if (info.flags & InstructionInfo::kSelfBranch) flags |= kSelfBranch;
  if (info.flags & InstructionInfo::kDivide) flags |= kDivide;
  if (info.flags & InstructionInfo::kFloat) flags |= kFloat;
  if (info.flags & InstructionInfo::kSleep) flags |= kSelfBranch;
  // Breakpoints, profile marks and the IT-block mark were set before the decoding and stay.
  constexpr std::uint32_t kSticky = kBreak | kProfileEntry | kProfileReturn | kInItBlock | kRearm;
  std::uint32_t& entry = table_[pc >> 1];
  entry = (entry & kSticky) | info.cycles | flags;
  if (flags & (kLoopHead | kDivide)) info_[pc] = info;
  if ((flags & kLoopHead) && (table_[(pc + 2) >> 1] & kUndecoded)) decode_entry(pc + 2);
  if (info.it_count) {  // the IT instruction itself is a place to stop: no block is open there
    std::uint32_t a = pc + info.size;
    for (unsigned i = 0; i < info.it_count && a + 2 <= kFlashSize; ++i) {
      table_[a >> 1] |= kInItBlock;
      a += thumb_size(flash_.get() + a);
    }
  }
  return table_[pc >> 1];
}

void Cpu::refresh_slow_mask() {
  slow_mask_ = kUndecoded | kSelfBranch | kDivide | kBreak | kProfileEntry | kProfileReturn | kRearm;
  if (accelerate_) slow_mask_ |= kLoopHead;
  if (!scs_.fpu_accessible()) slow_mask_ |= kFloat;
}

void Cpu::fpu_access_changed() { refresh_slow_mask(); }

// ---- Time ---------------------------------------------------------------------------------------

std::uint64_t Cpu::cycles_at(Picos t) const {
  if (t <= base_time_) return base_cycles_;
  const Picos span = t - base_time_;
  return base_cycles_ + span / period_ + (span % period_ != 0);
}

void Cpu::set_stop_time(Picos until) {
  stop_time_ = until;
  stop_cycles_ = cycles_at(until);
  refresh_hook_limit();
}

void Cpu::set_clock_hz(std::uint32_t hz) {
  if (hz == 0 || hz == clock_hz_) return;
  base_time_ = now();
  base_cycles_ = cycles_;
  clock_hz_ = hz;
  period_ = period_ps(hz);
  stop_cycles_ = cycles_at(stop_time_);
  refresh_hook_limit();
}

void Cpu::fast_forward_loop(std::uint32_t pc, std::uint32_t entry) {
  const std::uint32_t branch = table_[(pc + 2) >> 1];
  // A breakpoint on either instruction stops every pass (the head's own is passed over only
  // when the debugger resumes from it).
  if ((branch & (kUndecoded | kBreak | kProfileEntry | kProfileReturn)) || (entry & kBreak)) return;
  const InstructionInfo& info = info_.at(pc);
  const int counter = kCoreRegs[info.reg];
  const std::uint32_t n = reg(counter);
  // subs from 0 wraps: 2^32 passes under bne; bhi sees the borrow and leaves after one.
  const std::uint64_t passes = n != 0 ? n : info.stops_at_zero ? 1 : (1ull << 32);
  const std::uint64_t subs_cost = entry & 0xFF;
  const std::uint64_t per_pass = subs_cost + (branch & 0xFF) + kBranchRefill;
  const std::uint64_t room = stop_cycles_ - cycles_;
  if (passes < 2 || room <= subs_cost) return;
  // Every skipped instruction boundary must come before the stop, the last being the bne of
  // the last skipped pass; one pass always runs for real, so the flags come out right.
  const std::uint64_t skip = std::min((room - subs_cost - 1) / per_pass + 1, passes - 1);
  set_reg(counter, static_cast<std::uint32_t>(n - skip));
  cycles_ += skip * per_pass;
  instructions_ += 2 * skip;
  skipped_passes_ += skip;
}

void Cpu::spin_parked() {
  if (cycles_ >= stop_cycles_) return;
  const std::uint64_t per_pass = (pc_ < kFlashSize ? table_[pc_ >> 1] & 0xFF : 1) + kBranchRefill;
  const std::uint64_t passes = (stop_cycles_ - cycles_ + per_pass - 1) / per_pass;
  cycles_ += passes * per_pass;
  instructions_ += passes;
}

// ---- Run loop -----------------------------------------------------------------------------------

Cpu::StopReason Cpu::run_until(Picos until) {
  set_stop_time(until);
  for (;;) {
    if (reset_requested_) {
      reset_requested_ = false;
      refresh_hook_limit();
      return StopReason::ResetRequested;
    }
    if (pending_fault_) {
      take_pending_fault();
      continue;
    }
    if (nmi_pending_ && !nmi_active() && state_ != State::LockedUp) {
      nmi_pending_ = false;
      state_ = State::Running;
      enter_exception(kExcNmi, pc_);
      continue;
    }
    if (debug_stop_ != DebugStop::None) return StopReason::Debug;
    if (cycles_ >= stop_cycles_) return StopReason::TimeReached;
    if (state_ == State::LockedUp) {
      cycles_ = stop_cycles_;
      return StopReason::TimeReached;
    }
    if (state_ == State::Parked) {
      if (debug_parked_pass()) return StopReason::Debug;
      spin_parked();
      return StopReason::TimeReached;
    }
    exit_ = Exit::None;
    refresh_hook_limit();
    const uc_err err = uc_emu_start(uc_, pc_ | 1, 0, 0, 0);
    pc_ = reg(UC_ARM_REG_PC);
    const Exit exit = exit_;
    exit_ = Exit::None;
    if (err == UC_ERR_INSN_INVALID) {  // unicorn reports an undefined instruction this way,
      // and an instruction in ARM state (after a branch to an address without the Thumb bit) too
      const bool arm_state = !(reg(UC_ARM_REG_XPSR) & (1u << 24));
      raise_fault(Fault::of(kExcUsageFault, arm_state ? fault_bits::kInvState : fault_bits::kUndefInstr), pc_);
      continue;
    }
    if (err != UC_ERR_OK && !pending_fault_) {
      lock_up(std::string("emulator error at ") + hex(current_pc_) + ": " + uc_strerror(err));
      continue;
    }
    switch (exit) {
      case Exit::Breakpoint: return StopReason::Breakpoint;
      case Exit::Parked: state_ = State::Parked; break;
      case Exit::NoCp: raise_fault(Fault::of(kExcUsageFault, fault_bits::kNoCp), pc_); break;
      case Exit::DivideByZero:
        raise_fault(Fault::of(kExcUsageFault, fault_bits::kDivByZero), pc_);
        break;
      case Exit::Interrupt: take_interrupt(exit_intno_); break;
      default: break;
    }
  }
}

void Cpu::raise_nmi() {
  nmi_pending_ = true;
  refresh_hook_limit();
}

void Cpu::request_system_reset() {
  reset_requested_ = true;
  refresh_hook_limit();
}

// ---- Memory -------------------------------------------------------------------------------------

bool Cpu::mmio_access(std::uint32_t address, unsigned size, bool is_write, std::uint32_t& value) {
  const BusContext context{now(), cycles_, current_pc_};
  const bool ok = is_write ? bus_.write(address, size, value, context) : bus_.read(address, size, context, value);
  if (!ok) {
    if (!is_write) value = 0;
    note_fault({address, current_pc_, is_write ? PendingFault::Store : PendingFault::Load, true});
  }
  return ok;
}

std::uint64_t Cpu::on_mmio_read(uc_struct*, std::uint64_t offset, unsigned size, void* self) {
  std::uint32_t value = 0;
  static_cast<Cpu*>(self)->mmio_access(kPeripheralBase + static_cast<std::uint32_t>(offset), size, false, value);
  return value;
}

void Cpu::on_mmio_write(uc_struct*, std::uint64_t offset, unsigned size, std::uint64_t value, void* self) {
  auto v = static_cast<std::uint32_t>(value);
  static_cast<Cpu*>(self)->mmio_access(kPeripheralBase + static_cast<std::uint32_t>(offset), size, true, v);
}

std::uint64_t Cpu::on_ppb_read(uc_struct*, std::uint64_t offset, unsigned size, void* self) {
  std::uint32_t value = 0;
  static_cast<Cpu*>(self)->mmio_access(kPpbBase + static_cast<std::uint32_t>(offset), size, false, value);
  return value;
}

void Cpu::on_ppb_write(uc_struct*, std::uint64_t offset, unsigned size, std::uint64_t value, void* self) {
  auto v = static_cast<std::uint32_t>(value);
  static_cast<Cpu*>(self)->mmio_access(kPpbBase + static_cast<std::uint32_t>(offset), size, true, v);
}

bool Cpu::on_invalid_memory(uc_struct*, int type, std::uint64_t address, int size, std::int64_t, void* self) {
  Cpu& c = *static_cast<Cpu*>(self);
  const auto a = static_cast<std::uint32_t>(address);
  PendingFault fault{a, c.current_pc_, PendingFault::Load, false};
  const char* what = "load from";
  if (type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT) {
    fault.kind = PendingFault::Store;
    what = a < kFlashSize ? "store to flash at" : "store to";
  } else if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
    fault.kind = PendingFault::Fetch;
    what = "instruction fetch from";
  }
  const std::string message = std::string(what) + " " + hex(a) + " (" + std::to_string(size) +
                              " bytes, pc " + hex(c.current_pc_) + "): bus fault";
  const bool bit_band = (a >= 0x2200'0000 && a < 0x2210'0000) || (a >= 0x4200'0000 && a < 0x4400'0000);
  const bool rom = a >= 0x0100'0000 && a < 0x0200'0000;
  if (bit_band) c.log_.unimplemented("core", "bit-band alias: " + message);
  else if (rom) c.log_.unimplemented("core", "on-chip ROM: " + message);
  else c.log_.guest_error("core", message);
  c.note_fault(fault);
  return false;
}

void Cpu::note_fault(PendingFault fault) {
  if (!pending_fault_) pending_fault_ = fault;
  refresh_hook_limit();
}

void Cpu::on_interrupt(uc_struct* uc, std::uint32_t intno, void* self) {
  Cpu& c = *static_cast<Cpu*>(self);
  c.exit_ = Exit::Interrupt;
  c.exit_intno_ = intno;
  uc_emu_stop(uc);
}

bool Cpu::read_memory(std::uint32_t address, void* out, std::size_t length) const {
  if (address < kFlashSize && length <= kFlashSize - address) {
    std::memcpy(out, flash_.get() + address, length);
    return true;
  }
  if (address >= kSramBase && address - kSramBase < kSramSize && length <= kSramSize - (address - kSramBase)) {
    std::memcpy(out, sram_.get() + (address - kSramBase), length);
    return true;
  }
  return false;
}

std::uint32_t Cpu::flash_word(std::uint32_t address) const {
  std::uint32_t v = 0;
  std::memcpy(&v, flash_.get() + address, 4);
  return v;
}

std::uint32_t Cpu::read_word(std::uint32_t address) const {
  std::uint32_t v = 0;
  return read_memory(address, &v, 4) ? v : 0;
}

// ---- Breakpoints and profiling -------------------------------------------------------------------

void CallProfile::Figures::add(std::uint64_t v) {
  min = count == 0 ? v : std::min(min, v);
  max = std::max(max, v);
  total += v;
  ++count;
}

void Cpu::mark(std::uint32_t address, std::uint32_t flag, bool on) {
  if (address >= kFlashSize) return;
  std::uint32_t& entry = table_[address >> 1];
  entry = on ? entry | flag : entry & ~flag;
}

void Cpu::add_breakpoint(std::uint32_t address) {
  breakpoints_.push_back(address & ~1u);
  mark(address & ~1u, kBreak, true);
}

void Cpu::add_profile(std::uint32_t entry) {
  profiles_.try_emplace(entry & ~1u);
  mark(entry & ~1u, kProfileEntry, true);
}

const CallProfile* Cpu::profile(std::uint32_t entry) const {
  const auto it = profiles_.find(entry & ~1u);
  return it == profiles_.end() ? nullptr : &it->second;
}

void Cpu::profile_entry(std::uint32_t pc) {
  record_profile_entry(pc);
  quieten_loop_entry(pc);  // the next passes find the frames as this one leaves them
}

void Cpu::record_profile_entry(std::uint32_t pc) {
  const std::uint32_t sp = reg(UC_ARM_REG_SP);
  // A function whose first instruction is a loop head comes back to it on every pass.
  if (!profile_frames_.empty() && profile_frames_.back().entry == pc && profile_frames_.back().sp == sp) return;
  constexpr std::size_t kMaxDepth = 256;
  if (profile_frames_.size() >= kMaxDepth) return;
  const std::uint32_t return_address = reg(UC_ARM_REG_LR) & ~1u;
  CallProfile& p = profiles_[pc];
  if (p.last_return_cycles) {
    p.gap_cycles.add(cycles_ - *p.last_return_cycles);
    p.gap_instructions.add(instructions_ - *p.last_return_instructions);
  }
  profile_frames_.push_back({pc, return_address, sp, cycles_, instructions_});
  if (return_marks_[return_address]++ == 0) mark(return_address, kProfileReturn, true);
}

// Only in stepped mode: with acceleration the loop head takes the slow path on every pass anyway.
// Not when the entry is also a return address (a call just before it): each pass returns there.
void Cpu::quieten_loop_entry(std::uint32_t pc) {
  rearm_loop_entry();
  if ((slow_mask_ & kLoopHead) || (table_[pc >> 1] & (kLoopHead | kProfileReturn)) != kLoopHead) return;
  const std::uint32_t exit = pc + 2 + thumb_size(flash_.get() + pc + 2);  // after the bne
  if (exit >= kFlashSize) return;
  mark(pc, kProfileEntry, false);
  mark(exit, kRearm, true);
  quiet_loop_entry_ = QuietLoop{pc, exit};
}

void Cpu::rearm_loop_entry() {
  if (!quiet_loop_entry_) return;
  mark(quiet_loop_entry_->entry, kProfileEntry, true);
  mark(quiet_loop_entry_->exit, kRearm, false);
  quiet_loop_entry_.reset();
}

void Cpu::profile_return(std::uint32_t pc) {
  rearm_loop_entry();  // the frames change under the quietened entry
  const std::uint32_t sp = reg(UC_ARM_REG_SP);
  while (!profile_frames_.empty()) {
    const ProfileFrame frame = profile_frames_.back();
    if (frame.return_address != pc || sp < frame.sp) break;
    profile_frames_.pop_back();
    if (--return_marks_[pc] == 0) {
      return_marks_.erase(pc);
      mark(pc, kProfileReturn, false);
    }
    CallProfile& p = profiles_[frame.entry];
    p.cycles.add(cycles_ - frame.start_cycles);
    p.instructions.add(instructions_ - frame.start_instructions);
    p.last_return_cycles = cycles_;
    p.last_return_instructions = instructions_;
    ++p.calls;
  }
}

// ---- Registers ----------------------------------------------------------------------------------

std::uint32_t Cpu::reg(int uc_reg) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, uc_reg, &v);
  return v;
}

void Cpu::set_reg(int uc_reg, std::uint32_t value) {
  rearm_loop_entry();
  uc_reg_write(uc_, uc_reg, &value);
}

void Cpu::rebuild_mode_flags() {
  // unicorn recomputes its cached mode flags (handler mode, stack) only on a CPSR write.
  set_reg(UC_ARM_REG_CPSR, reg(UC_ARM_REG_CPSR));
}

CoreRegisters Cpu::registers() const {
  CoreRegisters out;
  for (int r = 0; r < 15; ++r) out.r[r] = reg(kCoreRegs[r]);
  out.r[15] = pc_;
  out.xpsr = reg(UC_ARM_REG_XPSR);
  out.msp = reg(UC_ARM_REG_MSP);
  out.psp = reg(UC_ARM_REG_PSP);
  out.control = reg(UC_ARM_REG_CONTROL);
  out.primask = reg(UC_ARM_REG_PRIMASK);
  out.basepri = reg(UC_ARM_REG_BASEPRI);
  out.faultmask = reg(UC_ARM_REG_FAULTMASK);
  out.fpscr = reg(UC_ARM_REG_FPSCR);
  for (int i = 0; i < 32; ++i) out.s[i] = reg(UC_ARM_REG_S0 + i);
  return out;
}

void Cpu::write_register(int r, std::uint32_t value) {
  if (r < 0 || r > 15) return;
  if (r == 15) {
    rearm_loop_entry();
    pc_ = next_pc_ = current_pc_ = value & ~1u;
    return;
  }
  set_reg(kCoreRegs[r], value);
}

}  // namespace boardsim
