// A fake register file behind the drivers' register seam: remembers what was written, answers
// reads from it (or from a test's hook, for status flags), and logs every access in order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace fake {

struct Access {
  bool write;
  std::uint32_t address;
  std::uint32_t value;
  bool operator==(const Access&) const = default;
};

struct RegisterFile {
  std::map<std::uint32_t, std::uint32_t> values;
  std::vector<Access> log;
  // Optional: the value a read returns, given the address and the stored value.
  std::function<std::uint32_t(std::uint32_t address, std::uint32_t stored)> on_read;

  std::uint32_t value(std::uint32_t address) const {
    const auto it = values.find(address);
    return it == values.end() ? 0 : it->second;
  }
  std::vector<Access> writes_to(std::uint32_t address) const;
  std::size_t reads_of(std::uint32_t address) const;
};

RegisterFile& registers();
void reset_registers();

}  // namespace fake
