// Test support for the simulator core: a recording log, a recording bus, and small Thumb programs
// assembled with the cross toolchain at test time (readable in the test, exact in the image).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "image/elf_image.h"
#include "bus/peripheral.h"
#include "core/scs.h"

namespace boardsim::testing {

class RecordingLog : public SimLog {
 public:
  void guest_error(std::string_view model, const std::string& message) override {
    guest.push_back(std::string(model) + ": " + message);
  }
  void unimplemented(std::string_view model, const std::string& message) override {
    missing.push_back(std::string(model) + ": " + message);
  }
  static bool mentions(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> guest, missing;
};

struct BusAccess {
  bool write = false;
  std::uint32_t address = 0, value = 0;
  unsigned size = 0;
  std::uint64_t cycle = 0;
  std::uint32_t pc = 0;
  Picos now = 0;
  bool operator==(const BusAccess&) const = default;
};

// The peripheral region as plain storage (a read returns the last value written), with chosen
// addresses answering a bus error; the SCS block goes to a real Scs.
class FakeBus : public MemoryBus {
 public:
  explicit FakeBus(Scs& scs) : scs_(scs) {}
  bool read(std::uint32_t address, unsigned size, const BusContext& c, std::uint32_t& value) override {
    if (in_scs(address)) {
      const bool ok = scs_.read(address - Scs::kBase, size, c.now, value);
      scs_reads.push_back({c.cycle, address, value});
      return ok;
    }
    accesses.push_back({false, address, 0, size, c.cycle, c.pc, c.now});
    if (faulting.contains(address)) return false;
    value = storage[address];
    accesses.back().value = value;
    return true;
  }
  bool write(std::uint32_t address, unsigned size, std::uint32_t value, const BusContext& c) override {
    if (in_scs(address)) return scs_.write(address - Scs::kBase, size, value, c.now);
    accesses.push_back({true, address, value, size, c.cycle, c.pc, c.now});
    if (faulting.contains(address)) return false;
    storage[address] = value;
    return true;
  }
  // The SCS answers for its own steady registers (SysTick's CSR), as on the board's bus.
  Picos steady_until(std::uint32_t address, unsigned size, Picos) override {
    return in_scs(address) && scs_.steady_read(address - Scs::kBase, size) ? scs_.next_event() : 0;
  }
  // Reads a fast-forward skipped, counted as the board's bus counts and traces them.
  void repeated_reads(std::uint32_t address, unsigned, std::uint32_t value, std::uint32_t, std::uint64_t first_cycle,
                      std::uint64_t cycle_step, std::uint64_t count) override {
    if (!in_scs(address)) return;
    for (std::uint64_t k = 0; k < count; ++k) scs_reads.push_back({first_cycle + k * cycle_step, address, value});
  }
  struct ScsRead {
    std::uint64_t cycle = 0;
    std::uint32_t address = 0, value = 0;
    bool operator==(const ScsRead&) const = default;
  };
  std::vector<BusAccess> accesses;  // outside the SCS
  std::vector<ScsRead> scs_reads;   // of the SCS, the skipped ones too
  std::map<std::uint32_t, std::uint32_t> storage;
  std::set<std::uint32_t> faulting;

