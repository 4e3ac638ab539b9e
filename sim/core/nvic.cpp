#include "core/nvic.h"

#include <bit>
#include <string>

#include "bus/hex.h"
#include "core/scs.h"

namespace boardsim {
namespace {

constexpr std::uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300;
constexpr std::uint32_t kBankSize = 0x40;  // 16 words per bank in the architecture
constexpr std::uint32_t kIpr = 0x400, kIprEnd = 0x4F0;

}  // namespace

Nvic::Nvic(SimLog& log) : log_(log) { reset(); }

void Nvic::reset() {
  enabled_.fill(0);
  pending_.fill(false);
  active_.fill(false);
  fault_enabled_.fill(false);
  priority_.fill(0);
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

bool Nvic::any_irq_enabled() const {
  for (const std::uint32_t w : enabled_)
    if (w) return true;
  return false;
}

bool Nvic::any_irq_pending() const {
  for (unsigned i = 0; i < kIrqCount; ++i)
    if (pending_[kFirstIrq + i]) return true;
  return false;
}

void Nvic::pend(std::uint32_t exception) {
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
    if (levels_[irq / 32] >> (irq % 32) & 1) pend(exception);
  }
}

void Nvic::set_fault_enabled(std::uint32_t exception, bool enabled) {
  if (exception < kExcMemManage || exception > kExcUsageFault) return;
  const bool newly = enabled && !fault_enabled_[exception];
  fault_enabled_[exception] = enabled;
  if (newly && pending_[exception]) notify(false);
}

void Nvic::set_priority_byte(std::uint32_t exception, std::uint8_t value) {
  if (exception >= 4 && exception < kExceptionCount) priority_[exception] = value & kPriorityMask;
}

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
    const unsigned byte = priority_byte(exception);
    // Lower byte first (group, then subpriority); the scan in number order keeps the lower number.
    if (!best || byte < best_byte) {
      best = Candidate{exception, group_priority(exception)};
      best_byte = byte;
    }
  };
  for (const std::uint32_t e : {kExcMemManage, kExcBusFault, kExcUsageFault})
    if (pending_[e] && fault_enabled_[e]) consider(e);
  for (const std::uint32_t e : {kExcSvCall, kExcPendSv, kExcSysTick})
    if (pending_[e]) consider(e);
  for (unsigned w = 0; w < kWords; ++w) {
    std::uint32_t bits = enabled_[w];
    while (bits) {
      const unsigned irq = w * 32 + static_cast<unsigned>(std::countr_zero(bits));
      bits &= bits - 1;
      if (irq < kIrqCount && pending_[kFirstIrq + irq]) consider(kFirstIrq + irq);
    }
  }
  return best;
}

bool Nvic::read(std::uint32_t offset, std::uint32_t& value) const {
  if (offset >= kIser && offset < kIabr + kBankSize) {
    const unsigned index = (offset & (kBankSize - 1)) / 4;
    const std::uint32_t bank = offset & ~(kBankSize - 1);
    value = 0;
    if (index >= kWords) return true;
    if (bank == kIser || bank == kIcer) {
      value = enabled_[index];
      return true;
    }
    for (unsigned b = 0; b < 32; ++b) {
      const unsigned irq = index * 32 + b;
      if (irq >= kIrqCount) break;
      const bool on = (bank == kIabr) ? active_[kFirstIrq + irq] : pending_[kFirstIrq + irq];
      if (on) value |= 1u << b;
    }
    return true;
  }
  if (offset >= kIpr && offset < kIprEnd) {
    value = 0;
    for (unsigned b = 0; b < 4; ++b) {
      const unsigned irq = offset - kIpr + b;
      if (irq < kIrqCount) value |= static_cast<std::uint32_t>(priority_[kFirstIrq + irq]) << (8 * b);
    }
    return true;
  }
  return false;
}

bool Nvic::write(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
  if (offset >= kIser && offset < kIabr + kBankSize) {
    const unsigned index = (offset & (kBankSize - 1)) / 4;
    const std::uint32_t bank = offset & ~(kBankSize - 1);
    std::uint32_t bits = value & lanes;
    if (bank == kIabr) {
      log_.guest_error("nvic", "write to read-only NVIC_IABR" + std::to_string(index) + " ignored");
      return true;
    }
    if (index >= kWords || bits == 0) return true;
    if (index == kWords - 1) bits &= (1u << (kIrqCount - 32 * (kWords - 1))) - 1;
    if (bank == kIser) {
      const bool newly = bits & ~enabled_[index];
      enabled_[index] |= bits;
      if (newly) notify(false);
      return true;
    }
    if (bank == kIcer) {
      enabled_[index] &= ~bits;
      return true;
    }
    for (unsigned b = 0; b < 32; ++b) {
      if (!(bits >> b & 1)) continue;
      const std::uint32_t exception = kFirstIrq + index * 32 + b;
      if (bank == kIspr) pend(exception);
      else clear_pending(exception);
    }
    return true;
  }
  if (offset >= kIpr && offset < kIprEnd) {
    for (unsigned b = 0; b < 4; ++b) {
      const unsigned irq = offset - kIpr + b;
      if ((lanes >> (8 * b) & 0xFF) && irq < kIrqCount)
        set_priority_byte(kFirstIrq + irq, static_cast<std::uint8_t>(value >> (8 * b)));
    }
    return true;
  }
  return false;
}

void Nvic::software_trigger(std::uint32_t value) {
  const std::uint32_t irq = value & 0x1FF;
  if (irq >= kIrqCount) {
    log_.guest_error("nvic", "STIR write " + hex(value) + ": no IRQ " + std::to_string(irq) + " on this chip");
    return;
  }
  pend(kFirstIrq + irq);
}

}  // namespace boardsim
