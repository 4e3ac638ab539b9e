// The board as data: one row per peripheral block the board has, with its name, its base
// address(es), the factory of its model, the clock gate it sits behind and the interrupt lines its
// outputs drive. The board builds the models from this table in its order (system control first:
// the others take their clocks from it), maps each at its bases on the bus with its gate, and
// connects output k of a model to the NVIC input irqs[k]. Adding a peripheral is its model files,
// one row here and its test.
//
// A GPIO port has two bases, its APB and its AHB aperture (GPIOHBCTL selects which is live); any
// other block one. An interrupt line a model does not provide yet (irq_output(k) is null) stays
// unconnected; the chip's number is written in the row all the same.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "bus/clock_gates.h"
#include "bus/peripheral.h"
#include "models/sysctl_clocks.h"

namespace boardsim {

class SysCtl;

// What a model's factory may use from the board.
struct ModelContext {
  SimLog& log;
  SysCtlOptions sysctl_options;
  const SysCtl* sysctl;  // the clock tree; null while system control itself is built
  PinSink& pins;
  SignalSink& signals;
  std::function<double(int channel, Picos when)> analog_input;
};

using ModelFactory = std::unique_ptr<Peripheral> (*)(const ModelContext& context, unsigned instance);

struct BlockRow {
  static constexpr unsigned kMaxIrqs = 5;
  static constexpr std::int16_t kNoIrq = -1;

  const char* name;
  std::array<std::uint32_t, 2> bases;  // bases[1] = 0: one base
  ModelFactory make;
  GateClass gate_class;
  std::uint8_t instance;  // within the gate class, passed to the factory
  std::array<std::int16_t, kMaxIrqs> irqs;  // NVIC input of output k; kNoIrq: none

  // The gate of the mapping at bases[k].
  GateRef gate(unsigned k) const {
    const Aperture aperture = bases[1] == 0 ? Aperture::Only : (k == 0 ? Aperture::Apb : Aperture::Ahb);
    return GateRef{gate_class, instance, aperture};
  }
};

// The table of this board (the evaluation board's TM4C123GH6PM).
std::span<const BlockRow> board_blocks();

}  // namespace boardsim
