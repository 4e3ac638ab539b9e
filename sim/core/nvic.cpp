/*
 * Holds the exception state in arrays and gives the guest a register view of it: read callbacks
 * build words from the arrays, write callbacks turn written bits into changes to them. Input
 * edges, software triggers and set-pending writes all end in pend(), which calls the listener only
 * when a pending bit newly sets. next_pending() then picks a candidate without changing anything,
 * activate() moves an exception from pending to active, and deactivate() ends it and pends it
 * again if its line is still high.
 */
#include "core/nvic.h"

#include <algorithm>
#include <bit>
#include <string>

#include "bus/hex.h"
#include "core/scs.h"

namespace boardsim {
namespace {

// A bank's base offset doubles as its identity: declare_bank() hands it to bank_word() and
// write_bank(), which choose the array and the action by comparing against these.
constexpr std::uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300;
constexpr std::uint32_t kBankSize = 0x40;  // 16 words per bank in the architecture
constexpr std::uint32_t kIpr = 0x400, kIprEnd = 0x4F0, kStir = 0xF00;

}  // namespace

// The register callbacks capture `this`, so the object must stay at its address once built.
Nvic::Nvic(SimLog& log) : log_(log), regs_("nvic", log) {
  declare_registers();
  reset();
}

void Nvic::reset() {
  regs_.reset();
  enabled_.fill(0);
  pending_.fill(false);
  active_.fill(false);
  fault_enabled_.fill(false);
  priority_.fill(0);
  // PRIGROUP 0 gives a group mask of 0xFE, so all three kept priority bits decide preemption.
  prigroup_ = 0;
  // The input levels belong to the models, which the board rebuilds and re-wires on a reset.
  levels_.fill(0);
}

void Nvic::set_irq(unsigned line, bool level, Picos) {
  if (line >= kIrqCount) return;
  const std::uint32_t bit = 1u << (line % 32);
  const bool was = levels_[line / 32] & bit;
  levels_[line / 32] = level ? levels_[line / 32] | bit : levels_[line / 32] & ~bit;
  if (level && !was) pend(kFirstIrq + line);
}

bool Nvic::any_irq_pending() const {
  for (unsigned i = 0; i < kIrqCount; ++i)
    if (pending_[kFirstIrq + i]) return true;
  return false;
}

void Nvic::pend(std::uint32_t exception) {
  // The active bit is not tested: an exception can become pending again while its own handler
  // runs.
  if (exception >= kExceptionCount || pending_[exception]) return;
  pending_[exception] = true;
  notify(true);
}

void Nvic::clear_pending(std::uint32_t exception) {
  if (exception >= kExceptionCount) return;
  pending_[exception] = false;
  // A line still asserted keeps its IRQ pending (level-sensitive input).
  if (exception >= kFirstIrq) {
    const unsigned irq = exception - kFirstIrq;
    if (levels_[irq / 32] >> (irq % 32) & 1) pending_[exception] = true;
  }
}

bool Nvic::pending(std::uint32_t exception) const { return exception < kExceptionCount && pending_[exception]; }

// Pending clears on entry, so a new edge during the handler is remembered as another run. A line
// that just stays high makes no edge and is picked up in deactivate().
void Nvic::activate(std::uint32_t exception) {
  if (exception >= kExceptionCount) return;
  pending_[exception] = false;
  active_[exception] = true;
}

void Nvic::deactivate(std::uint32_t exception) {
  if (exception >= kExceptionCount) return;
  active_[exception] = false;
  if (exception >= kFirstIrq) {
    const unsigned irq = exception - kFirstIrq;
    // If an edge during the handler already pended the IRQ, pend() returns early, so a held line
    // adds one run and not two.
    if (levels_[irq / 32] >> (irq % 32) & 1) pend(exception);
  }
}

void Nvic::set_fault_enabled(std::uint32_t exception, bool enabled) {
  // The range check also keeps the index inside fault_enabled_, which has only 7 entries.
  if (exception < kExcMemManage || exception > kExcUsageFault) return;
  const bool newly = enabled && !fault_enabled_[exception];
  fault_enabled_[exception] = enabled;
  // The pend itself was reported when the bit was set; here the fault only becomes eligible, hence
  // false.
  if (newly && pending_[exception]) notify(false);
}

// Exceptions below 4 have no configurable priority. Only the top 3 bits survive: writing 0x5F
// stores 0x40.
void Nvic::set_priority_byte(std::uint32_t exception, std::uint8_t value) {
  if (exception >= 4 && exception < kExceptionCount) priority_[exception] = value & kPriorityMask;
}

// Lower is more urgent, so the negative values outrank every configurable priority. With PRIGROUP
// 5 the mask is 0xC0, and byte 0x60 gives group 0x40; with PRIGROUP 7 the mask is 0 and all
// configurable exceptions share group 0.
int Nvic::group_priority(std::uint32_t exception) const {
  if (exception == kExcReset) return -3;
  if (exception == kExcNmi) return -2;
  if (exception == kExcHardFault) return -1;
  return static_cast<int>(priority_byte(exception) & group_mask());
}

std::optional<Nvic::Candidate> Nvic::next_pending() const {
  std::optional<Candidate> best;
  unsigned best_byte = 0;
  const auto consider = [&](std::uint32_t exception) {
    // The unmasked byte is compared: the group bits are its upper bits, so plain numeric order
    // already ranks group before subpriority.
    const unsigned byte = priority_byte(exception);
    // Lower byte first (group, then subpriority); the scan in number order keeps the lower number.
    if (!best || byte < best_byte) {
      best = Candidate{exception, group_priority(exception)};
      best_byte = byte;
    }
  };
  // The three scans must stay in ascending exception number, since a tie goes to whichever was
  // considered first.
  for (const std::uint32_t e : {kExcMemManage, kExcBusFault, kExcUsageFault})
    if (pending_[e] && fault_enabled_[e]) consider(e);
  for (const std::uint32_t e : {kExcSvCall, kExcPendSv, kExcSysTick})
    if (pending_[e]) consider(e);
  for (unsigned w = 0; w < kWords; ++w) {
    std::uint32_t bits = enabled_[w];
    while (bits) {
      const unsigned irq = w * 32 + static_cast<unsigned>(std::countr_zero(bits));
      // Clears the lowest set bit, so only enabled IRQs are visited, in rising order: 0x12 yields
      // bit 1, then bit 4.
      bits &= bits - 1;
      if (irq < kIrqCount && pending_[kFirstIrq + irq]) consider(kFirstIrq + irq);
    }
  }
  return best;
}

// Each bank's words 0-4 hold IRQs 0-138 (word 4: bits 10:0, the rest read 0 and ignore writes);
// words 5-15, for interrupts this chip does not have, read 0 and ignore writes, as the
// architecture has it. IABR is read-only.
void Nvic::declare_bank(std::uint32_t base, const char* name) {
  const bool read_only = base == kIabr;
  const Access access = read_only ? Access::ReadOnly : Access::ReadWrite;
  for (unsigned index = 0; index < kBankSize / 4; ++index) {
    const std::uint32_t offset = base + 4 * index;
    Register& reg = regs_.define(offset, name + std::to_string(index), 0);
    if (index >= kWords) {
      reg.field("IRQS", 31, 0, Access::ReadOnly);
      if (!read_only) reg.writes_ignored();
      continue;
    }
    // Word 4 gets 139 - 128 = 11 lines. From word 5 on the unsigned subtraction would wrap, which
    // is why those words have already left the loop body.
    const unsigned lines = std::min(32u, kIrqCount - 32 * index);
    reg.field("IRQS", lines - 1, 0, access);
    if (lines < 32) reg.field("NONE", 31, lines, Access::ReadOnly);  // no such interrupts
    reg.on_read([this, base, index](Picos) { return bank_word(base, index); });
    if (!read_only)
      reg.on_write([this, base, index, lines](std::uint32_t, std::uint32_t written, std::uint32_t lanes, Picos) {
        // Shifting a 32-bit value by 32 is undefined, so full words take the constant; 11 lines
        // give 0x7FF.
        const std::uint32_t implemented = lines >= 32 ? 0xFFFF'FFFFu : (1u << lines) - 1;
        // Bytes outside the access become 0, which these registers treat as no change.
        write_bank(base, index, written & lanes & implemented);
      });
  }
}

void Nvic::declare_registers() {
  declare_bank(kIser, "NVIC_ISER");
  declare_bank(kIcer, "NVIC_ICER");
  declare_bank(kIspr, "NVIC_ISPR");
  declare_bank(kIcpr, "NVIC_ICPR");
  declare_bank(kIabr, "NVIC_IABR");
  // A priority byte per IRQ: its top 3 bits kept, the low 5 read 0 and ignore writes.
  for (std::uint32_t offset = kIpr; offset < kIprEnd; offset += 4) {
    // With one byte per IRQ, the byte offset into the bank is the IRQ number.
    const unsigned first = offset - kIpr;
    Register& reg = regs_.define(offset, "NVIC_IPR" + std::to_string(first / 4), 0);
    for (unsigned b = 0; b < 4; ++b) {
      const std::string irq = "IRQ" + std::to_string(first + b);
      // The word at 0x488 is mixed: IRQs 136-138 exist, its top byte does not.
      if (first + b < kIrqCount) {
        reg.field(irq, 8 * b + 7, 8 * b + 5, Access::ReadWrite).field(irq + "_LOW", 8 * b + 4, 8 * b, Access::ReadOnly);
      } else {
        reg.field(irq, 8 * b + 7, 8 * b, Access::ReadOnly);  // no such interrupt
      }
    }
    if (first >= kIrqCount) {
      reg.writes_ignored();
      continue;
    }
    reg.on_read([this, first](Picos) { return priority_word(first); })
        .on_write([this, first](std::uint32_t, std::uint32_t written, std::uint32_t lanes, Picos) {
          write_priorities(first, written, lanes);
        });
  }
  regs_.define(kStir, "STIR", 0)
      .field("INTID", 8, 0, Access::WriteOnly)
      .on_write([this](std::uint32_t, std::uint32_t written, std::uint32_t lanes, Picos) {
        software_trigger(written & lanes);
      });
}

std::uint32_t Nvic::bank_word(std::uint32_t bank, unsigned index) const {
  // The set and clear registers of a pair read back the same state, here the enables and below the
  // pending bits.
  if (bank == kIser || bank == kIcer) return enabled_[index];
  std::uint32_t value = 0;
  for (unsigned b = 0; b < 32; ++b) {
    const unsigned irq = index * 32 + b;
    if (irq >= kIrqCount) break;
    const bool on = (bank == kIabr) ? active_[kFirstIrq + irq] : pending_[kFirstIrq + irq];
    if (on) value |= 1u << b;
  }
  return value;
}

void Nvic::write_bank(std::uint32_t bank, unsigned index, std::uint32_t bits) {
  if (bits == 0) return;
  if (bank == kIser) {
    // Must be computed before the OR, after which no bit would look new.
    const bool newly = bits & ~enabled_[index];
    enabled_[index] |= bits;
    if (newly) notify(false);
    return;
  }
  if (bank == kIcer) {
    // Disabling leaves the pending bit alone, so the IRQ can still be taken once it is enabled
    // again.
    enabled_[index] &= ~bits;
    return;
  }
  // Only ISPR and ICPR get this far, as IABR has no write callback.
  for (unsigned b = 0; b < 32; ++b) {
    if (!(bits >> b & 1)) continue;
    const std::uint32_t exception = kFirstIrq + index * 32 + b;
    if (bank == kIspr) pend(exception);
    else clear_pending(exception);
  }
}

std::uint32_t Nvic::priority_word(unsigned first_irq) const {
  std::uint32_t value = 0;
  for (unsigned b = 0; b < 4; ++b) {
    const unsigned irq = first_irq + b;
    if (irq < kIrqCount) value |= static_cast<std::uint32_t>(priority_[kFirstIrq + irq]) << (8 * b);
  }
  return value;
}

void Nvic::write_priorities(unsigned first_irq, std::uint32_t written, std::uint32_t lanes) {
  for (unsigned b = 0; b < 4; ++b) {
    const unsigned irq = first_irq + b;
    // Bytes outside the access keep their priority: lanes 0x0000FF00 on the word starting at IRQ 4
    // changes IRQ 5 alone.
    if ((lanes >> (8 * b) & 0xFF) && irq < kIrqCount)
      set_priority_byte(kFirstIrq + irq, static_cast<std::uint8_t>(written >> (8 * b)));
  }
}

bool Nvic::read(std::uint32_t offset, std::uint32_t& value) const {
  const Register* reg = regs_.find(offset & ~3u);
  if (!reg) return false;
  // Time 0 will do because the callbacks declared here ignore the time.
  value = regs_.read_word(*reg, 0);
  return true;
}

bool Nvic::write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
  if (!regs_.find(offset & ~3u)) return false;
  // A full word goes through as one access; anything narrower is replayed byte by byte, and empty
  // lanes write nothing yet still return true.
  if (lanes == 0xFFFF'FFFFu) return regs_.write(offset & ~3u, 4, value, 0);
  for (unsigned b = 0; b < 4; ++b)
    if (lanes >> (8 * b) & 0xFF) regs_.write((offset & ~3u) + b, 1, value >> (8 * b) & 0xFF, 0);
  return true;
}

void Nvic::software_trigger(std::uint32_t value) {
  // The 9-bit number can name up to 511, so it is checked against the chip's IRQs. The enable bit
  // is not consulted: a disabled IRQ becomes pending and waits.
  const std::uint32_t irq = value & 0x1FF;
  if (irq >= kIrqCount) {
    log_.guest_error("nvic", "STIR write " + hex(value) + ": no IRQ " + std::to_string(irq) + " on this chip");
    return;
  }
  pend(kFirstIrq + irq);
}

}  // namespace boardsim
