// A model's registers, declared once (in the manner of Renode's register collections): one
// declaration per register gives its offset, name, reset value and the access of each field; the
// collection then does the bus side for the model: word, halfword and byte accesses (byte lanes),
// the generic read and write rules below, reserved and unmodelled bits with their log lines, the
// reset of every register, and register dumps by name. A model adds behaviour with two optional
// callbacks per register: one that supplies the value a read returns (a live status, a FIFO), one
// called after a write has been stored (to start a conversion, to update the interrupt line).
//
//   regs.define(0x018, "FR", 0x90).field("TXFE", 7, 7, Access::ReadOnly)...on_read(...);
//
// Access of a field (bits no field covers are reserved):
// - ReadWrite: a write stores it, a read returns it.
// - ReadOnly: writes leave it; a read returns the stored value (the reset value, or what the model
//   set) or the read callback's. A write to a register with no writable field is a guest error,
//   unless the register is declared `writes_ignored()` (hard-wired bits that firmware writes by
//   convention, as a port's commit register: the chip ignores the write, so does the model).
// - WriteOneToClear: a 1 written clears it, a 0 leaves it; the model sets it.
// - WriteOnly: a write stores it (for the write callback), a read returns 0 there.
// - Unmodelled: stored and read back like ReadWrite; the first write that gives it a value other
//   than its reset value is logged once on the "unimplemented" channel.
// - Reserved bits read their reset value and are never written; a write that would change them is
//   a guest error (the rest of the write is carried out).
// A whole register can be declared unmodelled (`unmodelled(note)`): it reads its reset value,
// ignores writes, and its first access is logged once.
//
// Offsets with no register read 0 and ignore writes, logged as guest errors; so are accesses of a
// size other than 1, 2 or 4 bytes or not aligned to their size. Sub-word accesses are carried out
// on the bytes they cover; a collection built with SubWord::WordWritesOnly (blocks whose registers
// the chip only writes as words) refuses sub-word writes with a guest error. No access faults: a
// collection always returns true, and a model faults only where the chip does, before it asks.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bus/peripheral.h"

namespace boardsim {

enum class Access : std::uint8_t { ReadWrite, ReadOnly, WriteOneToClear, WriteOnly, Unmodelled };

struct Field {
  std::string name;
  unsigned high;
  unsigned low;
  Access access;
  std::uint32_t mask() const {
    const unsigned width = high - low + 1;
    return (width >= 32 ? 0xFFFF'FFFFu : ((1u << width) - 1)) << low;
  }
};

// Remembers which distinct unimplemented features a model has logged, to log each once.
class LogOnce {
 public:
  // Whether `feature` is new (and now remembered).
  bool first(const std::string& feature) { return seen_.insert(feature).second; }
  void unimplemented(SimLog& log, std::string_view model, const std::string& feature) {
    if (first(feature)) log.unimplemented(model, feature);
  }

 private:
  std::set<std::string> seen_;
};

class RegisterCollection;

class Register {
 public:
  // The value a read returns, in place of the stored one (write-only bits still read 0). A write
  // still merges with the stored value (the bytes outside its lanes, the read-only bits): a model
  // whose register takes sub-word writes keeps the stored value current with set().
  using ReadCallback = std::function<std::uint32_t(Picos now)>;
  // Called after a write was stored: the register's value before it, the bytes written (in place,
  // 0 outside the access's lanes) and the lanes' mask.
  using WriteCallback = std::function<void(std::uint32_t old, std::uint32_t written, std::uint32_t lanes, Picos now)>;

  Register(std::uint32_t offset, std::string name, std::uint32_t reset)
      : offset_(offset), name_(std::move(name)), reset_(reset), value_(reset) {}

  // Declaration. Fields of a register must not overlap.
  Register& field(std::string name, unsigned high, unsigned low, Access access);
  Register& flag(std::string name, unsigned bit, Access access) { return field(std::move(name), bit, bit, access); }
  Register& on_read(ReadCallback callback) {
    read_ = std::move(callback);
    return *this;
  }
  Register& on_write(WriteCallback callback) {
    write_ = std::move(callback);
    return *this;
  }
  // The whole register is not modelled: reads its reset value, ignores writes; `note` is logged
  // with its name at the first access.
  Register& unmodelled(std::string note);
  // Writes to the read-only bits are ignored without a guest error (reserved bits are still
  // checked, the write callback still runs).
  Register& writes_ignored() {
    writes_ignored_ = true;
    return *this;
  }
  // Ones written to the reserved bits are ignored without a guest error: the fault status
  // registers, which firmware clears by writing all ones (the bits stay as they read).
  Register& cleared_with_all_ones() {
    cleared_with_all_ones_ = true;
    return *this;
  }

