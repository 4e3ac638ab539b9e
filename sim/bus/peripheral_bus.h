// The board's bus behind the core: the peripheral region 0x40000000-0x400FFFFF, one 4 KiB block
// per model, and the private peripheral bus 0xE0000000-0xE00FFFFF (the SCS block; the rest of it
// reads 0 and ignores writes, logged as unimplemented).
//
// Before dispatching a peripheral access it advances the models whose next event is due to the
// access time (system control first, since a clock change there must reach the others at its own
// time), then asks the system-control model whether the block's clock gate (given with the
// mapping by the board's table) lets the access through: a closed gate, or one opened less than
// 3 system clocks ago, is a bus error (logged as a guest error), as is a
// block with no model (named after the chip's memory map when it is a real peripheral). A fault
// can also be injected from the host: the next peripheral access then fails (not logged as a
// guest error). Every access can be traced, one line each:
//   <cycle> <pc> <r|w> <width> <address> <value>[ fault]
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bus/clock_gates.h"
#include "bus/memory_bus.h"
#include "bus/peripheral.h"

namespace boardsim {

class PeripheralBus : public MemoryBus {
 public:
  explicit PeripheralBus(SimLog& log) : log_(log) {}

  // The block at `base` (4 KiB aligned, inside the peripheral region) is served by `model`,
  // behind the clock gate `gate` (GateClass::None: not gated).
  void map(std::uint32_t base, Peripheral& model, GateRef gate = {});
  void unmap_all();
  // Which model serves `address`, and behind which gate; nothing for a block with no model.
  Peripheral* model_at(std::uint32_t address) const;
  GateRef gate_at(std::uint32_t address) const;
  // Whether an access to `address` at `now` would pass its clock gate (no log, no cache).
  bool gate_open_at(std::uint32_t address, Picos now) const;
  // Every gated block is asked for its gate first.
  void set_clock_gates(const ClockGates* gates) {
    gates_ = gates;
    gate_cache_.fill(GateCache{});
  }
  // The system control space at bus_region::kScsBase.
  void set_scs(Peripheral* scs) { scs_ = scs; }
  // Models advanced before each access, in this order (system control first); only those whose
  // next event is due are called.
  void set_models(std::vector<Peripheral*> models);
  void advance_models(Picos now);
  // The earliest next event of the models (kNever: none), as of the last advance or refresh.
  Picos next_event() const { return earliest_event_; }
  // Asks every model for its next event again (after a host-side call into a model or a clock
  // change: anything that reaches a model other than through this bus).
  void refresh_events();
  // The same for one model only (a host-side call that reached just that one).
  void refresh_events_of(Peripheral& model) { refresh_event(&model); }
  void set_trace(std::FILE* trace) { trace_ = trace; }
  void inject_fault() { inject_fault_ = true; }
  void cancel_fault_injection() { inject_fault_ = false; }  // a reset clears what is pending
  bool fault_injection_pending() const { return inject_fault_; }
  std::uint64_t accesses() const { return accesses_; }

  bool read(std::uint32_t address, unsigned size, const BusContext& context, std::uint32_t& value) override;
  bool write(std::uint32_t address, unsigned size, std::uint32_t value, const BusContext& context) override;
  Picos steady_until(std::uint32_t address, unsigned size, Picos now) override;
  // The earliest timed interrupt event (Peripheral::next_interrupt_event) of the models, as of
  // the last advance or refresh: a model that says 0 (caught up before every access, as system
  // control is) has none to wait for.
  Picos next_model_event() const override { return earliest_interrupt_; }
  void advance_models_to(Picos now) override { advance_models(now); }
  void repeated_reads(std::uint32_t address, unsigned size, std::uint32_t value, std::uint32_t pc,
                      std::uint64_t first_cycle, std::uint64_t cycle_step, std::uint64_t count) override;

  // The chip's name for the peripheral block at `address`, or "" for a hole in the map.
  static const char* block_name(std::uint32_t address);

 private:
  static constexpr unsigned kBlocks = bus_region::kPeripheralSize / 0x1000;

  bool access(bool is_write, std::uint32_t address, unsigned size, std::uint32_t& value, const BusContext& context);
  bool peripheral_access(bool is_write, std::uint32_t address, unsigned size, std::uint32_t& value, Picos now);
  bool ppb_access(bool is_write, std::uint32_t address, unsigned size, std::uint32_t& value, Picos now);
  void trace(bool is_write, std::uint32_t address, unsigned size, std::uint32_t value, const BusContext& context,
             bool ok) const;

  struct Scheduled {
    Peripheral* model;
    Picos next_event;
    Picos interrupt_event;  // kNever for a model that says 0
  };
  void refresh_event(Peripheral* model);
  static void reschedule(Scheduled& s);
  void find_earliest_interrupt();

  struct GateCache {
    std::uint64_t epoch = ~0ull;
    Picos open_from = kNever;
  };
  bool gate_open(unsigned block, Picos now);
  static unsigned block_index(std::uint32_t address) { return (address - bus_region::kPeripheralBase) / 0x1000; }
  static bool in_region(std::uint32_t address) {
    return address >= bus_region::kPeripheralBase && address - bus_region::kPeripheralBase < bus_region::kPeripheralSize;
  }

  SimLog& log_;
  std::array<Peripheral*, kBlocks> blocks_{};
  std::array<GateRef, kBlocks> block_gates_{};
  std::array<GateCache, kBlocks> gate_cache_{};
  std::vector<Scheduled> models_;
  std::size_t last_slot_ = 0;  // refresh_event's last model
  Picos earliest_event_ = 0;
  Picos earliest_interrupt_ = kNever;
  std::uint64_t refreshes_ = 0;  // refresh_events() calls, to notice one during advance_models()
  const ClockGates* gates_ = nullptr;
  Peripheral* scs_ = nullptr;
  std::FILE* trace_ = nullptr;
  bool inject_fault_ = false;
  std::uint64_t accesses_ = 0;
};

}  // namespace boardsim
