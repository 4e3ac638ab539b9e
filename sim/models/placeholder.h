// A block the board has but does not model yet (SSI, I2C, QEI, CAN, USB, uDMA, EEPROM,
// hibernation, the analog comparators, flash control): with its clock gate on, a program that does
// not rely on the block's function sees what silicon would show it at rest.
//
// Models: the block's registers as plain registers (a write stores the word, a read returns it),
// at their offsets with their reset values where known (placeholder.cpp names where each table
// comes from), on a register collection: byte and halfword accesses on the bytes they cover,
// reserved offsets read 0 and ignore writes (guest errors), as in every model. The first access to
// each register is logged once on the "unimplemented" channel, naming it.
//
// Not modelled: everything the block does. No register changes by itself (a status bit never
// moves, a FIFO never fills or drains, a transfer never starts or completes), and no interrupt
// is raised (the board's table still names the block's interrupt lines). The clock gate is system
// control's: a closed gate is a bus fault, as for every block.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bus/register_model.h"

namespace boardsim {

struct PlaceholderRegister {
  std::uint32_t offset;
  const char* name;
  std::uint32_t reset;
};

// The register table of a block kind ("SSI", "I2C", "QEI", "CAN", "USB", "DMA", "EEPROM", "HIB",
// "COMP", "FLASH"); empty for a kind it does not know.
std::span<const PlaceholderRegister> placeholder_registers(std::string_view kind);

class PlaceholderModel : public RegisterModel {
 public:
  // `name` is the block's ("SSI0"), `kind` picks its register table.
  PlaceholderModel(std::string name, std::string_view kind, SimLog& log);

  bool read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) override;
  Picos next_event() const override { return kNever; }
  bool steady_read(std::uint32_t, unsigned) const override { return true; }

 private:
  void note_access(std::uint32_t offset);
};

}  // namespace boardsim
