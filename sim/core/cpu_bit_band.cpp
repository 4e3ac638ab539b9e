// Bit-band aliases and the DWT cycle counter (see bit_band.h and dwt.h).
#include <unicorn/unicorn.h>

#include <cstring>
#include <stdexcept>

#include "core/bit_band.h"
#include "core/cpu.h"
#include "bus/hex.h"

namespace boardsim {

// The engine passes an offset from the start of the mapped range, so the alias base is fixed per
// instantiation and added back to get the full alias address.
template <std::uint32_t kAliasBase>
std::uint64_t Cpu::on_bit_band_read(uc_struct*, std::uint64_t offset, unsigned size, void* self) {
  std::uint32_t value = 0;
  // The result is dropped: after a failed access the guest reads 0, because bit_band_access clears
  // the value.
  static_cast<Cpu*>(self)->bit_band_access(kAliasBase + static_cast<std::uint32_t>(offset), size, false, value);
  return value;
}

template <std::uint32_t kAliasBase>
void Cpu::on_bit_band_write(uc_struct*, std::uint64_t offset, unsigned size, std::uint64_t value, void* self) {
  auto v = static_cast<std::uint32_t>(value);
  static_cast<Cpu*>(self)->bit_band_access(kAliasBase + static_cast<std::uint32_t>(offset), size, true, v);
}

// Both ranges hand `this` to the callbacks, so the Cpu must stay at its address while the engine
// can run.
void Cpu::map_bit_band_aliases() {
  constexpr std::uint32_t kSram = bit_band::kSramAlias, kPeripheral = bit_band::kPeripheralAlias;
  if (uc_mmio_map(uc_, kSram, bit_band::kSramAliasSize, on_bit_band_read<kSram>, this, on_bit_band_write<kSram>,
                  this) != UC_ERR_OK ||
      uc_mmio_map(uc_, kPeripheral, bit_band::kPeripheralAliasSize, on_bit_band_read<kPeripheral>, this,
                  on_bit_band_write<kPeripheral>, this) != UC_ERR_OK)
    throw std::runtime_error("unicorn: map the bit-band aliases");
}

// One access of the bit-band target: SRAM directly, the peripheral region through the bus.
bool Cpu::target_access(std::uint32_t address, unsigned size, bool is_write, std::uint32_t& value) {
  if (address >= kSramBase && address - kSramBase < kSramSize) {
    // The engine fills only `size` bytes, so a byte or halfword read would otherwise keep stale
    // upper bits.
    if (!is_write) value = 0;
    const uc_err err = is_write ? uc_mem_write(uc_, address, &value, size) : uc_mem_read(uc_, address, &value, size);
    return err == UC_ERR_OK;
  }
  return mmio_access(address, size, is_write, value);
}

// A write is a read-modify-write through target_access, so a peripheral sees a read and then a
// write; if the read fails, nothing is written.
bool Cpu::bit_band_access(std::uint32_t alias, unsigned size, bool is_write, std::uint32_t& value) {
  const bit_band::Target t = bit_band::target(alias, size);
  std::uint32_t word = 0;
  if (!target_access(t.address, size, false, word)) {
    if (!is_write) value = 0;
    return false;  // the bus noted the fault
  }
  if (!is_write) {
    value = (word >> t.bit) & 1u;
    return true;
  }
  // Only bit 0 of the value counts: with bit 3 and word 0x41, writing 1 stores 0x49, while writing
  // 0xFE clears the bit and stores 0x41.
  word = (value & 1u) ? word | (1u << t.bit) : word & ~(1u << t.bit);
  return target_access(t.address, size, true, word);
}

// The system control space and the DWT answer privileged code only: unprivileged thread code
// (CONTROL.nPRIV) gets a bus fault, except a write to STIR with CCR.USERSETMPEND set.
bool Cpu::ppb_access_allowed(std::uint32_t address, bool is_write) {
  // An active exception passes whatever nPRIV says, so the bit is tested only when none is active.
  if (!active_.empty() || !(control_now() & 1u)) return true;
  constexpr std::uint32_t kStir = bus_region::kScsBase + 0xF00;
  if (is_write && address == kStir && (scs_.ccr() & 2u)) return true;
  log_.guest_error("core", std::string("unprivileged ") + (is_write ? "write to " : "read of ") + hex(address) +
                               " (pc " + hex(current_pc_) + "): bus fault");
  return false;
}

// Addresses are rounded down to a word, so base + 6 reaches offset 4. The counter is given cycles
// without sleep: 1000 elapsed with 300 asleep gives 700.
bool Cpu::dwt_access(std::uint32_t address, bool is_write, std::uint32_t& value) {
  const std::uint32_t offset = (address - Dwt::kBase) & ~3u;
  const std::uint64_t running = cycles_ - sleep_cycles_;
  if (is_write) return dwt_.write(offset, 4, value, running, scs_.trace_enabled());
  return dwt_.read(offset, 4, running, scs_.trace_enabled(), value);
}

}  // namespace boardsim
