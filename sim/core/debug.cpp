// The core's debug unit: breakpoints, watchpoints, single steps, vector catch and the debugger's
// view of memory (see cpu.h). The run loop calls in at a few points; everything else is here.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "core/cpu.h"

namespace boardsim {
namespace {

bool is_fault_handler(std::uint32_t exception) {
  return exception == kExcHardFault || exception == kExcMemManage || exception == kExcBusFault ||
         exception == kExcUsageFault;
}

bool overlaps(std::uint32_t a, std::uint32_t a_length, std::uint32_t b, std::uint32_t b_length) {
  return static_cast<std::uint64_t>(a) < static_cast<std::uint64_t>(b) + b_length &&
         static_cast<std::uint64_t>(b) < static_cast<std::uint64_t>(a) + a_length;
}

bool in_bus_region(std::uint32_t address, std::size_t length) {
  const auto inside = [&](std::uint32_t base, std::uint32_t size) {
    return address >= base && address - base < size && length <= size - (address - base);
  };
  return inside(bus_region::kPeripheralBase, bus_region::kPeripheralSize) ||
         inside(bus_region::kPpbBase, bus_region::kPpbSize);
}

}  // namespace

bool Cpu::insert_breakpoint(std::uint32_t address) {
  address &= ~1u;
  if (address >= kFlashSize) return false;
  ++debug_breakpoints_[address];
  mark(address, kBreak, true);
  return true;
}

bool Cpu::remove_breakpoint(std::uint32_t address) {
  address &= ~1u;
  const auto it = debug_breakpoints_.find(address);
  if (it == debug_breakpoints_.end()) return false;
  if (--it->second == 0) {
    debug_breakpoints_.erase(it);
    const bool one_shot = std::find(breakpoints_.begin(), breakpoints_.end(), address) != breakpoints_.end();
    mark(address, kBreak, one_shot);
  }
  return true;
}

void Cpu::clear_debug_points() {
  for (const auto& [address, count] : debug_breakpoints_) {
    const bool one_shot = std::find(breakpoints_.begin(), breakpoints_.end(), address) != breakpoints_.end();
    mark(address, kBreak, one_shot);
  }
  debug_breakpoints_.clear();
  watchpoints_.clear();
  refresh_watch_hook();
  single_step_ = false;
  debug_stop_ = DebugStop::None;
  refresh_hook_limit();
}

bool Cpu::debug_break_at(std::uint32_t pc) const {
  if (!debug_breakpoints_.contains(pc)) return false;
  return !(resume_from_ && resume_from_->first == pc && resume_from_->second == instructions_);
}

void Cpu::insert_watchpoint(std::uint32_t address, std::uint32_t length, bool on_read, bool on_write) {
  watchpoints_.push_back({address, std::max<std::uint32_t>(length, 1), on_read, on_write});
  refresh_watch_hook();
}

bool Cpu::remove_watchpoint(std::uint32_t address, std::uint32_t length, bool on_read, bool on_write) {
  const auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint& w) {
    return w.address == address && w.length == std::max<std::uint32_t>(length, 1) && w.on_read == on_read &&
           w.on_write == on_write;
  });
  if (it == watchpoints_.end()) return false;
  watchpoints_.erase(it);
  refresh_watch_hook();
  return true;
}

// The memory hooks slow every access down, so they exist only while a watchpoint does.
void Cpu::refresh_watch_hook() {
  if (watchpoints_.empty() && watch_hook_) {
    uc_hook_del(uc_, watch_hook_);
    watch_hook_ = 0;
  } else if (!watchpoints_.empty() && !watch_hook_) {
    uc_hook hook = 0;
    uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_watched_access), this, 1,
                0);
    watch_hook_ = hook;
  }
}

