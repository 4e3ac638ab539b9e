// Block mode: translated blocks charged whole, without the per-instruction hook (see cpu.h).
//
// unicorn's per-instruction hook costs more than most instructions it hooks (the engine's call
// around the hook, not the hook's body). In block mode the only hook on the hot path is the block
// hook: it charges each translated block at its entry with the sums of its instructions from the
// decoded table (plus the refill when the block is not entered from the previous one's end), and
// every figure comes out as the per-instruction mode makes it:
//  - Peripheral, PPB, bit-band and unmapped accesses and stores to flash: in block mode the engine
//    runs with its software TLB, whose fill hook refuses every page but flash (read, fetch) and
//    SRAM. A refused access stops the engine before its instruction, with the PC, ITSTATE and
//    registers exact (the engine restores them from the host code address); the block is charged
//    again up to that instruction, and the per-instruction mode takes over there, where the access
//    is made at its exact time. No access is ever made in block mode.
//  - A stop that could fall inside a block, and a block that needs the per-instruction hook (a
//    mark, a loop or poll head, a branch to itself, sleep, SEV, MSR/CPS, code in SRAM), stop the
//    engine at that block's entry, nothing of it charged or run: the per-instruction mode goes on
//    from there as if it had run all along.
//  - A divide's cost depends on its operands, and an IT block's members whose condition fails cost
//    nothing (and the next instruction a refill): a divide, and an IT instruction whose members
//    cannot be settled from the flags after the block, keep a code hook of their own (a "site":
//    unicorn walks every code hook at every hooked instruction, so there are few of them), which
//    charges them from the registers or flags right before they run. The other IT blocks are
//    settled from the flags after their block: no instruction after the IT instruction in that
//    block writes the flags.
//  - Exceptions unicorn raises (SVC, UDF, BKPT, exception return, an unaligned access) end the
//    block where the per-instruction mode would have counted them.
// Block mode is left whenever it cannot go on exactly, and tried again after a pause that grows
// while it keeps giving up soon (code that keeps touching peripherals stays per-instruction). It is
// used only in the accelerated mode, and not with a single step, a watchpoint or coverage. FP
// instructions while the FPU is off or lazy FP state is pending are in the slow mask: their blocks
// stop at their entry. The instructions whose alignment the core checks before they run are
// checked at their block's entry from the entry registers when nothing before them in the block
// may write their base and index (core_writes); a misaligned one stops the block at its entry, and
// a block where that cannot be shown stops at its entry as well.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>

#include "core/cpu.h"
#include "core/cpu_engine.h"

