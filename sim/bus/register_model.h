// The base of a model whose registers are one register collection: the bus side (read, write),
// registers by name for front ends (register_value) and the declarations (registers()) come from
// the collection. The model declares its registers in its constructor and, if its state moves
// with time, brings it to the access time in catch_up(), which runs before every access.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "bus/peripheral.h"
#include "bus/register_collection.h"

namespace boardsim {

class RegisterModel : public Peripheral {
 public:
  RegisterModel(std::string_view name, SimLog& log,
                RegisterCollection::SubWord sub_word = RegisterCollection::SubWord::Lanes)
      : regs_(name, log, sub_word) {}

  std::string_view name() const override { return regs_.model(); }
  bool read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) override {
    catch_up(now);
    return regs_.read(offset, size, now, value);
  }
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) override {
    catch_up(now);
    return regs_.write(offset, size, value, now);
  }
  std::optional<std::uint32_t> register_value(std::string_view name, Picos now) override {
    catch_up(now);
    return regs_.value_of(name, now);
  }
  const RegisterCollection& registers() const { return regs_; }

 protected:
  // Brings the model's state to `now` before an access; nothing by default.
  virtual void catch_up(Picos now) { (void)now; }

  RegisterCollection regs_;
};

}  // namespace boardsim