  std::uint32_t offset() const { return offset_; }
  const std::string& name() const { return name_; }
  std::uint32_t reset_value() const { return reset_; }
  const std::vector<Field>& fields() const { return fields_; }
  bool is_unmodelled() const { return unmodelled_; }
  // Bits of the fields with `access`; reserved(): the bits no field covers.
  std::uint32_t bits(Access access) const { return masks_[static_cast<unsigned>(access)]; }
  std::uint32_t reserved() const { return ~declared_; }
  bool writable() const {
    return (declared_ & ~bits(Access::ReadOnly)) != 0 && !unmodelled_;
  }

  // The model's side: the stored value (no callback, no log) and setting it (any bits).
  std::uint32_t value() const { return value_; }
  void set(std::uint32_t value) { value_ = value; }
  void set_bits(std::uint32_t bits, bool on) { value_ = on ? value_ | bits : value_ & ~bits; }
  void reset() { value_ = reset_; }

 private:
  friend class RegisterCollection;

  std::uint32_t offset_;
  std::string name_;
  std::uint32_t reset_;
  std::uint32_t value_;
  std::vector<Field> fields_;
  std::uint32_t masks_[5] = {};
  std::uint32_t declared_ = 0;
  bool unmodelled_ = false;
  bool writes_ignored_ = false;
  bool cleared_with_all_ones_ = false;
  std::string note_;
  ReadCallback read_;
  WriteCallback write_;
};

class RegisterCollection {
 public:
  enum class SubWord { Lanes, WordWritesOnly };

  RegisterCollection(std::string_view model, SimLog& log, SubWord sub_word = SubWord::Lanes)
      : model_(model), log_(log), sub_word_(sub_word) {
    index_.fill(kNone);
  }
  RegisterCollection(const RegisterCollection&) = delete;
  RegisterCollection& operator=(const RegisterCollection&) = delete;

  // Declares the register at `offset` (word-aligned, below 4 KiB, not yet declared).
  Register& define(std::uint32_t offset, std::string name, std::uint32_t reset);

  // The bus side (see the top of this file); always true.
  bool read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value);
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now);
  // Every register back to its reset value (the log-once memory is kept).
  void reset();

  // The model's side.
  Register* find(std::uint32_t offset);
  const Register* find(std::uint32_t offset) const;
  Register& at(std::uint32_t offset);  // declared, or std::logic_error
  const Register* find(std::string_view name) const;
  std::uint32_t value(std::uint32_t offset) const { return registers_[index_.at(offset / 4)].value(); }
  const std::deque<Register>& registers() const { return registers_; }
  // What a word read at `offset` returns now, through its read callback (which may have side
  // effects, as on the bus) but neither logged nor counted as the guest's.
  std::uint32_t read_word(const Register& reg, Picos now) const;
  // read_word of the register named `name`; nothing if there is none.
  std::optional<std::uint32_t> value_of(std::string_view name, Picos now) const {
    const Register* reg = find(name);
    if (!reg) return std::nullopt;
    return read_word(*reg, now);
  }

  // The model's log lines, one wording for the whole simulator.
  std::string_view model() const { return model_; }
  void guest_error(const std::string& message) { log_.guest_error(model_, message); }
  void unimplemented_once(const std::string& feature) { once_.unimplemented(log_, model_, feature); }
  SimLog& log() { return log_; }

 private:
  static constexpr std::uint16_t kNone = 0xFFFF;
  static constexpr unsigned kWords = 0x1000 / 4;

  void write_register(Register& reg, std::uint32_t value, std::uint32_t lanes, Picos now);
  void log_unmodelled_fields(const Register& reg);

  std::string model_;
  SimLog& log_;
  SubWord sub_word_;
  std::deque<Register> registers_;  // stable references while declaring
  std::array<std::uint16_t, kWords> index_;
  LogOnce once_;
};

}  // namespace boardsim