namespace boardsim {
namespace {

using engine::kCoreRegs;
using engine::thumb_size;

constexpr unsigned kMaxDivideCycles = 12;
constexpr std::size_t kMaxSites = 24;                 // code hooks beyond: their blocks stay stepped
constexpr std::uint64_t kBlocksFirstBackoff = 20'000;  // cycles before block mode is tried again
constexpr std::uint64_t kBlocksMaxBackoff = 1ull << 46;
constexpr std::uint64_t kBlocksUsefulRun = 200'000;  // a stint this long resets the backoff

bool is_it(std::uint16_t half) { return (half & 0xFF00) == 0xBF00 && (half & 0x000F) != 0; }

// Whether condition `cond` holds for the flags `nzcv` (bits 3-0: N, Z, C, V).
bool condition_passed(unsigned cond, unsigned nzcv) {
  const bool n = nzcv & 8, z = nzcv & 4, c = nzcv & 2, v = nzcv & 1;
  bool result = true;
  switch (cond >> 1) {
    case 0: result = z; break;
    case 1: result = c; break;
    case 2: result = n; break;
    case 3: result = v; break;
    case 4: result = c && !z; break;
    case 5: result = n == v; break;
    case 6: result = !z && n == v; break;
    default: return true;  // AL
  }
  return (cond & 1) ? !result : result;
}

// Whether a Thumb instruction may write N, Z, C or V (erring on yes). Inside an IT block the 16-bit
// data-processing instructions write no flags, but the compares still do.
bool writes_flags(const std::uint8_t* code, bool in_it) {
  const std::uint16_t h1 = static_cast<std::uint16_t>(code[0] | code[1] << 8);
  if (thumb_size(code) == 2) {
    if (in_it) return (h1 & 0xF800) == 0x2800 || (h1 & 0xFF00) == 0x4200 || (h1 & 0xFF00) == 0x4500;
    return h1 < 0x4000 || (h1 & 0xFC00) == 0x4000 || (h1 & 0xFF00) == 0x4500;
  }
  const std::uint16_t h2 = static_cast<std::uint16_t>(code[2] | code[3] << 8);
  const bool s = h1 & 0x0010;
  if ((h1 & 0xFA00) == 0xF000 && !(h2 & 0x8000)) return s;   // data processing, modified immediate
  if ((h1 & 0xFE00) == 0xEA00) return s;                     // data processing, shifted register
  if ((h1 & 0xFF80) == 0xFA00 && (h2 & 0xF000) == 0xF000) return s;  // shifts by register
  if ((h1 & 0xFFE0) == 0xF380 && (h2 & 0xD000) == 0x8000) return true;  // MSR
  if (h1 == 0xEEF1 && (h2 & 0x0FFF) == 0x0A10) return (h2 & 0xF000) == 0xF000;  // VMRS APSR_nzcv
  return false;
}

// The core registers the instruction at `code` may write (bit n: rn), over-approximated: every
// encoding not listed here counts as writing them all. Block mode checks an alignment rule at the
// block's entry only for a base (and index) register that nothing before it in the block writes.
std::uint16_t core_writes(const std::uint8_t* code) {
  constexpr std::uint16_t kAll = 0xFFFF, kSp = 1u << 13;
  const std::uint16_t h1 = static_cast<std::uint16_t>(code[0] | code[1] << 8);
  const auto bit = [](unsigned r) { return static_cast<std::uint16_t>(1u << (r & 15)); };
  if (thumb_size(code) == 2) {
    if (h1 < 0x2000) return bit(h1 & 7);                       // shifts, add/sub register or imm3
    if (h1 < 0x4000) return bit((h1 >> 8) & 7);                // mov/cmp/add/sub imm8
    if (h1 < 0x4400) return bit(h1 & 7);                       // data processing
    if (h1 < 0x4800) return static_cast<std::uint16_t>(bit(((h1 >> 4) & 8) | (h1 & 7)) | (1u << 14));  // hi regs, BLX
    if (h1 < 0x5000) return bit((h1 >> 8) & 7);                // LDR literal
    if (h1 < 0x9000) return bit(h1 & 7);                       // loads and stores, register or imm5
    if (h1 < 0xB000) return bit((h1 >> 8) & 7);                // SP-relative, ADR, ADD SP
    if ((h1 & 0xFF00) == 0xB000 || (h1 & 0xFE00) == 0xB400) return kSp;  // ADD/SUB SP, PUSH
    if ((h1 & 0xFF00) == 0xB200 || (h1 & 0xFF00) == 0xBA00) return bit(h1 & 7);  // extends, REV
    if ((h1 & 0xF500) == 0xB100 || (h1 & 0xFF00) == 0xBF00) return 0;  // CBZ/CBNZ, IT and hints
    if ((h1 & 0xF000) == 0xC000) return static_cast<std::uint16_t>(bit((h1 >> 8) & 7) | (h1 & 0xFF));  // LDM/STM
    if (h1 >= 0xD000) return 0;                                // branches, SVC, UDF
    return kAll;
  }
  const std::uint16_t h2 = static_cast<std::uint16_t>(code[2] | code[3] << 8);
  const unsigned rn = h1 & 15;
  if ((h1 & 0xF800) == 0xF000 && !(h2 & 0x8000)) return bit(h2 >> 8);  // data processing, immediate
  if ((h1 & 0xFE00) == 0xEA00) return bit(h2 >> 8);                    // data processing, register
  if ((h1 & 0xFF00) == 0xFA00 && (h2 & 0xF000) == 0xF000) return bit(h2 >> 8);  // shifts, extends
  if ((h1 & 0xFF80) == 0xFB00) return bit(h2 >> 8);                    // multiply (-accumulate)
  if ((h1 & 0xFF80) == 0xFB80) return static_cast<std::uint16_t>(bit(h2 >> 8) | bit(h2 >> 12));  // long, divide
  if ((h1 & 0xFE00) == 0xF800) return static_cast<std::uint16_t>(bit(h2 >> 12) | bit(rn));  // single, writeback
  if ((h1 & 0xFE40) == 0xE840)  // LDRD/STRD, exclusives, TBB/TBH
    return static_cast<std::uint16_t>(bit(rn) | bit(h2 >> 12) | bit(h2 >> 8) | bit(h2));
  if ((h1 & 0xFE40) == 0xE800 && ((h1 >> 7) & 3) != 0 && ((h1 >> 7) & 3) != 3)
    return static_cast<std::uint16_t>(h2 | bit(rn));                   // LDM/STM
  if ((h1 & 0xFFE0) == 0xEC40) return static_cast<std::uint16_t>(bit(rn) | bit(h2 >> 12));  // 64-bit transfers
  if ((h1 & 0xFE00) == 0xEC00) {  // FP loads and stores (0xEC00-0xEDFF)
    if ((h1 & 0x0180) == 0) return kAll;                     // (P = U = 0: not a load or store)
    return (h1 & 0x0020) ? bit(rn) : 0;                      // writeback
  }
  if ((h1 & 0xFF00) == 0xEE00 || (h1 & 0xFF00) == 0xEF00)   // FP data processing, register transfers
    return (h1 & 0xFF00) == 0xEE00 && (h2 & 0x0F00) >= 0x0A00 && (h2 & 0x0F00) <= 0x0B00
               ? ((h2 & 0x0010) ? bit(h2 >> 12) : 0)
               : kAll;
  return kAll;
}

}  // namespace

// ---- Entering and leaving ------------------------------------------------------------------------

bool Cpu::blocks_possible() const {
  return accelerate_ && !single_step_ && watchpoints_.empty() && !executed_ && state_ == State::Running && !attention() &&
         !quiet_loop_entry_ && !resume_from_ && deferred_in_it_ == 0 &&
         pc_ < kFlashSize && cycles_ < stop_cycles_;
}

// Whether the next stretch runs in block mode; switches the hooks when the mode changes.
bool Cpu::use_blocks() {
  if (cycles_ < blocks_again_at_) {
    if (in_blocks_ && !blocks_possible()) leave_blocks(false);
    return in_blocks_;
  }
  if (!blocks_possible()) {
    if (in_blocks_) leave_blocks(false);
    // Asked again later, less often: a debugger or coverage may stay for the whole run.
    blocks_backoff_ = std::clamp(blocks_backoff_ * 2, kBlocksFirstBackoff, kBlocksMaxBackoff);
    blocks_again_at_ = cycles_ + blocks_backoff_;
    refresh_hook_limit();
    return false;
  }
  if (!in_blocks_) enter_blocks();
  return true;
}

void Cpu::enter_blocks() {
  for (const std::size_t h : code_hooks_) uc_hook_del(uc_, h);
  code_hooks_.clear();
  if (block_hook_) uc_hook_del(uc_, block_hook_);
  block_hook_ = 0;
  uc_hook h;
  engine::check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_fast_block), this, 1, 0), "block hook");
  fast_hooks_.push_back(h);
  for (const std::uint32_t a : wanted_sites_)
    if (block_sites_.size() < kMaxSites && std::find(block_sites_.begin(), block_sites_.end(), a) == block_sites_.end())
      block_sites_.push_back(a);
  wanted_sites_.clear();
  std::sort(block_sites_.begin(), block_sites_.end());
  for (const std::uint32_t a : block_sites_) {
    engine::check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(on_block_site), this, a, a), "site hook");
    fast_hooks_.push_back(h);
  }
  engine::check(uc_hook_add(uc_, &h, UC_HOOK_TLB_FILL, reinterpret_cast<void*>(on_tlb_fill), this, 1, 0), "TLB hook");
  fast_hooks_.push_back(h);
  engine::check(uc_ctl_tlb_mode(uc_, UC_TLB_VIRTUAL), "software TLB");
  ++table_generation_;  // the sites changed: every block is summed again
  // Pages the engine's own TLB mapped (the peripherals among them) and blocks translated with the
  // per-instruction hook go.
  engine::check(uc_ctl_flush_tlb(uc_), "flush the TLB and the translated blocks");
  if (block_costs_.empty()) block_costs_.resize(kFlashSize / 2);
  in_blocks_ = true;
  blocks_entered_at_ = instructions_;
  ++block_stints_;
}

