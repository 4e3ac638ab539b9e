#include "core/cpu.h"
#include "core/cpu_engine.h"
#include "bus/hex.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace boardsim {
namespace {

using engine::check;
using engine::kCoreRegs;
using engine::thumb_size;

std::uint8_t* page_aligned(std::size_t size) {
  void* p = std::aligned_alloc(4096, size);
  if (!p) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(p);
}

}  // namespace

Cpu::Cpu(const ElfImage& image, MemoryBus& bus, Scs& scs, SimLog& log, bool accelerate)
    : image_(image), bus_(bus), scs_(scs), log_(log), accelerate_(accelerate),
      flash_(page_aligned(kFlashSize)), sram_(page_aligned(kSramSize)),
      table_(kFlashSize / 2 + 1, kUndecoded) {
  table_.back() = kSramEntry;
  entries_ = table_.data();
  if (!accelerate_) blocks_again_at_ = ~0ull;  // stepped mode hooks every instruction (the reference)
  std::memcpy(flash_.get(), image.flash().data(), kFlashSize);
  std::memset(sram_.get(), 0, kSramSize);
  open_engine();
  predecode();
  scs_.set_core_link({
      .active_exception = [this] { return reg(UC_ARM_REG_IPSR) & 0x1FF; },
      .active_count = [this] { return active_count(); },
      .request_system_reset = [this] { request_system_reset(); },
      .pend_nmi = [this] { raise_nmi(); },
      .fpu_access_changed = [this] { fpu_access_changed(); },
      .nmi_pending = [this] { return nmi_pending_; },
      .exception_changed = [this](bool pended) { on_exception_changed(pended); },
      .systick_changed = [this] { refresh_event_limit(); },
      .set_active = [this](std::uint32_t exception, bool active) { set_exception_active(exception, active); },
      .ccr_changed = [this] { refresh_slow_mask(); },
  });
  refresh_slow_mask();
}

// The instructions of the image's functions are decoded before the run rather than the first
// time each runs (decoding only reads the flash, so the table is the same either way). An IT
// instruction is left to the run: it marks the instructions of its block, which only a real one
// may do (a function's range can hold literal data that decodes as anything).
// Each instruction boundary is walked once, however many symbols cover it (aliases, or a crafted
// image with 250,000 symbols over one range): a walk that comes to a boundary an earlier walk
// went through would go on exactly as that one did, so it jumps to where that walk stopped.
void Cpu::predecode() {
  std::vector<std::uint32_t> walked_to(kFlashSize / 2, 0);  // per boundary: where its walk stopped
  std::vector<std::uint32_t> this_walk;
  for (const ElfSymbol& s : image_.symbols()) {
    if (s.address >= kFlashSize || s.size == 0 || (s.address & 1)) continue;
    const std::uint32_t end = std::min<std::uint64_t>(std::uint64_t{s.address} + s.size, kFlashSize - 2);
    this_walk.clear();
    std::uint32_t pc = s.address;
    while (pc < end) {
      if (walked_to[pc >> 1] != 0) {
        pc = walked_to[pc >> 1];
        continue;
      }
      this_walk.push_back(pc);
      const std::uint16_t half = static_cast<std::uint16_t>(flash_[pc] | flash_[pc + 1] << 8);
      const bool it = (half & 0xFF00) == 0xBF00 && (half & 0x000F) != 0;
      if (!it && (table_[pc >> 1] & kUndecoded)) decode_entry(pc);
      pc += thumb_size(flash_.get() + pc);
    }
    for (const std::uint32_t a : this_walk) walked_to[a >> 1] = pc;
  }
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
  // SRAM is unicorn's own memory: in memory mapped from a pointer, every store takes unicorn's
  // slow path (its self-modifying-code check).
  check(uc_mem_map(uc_, kSramBase, kSramSize, UC_PROT_ALL), "map SRAM");
  check(uc_mmio_map(uc_, kPeripheralBase, kPeripheralSize, on_mmio_read, this, on_mmio_write, this),
        "map peripherals");
  check(uc_mmio_map(uc_, kPpbBase, kPpbSize, on_ppb_read, this, on_ppb_write, this), "map PPB");
  map_bit_band_aliases();
  // An empty exit list: only the hooks stop the core (`until` would stop at address 0).
  std::uint64_t no_exits[1] = {0};
  check(uc_ctl_exits_enable(uc_), "enable exits");
  check(uc_ctl_set_exits(uc_, no_exits, 0), "set exits");
  uc_hook hook;
  install_hooks();
  check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0), "interrupt hook");
  check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_invalid_memory), this, 1, 0),
        "invalid memory hook");
}

