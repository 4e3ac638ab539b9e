// Interrupt request lines, as QEMU's qemu_irq: a model owns one `IrqLine` per interrupt output and
// drives it from its single `update_irq()`; the board connects each line to an input of the
// interrupt controller (the NVIC), which implements `IrqSink`. A line only reports changes of
// level, so a model may call `set` after every register access without flooding the controller.
// Levels, not pulses: the controller latches a rising level as pending (ARMv7-M: an interrupt is
// pended while its line is asserted and again on a new assertion after it was taken).
#pragma once

#include "bus/peripheral.h"

namespace boardsim {

// The receiving side: the interrupt controller's inputs, numbered as the chip's interrupt table.
class IrqSink {
 public:
  virtual ~IrqSink() = default;
  // Input `line` changed to `level` at simulated time `when`.
  virtual void set_irq(unsigned line, bool level, Picos when) = 0;
};

class IrqLine {
 public:
  void connect(IrqSink* sink, unsigned line) {
    sink_ = sink;
    line_ = line;
    if (sink_ && level_) sink_->set_irq(line_, true, 0);
  }
  bool connected() const { return sink_ != nullptr; }
  unsigned number() const { return line_; }
  bool level() const { return level_; }

  void set(bool level, Picos when) {
    if (level == level_) return;
    level_ = level;
    if (sink_) sink_->set_irq(line_, level, when);
  }

 private:
  IrqSink* sink_ = nullptr;
  unsigned line_ = 0;
  bool level_ = false;
};

}  // namespace boardsim