// Back to the per-instruction mode. Each switch drops every translated block, so block mode is
// tried again at once only after a stint that paid for it (or to install the site hooks a block
// asked for); after a short one the pause doubles, without bound, measured in cycles: in the
// accelerated mode simulated time runs far ahead of the instructions actually executed.
void Cpu::leave_blocks(bool gave_up) {
  for (const std::size_t h : fast_hooks_) uc_hook_del(uc_, h);
  fast_hooks_.clear();
  in_blocks_ = false;
  engine::check(uc_ctl_tlb_mode(uc_, UC_TLB_CPU), "CPU TLB");
  engine::check(uc_ctl_flush_tlb(uc_), "flush the TLB and the translated blocks");
  install_hooks();  // the per-instruction hook again, with the stepped loops known now
  rehook_pending_ = false;
  engine::check(uc_ctl_remove_cache(uc_, kSramBase, kSramBase + kSramSize), "drop translated blocks");
  const bool useful = instructions_ - blocks_entered_at_ >= kBlocksUsefulRun;
  if (!wanted_sites_.empty() && !gave_up) {
    blocks_again_at_ = cycles_;  // again at once, with the hooks the last block asked for
  } else if (useful && !gave_up) {
    blocks_again_at_ = stop_cycles_;  // the per-instruction mode makes the stop first
  } else {
    blocks_backoff_ = useful || blocks_backoff_ == 0 ? kBlocksFirstBackoff : std::min(blocks_backoff_ * 2, kBlocksMaxBackoff);
    const std::uint64_t from = gave_up ? cycles_ : std::max(cycles_, stop_cycles_);  // after the stop
    blocks_again_at_ = from + blocks_backoff_;
  }
  refresh_hook_limit();
}

