// The clock gates in front of the peripheral blocks, as the bus asks them before every access.
// The system-control model implements it; the bus needs no more of that model than this. Which
// gate a block sits behind is the board's to say (its table of blocks), as a GateRef per mapping.
#pragma once

#include <cstdint>

#include "bus/peripheral.h"

namespace boardsim {

// The run-mode gate class of a block: the per-class register group of system control
// (RCGCx/SRx/PRx/PPx at group + 4 * class), and for GPIO ports which aperture the mapping is.
enum class GateClass : std::uint8_t {
  Watchdog = 0, Timer = 1, Gpio = 2, Dma = 3, Hib = 5, Uart = 6, Ssi = 7, I2c = 8, Usb = 10,
  Can = 13, Adc = 14, Comparator = 15, Pwm = 16, Qei = 17, Eeprom = 22, WideTimer = 23,
  None = 0xFF,  // not gated (system control itself)
};
enum class Aperture : std::uint8_t { Only, Apb, Ahb };

struct GateRef {
  GateClass gate_class = GateClass::None;
  std::uint8_t instance = 0;
  Aperture aperture = Aperture::Only;
  bool operator==(const GateRef&) const = default;
};

class ClockGates {
 public:
  enum class Gate { Open, Closed, TooSoon };
  virtual ~ClockGates() = default;
  // Whether an access at `now` to a block behind `gate` goes through (GateClass::None: always).
  virtual Gate gate(const GateRef& gate, Picos now) const = 0;
  // For the bus's cache: the time from which gate() says Open for that block (kNever while it is
  // closed), valid while gate_epoch() stays the same (it changes at every write to the gates).
  virtual Picos open_from(const GateRef& gate) const = 0;
  virtual std::uint64_t gate_epoch() const = 0;
};

}  // namespace boardsim
