#include "bus/peripheral_bus.h"
#include "bus/hex.h"

#include <algorithm>
#include <cinttypes>
#include <sstream>

namespace boardsim {

const char* PeripheralBus::block_name(std::uint32_t address) {
  const auto block = chip::block_at(address);
  return block ? block->name : "";
}

void PeripheralBus::map(std::uint32_t base, Peripheral& model) {
  const std::uint32_t index = (base - bus_region::kPeripheralBase) / 0x1000;
  if (base >= bus_region::kPeripheralBase && index < kBlocks) blocks_[index] = &model;
}

bool PeripheralBus::gate_open(unsigned block, std::uint32_t base, Picos now) {
  GateCache& cache = gate_cache_[block];
  const std::uint64_t epoch = gates_->gate_epoch();
  if (cache.epoch != epoch) cache = GateCache{epoch, gates_->open_from(base)};
  return now >= cache.open_from;
}

void PeripheralBus::unmap_all() {
  gate_cache_.fill(GateCache{});
  blocks_.fill(nullptr);
  models_.clear();
  gates_ = nullptr;
  gates_block_ = nullptr;
}

void PeripheralBus::set_models(std::vector<Peripheral*> models) {
  models_.clear();
  for (Peripheral* m : models) models_.push_back({m, 0});
  earliest_event_ = 0;
}

void PeripheralBus::advance_models(Picos now) {
  if (now < earliest_event_) return;
  Picos earliest = kNever;
  for (Scheduled& s : models_) {
    if (s.next_event <= now) {
      s.model->advance_to(now);
      s.next_event = s.model->next_event();
    }
    earliest = std::min(earliest, s.next_event);
  }
  earliest_event_ = earliest;
}

Picos PeripheralBus::next_model_event() const {
  Picos earliest = kNever;
  for (const Scheduled& s : models_)
    if (s.next_event != 0) earliest = std::min(earliest, s.next_event);
  return earliest;
}

void PeripheralBus::refresh_events() {
  Picos earliest = kNever;
  for (Scheduled& s : models_) {
    s.next_event = s.model->next_event();
    earliest = std::min(earliest, s.next_event);
  }
  earliest_event_ = earliest;
}

void PeripheralBus::refresh_event(Peripheral* model) {
  for (Scheduled& s : models_) {
    if (s.model != model) continue;
    s.next_event = model->next_event();
    earliest_event_ = std::min(earliest_event_, s.next_event);
    return;
  }
}

bool PeripheralBus::read(std::uint32_t address, unsigned size, const BusContext& context, std::uint32_t& value) {
  value = 0;
  return access(false, address, size, value, context);
}

bool PeripheralBus::write(std::uint32_t address, unsigned size, std::uint32_t value, const BusContext& context) {
  return access(true, address, size, value, context);
}

bool PeripheralBus::access(bool is_write, std::uint32_t address, unsigned size, std::uint32_t& value,
                           const BusContext& context) {
  ++accesses_;
  const bool ok = address >= bus_region::kPpbBase ? ppb_access(is_write, address, size, value, context.now)
                                           : peripheral_access(is_write, address, size, value, context.now);
  if (trace_) trace(is_write, address, size, value, context, ok);
  return ok;
}

bool PeripheralBus::peripheral_access(bool is_write, std::uint32_t address, unsigned size, std::uint32_t& value,
                                      Picos now) {
  advance_models(now);
  if (inject_fault_) {
    inject_fault_ = false;
    return false;
  }
  const std::uint32_t base = address & ~0xFFFu;
  Peripheral* model = blocks_[(base - bus_region::kPeripheralBase) / 0x1000];
  const char* kind = is_write ? "write to " : "read of ";
  if (!model) {
    const std::string name = block_name(address);
    log_.guest_error("bus", kind + hex(address) + (name.empty() ? " (no peripheral there)"
                                                                 : " (" + name + ", not on this board)") +
                                ": bus fault");
    return false;
  }
  if (gates_ && model != gates_block_ && !gate_open((base - bus_region::kPeripheralBase) / 0x1000, base, now)) {
    const ClockGates::Gate gate = gates_->gate(base, now);
    if (gate != ClockGates::Gate::Open) {
      log_.guest_error(model->name(), kind + hex(address) +
                                          (gate == ClockGates::Gate::Closed
                                               ? " with its clock gate closed (or through the unselected aperture)"
                                               : " less than 3 system clocks after its clock gate opened") +
                                          ": bus fault");
      return false;
    }
  }
  const std::uint32_t offset = address & 0xFFF;
  const bool ok = is_write ? model->write(offset, size, value, now) : model->read(offset, size, now, value);
  refresh_event(model);
  return ok;
}

Picos PeripheralBus::steady_until(std::uint32_t address, unsigned size, Picos now) {
  if (scs_ && address >= bus_region::kScsBase && address - bus_region::kScsBase < 0x1000)
    return scs_->steady_read(address - bus_region::kScsBase, size) ? scs_->next_event() : 0;
  if (address < bus_region::kPeripheralBase || address - bus_region::kPeripheralBase >= bus_region::kPeripheralSize ||
      inject_fault_)
    return 0;
  const std::uint32_t base = address & ~0xFFFu;
  Peripheral* model = blocks_[(base - bus_region::kPeripheralBase) / 0x1000];
  if (!model || !model->steady_read(address & 0xFFF, size)) return 0;
  // A gate changes only at a system-control write, which the loop does not make.
  if (gates_ && model != gates_block_ && gates_->gate(base, now) != ClockGates::Gate::Open) return 0;
  return model->next_event();
}

void PeripheralBus::repeated_reads(std::uint32_t address, unsigned size, std::uint32_t value, std::uint32_t pc,
                                   std::uint64_t first_cycle, std::uint64_t cycle_step, std::uint64_t count) {
  accesses_ += count;
  if (!trace_) return;
  for (std::uint64_t k = 0; k < count; ++k)
    trace(false, address, size, value, BusContext{0, first_cycle + k * cycle_step, pc}, true);
}

bool PeripheralBus::ppb_access(bool is_write, std::uint32_t address, unsigned size, std::uint32_t& value,
                               Picos now) {
  if (scs_ && address >= bus_region::kScsBase && address < bus_region::kScsBase + 0x1000) {
    const std::uint32_t offset = address - bus_region::kScsBase;
    return is_write ? scs_->write(offset, size, value, now) : scs_->read(offset, size, now, value);
  }
  log_.unimplemented("ppb", std::string(is_write ? "write to " : "read of ") + hex(address) +
                                " (debug and trace blocks: reads 0, writes ignored)");
  if (!is_write) value = 0;
  return true;
}

void PeripheralBus::trace(bool is_write, std::uint32_t address, unsigned size, std::uint32_t value,
                          const BusContext& context, bool ok) const {
  std::fprintf(trace_, "%" PRIu64 " 0x%08" PRIx32 " %c %u 0x%08" PRIx32 " 0x%08" PRIx32 "%s\n", context.cycle,
               context.pc, is_write ? 'w' : 'r', size, address, value, ok ? "" : " fault");
}

}  // namespace boardsim