// ---- One stretch ---------------------------------------------------------------------------------

// Runs in block mode until a hook, a refusal or an exception stops it. `precise_now`: the core
// stopped at a block's entry for the per-instruction mode, which must go on from there at once.
int Cpu::run_blocks(bool& precise_now) {
  precise_now = false;
  block_open_ = block_refused_ = block_stopped_ = block_stop_gave_up_ = false;
  pending_members_count_ = 0;
  block_charges_.clear();
  exit_ = Exit::None;
  uc_err err = uc_emu_start(uc_, pc_ | 1, 0, 0, 0);
  forget_specials();  // the guest ran
  pc_ = reg(UC_ARM_REG_PC);
  if (block_stop_pc_) {  // stopped from the block hook: unicorn's PC is that of an earlier block
    pc_ = *block_stop_pc_;
    block_stop_pc_.reset();
  }
  const BlockCost& open = block_costs_[block_start_ >> 1];
  const bool inside = block_open_ && pc_ >= block_start_ && pc_ <= open.last_pc;
  if (block_refused_ && err != UC_ERR_OK) {  // stopped before the instruction at pc_
    if (inside) settle_block(pc_, false);
    else if (pending_members_count_) charge_it_members(pending_members_first_, pending_members_count_, flags(), pending_end_);
    leave_blocks(true);
    precise_now = true;
    return UC_ERR_OK;
  }
  if (inside && !block_stopped_) {
    // An exception unicorn raised inside the block: the instruction at pc_ was counted there.
    settle_block(pc_, true);
  } else if (pending_members_count_) {
    charge_it_members(pending_members_first_, pending_members_count_, flags(), pending_end_);
  }
  pending_members_count_ = 0;
  if (block_stopped_ && exit_ == Exit::None) {  // at a block's entry, nothing of it run
    leave_blocks(block_stop_gave_up_);
    precise_now = true;
    // A branch that left Thumb state stopped there: the per-instruction mode must start the same
    // way, and take the fault at that block as it always does.
    resume_in_arm_state_ = !(reg(UC_ARM_REG_XPSR) & kXpsrThumb);
    return err;
  }
  leave_blocks(true);
  return err;
}

