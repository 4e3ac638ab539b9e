// Firmware coverage: a block hook added only on request, so runs without coverage pay nothing.
#include <unicorn/unicorn.h>

#include <stdexcept>

#include "core/cpu.h"

namespace boardsim {
namespace {

void mark_block(uc_struct*, std::uint64_t address, std::uint32_t size, void* executed) {
  static_cast<ExecutedCode*>(executed)->mark(static_cast<std::uint32_t>(address), size);
}

}  // namespace

void Cpu::enable_coverage() {
  if (executed_) return;
  executed_ = std::make_unique<ExecutedCode>(kFlashSize);
  uc_hook hook;
  if (uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(mark_block), executed_.get(), 0, kFlashSize - 1) !=
      UC_ERR_OK)
    throw std::runtime_error("unicorn: cannot add the coverage hook");
}

}  // namespace boardsim