// Every instruction has the code hook, but those of the stepped countdown loops: their blocks
// have the block hook instead, which adds a whole pass (both instructions, the refill) at once.
void Cpu::install_hooks() {
  for (const std::size_t h : code_hooks_) uc_hook_del(uc_, h);
  code_hooks_.clear();
  if (block_hook_) uc_hook_del(uc_, block_hook_);
  block_hook_ = 0;
  const auto add_code_hook = [this](std::uint64_t begin, std::uint64_t end) {
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(on_code), this, begin, end), "code hook");
    code_hooks_.push_back(h);
  };
  if (block_loops_off_ || block_loops_.empty()) {
    add_code_hook(1, 0);
  } else {
    std::sort(block_loops_.begin(), block_loops_.end());
    std::uint64_t from = 0;
    for (const std::uint32_t head : block_loops_) {
      if (head > from) add_code_hook(from, head - 1);
      from = head + 4;
    }
    add_code_hook(from, 0xFFFF'FFFFull);
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this, 0, kFlashSize - 1),
          "block hook");
    block_hook_ = h;
    block_lo_ = block_loops_.front();
    block_hi_ = block_loops_.back() + 4;
  }
  // Blocks translated under the old hooks would keep them.
  check(uc_ctl_remove_cache(uc_, 0, kFlashSize), "drop translated blocks");
}

void Cpu::on_block(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self) {
  Cpu& c = *static_cast<Cpu*>(self);
  const auto a = static_cast<std::uint32_t>(address);
  // The common case: the next pass of the first loop, back from its bne, with no stop or mark.
  if (a == c.block_lo_ && size == 4 && c.next_pc_ == a + 4) {
    const std::uint32_t subs = c.entries_[a >> 1], bne = c.entries_[(a >> 1) + 1];
    const std::uint64_t at_bne = c.cycles_ + kBranchRefill + (subs & 0xFF);
    if (at_bne < c.hook_limit_ && !((subs | bne) & (c.slow_mask_ | kInItBlock))) {
      c.cycles_ = at_bne + (bne & 0xFF);
      c.instructions_ += 2;
      c.current_pc_ = a + 2;
      return;
    }
  }
  if (a + size <= c.block_lo_ || a >= c.block_hi_) return;
  for (const std::uint32_t head : c.block_loops_) {
    if (a == head && size == 4) return c.loop_pass(head);
    if (a == head + 2 && size == 2) return c.loop_branch(head);
    if (a < head + 4 && a + size > head) {  // the loop shares a block with other code
      c.exit_ = Exit::Unblock;
      uc_emu_stop(uc);
      return c.stopped_in_block(a);
    }
  }
}

// One pass of `subs rN, #1; bne head`, at the boundaries and costs the code hook would give: a
// stop or a mark at the subs goes through the slow path; a stop due at the bne makes the subs
// here and resumes at the bne, whose own block stops.
void Cpu::loop_pass(std::uint32_t head) {
  const std::uint32_t subs = table_[head >> 1], bne = table_[(head + 2) >> 1];
  if ((subs | bne) & kInItBlock || (bne & slow_mask_)) {
    exit_ = Exit::Unblock;
    uc_emu_stop(uc_);
    return stopped_in_block(head);
  }
  const std::uint64_t start = cycles_ + (head != next_pc_ ? kBranchRefill : 0);
  if ((subs & slow_mask_) || start >= hook_limit_) {
    cycles_ = start;
    slow_path(head, 2, subs);
    if (exit_ != Exit::None) return stopped_in_block(head);
  } else {
    cycles_ = start + (subs & 0xFF);
    ++instructions_;
    next_pc_ = head + 2;
    current_pc_ = head;
  }
  if (cycles_ >= hook_limit_) {
    step_decrement(head);
    return;
  }
  cycles_ += bne & 0xFF;
  ++instructions_;
  next_pc_ = head + 4;
  current_pc_ = head + 2;
}

void Cpu::loop_branch(std::uint32_t head) {
  const std::uint32_t bne = table_[(head + 2) >> 1];
  const std::uint64_t start = cycles_ + (head + 2 != next_pc_ ? kBranchRefill : 0);
  if ((bne & slow_mask_) || start >= hook_limit_) {
    cycles_ = start;
    slow_path(head + 2, 2, bne);
    if (exit_ != Exit::None) stopped_in_block(head + 2);
    return;
  }
  cycles_ = start + (bne & 0xFF);
  ++instructions_;
  next_pc_ = head + 4;
  current_pc_ = head + 2;
}

