/*
 * Backs the drivers' register reads and writes with one shared RegisterFile, which tests preset,
 * hook and inspect through registers().
 */
#include "tests/host/register_file.h"

namespace fake {

namespace {
RegisterFile g_registers;
}

std::vector<Access> RegisterFile::writes_to(std::uint32_t address) const {
  std::vector<Access> out;
  for (const Access& a : log) {
    if (a.write && a.address == address) out.push_back(a);
  }
  return out;
}

std::size_t RegisterFile::reads_of(std::uint32_t address) const {
  std::size_t n = 0;
  for (const Access& a : log) n += (!a.write && a.address == address) ? 1 : 0;
  return n;
}

RegisterFile& registers() { return g_registers; }
// Also drops on_read, whose captured references may point to a finished test's locals; references
// from registers() stay valid.
void reset_registers() { g_registers = RegisterFile{}; }

}  // namespace fake

extern "C" std::uint32_t hw_register_read(std::uint32_t address) {
  fake::RegisterFile& r = fake::registers();
  std::uint32_t value = r.value(address);
  // The hook's result is logged and returned but never stored, so values keeps the last write or
  // preset.
  if (r.on_read) value = r.on_read(address, value);
  r.log.push_back({false, address, value});
  return value;
}

extern "C" void hw_register_write(std::uint32_t address, std::uint32_t value) {
  fake::RegisterFile& r = fake::registers();
  r.values[address] = value;
  r.log.push_back({true, address, value});
}