// The block charged at its entry ran only up to `end` (and the instruction there when
// `include_end`): its charge again, as the per-instruction mode would have made it.
void Cpu::settle_block(std::uint32_t end, bool include_end) {
  const std::uint32_t a = block_start_;
  const BlockCost& b = block_costs_[a >> 1];
  if (end < a || end > b.last_pc) return;  // ran whole (an exception at its end, or beyond it)
  if (include_end) end += thumb_size(flash_.get() + end);
  cycles_ = block_start_cycles_;
  instructions_ = block_start_instructions_;
  std::uint32_t members_seen = 0;
  std::uint32_t last = a;
  for (std::uint32_t pc = a; pc < end; pc += thumb_size(flash_.get() + pc)) {
    const std::uint32_t entry = table_[pc >> 1];
    const bool member = members_seen < b.members_count && it_members_[b.members_first + members_seen].address == pc;
    if (member) {
      ++members_seen;
      continue;
    }
    if ((entry & kInItBlock) || (entry & kDivide)) continue;  // charged by a site hook
    cycles_ += entry & 0xFF;
    ++instructions_;
    last = pc;
  }
  for (const BlockCharge& c : block_charges_) {
    if (c.pc >= end) continue;
    cycles_ += c.cycles;
    instructions_ += c.instructions;
  }
  next_pc_ = end;
  current_pc_ = last;
  if (members_seen) charge_it_members(b.members_first, members_seen, flags(), end);
  // A site's IT block ended with skipped members right before `end`: the instruction there pays
  // the refill when it runs.
  for (const BlockCharge& c : block_charges_)
    if (c.pc == end && c.instructions == 0) next_pc_ = end - 2;
  block_open_ = false;
  pending_members_count_ = 0;
}

// IT members settled from the flags: those whose condition holds are counted; after skipped ones
// the next instruction that runs costs the refill, as the per-instruction hook sees it.
void Cpu::charge_it_members(std::size_t first, std::size_t count, unsigned nzcv, std::uint32_t end) {
  std::optional<std::uint32_t> skipped_from;
  for (std::size_t i = first; i < first + count; ++i) {
    const ItMember& m = it_members_[i];
    if (m.address >= end) break;
    if (condition_passed(m.condition, nzcv)) {
      if (skipped_from) cycles_ += kBranchRefill;
      skipped_from.reset();
      cycles_ += m.cost;
      ++instructions_;
      if (m.address > current_pc_) current_pc_ = m.address;
    } else if (!skipped_from) {
      skipped_from = m.address;
    }
    if (m.last && skipped_from && m.follower < end) {  // the instruction after the IT block ran
      cycles_ += kBranchRefill;
      skipped_from.reset();
    }
  }
  if (skipped_from) next_pc_ = *skipped_from;  // the next instruction pays the refill
}

// ---- Hooks ---------------------------------------------------------------------------------------