// Before an instruction whose access touches a watched range: the stop comes before it, and the
// debugger steps it (see memory_operand.h).
bool Cpu::watch_hit_before(std::uint32_t pc) {
  watch_checked_pc_ = pc;
  watch_checked_instructions_ = instructions_;
  if (resume_from_ && resume_from_->first == pc && resume_from_->second == instructions_) return false;
  const MemoryOperand& m = operand_at(pc);
  if (m.kind != MemoryOperand::Kind::Single && m.kind != MemoryOperand::Kind::Block) return false;
  const std::uint32_t a = operand_address(m, pc);
  for (const Watchpoint& w : watchpoints_) {
    const bool kind = (m.writes && w.on_write) || (m.reads && w.on_read);
    if (!kind || !overlaps(a, m.length, w.address, w.length)) continue;
    debug_stop_ = DebugStop::Watchpoint;
    watch_hit_ = {std::max(a, w.address), m.writes};
    return true;
  }
  return false;
}

// The access as it happens, for what watch_hit_before() could not work out in advance: the stop
// then comes after the instruction.
void Cpu::on_watched_access(uc_struct*, int type, std::uint64_t address, int size, std::int64_t, void* self) {
  Cpu& c = *static_cast<Cpu*>(self);
  if (c.current_pc_ == c.watch_checked_pc_ && c.instructions_ == c.watch_checked_instructions_ + 1) return;
  const bool write = type == UC_MEM_WRITE;
  const auto a = static_cast<std::uint32_t>(address);
  for (const Watchpoint& w : c.watchpoints_) {
    if (!(write ? w.on_write : w.on_read) || !overlaps(a, static_cast<std::uint32_t>(size), w.address, w.length))
      continue;
    // The first hit of an instruction is the one reported; the stop comes after it.
    if (c.debug_stop_ == DebugStop::None) {
      c.debug_stop_ = DebugStop::Watchpoint;
      c.watch_hit_ = {std::max(a, w.address), write};
      c.refresh_hook_limit();
    }
    return;
  }
}

void Cpu::debug_resume(bool step) {
  resume_from_ = std::make_pair(pc_, instructions_);
  // While halted the debugger may have read a peripheral (a FIFO pops): the poll loop's last
  // read no longer tells what the next pass reads.
  last_read_.valid = false;
  single_step_ = step;
  step_start_instructions_ = instructions_;
  refresh_hook_limit();
}

Cpu::DebugStop Cpu::take_debug_stop() {
  const DebugStop stop = debug_stop_;
  debug_stop_ = DebugStop::None;
  if (stop != DebugStop::None) single_step_ = false;
  refresh_hook_limit();
  return stop;
}

// A parked core runs its branch to itself without the code hook: a step or a breakpoint on it
// must still see each pass, as they would on the chip.
bool Cpu::debug_parked_pass() {
  const bool breakpoint = debug_breakpoints_.contains(pc_);
  if ((!single_step_ && !breakpoint) || cycles_ >= stop_cycles_) return false;
  if (breakpoint && debug_break_at(pc_)) {
    debug_stop_ = DebugStop::Breakpoint;
    return true;
  }
  cycles_ += (pc_ < kFlashSize ? table_[pc_ >> 1] & 0xFF : 1) + kBranchRefill;
  ++instructions_;
  debug_stop_ = single_step_ ? DebugStop::Step : DebugStop::Breakpoint;
  return true;
}

// A step that takes an exception ends at the handler's first instruction, as on the chip.
void Cpu::note_exception_entry(std::uint32_t exception) {
  if (vector_catch_ && is_fault_handler(exception)) debug_stop_ = DebugStop::FaultEntry;
  else if (single_step_) debug_stop_ = DebugStop::Step;
  else return;
  refresh_hook_limit();
}

void Cpu::note_lockup() {
  if (!vector_catch_) return;
  debug_stop_ = DebugStop::Lockup;
  refresh_hook_limit();
}

// ---- Memory as the debugger sees it --------------------------------------------------------------

bool Cpu::debug_read(std::uint32_t address, std::uint8_t* out, std::size_t length) {
  if (read_memory(address, out, length)) return true;
  if (!in_bus_region(address, length)) return false;
  const BusContext context{now(), cycles_, pc_};
  for (std::size_t done = 0; done < length;) {
    const std::uint32_t a = address + static_cast<std::uint32_t>(done);
    const unsigned size = (a % 4 == 0 && length - done >= 4) ? 4 : (a % 2 == 0 && length - done >= 2) ? 2 : 1;
    std::uint32_t value = 0;
    if (Dwt::owns(a)) dwt_access(a, false, value);  // the cycle counter is the core's own
    else if (!bus_.read(a, size, context, value)) return false;
    std::memcpy(out + done, &value, size);
    done += size;
  }
  return true;
}