// The loop's subs, done here (counter and flags), and the core sent on to the bne.
void Cpu::step_decrement(std::uint32_t head) {
  const int counter = kCoreRegs[info_.at(head).reg];
  std::uint32_t n = 0;
  uc_reg_read(uc_, counter, &n);
  std::uint32_t left = n - 1;
  uc_reg_write(uc_, counter, &left);
  std::uint32_t nzcv = left & 0x8000'0000u;
  if (left == 0) nzcv |= 0x4000'0000u;
  if (n >= 1) nzcv |= 0x2000'0000u;
  if (n == 0x8000'0000u) nzcv |= 0x1000'0000u;
  std::uint32_t xpsr = (reg(UC_ARM_REG_XPSR) & 0x0FFF'FFFFu) | nzcv;
  uc_reg_write(uc_, UC_ARM_REG_APSR_NZCVQG, &xpsr);
  std::uint32_t pc = (head + 2) | 1;
  uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
}

void Cpu::uc_mem_read_sram(std::uint8_t* out) const { uc_mem_read(uc_, kSramBase, out, kSramSize); }

void Cpu::power_on() {
  for (std::uint32_t i = 0; i < kSramSize; i += 4) std::memcpy(sram_.get() + i, &kSramPaint, 4);
  check(uc_mem_write(uc_, kSramBase, sram_.get(), kSramSize), "paint SRAM");
  reset();
}

void Cpu::reset() {
  if (powered_) ++epoch_;
  powered_ = true;
  active_.clear();
  active_fault_.clear();
  exception_check_ = event_register_ = sleep_for_event_ = false;
  sleep_on_exit_return_.reset();
  waiting_bus_fault_record_.reset();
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
  set_reg(UC_ARM_REG_XPSR, kXpsrThumb);  // flags clear, Thumb state, as the chip reads it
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
    // An instruction whose only slow reason is its alignment rule is checked here, and takes the
    // slow path (which makes the same check and stops) only when its access is misaligned.
    if (!c.aligned_and_plain(pc, entry, cycles)) {
      c.cycles_ = cycles;
      c.slow_path(pc, size, entry);
      return;
    }
  }
  c.cycles_ = cycles + (entry & 0xFF);
  ++c.instructions_;
  c.next_pc_ = pc + size;
  c.current_pc_ = pc;
}

void Cpu::slow_path(std::uint32_t pc, std::uint32_t size, std::uint32_t entry) {
  if (entry & kUndecoded) entry = decode_entry(pc);
  if (entry & kBusyMask) note_busy();  // (again when it completes: a fast-forward moves the time)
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
  if (may_stop && rehook_pending_) return stop_here(pc, Exit::Rehook);
  if (may_stop) {
    if (attention()) return stop_here(pc, Exit::Attention);
    if (step_done()) {
      debug_stop_ = DebugStop::Step;
      return stop_here(pc, Exit::Debug);
    }
    if (cycles_ >= stop_cycles_) return stop_here(pc, Exit::Time);
    if (cycles_ >= blocks_again_at_) return stop_here(pc, Exit::TryBlocks);  // see use_blocks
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
    if ((entry & slow_mask_ & (kAlignAlways | kAlignTrap)) && misaligned_access(pc)) return stop_here(pc, Exit::Unaligned);
    if (entry & kFloat) lazy_fp_save();
    if (entry & kSleepOp) {
      if (!sleep_in_engine(pc, entry)) stop_here(pc, Exit::Sleep);
      return;
    }
    if (entry & kSendEvent) event_register_ = true;
    if (entry & kProfileReturn) profile_return(pc);
    if (entry & kProfileEntry) profile_entry(pc);
    if (entry & kSelfBranch) return stop_here(pc, Exit::Parked);
    if (accelerate_ && !single_step_ && (entry & kLoopHead)) {
      fast_forward_loop(pc, entry);
      note_busy();
      if (cycles_ >= stop_cycles_) return stop_here(pc, Exit::Time);
    }
    if (accelerate_ && (entry & kPollHead)) {
      fast_forward_poll(pc, entry);
      note_busy();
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
  if (entry & kMaskWrite) exception_check_ = true;  // masks change as the instruction completes
  if (entry & kBusyMask) note_busy();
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
  if (info.flags & InstructionInfo::kSleep) flags |= kSleepOp;
  if (info.flags & InstructionInfo::kWaitForEvent) flags |= kWaitEvent;
  if (info.flags & InstructionInfo::kSendEvent) flags |= kSendEvent;
  if (info.flags & InstructionInfo::kMaskWrite) flags |= kMaskWrite;
  if (info.alignment == InstructionInfo::Alignment::Always) flags |= kAlignAlways;
  if (info.alignment == InstructionInfo::Alignment::Trap) flags |= kAlignTrap;
  // Breakpoints, profile marks and the IT-block mark were set before the decoding and stay.
  constexpr std::uint32_t kSticky = kBreak | kProfileEntry | kProfileReturn | kInItBlock | kRearm;
  std::uint32_t& entry = table_[pc >> 1];
  entry = (entry & kSticky) | info.cycles | flags;
  if (flags & (kLoopHead | kDivide | kSleepOp)) info_[pc] = info;
  if (is_poll_loop(flash_.get() + pc, kFlashSize - pc)) {
    entry |= kPollHead;
    for (std::uint32_t a : {pc + 2, pc + 4})
      if (table_[a >> 1] & kUndecoded) decode_entry(a);
  }
  if ((flags & kLoopHead) && (table_[(pc + 2) >> 1] & kUndecoded)) decode_entry(pc + 2);
  if ((flags & kLoopHead) && !accelerate_ && !block_loops_off_ && thumb_size(flash_.get() + pc + 2) == 2 &&
      std::find(block_loops_.begin(), block_loops_.end(), pc) == block_loops_.end())
    block_loops_.push_back(pc), rehook_pending_ = true;
  if (info.it_count) {  // the IT instruction itself is a place to stop: no block is open there
    std::uint32_t a = pc + info.size;
    ++table_generation_;  // block mode's sums
    for (unsigned i = 0; i < info.it_count && a + 2 <= kFlashSize; ++i) {
      table_[a >> 1] |= kInItBlock;
      a += thumb_size(flash_.get() + a);
    }
  }
  return table_[pc >> 1];
}

void Cpu::refresh_slow_mask() {
  ++table_generation_;  // block mode's sums depend on it
  slow_mask_ = kUndecoded | kSelfBranch | kDivide | kBreak | kProfileEntry | kProfileReturn | kRearm;
  slow_mask_ |= kSleepOp | kSendEvent | kMaskWrite | kAlignAlways;
  if (scs_.unalign_trap()) slow_mask_ |= kAlignTrap;
  if (accelerate_) slow_mask_ |= kLoopHead | kPollHead;
  // Lazy FP stacking waits for the handler's first FP instruction.
  if (!scs_.fpu_accessible() || (scs_.fpccr() & 1u)) slow_mask_ |= kFloat;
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
  until_cycles_ = cycles_at(until);
  refresh_event_limit();
}

void Cpu::set_clock_hz(std::uint32_t hz) {
  if (hz == 0 || hz == clock_hz_) return;
  base_time_ = now();
  base_cycles_ = cycles_;
  clock_hz_ = hz;
  period_ = period_ps(hz);
  scs_.systick().set_core_clock(hz, base_time_);
  until_cycles_ = cycles_at(stop_time_);
  refresh_event_limit();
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
  const auto left = static_cast<std::uint32_t>(n - skip);
  set_reg(counter, left);
  // The flags of the last skipped subs (left + 1 - 1 = left, never zero here): a stop before the
  // pass that runs for real must show them as stepping would.
  const std::uint32_t minuend = left + 1;
  std::uint32_t nzcv = (left & 0x8000'0000u) | 0x2000'0000u;  // N, Z = 0, C = no borrow
  if (minuend == 0x8000'0000u) nzcv |= 0x1000'0000u;          // V: INT_MIN - 1
  set_reg(UC_ARM_REG_APSR_NZCVQG, (reg(UC_ARM_REG_XPSR) & 0x0FFF'FFFFu) | nzcv);
  cycles_ += skip * per_pass;
  instructions_ += 2 * skip;
  skipped_passes_ += skip;
}

// A poll loop at its load: while the model behind the load cannot change, every further pass
// reads the same value and branches back the same way, so whole passes are skipped up to the
// model's next event (the last skipped read before it) or the stop, as with the countdown loop;
// the skipped reads are counted and traced by the bus. The value is the last read's when the core
// came back to the load right after one pass; otherwise (the loop entered again, as a delay loop
// does after every period) the SCS says what a read would return and the pass is worked out here.
void Cpu::fast_forward_poll(std::uint32_t pc, std::uint32_t entry) {
  const std::uint32_t test = table_[(pc + 2) >> 1], branch = table_[(pc + 4) >> 1];
  if ((test | branch) & kLoopBodyMarks) return;
  // A step runs one instruction, a watchpoint must see every read, and a breakpoint on the load
  // the debugger resumed from stops the next pass.
  if (single_step_ || !watchpoints_.empty() || (entry & kBreak)) return;
  const std::uint64_t load_cost = entry & 0xFF;
  const std::uint64_t per_pass = load_cost + (test & 0xFF) + (branch & 0xFF) + kBranchRefill;
  const std::uint64_t before_branch = load_cost + (test & 0xFF);
  if (stop_cycles_ - cycles_ <= before_branch) return;
  const bool repeat = last_read_.valid && last_read_.pc == pc && next_pc_ == pc + 6 &&
                      last_read_.cycle + per_pass - load_cost == cycles_;  // the pass just before
  if (!repeat && run_delay_periods(pc, entry)) {
    // The core is at the loop's load again, where the last period left it (perhaps at the stop).
    if (cycles_ >= stop_cycles_ || stop_cycles_ - cycles_ <= before_branch) return;
  }
  const std::uint64_t room = stop_cycles_ - cycles_;
  std::optional<FirstPollPass> first;  // worked out here, when not a repeat
  Picos steady = 0;
  if (repeat) {
    steady = bus_.steady_until(last_read_.address, last_read_.size, now());
  } else if ((first = first_poll_pass(pc))) {
    steady = first->steady;
  }
  if (steady == 0) return;
  std::uint64_t skip = (room - before_branch - 1) / per_pass + 1;
  if (steady != kNever) {
    const std::uint64_t limit = cycles_at(steady);  // a read at a cycle count below it comes first
    if (limit <= cycles_ + load_cost) return;
    skip = std::min(skip, (limit - cycles_ - load_cost + per_pass - 1) / per_pass);
  }
  if (first) last_read_ = first->read;
  bus_.repeated_reads(last_read_.address, last_read_.size, last_read_.value, pc, cycles_ + load_cost, per_pass, skip);
  cycles_ += skip * per_pass;
  instructions_ += 3 * skip;
  skipped_passes_ += skip;
  last_read_.cycle = cycles_ - per_pass + load_cost;
  // rT and the flags as the skipped passes left them (a repeat found them so already): the core
  // may stop before the next pass's load or test sets them again.
  if (first) {
    std::uint32_t values[2] = {first->pass.rt, (first->xpsr & 0x0FFF'FFFFu) | first->pass.nzcv};
    int regs[2] = {kCoreRegs[first->rt], UC_ARM_REG_APSR_NZCVQG};
    void* in[2] = {&values[0], &values[1]};
    uc_reg_write_batch(uc_, regs, in, 2);
  }
}

// The first pass of a poll loop the core comes to from elsewhere: the load's address from rN,
// what a read would return and until when (Scs::steady_value), and the pass on that value, which
// must branch back. The read would be an ordinary one: a PPB access the core refuses
// (unprivileged thread code) is never skipped.
std::optional<Cpu::FirstPollPass> Cpu::first_poll_pass(std::uint32_t pc) {
  if (pc == polls_elsewhere_) return std::nullopt;
  const PollLoop* loop = poll_loop_at(pc);
  if (!loop) return std::nullopt;
  forget_specials();  // the guest ran since the last look
  const std::uint32_t address = reg(kCoreRegs[loop->rn]) + loop->offset;
  if (address - bus_region::kScsBase >= 0x1000) {
    polls_elsewhere_ = pc;
    return std::nullopt;
  }
  if (active_.empty() && (control_now() & 1u)) return std::nullopt;
  FirstPollPass first;
  first.steady = scs_.steady_value(address - bus_region::kScsBase, loop->size, now(), first.read.value);
  if (first.steady == 0) return std::nullopt;
  const std::uint32_t rm = tst_operand(*loop);
  first.xpsr = reg(UC_ARM_REG_XPSR);  // the flags the test leaves stay as they are
  first.pass = poll_pass(*loop, first.read.value, rm, first.xpsr & 0xF000'0000u);
  if (!first.pass.again) return std::nullopt;
  first.rt = loop->rt;
  first.read.pc = pc;
  first.read.address = address;
  first.read.size = loop->size;
  first.read.valid = true;
  return first;
}

// A delay made of periods, the course-lab SysTick wait: the COUNTFLAG poll loop at `pc`, then
// `subs rC, #1; bne <the poll loop>` counting the periods, with SysTick counting and TICKINT
// clear. Each period is worked out here as the core would run it: the polls up to the count to 0
// (skipped as fast_forward_poll skips them), the read that sees COUNTFLAG, made through the bus
// at the cycle its load completes (which clears the flag), the test and the branch out, the subs
// and the bne back. Periods run while every instruction boundary in them comes before the stop
// and rC stays above 0 (the last period runs in the engine); rT, rC and the flags are then as the
// last period left them, and the core is at the poll loop's load again. Nothing can call for a
// look between the instructions (the read of SYST_CSR pends nothing with TICKINT clear, and never
// faults for privileged code). Returns whether any period ran.
bool Cpu::run_delay_periods(std::uint32_t pc, std::uint32_t entry) {
  if (attention() || pc == polls_elsewhere_) return false;
  const std::optional<DelayLoop> delay = delay_loop_at(pc);
  if (!delay) return false;
  const PollLoop& loop = delay->poll;
  forget_specials();  // the guest ran since the last look
  const std::uint32_t address = reg(kCoreRegs[loop.rn]) + loop.offset;
  if (address - bus_region::kScsBase >= 0x1000) polls_elsewhere_ = pc;
  if (address != bus_region::kScsBase + SysTick::kCsr || loop.size != 4) return false;
  if (active_.empty() && (control_now() & 1u)) return false;  // the reads would fault
  if (scs_.systick().tick_interrupt()) return false;  // a count to 0 would pend the exception
  const std::uint32_t rm = tst_operand(loop);
  const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
  std::uint32_t nzcv = xpsr & 0xF000'0000u, count = reg(kCoreRegs[delay->counter]), rt = 0;
  const std::uint64_t load = entry & 0xFF, test = table_[(pc + 2) >> 1] & 0xFF, branch = table_[(pc + 4) >> 1] & 0xFF;
  const std::uint64_t per_pass = load + test + branch + kBranchRefill;
  const std::uint64_t to_bne = test + branch + delay->subs_cost;  // from the read to the bne
  bool ran = false, went_back = false;  // went_back: the last pass read no flag and branched back
  std::optional<std::uint32_t> waited_on;  // a steady CSR value the loop polls on and leaves with the flag
  PollPass leaving;                         // the pass that reads it with the flag
  while (count >= 2) {
    std::uint32_t value = 0;
    const Picos steady = scs_.steady_value(SysTick::kCsr, 4, now(), value);
    if (steady == 0 || steady == kNever) break;
    if (waited_on != value || loop.reads_prior_flags) {
      leaving = poll_pass(loop, value | SysTick::kCountFlag, rm, nzcv);
      if (!poll_pass(loop, value, rm, nzcv).again || leaving.again) break;  // not a wait for the flag
      waited_on = value;
    }
    // The polls whose reads come before the count to 0, then the one that sees it.
    const std::uint64_t limit = cycles_at(steady);
    const std::uint64_t polls = limit > cycles_ + load ? (limit - cycles_ - load + per_pass - 1) / per_pass : 0;
    const std::uint64_t read_at = cycles_ + polls * per_pass + load;
    if (read_at + to_bne >= stop_cycles_) break;
    if (polls) bus_.repeated_reads(address, 4, value, pc, cycles_ + load, per_pass, polls);
    cycles_ = read_at;
    instructions_ += 3 * polls + 1;
    skipped_passes_ += polls;
    current_pc_ = pc;
    note_busy();
    const std::uint32_t waited = value;
    allowed_access(address, 4, false, value);
    const PollPass pass = value == (waited | SysTick::kCountFlag) ? leaving : poll_pass(loop, value, rm, nzcv);
    rt = pass.rt;
    ran = true;
    went_back = pass.again;
    if (pass.again) {  // the read did not end the loop after all: the pass goes back to the load
      nzcv = pass.nzcv;
      cycles_ = read_at + test + branch + kBranchRefill;
      instructions_ += 2;
      continue;
    }
    // subs rC, #1 from 2 or more: no borrow and never 0; V only from INT_MIN.
    const std::uint32_t before = count--;
    nzcv = (count & 0x8000'0000u) | 0x2000'0000u | (before == 0x8000'0000u ? 0x1000'0000u : 0u);
    cycles_ = read_at + to_bne + delay->bne_cost + kBranchRefill;
    instructions_ += 4;
  }
  if (!ran) return false;
  current_pc_ = went_back ? pc + 4 : pc + 8;  // the branch that came back to the load
  next_pc_ = current_pc_ + 2;
  std::uint32_t values[3] = {rt, count, (xpsr & 0x0FFF'FFFFu) | nzcv};
  int regs[3] = {kCoreRegs[loop.rt], kCoreRegs[delay->counter], UC_ARM_REG_APSR_NZCVQG};
  void* in[3] = {&values[0], &values[1], &values[2]};
  uc_reg_write_batch(uc_, regs, in, 3);
  refresh_hook_limit();
  return true;
}

// The delay loop at `pc`: a poll loop, then `subs rC, #1` and `bne` back to its load, rC none of
// the loop's registers, with no mark on either (a breakpoint there stops every period).
std::optional<Cpu::DelayLoop> Cpu::delay_loop_at(std::uint32_t pc) {
  const PollLoop* loop = poll_loop_at(pc);
  if (!loop || pc + 10 > kFlashSize) return std::nullopt;
  const std::uint32_t subs_entry = table_[(pc + 6) >> 1], bne_entry = table_[(pc + 8) >> 1];
  if ((subs_entry | bne_entry) & (kLoopBodyMarks | slow_mask_)) return std::nullopt;
  const auto half = [this](std::uint32_t a) { return static_cast<std::uint16_t>(flash_[a] | flash_[a + 1] << 8); };
  const std::uint16_t subs = half(pc + 6), bne = half(pc + 8);
  if ((subs & 0xF8FF) != 0x3801 || bne != 0xD1FA) return std::nullopt;  // SUBS rC, #1; BNE to the load
  const unsigned counter = (subs >> 8) & 7;
  if (counter == loop->rt || counter == loop->rn || (loop->test == PollLoop::Test::Tst && counter == loop->rm))
    return std::nullopt;
  return DelayLoop{*loop, counter, subs_entry & 0xFF, bne_entry & 0xFF};
}

// TST's second operand, when the loop's test is a TST with another register (poll_pass).
std::uint32_t Cpu::tst_operand(const PollLoop& loop) const {
  return loop.test == PollLoop::Test::Tst && loop.rm != loop.rt ? reg(kCoreRegs[loop.rm]) : 0;
}

// The poll loop at `pc`, decoded once for as long as its code stays the same.
const PollLoop* Cpu::poll_loop_at(std::uint32_t pc) {
  if (pc + 6 > kFlashSize) return nullptr;
  std::uint64_t code = 0;
  std::memcpy(&code, flash_.get() + pc, 6);
  if (!poll_loop_ || poll_loop_pc_ != pc || poll_loop_code_ != code) {
    poll_loop_ = decode_poll_loop(flash_.get() + pc, 6);
    poll_loop_pc_ = pc;
    poll_loop_code_ = code;
  }
  return poll_loop_ ? &*poll_loop_ : nullptr;
}

void Cpu::spin_parked() {
  if (cycles_ >= stop_cycles_) return;
  const std::uint64_t per_pass = (pc_ < kFlashSize ? table_[pc_ >> 1] & 0xFF : 1) + kBranchRefill;
  const std::uint64_t passes = (stop_cycles_ - cycles_ + per_pass - 1) / per_pass;
  cycles_ += passes * per_pass;
  instructions_ += passes;
}

// ---- Run loop -----------------------------------------------------------------------------------

void Cpu::hold_until(Picos until) {
  set_stop_time(until);
  cycles_ = std::max(cycles_, until_cycles_);
}

// One step of the run loop that runs no guest code. In the engine (sleep_in_engine) only the
// steps that need nothing of the run loop are made: for the others it says Stop and does nothing.
Cpu::LoopStep Cpu::loop_step(StopReason& reason, bool in_engine) {
  if (in_engine && (reset_requested_ || pending_fault_ || (nmi_pending_ && !nmi_active() && state_ != State::LockedUp)))
    return LoopStep::Stop;
  if (reset_requested_) {
    reset_requested_ = false;
    refresh_hook_limit();
    reason = StopReason::ResetRequested;
    return LoopStep::Stop;
  }
  if (pending_fault_) {
    take_pending_fault();
    return LoopStep::Again;
  }
  if (nmi_pending_ && !nmi_active() && state_ != State::LockedUp) {
    take_nmi();
    return LoopStep::Again;
  }
  if (exception_check_) {
    exception_check_ = false;
    refresh_hook_limit();
    if (state_ != State::LockedUp && state_ != State::Sleeping && take_pending_exception()) return LoopStep::Again;
  }
  reason = StopReason::Debug;
  if (debug_stop_ != DebugStop::None) return LoopStep::Stop;
  reason = StopReason::TimeReached;
  if (cycles_ >= stop_cycles_) {
    if (cycles_ >= until_cycles_) return LoopStep::Stop;
    service_events();  // an event that may pend an exception is due
    return LoopStep::Again;
  }
  if (state_ == State::Sleeping) {
    if (!wake_up()) sleep_until_event();
    note_busy();  // the time slept is no quiet code
    return LoopStep::Again;
  }
  if (in_engine && state_ != State::Running) return LoopStep::Stop;
  if (state_ == State::LockedUp) {
    cycles_ = until_cycles_;
    return LoopStep::Stop;
  }
  if (state_ == State::Parked) {
    reason = StopReason::Debug;
    if (debug_parked_pass()) return LoopStep::Stop;
    spin_parked();
    note_busy();
    return LoopStep::Again;
  }
  return LoopStep::RunGuest;
}

Cpu::StopReason Cpu::run_until(Picos until) {
  set_stop_time(until);
  for (;;) {
    StopReason reason = StopReason::TimeReached;
    const LoopStep step = loop_step(reason, false);
    if (step == LoopStep::Stop) return reason;
    if (step == LoopStep::Again) continue;
    exit_ = Exit::None;
    refresh_hook_limit();
    bool precise_now = true;
    uc_err err = UC_ERR_OK;
    if (use_blocks()) err = static_cast<uc_err>(run_blocks(precise_now));
    if (precise_now) {  // the per-instruction mode, or on from where block mode handed over
      exit_ = Exit::None;
      refresh_hook_limit();
      err = uc_emu_start(uc_, pc_ | (resume_in_arm_state_ ? 0 : 1), 0, 0, 0);
      forget_specials();  // the guest ran
      resume_in_arm_state_ = false;
      pc_ = reg(UC_ARM_REG_PC);
      if (block_stop_pc_) {  // unicorn's PC register is that of an earlier block there
        pc_ = *block_stop_pc_;
        block_stop_pc_.reset();
      }
    }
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
      case Exit::Sleep: execute_sleep(pc_, table_[std::min(pc_, kFlashSize) >> 1]); break;
      case Exit::NoCp: raise_fault(Fault::of(kExcUsageFault, fault_bits::kNoCp), pc_); break;
      case Exit::DivideByZero:
        raise_fault(Fault::of(kExcUsageFault, fault_bits::kDivByZero), pc_);
        break;
      case Exit::Unaligned: raise_fault(Fault::of(kExcUsageFault, fault_bits::kUnaligned), pc_); break;
      case Exit::Interrupt: take_interrupt(exit_intno_); break;
      case Exit::Rehook:
        rehook_pending_ = false;
        install_hooks();
        break;
      case Exit::Unblock:
        block_loops_off_ = true;
        install_hooks();
        break;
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

// An access the core lets through: the DWT's, or the bus's at the time its instruction completes.
inline bool Cpu::allowed_access(std::uint32_t address, unsigned size, bool is_write, std::uint32_t& value) {
  if (Dwt::owns(address)) return dwt_access(address, is_write, value);
  const BusContext context{now(), cycles_, current_pc_};
  const bool ok = is_write ? bus_.write(address, size, value, context) : bus_.read(address, size, context, value);
  last_read_ = LastRead{current_pc_, address, value, size, cycles_, !is_write && ok};
  after_bus_access(address, is_write);
  if (!ok) {
    if (!is_write) value = 0;
    note_fault({address, current_pc_, is_write ? PendingFault::Store : PendingFault::Load, true});
  }
  return ok;
}

bool Cpu::mmio_access(std::uint32_t address, unsigned size, bool is_write, std::uint32_t& value) {
  forget_specials();  // the guest ran since the last look
  note_busy();
  if (address >= kPpbBase && !ppb_access_allowed(address, is_write)) {
    if (!is_write) value = 0;
    note_fault({address, current_pc_, is_write ? PendingFault::Store : PendingFault::Load, true});
    return false;
  }
  if (current_pc_ == polls_elsewhere_ && address >= kPpbBase) polls_elsewhere_ = ~0u;  // it polls the SCS now
  return allowed_access(address, size, is_write, value);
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
  const bool rom = a >= 0x0100'0000 && a < 0x0200'0000;
  if (rom) c.log_.unimplemented("core", "on-chip ROM: " + message);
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
  c.forget_specials();  // the guest ran
  if (c.return_in_engine(intno)) return;
  c.exit_ = Exit::Interrupt;
  c.exit_intno_ = intno;
  uc_emu_stop(uc);
}

bool Cpu::read_memory(std::uint32_t address, void* out, std::size_t length) const {
  if (address < kFlashSize && length <= kFlashSize - address) {
    std::memcpy(out, flash_.get() + address, length);
    return true;
  }
  if (address >= kSramBase && address - kSramBase < kSramSize && length <= kSramSize - (address - kSramBase))
    return uc_mem_read(uc_, address, out, length) == UC_ERR_OK;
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
  ++table_generation_;  // block mode's sums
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
  switch (uc_reg) {
    case UC_ARM_REG_CONTROL: return specials().control;
    case UC_ARM_REG_IPSR: return ipsr_;
    case UC_ARM_REG_BASEPRI: return specials().basepri;
    case UC_ARM_REG_PRIMASK: return specials().primask;
    case UC_ARM_REG_FAULTMASK: return specials().faultmask;
    default: break;
  }
  std::uint32_t v = 0;
  const SpecialAccess access(*this, uc_reg);
  uc_reg_read(uc_, uc_reg, &v);
  return v;
}

namespace {
// Registers whose writes leave CONTROL, IPSR and the masks as they are.
bool leaves_specials(int uc_reg) {
  return (uc_reg >= UC_ARM_REG_R0 && uc_reg <= UC_ARM_REG_R12) || uc_reg == UC_ARM_REG_SP ||
         uc_reg == UC_ARM_REG_LR || uc_reg == UC_ARM_REG_PC || uc_reg == UC_ARM_REG_MSP || uc_reg == UC_ARM_REG_PSP ||
         (uc_reg >= UC_ARM_REG_S0 && uc_reg <= UC_ARM_REG_S31) || uc_reg == UC_ARM_REG_FPSCR;
}
}  // namespace

void Cpu::set_reg(int uc_reg, std::uint32_t value) {
  rearm_loop_entry();
  const SpecialAccess access(*this, uc_reg);
  uc_reg_write(uc_, uc_reg, &value);
  if (!leaves_specials(uc_reg)) forget_specials();
  if (uc_reg == UC_ARM_REG_IPSR || uc_reg == UC_ARM_REG_XPSR) uc_reg_read(uc_, UC_ARM_REG_IPSR, &ipsr_);
}

std::uint32_t Cpu::control_now() const {
  if (specials_valid_) return specials_.control;
  std::uint32_t control = 0;
  uc_reg_read(uc_, UC_ARM_REG_CONTROL, &control);
  return control;
}

// One batch for the four the guest can change (IPSR is ipsr_); in unprivileged thread mode the
// masks read as an MRS there would (0), so they are read again as from handler mode, as
// SpecialAccess does.
const Cpu::Specials& Cpu::specials() const {
  if (specials_valid_) return specials_;
  Specials s;
  s.ipsr = ipsr_;
  int regs[4] = {UC_ARM_REG_CONTROL, UC_ARM_REG_BASEPRI, UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK};
  void* out[4] = {&s.control, &s.basepri, &s.primask, &s.faultmask};
  uc_reg_read_batch(uc_, regs, out, 4);
  if (active_.empty() && (s.control & 1u) && s.ipsr == 0) {
    std::uint32_t handler = 1, thread = 0;
    uc_reg_write(uc_, UC_ARM_REG_IPSR, &handler);
    uc_reg_read_batch(uc_, regs + 1, out + 1, 3);
    uc_reg_write(uc_, UC_ARM_REG_IPSR, &thread);
  }
  specials_ = s;
  specials_valid_ = true;
  return specials_;
}

// The emulator reads the special registers as an MRS would and writes them as an MSR would: from
// unprivileged thread code it reads 0 and ignores the write. The core's own accesses (exception
// entry and return, the debugger) are made as from handler mode, IPSR set for their duration.
bool Cpu::is_special(int uc_reg) {
  switch (uc_reg) {
    case UC_ARM_REG_MSP: case UC_ARM_REG_PSP: case UC_ARM_REG_PRIMASK: case UC_ARM_REG_BASEPRI:
    case UC_ARM_REG_BASEPRI_MAX: case UC_ARM_REG_FAULTMASK: case UC_ARM_REG_CONTROL:
      return true;
    default:
      return false;
  }
}

Cpu::SpecialAccess::SpecialAccess(const Cpu& cpu, int uc_reg) : uc_(cpu.uc_) {
  if (!is_special(uc_reg) || !cpu.active_.empty()) return;
  const Specials& now = cpu.specials();
  if (!(now.control & 1u) || now.ipsr != 0) return;
  std::uint32_t handler = 1;
  uc_reg_write(uc_, UC_ARM_REG_IPSR, &handler);
  raised_ = true;
}

Cpu::SpecialAccess::~SpecialAccess() {
  if (!raised_) return;
  std::uint32_t thread = 0;
  uc_reg_write(uc_, UC_ARM_REG_IPSR, &thread);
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