// The hot path: a block summed before, charged whole. Everything else is out of line.
void Cpu::on_fast_block(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self) {
  Cpu& c = *static_cast<Cpu*>(self);
  const auto a = static_cast<std::uint32_t>(address);
  if (c.pending_members_count_ | c.block_stopped_ | (a >= kFlashSize)) [[unlikely]]
    return c.block_entry_slow(uc, a, size);
  const BlockCost& b = c.block_costs_[a >> 1];
  const std::uint64_t start = c.cycles_ + (a != c.next_pc_ ? kBranchRefill : 0);
  if (b.generation != c.table_generation_ || b.size != size || !b.plain || b.align_count ||
      start + b.cycles + b.reserve >= c.stop_cycles_) [[unlikely]]
    return c.block_entry_slow(uc, a, size);
  c.charge_block(a, size, b, start);
}

void Cpu::charge_block(std::uint32_t a, std::uint32_t size, const BlockCost& b, std::uint64_t start) {
  block_start_ = a;
  block_start_cycles_ = start;
  block_start_instructions_ = instructions_;
  block_open_ = true;
  if (!block_charges_.empty()) block_charges_.clear();
  cycles_ = start + b.cycles;
  instructions_ += b.instructions;
  next_pc_ = a + size;
  current_pc_ = b.last_static_pc;
  pending_members_first_ = b.members_first;
  pending_members_count_ = b.members_count;
  pending_end_ = a + size;
}

void Cpu::block_entry_slow(uc_struct* uc, std::uint32_t a, std::uint32_t size) {
  if (block_stopped_) return;
  if (pending_members_count_) {  // the previous block's IT members: its flags are the current ones
    charge_it_members(pending_members_first_, pending_members_count_, flags(), pending_end_);
    pending_members_count_ = 0;
  }
  const std::uint64_t start = cycles_ + (a != next_pc_ ? kBranchRefill : 0);
  const BlockCost& b = block_cost(a, size);
  // A misaligned access ahead: the per-instruction mode takes its fault at the instruction.
  const bool misaligned = b.plain && b.align_count && block_misaligned(b);
  if (!b.plain || misaligned || start + b.cycles + b.reserve >= stop_cycles_) {
    // Nothing of it charged: the per-instruction mode starts at its first instruction.
    block_stopped_ = true;
    block_stop_gave_up_ = (!b.plain && !b.wants_sites) || misaligned;
    block_open_ = false;
    stopped_in_block(a);
    uc_emu_stop(uc);
    return;
  }
  charge_block(a, size, b, start);
}

unsigned Cpu::flags() const {
  std::uint32_t xpsr = 0;
  uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
  return xpsr >> 28;
}

// A divide or an IT instruction with a hook of its own, right before it runs.
void Cpu::on_block_site(uc_struct* uc, std::uint64_t address, std::uint32_t, void* self) {
  Cpu& c = *static_cast<Cpu*>(self);
  if (c.block_stopped_ || !c.block_open_) return;
  const auto pc = static_cast<std::uint32_t>(address);
  if (pc >= kFlashSize) return;
  const std::uint32_t entry = c.table_[pc >> 1];
  if (entry & kDivide) {
    const InstructionInfo& info = c.info_.at(pc);
    std::uint32_t divisor = 0, dividend = 0;
    uc_reg_read(uc, kCoreRegs[info.reg2 & 15], &divisor);
    uc_reg_read(uc, kCoreRegs[info.reg & 15], &dividend);
    if (divisor == 0 && c.scs_.div0_trap()) {  // the fault is taken at the divide
      c.settle_block(pc, false);
      c.exit_ = Exit::DivideByZero;
      c.block_stopped_ = true;
      uc_emu_stop(uc);
      return;
    }
    const unsigned cost = divide_cycles(dividend, divisor, info.is_signed);
    c.cycles_ += cost;
    ++c.instructions_;
    c.current_pc_ = std::max(c.current_pc_, pc);
    c.block_charges_.push_back({pc, cost, 1});
    return;
  }
  if (!(entry & kItSite)) return;
  // The members of this IT instruction, charged from the flags they are tested against.
  const unsigned nzcv = c.flags();
  const std::uint16_t half = static_cast<std::uint16_t>(c.flash_[pc] | c.flash_[pc + 1] << 8);
  const unsigned firstcond = (half >> 4) & 0xF, mask = half & 0xF;
  const unsigned members = 4 - static_cast<unsigned>(std::countr_zero(mask));
  bool skipping = false;
  std::uint32_t a = pc + 2;
  for (unsigned i = 0; i < members; ++i) {
    const unsigned cond = i == 0 ? firstcond : (firstcond & 0xE) | ((mask >> (4 - i)) & 1);
    const unsigned size = thumb_size(c.flash_.get() + a);
    if (condition_passed(cond, nzcv)) {
      const unsigned cost = (c.table_[a >> 1] & 0xFF) + (skipping ? kBranchRefill : 0);
      c.cycles_ += cost;
      ++c.instructions_;
      c.current_pc_ = std::max(c.current_pc_, a);
      c.block_charges_.push_back({a, cost, 1});
      skipping = false;
    } else {
      skipping = true;
    }
    a += size;
  }
  if (skipping) {  // the instruction after the IT block costs the refill
    c.cycles_ += kBranchRefill;
    c.block_charges_.push_back({a, kBranchRefill, 0});
  }
}