 private:
  static bool in_scs(std::uint32_t a) { return a >= Scs::kBase && a < Scs::kBase + 0x1000; }
  Scs& scs_;
};

// Why assembling cannot work here, or empty when it can.
inline std::string toolchain_missing() {
  return std::system("arm-none-eabi-gcc --version >/dev/null 2>&1") == 0 ? "" : "arm-none-eabi-gcc not on PATH";
}

// Assembles `body` (Thumb, unified syntax) after a vector table whose entries name reset,
// nmi_handler, hard_fault, mem_manage, bus_fault, usage_fault and svc_handler; each handler the
// body leaves out is a branch to itself (`default_handler`). The stack starts at `stack_top`.
// `FUNC name` starts a Thumb function (the vector table needs its Thumb bit). Writes the ELF
// file to `elf_path`; throws with the assembler's messages on failure. `extra_flags` go to the
// compiler driver (-g for a line table: body line N is line kBodyFirstLine + N - 1 of its file).
inline constexpr int kBodyFirstLine = 12;
inline void assemble_to_file(const std::string& body, const std::string& elf_path,
                             std::uint32_t stack_top = 0x2000'0200, const std::string& extra_flags = "") {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/core_asm_XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  std::ofstream(dir / "link.ld") << R"(
MEMORY { FLASH (rx) : ORIGIN = 0, LENGTH = 256K  SRAM (rwx) : ORIGIN = 0x20000000, LENGTH = 32K }
SECTIONS {
  .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) } > FLASH
  .bss (NOLOAD) : { *(.bss*) } > SRAM
}
)";
  std::ofstream(dir / "vectors.S") << ".syntax unified\n.cpu cortex-m4\n.thumb\n"
      << ".section .vectors,\"a\",%progbits\n"
      << ".word " << stack_top << "\n.word reset, nmi_handler, hard_fault, mem_manage, bus_fault, usage_fault\n"
      << ".word 0, 0, 0, 0, svc_handler, 0, 0, 0, 0\n"
      << ".text\n.thumb_func\n.global default_handler\ndefault_handler: b default_handler\n"
      << ".weak nmi_handler, hard_fault, mem_manage, bus_fault, usage_fault, svc_handler\n"
      << ".thumb_set nmi_handler, default_handler\n.thumb_set hard_fault, default_handler\n"
      << ".thumb_set mem_manage, default_handler\n.thumb_set bus_fault, default_handler\n"
      << ".thumb_set usage_fault, default_handler\n.thumb_set svc_handler, default_handler\n";
  std::ofstream(dir / "body.S")
      << ".syntax unified\n.cpu cortex-m4\n.fpu fpv4-sp-d16\n.thumb\n.text\n"
      << ".global reset, nmi_handler, hard_fault, mem_manage, bus_fault, usage_fault, svc_handler\n"
      << ".macro FUNC name\n.thumb_func\n.type \\name, %function\n\\name:\n.endm\n"
      << body << "\n";
  const std::string command = "arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 "
                              "-nostdlib " + extra_flags + " -T " + (dir / "link.ld").string() + " " + (dir / "vectors.S").string() +
                              " " + (dir / "body.S").string() + " -o " + elf_path +
                              " 2>" + (dir / "errors.txt").string();
  const int status = std::system(command.c_str());
  std::ifstream errors(dir / "errors.txt");
  const std::string text((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
  fs::remove_all(dir);
  if (status != 0) throw std::runtime_error("assembly failed:\n" + text);
}

inline ElfImage assemble(const std::string& body, std::uint32_t stack_top = 0x2000'0200) {
  char pattern[] = "/tmp/core_elf_XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  const std::string path = (dir / "image.elf").string();
  assemble_to_file(body, path, stack_top);
  ElfImage image = ElfImage::load(path);
  std::filesystem::remove_all(dir);
  return image;
}

// A core with its SCS and a recording bus around an assembled program.
struct CoreRig {
  explicit CoreRig(const ElfImage& program, bool accelerate = true)
      : image(program), scs(log), bus(scs), cpu(image, bus, scs, log, accelerate) {
    cpu.power_on();
  }
  std::uint32_t symbol(const std::string& name) const {
    const auto a = image.symbol_address(name);
    if (!a) throw std::runtime_error("no symbol " + name);
    return *a;
  }
  // Runs to the first instruction of `name` (at most `limit` of simulated time).
  bool run_to(const std::string& name, Picos limit = kPicosPerSecond) {
    cpu.add_breakpoint(symbol(name));
    return cpu.run_until(cpu.now() + limit) == Cpu::StopReason::Breakpoint;
  }
  std::uint32_t stacked(unsigned word) const { return cpu.read_word(cpu.registers().msp + 4 * word); }

  ElfImage image;
  RecordingLog log;
  Scs scs;
  FakeBus bus;
  Cpu cpu;
};

}  // namespace boardsim::testing