bool Cpu::debug_write(std::uint32_t address, const std::uint8_t* data, std::size_t length) {
  if (address >= kSramBase && address - kSramBase < kSramSize && length <= kSramSize - (address - kSramBase)) {
    if (uc_mem_write(uc_, address, data, length) != UC_ERR_OK) return false;
    uc_ctl_remove_cache(uc_, address, address + length);  // code may run from SRAM
    for (auto it = operands_.lower_bound(address & ~1u); it != operands_.end() && it->first < address + length;)
      it = operands_.erase(it);
    return true;
  }
  if (!in_bus_region(address, length)) return false;  // flash is written only by programming it
  const BusContext context{now(), cycles_, pc_};
  for (std::size_t done = 0; done < length;) {
    const std::uint32_t a = address + static_cast<std::uint32_t>(done);
    const unsigned size = (a % 4 == 0 && length - done >= 4) ? 4 : (a % 2 == 0 && length - done >= 2) ? 2 : 1;
    std::uint32_t value = 0;
    std::memcpy(&value, data + done, size);
    if (Dwt::owns(a)) dwt_access(a, true, value);
    else if (!bus_.write(a, size, value, context)) return false;
    done += size;
  }
  return true;
}

bool Cpu::erase_flash(std::uint32_t address, std::uint32_t length) {
  if (address % kFlashBlock || length % kFlashBlock || address >= kFlashSize || length > kFlashSize - address)
    return false;
  std::memset(flash_.get() + address, 0xFF, length);
  return program_flash(address, nullptr, length);
}

bool Cpu::program_flash(std::uint32_t address, const std::uint8_t* data, std::size_t length) {
  if (address >= kFlashSize || length > kFlashSize - address) return false;
  for (std::size_t i = 0; data && i < length; ++i) flash_[address + i] &= data[i];
  // The old code's decoding goes; breakpoints stay where they were set.
  const std::uint32_t first = address & ~1u;
  const std::uint32_t end = std::min<std::uint32_t>(kFlashSize, static_cast<std::uint32_t>(address + length + 3) & ~1u);
  for (std::uint32_t a = first; a < end; a += 2) table_[a >> 1] = (table_[a >> 1] & kBreak) | kUndecoded;
  ++table_generation_;  // block mode's sums
  for (auto it = info_.lower_bound(first); it != info_.end() && it->first < end;) it = info_.erase(it);
  for (auto it = operands_.lower_bound(first); it != operands_.end() && it->first < end;) it = operands_.erase(it);
  uc_ctl_remove_cache(uc_, first, end);
  return true;
}

void Cpu::write_special_register(SpecialRegister which, std::uint32_t value) {
  switch (which) {
    case SpecialRegister::Xpsr:
      set_reg(UC_ARM_REG_XPSR, value);
      rebuild_mode_flags();
      break;
    case SpecialRegister::Msp: set_reg(UC_ARM_REG_MSP, value); break;
    case SpecialRegister::Psp: set_reg(UC_ARM_REG_PSP, value); break;
    case SpecialRegister::Primask: set_reg(UC_ARM_REG_PRIMASK, value & 1); break;
    case SpecialRegister::Basepri: set_reg(UC_ARM_REG_BASEPRI, value & 0xFF); break;
    case SpecialRegister::Faultmask: set_reg(UC_ARM_REG_FAULTMASK, value & 1); break;
    case SpecialRegister::Control:
      set_reg(UC_ARM_REG_CONTROL, value & 7);
      rebuild_mode_flags();
      break;
    case SpecialRegister::Fpscr: set_reg(UC_ARM_REG_FPSCR, value); break;
  }
}

void Cpu::write_float_register(int s, std::uint32_t value) {
  if (s >= 0 && s < 32) set_reg(UC_ARM_REG_S0 + s, value);
}

}  // namespace boardsim
