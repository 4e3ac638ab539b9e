/*
 * Carries out bus accesses on registers that a model declared beforehand. Declaration builds one
 * bit mask per access kind and an index from word offset to register, and throws std::logic_error
 * on a misplaced or overlapping entry. An access is then split into byte lanes, looked up through
 * the index and merged using those masks, with the model's callbacks supplying read values or
 * reacting to stored writes. Guest mistakes are logged and the call still returns true.
 */
#include "bus/register_collection.h"

#include <stdexcept>

#include "bus/byte_lanes.h"
#include "bus/hex.h"

namespace boardsim {

Register& Register::field(std::string name, unsigned high, unsigned low, Access access) {
  Field f{std::move(name), high, low, access};
  // The range tests come first because mask() is only meaningful for a valid range. Bits 7 to 4
  // give 0xF0, which must not meet any bit declared earlier.
  if (high < low || high > 31 || (f.mask() & declared_))
    throw std::logic_error(name_ + "." + f.name + ": field out of range or overlapping");
  declared_ |= f.mask();
  masks_[static_cast<unsigned>(access)] |= f.mask();
  fields_.push_back(std::move(f));
  return *this;
}

Register& Register::unmodelled(std::string note) {
  unmodelled_ = true;
  note_ = std::move(note);
  return *this;
}

Register& RegisterCollection::define(std::uint32_t offset, std::string name, std::uint32_t reset) {
  if (offset % 4 != 0 || offset >= 0x1000 || index_[offset / 4] != kNone)
    throw std::logic_error(model_ + ": register " + name + " at " + hex(offset) + " misplaced or declared twice");
  // Taken before the register is appended, so the current size is the position it will get.
  index_[offset / 4] = static_cast<std::uint16_t>(registers_.size());
  return registers_.emplace_back(offset, std::move(name), reset);
}

// Dividing by 4 drops the byte part, so 0x01A finds the register at 0x018.
Register* RegisterCollection::find(std::uint32_t offset) {
  if (offset >= 0x1000 || index_[offset / 4] == kNone) return nullptr;
  return &registers_[index_[offset / 4]];
}

const Register* RegisterCollection::find(std::uint32_t offset) const {
  if (offset >= 0x1000 || index_[offset / 4] == kNone) return nullptr;
  return &registers_[index_[offset / 4]];
}

const Register* RegisterCollection::find(std::string_view name) const {
  for (const Register& r : registers_)
    if (r.name() == name) return &r;
  return nullptr;
}

Register& RegisterCollection::at(std::uint32_t offset) {
  if (Register* r = find(offset)) return *r;
  throw std::logic_error(model_ + ": no register at " + hex(offset));
}

// Restores stored values only. No callback runs, so state a model derives from its registers must
// be reset by the model.
void RegisterCollection::reset() {
  for (Register& r : registers_) r.reset();
}

// An unmodelled register returns its whole reset value, without calling the read callback or
// hiding write-only bits.
std::uint32_t RegisterCollection::read_word(const Register& reg, Picos now) const {
  if (reg.unmodelled_) return reg.reset_;
  const std::uint32_t word = reg.read_ ? reg.read_(now) : reg.value_;
  return word & ~reg.bits(Access::WriteOnly);
}

bool RegisterCollection::read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) {
  value = 0;
  const auto lanes = byte_lanes(offset, size);
  if (!lanes) {
    guest_error("misaligned " + std::to_string(size) + "-byte read at " + hex(offset) + " ignored (reads 0)");
    return true;
  }
  Register* reg = find(lanes->reg);
  if (!reg) {
    guest_error("read of reserved offset " + hex(offset) + " (reads 0)");
    return true;
  }
  if (reg->unmodelled_) unimplemented_once(reg->name_ + " not modelled (" + reg->note_ + ")");
  // The whole word is read even for a byte access, so a read callback runs once with its full side
  // effects.
  value = lanes->extract(read_word(*reg, now));
  return true;
}

bool RegisterCollection::write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) {
  const auto lanes = byte_lanes(offset, size);
  if (!lanes) {
    guest_error("misaligned " + std::to_string(size) + "-byte write at " + hex(offset) + " ignored");
    return true;
  }
  Register* reg = find(lanes->reg);
  if (!reg) {
    guest_error("write of " + hex(value) + " to reserved offset " + hex(offset) + " ignored");
    return true;
  }
  if (size != 4 && sub_word_ == SubWord::WordWritesOnly) {
    guest_error(std::to_string(size) + "-byte write to " + reg->name_ + " ignored (word writes only)");
    return true;
  }
  // The value is moved to its register bit positions here; write_register() works only in those
  // positions.
  write_register(*reg, lanes->place(value), lanes->mask, now);
  return true;
}

void RegisterCollection::write_register(Register& reg, std::uint32_t value, std::uint32_t lanes, Picos now) {
  if (reg.unmodelled_) {
    unimplemented_once(reg.name_ + " not modelled (" + reg.note_ + ")");
    return;
  }
  // A register with writes_ignored() continues: it has no storable bits, so its value stays, but
  // its write callback still runs.
  if (!reg.writable() && !reg.writes_ignored_) {
    guest_error("write to read-only " + reg.name_ + " ignored");
    return;
  }
  // Only differences from the reset value count. With reset 0x90 and bits 7 to 0 declared, a word
  // write of 0x190 reports 0x100.
  std::uint32_t wrong = (value ^ reg.reset_) & reg.reserved() & lanes;
  // What can still be reported is a 0 written where the reset value has a 1.
  if (reg.cleared_with_all_ones_) wrong &= ~value;  // ones there are the clearing convention
  if (wrong)
    guest_error(reg.name_ + " write " + hex(value) + " changes reserved bits " + hex(wrong) + " (kept)");
  const std::uint32_t old = reg.value_;
  const std::uint32_t stored =
      (reg.bits(Access::ReadWrite) | reg.bits(Access::WriteOnly) | reg.bits(Access::Unmodelled)) & lanes;
  std::uint32_t next = (old & ~stored) | (value & stored);
  // With old value 0x0F, bits 7 to 4 read-write and bits 3 to 0 write-1-to-clear, writing 0x35
  // first gives 0x3F, then clears 0x05 and leaves 0x3A.
  next &= ~(value & reg.bits(Access::WriteOneToClear) & lanes);
  reg.value_ = next;
  if ((next ^ reg.reset_) & reg.bits(Access::Unmodelled)) log_unmodelled_fields(reg);
  // Runs last, so the callback sees the new stored value in the register, gets the former one as
  // an argument, and can adjust the result with set().
  if (reg.write_) reg.write_(old, value, lanes, now);
}

// Tests the stored value, not the written one, so a field changed by an earlier write matches
// again; the log-once memory suppresses the repeat.
void RegisterCollection::log_unmodelled_fields(const Register& reg) {
  for (const Field& f : reg.fields_) {
    if (f.access == Access::Unmodelled && ((reg.value_ ^ reg.reset_) & f.mask()))
      unimplemented_once(reg.name_ + "." + f.name + " not modelled (stored only)");
  }
}

}  // namespace boardsim