// Block mode's software TLB: only flash (read, fetch) and SRAM are mapped; any other access stops
// the engine before its instruction.
bool Cpu::on_tlb_fill(uc_struct*, std::uint64_t address, int type, void* result, void* self) {
  Cpu& c = *static_cast<Cpu*>(self);
  const auto a = static_cast<std::uint32_t>(address);
  const bool flash = address < kFlashSize && type != UC_MEM_WRITE;
  const bool sram = a >= kSramBase && a - kSramBase < kSramSize;
  auto* e = static_cast<uc_tlb_entry*>(result);
  e->paddr = address;
  e->perms = UC_PROT_ALL;
  if (!c.in_blocks_) return true;  // (the engine's own TLB is used outside block mode)
  if (!flash && !sram) {
    c.block_refused_ = true;
    return false;
  }
  if (flash) e->perms = static_cast<uc_prot>(UC_PROT_READ | UC_PROT_EXEC);
  return true;
}

// ---- Sums ----------------------------------------------------------------------------------------

const Cpu::BlockCost& Cpu::block_cost(std::uint32_t address, std::uint32_t size) {
  static const BlockCost kSpecial{};
  if (address >= kFlashSize || size == 0 || size > kFlashSize - address) return kSpecial;
  if (costs_generation_ != table_generation_) {  // the members of old sums go with them
    it_members_.clear();
    align_sites_.clear();
    costs_generation_ = table_generation_;
  }
  BlockCost& b = block_costs_[address >> 1];
  if (b.generation != table_generation_ || b.size != size) {
    b = sum_block(address, size);
    b.generation = table_generation_;  // decoding inside sum_block may have moved it on
    costs_generation_ = table_generation_;
  }
  return b;
}

