/*
 * Routes each guest access to the model of its 4 KiB block or to the SCS, and keeps simulated time
 * consistent around it. A peripheral access first advances the models that are due, then passes
 * the injected-fault, mapping and clock-gate checks, and then reaches the model, whose event times
 * are read again afterwards. The earliest event and interrupt times are cached across all models,
 * so an access with nothing due costs one comparison. Polling loops can bypass dispatch:
 * steady_until() gives the time limit and repeated_reads() accounts for the skipped reads.
 */
#include "bus/peripheral_bus.h"
#include "bus/hex.h"

#include <algorithm>
#include <cinttypes>
#include <sstream>

namespace boardsim {

const char* PeripheralBus::block_name(std::uint32_t address) { return chip::block_name_at(address).value_or(""); }

// A base outside the region is ignored without a log line. Clearing the cache entry keeps an
// answer computed for the block's previous gate from being used for the new one.
void PeripheralBus::map(std::uint32_t base, Peripheral& model, GateRef gate) {
  if (!in_region(base)) return;
  blocks_[block_index(base)] = &model;
  block_gates_[block_index(base)] = gate;
  gate_cache_[block_index(base)] = GateCache{};
}

Peripheral* PeripheralBus::model_at(std::uint32_t address) const {
  return in_region(address) ? blocks_[block_index(address)] : nullptr;
}

GateRef PeripheralBus::gate_at(std::uint32_t address) const {
  return in_region(address) ? block_gates_[block_index(address)] : GateRef{};
}

// Passes when no gate model is set or the block has no gate; otherwise the gate model is asked
// directly, which keeps this usable from const callers.
bool PeripheralBus::gate_open_at(std::uint32_t address, Picos now) const {
  const GateRef gate = gate_at(address);
  return !gates_ || gate.gate_class == GateClass::None || gates_->gate(gate, now) == ClockGates::Gate::Open;
}

// Needs gates_ set, which the caller checks. The opening time is asked for once per gate epoch:
// with open_from 1000, an access at 999 fails and one at 1000 passes without a new query, until
// the epoch changes.
bool PeripheralBus::gate_open(unsigned block, Picos now) {
  GateCache& cache = gate_cache_[block];
  const std::uint64_t epoch = gates_->gate_epoch();
  if (cache.epoch != epoch) cache = GateCache{epoch, gates_->open_from(block_gates_[block])};
  return now >= cache.open_from;
}

// The SCS pointer, the trace file and the access count are kept.
void PeripheralBus::unmap_all() {
  gate_cache_.fill(GateCache{});
  block_gates_.fill(GateRef{});
  blocks_.fill(nullptr);
  models_.clear();
  gates_ = nullptr;
}

// Zero times make every model due, so the first advance calls each one and replaces the zeros with
// real event times.
void PeripheralBus::set_models(std::vector<Peripheral*> models) {
  models_.clear();
  for (Peripheral* m : models) models_.push_back({m, 0, 0});
  earliest_event_ = 0;
  earliest_interrupt_ = 0;
}

void PeripheralBus::reschedule(Scheduled& s) {
  s.next_event = s.model->next_event();
  const Picos interrupt = s.model->next_interrupt_event();
  // A 0 left in place would win every minimum and hide the real interrupt times of the other
  // models.
  s.interrupt_event = interrupt == 0 ? kNever : interrupt;
}

void PeripheralBus::advance_models(Picos now) {
  if (now < earliest_event_) return;
  // Compared after the loop to detect a refresh_events() call made from inside some model's
  // advance_to().
  const std::uint64_t refreshes = refreshes_;
  Picos earliest = kNever, interrupt = kNever;
  for (Scheduled& s : models_) {
    if (s.next_event <= now) {
      s.model->advance_to(now);
      reschedule(s);
    }
    // Models that were not due count with their stored time. With now at 100 and events at 80 and
    // 250, only the first is advanced; if it then answers 180, the new earliest is 180.
    earliest = std::min(earliest, s.next_event);
    interrupt = std::min(interrupt, s.interrupt_event);
  }
  // These stores overwrite whatever a nested refresh_events() computed, so the repeated refresh
  // has to come after them.
  earliest_event_ = earliest;
  earliest_interrupt_ = interrupt;
  // A model that changed another's schedule while it advanced (a timer starting the next one in
  // its daisy chain) asked for a refresh: the models already passed have new events.
  if (refreshes != refreshes_) refresh_events();
}

// Asks for times only and advances no model. The counter goes up first so that an advance_models()
// in progress notices the call.
void PeripheralBus::refresh_events() {
  ++refreshes_;
  Picos earliest = kNever, interrupt = kNever;
  for (Scheduled& s : models_) {
    reschedule(s);
    earliest = std::min(earliest, s.next_event);
    interrupt = std::min(interrupt, s.interrupt_event);
  }
  earliest_event_ = earliest;
  earliest_interrupt_ = interrupt;
}

void PeripheralBus::find_earliest_interrupt() {
  Picos interrupt = kNever;
  for (const Scheduled& s : models_) interrupt = std::min(interrupt, s.interrupt_event);
  earliest_interrupt_ = interrupt;
}

// After an access to one model, only its own events can have moved: the earliest interrupt event
// is looked for again only when that model held it and its event went later.
void PeripheralBus::refresh_event(Peripheral* model) {
  // Accesses come in runs to one model: its slot is looked for once per run.
  if (last_slot_ >= models_.size() || models_[last_slot_].model != model) {
    // The remembered slot may be stale after the model list was replaced, hence the bounds and
    // identity test before it is used. A model that is not in the list leaves the slot at the end,
    // and nothing is rescheduled.
    last_slot_ = 0;
    while (last_slot_ < models_.size() && models_[last_slot_].model != model) ++last_slot_;
  }
  if (last_slot_ < models_.size()) {
    Scheduled& s = models_[last_slot_];
    const Picos before = s.interrupt_event;
    reschedule(s);
    // This minimum is only ever lowered here. If the model held 500 and moved to 900, 500 stays;
    // the next advance at or after 500 then makes one extra pass and computes the true value.
    earliest_event_ = std::min(earliest_event_, s.next_event);
    // The interrupt time is kept exact. If this model held 300 and moves to 700 while another
    // waits at 450, the rescan finds 450.
    if (s.interrupt_event <= earliest_interrupt_) earliest_interrupt_ = s.interrupt_event;
    else if (before == earliest_interrupt_) find_earliest_interrupt();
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
  // Everything below the private bus is taken as a peripheral address, and the block index is
  // computed without a range check, so callers must pass addresses inside the region.
  const bool ok = address >= bus_region::kPpbBase ? ppb_access(is_write, address, size, value, context.now)
                                           : peripheral_access(is_write, address, size, value, context.now);
  if (trace_) trace(is_write, address, size, value, context, ok);
  return ok;
}

bool PeripheralBus::peripheral_access(bool is_write, std::uint32_t address, unsigned size, std::uint32_t& value,
                                      Picos now) {
  // Comes before every check, so models move on to the access time even when the access then
  // faults.
  advance_models(now);
  // One-shot, and consumed before the block lookup, so an access to an unmapped block uses it up
  // too. Private bus accesses do not.
  if (inject_fault_) {
    inject_fault_ = false;
    return false;
  }
  const unsigned block = block_index(address);
  Peripheral* model = blocks_[block];
  const char* kind = is_write ? "write to " : "read of ";
  if (!model) {
    const std::string name = block_name(address);
    log_.guest_error("bus", kind + hex(address) + (name.empty() ? " (no peripheral there)"
                                                                 : " (" + name + ", not on this board)") +
                                ": bus fault");
    return false;
  }
  // The cached test settles the usual case; only when it fails is the full gate state fetched, to
  // tell a closed gate from one opened too recently.
  if (gates_ && block_gates_[block].gate_class != GateClass::None && !gate_open(block, now)) {
    const ClockGates::Gate gate = gates_->gate(block_gates_[block], now);
    if (gate != ClockGates::Gate::Open) {
      log_.guest_error(model->name(), kind + hex(address) +
                                          (gate == ClockGates::Gate::Closed
                                               ? " with its clock gate closed (or through the unselected aperture)"
                                               : " less than 3 system clocks after its clock gate opened") +
                                          ": bus fault");
      return false;
    }
  }
  // The offset within the block: 0x40004018 is block 4, offset 0x018.
  const std::uint32_t offset = address & 0xFFF;
  const bool ok = is_write ? model->write(offset, size, value, now) : model->read(offset, size, now, value);
  refresh_event(model);
  return ok;
}

// Returns the time up to which a read here can be repeated without dispatching it, or 0 when each
// read must be carried out. A pending injected fault gives 0 for peripheral addresses, since the
// next read has to fail.
Picos PeripheralBus::steady_until(std::uint32_t address, unsigned size, Picos now) {
  if (scs_ && address >= bus_region::kScsBase && address - bus_region::kScsBase < 0x1000)
    return scs_->steady_read(address - bus_region::kScsBase, size) ? scs_->next_event() : 0;
  if (!in_region(address) || inject_fault_) return 0;
  Peripheral* model = blocks_[block_index(address)];
  if (!model || !model->steady_read(address & 0xFFF, size)) return 0;
  // A gate changes only at a system-control write, which the loop does not make.
  if (!gate_open_at(address, now)) return 0;
  return model->next_event();
}

// Calls no model; it only makes the count and the trace look as if each read had been dispatched.
// First cycle 100, step 6 and count 3 trace cycles 100, 106 and 112. The context's time is 0
// because trace() does not print it.
void PeripheralBus::repeated_reads(std::uint32_t address, unsigned size, std::uint32_t value, std::uint32_t pc,
                                   std::uint64_t first_cycle, std::uint64_t cycle_step, std::uint64_t count) {
  accesses_ += count;
  if (!trace_) return;
  for (std::uint64_t k = 0; k < count; ++k)
    trace(false, address, size, value, BusContext{0, first_cycle + k * cycle_step, pc}, true);
}

// Neither advances the models nor checks gates or injected faults. Without an SCS model its range
// is handled like the rest of this bus.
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