// The sums of the block of `size` bytes at `address`; not plain when block mode cannot charge it.
Cpu::BlockCost Cpu::sum_block(std::uint32_t address, std::uint32_t size) {
  BlockCost b;
  b.size = size;
  const std::uint32_t end = address + size;
  const std::size_t members_first = it_members_.size();
  unsigned it_left = 0, it_firstcond = 0, it_mask = 0, it_index = 0;
  bool it_hooked = false;
  // IT instructions whose members would be settled from the flags after the block: those after
  // which something writes the flags need a site hook, as do divides.
  std::vector<std::uint32_t> settled_its, want;
  std::size_t settled_clean = 0;  // settled_its before this index have a flag write after them
  const std::size_t align_first = align_sites_.size();
  std::uint16_t written = 0;  // core registers the block may have written so far (core_writes)
  const auto refuse = [&] {
    it_members_.resize(members_first);
    align_sites_.resize(align_first);
    BlockCost special;
    special.size = size;
    return special;
  };
  const auto flags_written = [&] { settled_clean = settled_its.size(); };
  for (std::uint32_t pc = address; pc < end; pc += thumb_size(flash_.get() + pc)) {
    if (pc + 4 > kFlashSize) return refuse();
    b.last_pc = pc;
    std::uint32_t entry = table_[pc >> 1];
    if (entry & kUndecoded) entry = decode_entry(pc);
    const std::uint16_t half = static_cast<std::uint16_t>(flash_[pc] | flash_[pc + 1] << 8);
    const bool member = it_left > 0;
    constexpr std::uint32_t kAlign = kAlignAlways | kAlignTrap;
    if (entry & slow_mask_ & ~(kDivide | kAlign)) return refuse();
    if (((entry & kInItBlock) != 0) != member) return refuse();  // entered in the middle of an IT block
    if (entry & slow_mask_ & kAlign) {  // checked at the entry when its registers are the entry's
      if (member) return refuse();
      const AlignOperand& op = align_operand_at(pc);
      if (op.state == AlignOperand::State::Registers) {
        const auto reads = [&](int r) { return r >= 0 && (written >> r) & 1; };
        if (reads(op.base) || reads(op.index)) return refuse();
        align_sites_.push_back(pc);
      } else if (op.state != AlignOperand::State::Never) {
        return refuse();
      }
    }
    written = static_cast<std::uint16_t>(written | core_writes(flash_.get() + pc));
    if (member) {
      if (entry & kDivide) return refuse();
      const bool flags = writes_flags(flash_.get() + pc, true);
      if (flags && it_left > 1) return refuse();  // a compare inside: later members depend on it
      if (flags) flags_written();
      b.reserve += (entry & 0xFF) + kBranchRefill;
      if (!it_hooked) {
        ItMember m;
        m.address = pc;
        m.condition = static_cast<std::uint8_t>(it_index == 0 ? it_firstcond
                                                              : (it_firstcond & 0xE) | ((it_mask >> (4 - it_index)) & 1));
        m.cost = static_cast<std::uint8_t>(entry & 0xFF);
        m.last = it_left == 1;
        m.follower = pc + thumb_size(flash_.get() + pc);
        it_members_.push_back(m);
      }
      ++it_index;
      --it_left;
      continue;
    }
    if (entry & kDivide) {
      if (!std::binary_search(block_sites_.begin(), block_sites_.end(), pc)) want.push_back(pc);
      b.reserve += kMaxDivideCycles;
      continue;
    }
    if (is_it(half)) {
      it_firstcond = (half >> 4) & 0xF;
      it_mask = half & 0xF;
      it_left = 4 - static_cast<unsigned>(std::countr_zero(it_mask));
      it_index = 0;
      it_hooked = std::binary_search(block_sites_.begin(), block_sites_.end(), pc);
      if (it_hooked) table_[pc >> 1] |= kItSite;
      else settled_its.push_back(pc);
      b.reserve += kBranchRefill;
    } else if (writes_flags(flash_.get() + pc, false)) {
      flags_written();
    }
    b.cycles += entry & 0xFF;
    ++b.instructions;
    b.last_static_pc = pc;
  }
  if (it_left > 0) return refuse();  // the IT block goes on into the next block
  want.insert(want.end(), settled_its.begin(), settled_its.begin() + static_cast<std::ptrdiff_t>(settled_clean));
  if (!want.empty()) {
    BlockCost special = refuse();
    for (const std::uint32_t site : want)
      if (std::find(wanted_sites_.begin(), wanted_sites_.end(), site) == wanted_sites_.end()) wanted_sites_.push_back(site);
    // Charged once the sites have their hooks, unless there is no room for them.
    special.wants_sites = block_sites_.size() + wanted_sites_.size() <= kMaxSites;
    return special;
  }
  if (b.cycles > 0xFFFF || b.reserve > 0xFFFF) return refuse();
  b.members_first = static_cast<std::uint32_t>(members_first);
  b.members_count = static_cast<std::uint32_t>(it_members_.size() - members_first);
  b.align_first = static_cast<std::uint32_t>(align_first);
  b.align_count = static_cast<std::uint32_t>(align_sites_.size() - align_first);
  b.plain = true;
  return b;
}

}  // namespace boardsim
