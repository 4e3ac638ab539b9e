// The simulated board: the TM4C123GH6PM core with its SCS, the peripheral models on the bus, the
// pins that leave the package, and the host-side connections (AIN0 voltage, UART0 line, NMI,
// injected faults, reset). Front ends (the command line, an interactive runner, system tests)
// drive it in slices with run_until().
//
// Wiring: the models, their addresses, clock gates and interrupt lines come from the board's table
// (board/board_table.*): system control; GPIO ports A-F at their APB blocks and AHB apertures (the
// system-control model closes the aperture GPIOHBCTL does not select); UART0-7 (each TX line a
// signal the pin mux routes); ADC0 and ADC1 (AIN0-AIN11 from the host, 0 V until set); PWM0 and
// PWM1; TIMER0-5 and WTIMER0-5 (daisy-chained within each kind, TIMER0's SYNC reaching all
// twelve); WDT0 and WDT1 (NMI to the core; a second time-out with RESEN resets the chip at its
// time, RESC keeping its causes and adding the watchdog's); the blocks not modelled yet as
// placeholders (SSI, I2C, QEI, CAN, USB, uDMA, EEPROM, HIB, comparators, flash control).
// Interrupt lines go to the SCS's NVIC inputs, through a tap that remembers each line's level
// (irq_level) and ORs lines that share an input. A peripheral signal goes to the ports that carry
// it on a pin (the others note its level); pins go to PB4, PA1 and PF1-PF3 monitors and, when asked, a
// VCD writer (PB4 and PA1, PA1 high from time 0), which gets the PWM's periodic waves as single
// edges (with vcd_pins: those pins; by default PB4, PA1 and each other pin that changes), and a
// pin recorder, which keeps them as waves; drivers outside the chip (drive_pin) and further pin
// sinks (add_pin_sink) are the host's. Other blocks are bus faults.
// The board's nets (BoardPins: the RGB LED, SW1, SW2, RESET, pot1, the 0-ohm links, a diagram's
// parts) are joined to the chip in connect_parts(): the ports' pads (their own drives) drive the
// nets, a level the nets put on a chip pin that is stronger than its pad (a pressed SW1 on PF4) is
// that pin's outside driver in the GPIO model, and RESET going low resets the chip.
// Time: the bus advances only the models whose next event is due; run_until() ends by advancing
// the due models and settling the pins at the core's time (the monitors then measure up to it).
// A system reset (AIRCR.SYSRESETREQ or reset()) rebuilds the core state and every model from its
// reset state; SRAM, RESC's causes (plus the new one) and the outside drivers are kept, time goes
// on, and pins whose level the reset changes are reported as changes at the reset time. A
// software reset (SRxxx) resets that block's model alone (the model's own software_reset, or
// rebuilt from its row the same way).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/board_table.h"
#include "bus/irq_line.h"
#include "models/adc.h"
#include "core/cpu.h"
#include "image/elf_image.h"
#include "models/gpio.h"
#include "bus/peripheral_bus.h"
#include "instruments/pin_monitor.h"
#include "instruments/pin_recorder.h"
#include "models/pwm.h"
#include "core/scs.h"
#include "models/sysctl.h"
#include "models/timer.h"
#include "models/uart.h"
#include "models/watchdog.h"
#include "instruments/vcd.h"
#include "parts/diagram.h"
#include "parts/evaluation_board.h"

namespace boardsim {

struct BoardOptions {
  bool accelerate = true;
  SysCtlOptions sysctl;
  std::string vcd_path;           // empty: no VCD file
  // The VCD's pins ("PF1"), in this order; empty: PB4 and PA1, then every other pin that changes.
  std::vector<std::pair<char, int>> vcd_pins;
  std::FILE* mmio_trace = nullptr;  // not owned
  bool coverage = false;            // record executed flash (Cpu::executed_code)
  std::size_t pin_history_edges = 0;  // > 0: keep that many recent edges of each pin
  // The board's table; empty: board_blocks(). It must have the rows the board wires by hand
  // (system control first, GPIOA-F, UART0-2, ADC0, PWM0, PWM1); tests add rows of their own. Not
  // owned: the rows must outlive the board.
  std::span<const BlockRow> blocks;
  // Parts wired to the board's pins besides its own (read and checked by parse_diagram).
  Diagram diagram;
};

// UART receive error flags, as the UART model takes them (DR bits 11:8 shifted down).
namespace rx_error {
inline constexpr std::uint8_t kFraming = 1, kParity = 2, kBreak = 4, kOverrun = 8;
}

class Board {
 public:
  // Debug: the core stopped for the debugger (Cpu::take_debug_stop() says why).
  enum class Stop { TimeReached, Breakpoint, Debug };

  // Throws std::runtime_error if the VCD file cannot be opened.
  Board(const ElfImage& image, SimLog& log, BoardOptions options = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Runs to the first instruction boundary at or after `until` (or a breakpoint or debug stop), then advances
  // every model and the VCD output to the core's time.
  Stop run_until(Picos until);
  Picos now() const { return cpu_->now(); }

  // Host side.
  void set_ain0_volts(double volts) { set_ain_volts(0, volts); }
  void set_ain0_profile(std::function<double(Picos)> volts_at) { set_ain_profile(0, std::move(volts_at)); }
  // Analog input AIN`channel` (0..11, both ADCs see it); false for a channel the chip lacks.
  // AIN0 is pot1's wiper: a voltage set on it turns pot1 to match (clamped to its travel); a
  // profile does not move it.
  bool set_ain_volts(int channel, double volts);
  bool set_ain_profile(int channel, std::function<double(Picos)> volts_at);
  // The die temperature both ADCs' temperature sensors report, from now on (kept across resets,
  // 25 C unless set); false, and nothing changes, outside the chip's junction range, -40..125 C.
  bool set_die_temperature(double celsius);
  double die_temperature() const { return die_celsius_; }
  // A character from the host into UART `index`'s receiver (0..7), now.
  void uart_receive(int index, std::uint8_t byte);
  void uart0_receive(std::uint8_t byte) { uart_receive(0, byte); }
  // The next character UART `index` receives carries `flags`; a break arrives at once as a NUL
  // with BE.
  void inject_rx_error(std::uint8_t flags, int index = 0);
  // UART0's bytes sent since the last call (the console; the other UARTs go to their listeners).
  std::string take_uart0_tx();
  // Called with every byte UART `index` sends, as its frame ends on the wire (kept across
  // resets); UART0's listener is the console listener.
  void set_uart_listener(int index, std::function<void(std::uint8_t, Picos)> listener);
  void set_console_listener(std::function<void(std::uint8_t, Picos)> listener) { set_uart_listener(0, std::move(listener)); }
  // A control of a part on the board's pins ("sw1" "pressed" 1, "pot1" "position" 0.5) at the
  // present time: empty, or why it is refused. pot1's position also sets AIN0 (position x 3.3 V).
  // Pressing "reset" resets the chip (RESC's EXT cause) and holds it in reset, the core still and
  // time passing, until "reset" is released; then it starts from its reset state.
  std::string set_control(std::string_view part, std::string_view control, double value);
  // A driver outside the chip on a package pin (a button, a part, a scenario), named `by` in
  // contention lines; release_pin lets go (models/gpio.h says how a pin's level is resolved).
  // Pin changes reach every sink added with add_pin_sink (kept across resets).
  void drive_pin(char port, int pin, bool level, std::string by,
                 GpioPort::Strength strength = GpioPort::Strength::Strong);
  void release_pin(char port, int pin);
  bool pin_level(char port, int pin) { return gpio(port).level_at(pin, now()); }
  void add_pin_sink(PinSink& sink) { pins_.add(sink); }
  void raise_nmi() { cpu_->raise_nmi(); }
  // The debugger's halt input of the timers, watchdogs (their STALL bits) and PWM generators
  // (their CTL.DEBUG), from now on; kept across chip resets (the debugger still holds the core).
  // The GDB server sets it while the core is halted.
  void set_debug_halted(bool halted);
  bool debug_halted() const { return debug_halted_; }
  // A level change now on timer `timer`'s ("TIMER2", "WTIMER0") CCP0 (ccp 0, timer A) or CCP1
  // input, for its edge-count and edge-time modes, past the pins (host-driven tests; a CCP pin's
  // own level reaches its timer by itself, models/gpio.h). False: no such timer.
  bool ccp_input(std::string_view timer, unsigned ccp, bool level);
  // A 32.768 kHz clock on timer `timer`'s CCP0 input ("TIMER0", "WTIMER3"), the clock its RTC mode
  // counts (the chip takes it from the even CCP pin only; the board's own 32.768 kHz crystal is
  // the hibernation module's and reaches no timer). The host side, as ccp_input; kept across
  // resets. False: no such timer.
  bool set_rtc_clock(std::string_view timer, bool present);
  void inject_bus_fault() { bus_.inject_fault(); }
  // A system reset with `cause` added to RESC's bits (which a reset keeps): SW for
  // AIRCR.SYSRESETREQ and the debugger's resets.
  void reset(std::uint32_t cause = reset_cause::kSoftware);
  // System control options that take effect at the next reset (a crystal that goes missing).
  void set_sysctl_at_reset(const SysCtlOptions& sysctl) { options_.sysctl = sysctl; }
  const SysCtlOptions& sysctl_at_reset() const { return options_.sysctl; }
  // Writes the end of the VCD file (at the present time); the board can not run afterwards.
  void finish();
  // The VCD file could not be written in full (after finish()).
  bool vcd_write_failed() const { return vcd_ && vcd_->write_failed(); }
  int vcd_write_error() const { return vcd_ ? vcd_->write_error() : 0; }

  // Inspection.
  const ElfImage& image() const { return image_; }
  Cpu& cpu() { return *cpu_; }
  const Cpu& cpu() const { return *cpu_; }
  Scs& scs() { return scs_; }
  const Scs& scs() const { return scs_; }
  SysCtl& sysctl() { return *sysctl_; }
  GpioPort& gpio(char port);  // 'A'..'F'
  Uart& uart(int index);      // 0..7
  static constexpr int kUarts = 8;
  Adc& adc() { return *adc_; }
  Pwm& pwm() { return *pwm_; }
  // Ends both PWM modules' periodic waves at `now` (see pwm_generator.h).
  void end_pwm_waves(Picos now) {
    pwm_->end_waves(now);
    pwm1_->end_waves(now);
  }
  // The model of the table's block `name` ("UART0", "system control"), or nullptr; the model
  // that serves `address`, or nullptr.
  Peripheral* model(std::string_view name) const;
  Peripheral* model_at(std::uint32_t address) const { return bus_.model_at(address); }
  // Where the core reaches register `reg` of block `block` (the register sheet's names:
  // "UART0", "FR"): the block's base plus the register's offset; for a GPIO port, in the aperture
  // GPIOHBCTL selects. Nothing for a block or register the board does not have.
  std::optional<std::uint32_t> register_address(std::string_view block, std::string_view reg) const;
  // The level of NVIC input `line` as the peripherals drive it.
  bool irq_level(unsigned line) const { return irq_tap_.level(line); }
  // An access through the bus as the core would make it now (clock gates, logging, trace): for
  // host-driven tests. False: a bus fault.
  bool bus_read(std::uint32_t address, unsigned size, std::uint32_t& value);
  bool bus_write(std::uint32_t address, unsigned size, std::uint32_t value);
  // The board's nets with its own parts and the diagram's (led-red, sw1, lcd1, ...).
  const BoardPins& parts() const { return *parts_; }
  // What chip pin `port``pin` (on the package) reads on the board: its net's level, or its own
  // drive when nothing is wired to it.
  Level net_level(char port, int pin) const;
  // An LED's brightness: the lit fraction of the wave on the chip pin that drives its anode while
  // a PWM wave is on it, else 1 lit or 0 dark; nothing for an id that is not an LED.
  std::optional<double> led_brightness(std::string_view id) const;
  // A record of chip pin `port``pin` from now on (PB4, PA1, PF1-PF3: from time 0), for exact checks of
  // its past; one per pin, kept across resets.
  const PinQuery& watch_pin(char port, int pin);
  // The lit state of LED `id` from now on as a pin history (1 lit); null for an id that is not
  // an LED.
  const PinQuery* watch_led(std::string_view id);
  const PinMonitor& pb4() const { return pb4_; }
  const PinMonitor& pa1() const { return pa1_; }
  // The monitor of a recorded pin (PB4, PA1 and the LED pins PF1-PF3), or nullptr.
  const PinMonitor* monitor(char port, int pin) const;
  // The recent edges of PB4 (pin 0), PA1 (pin 1) and every other pin (in a VCD only when they
  // change); null unless pin_history_edges was set.
  const PinRecorder* pin_history() const { return history_.get(); }
  std::uint64_t console_bytes() const { return console_bytes_; }
  unsigned resets() const { return resets_; }
  bool reset_held() const { return reset_held_; }  // RESET pressed: the chip stays in reset
  Picos last_reset() const { return last_reset_; }  // time of the latest reset, 0 before any
  std::uint64_t peripheral_accesses() const { return bus_.accesses(); }
  // Bytes of the stack (between __stack and __STACK_TOP, or SRAM start and the initial SP) that
  // ever held something other than the power-on paint. A stack symbol outside SRAM, or a top not
  // above the bottom, is ignored (the defaults stand in for it).
  std::uint32_t stack_high_water_bytes() const;
  std::uint32_t stack_size_bytes() const;
  // The symbol where the core is parked, or its address in hex; nothing while running.
  std::optional<std::string> parked_at() const;
  // A word as the core would read it now (flash, SRAM, a peripheral or SCS register; a read can
  // have the register's side effects, such as popping a FIFO); nothing where the core would
  // take a bus fault. Not traced, not logged.
  std::optional<std::uint32_t> host_read_word(std::uint32_t address);

 private:
  class SignalFanout;
  class PartsLink;
  // Between the models' interrupt lines and the SCS: remembers the levels. Lines that share an
  // NVIC input (the two watchdogs) are OR'd: the input is high while any of them is.
  class IrqTap : public IrqSink {
   public:
    static constexpr unsigned kLines = 160;
    void set_target(IrqSink* target) { target_ = target; }
    void set_irq(unsigned line, bool level, Picos when) override {
      if (line >= kLines) {
        if (target_) target_->set_irq(line, level, when);
        return;
      }
      const bool before = highs_[line] > 0;
      if (level) ++highs_[line];
      else if (highs_[line] > 0) --highs_[line];
      if ((highs_[line] > 0) != before && target_) target_->set_irq(line, !before, when);
    }
    bool level(unsigned line) const { return line < kLines && highs_[line] > 0; }
    void clear() { highs_.fill(0); }

   private:
    IrqSink* target_ = nullptr;
    std::array<std::uint8_t, kLines> highs_{};  // sources high on each line
  };

  // What a chip pin's net puts on its input (Board::net_input).
  struct NetInput {
    enum class Kind : std::uint8_t { None, Low, High };
    Kind kind = Kind::None;
    bool weak = false;
    bool operator==(const NetInput&) const = default;
  };
  static NetInput net_input(const NetState& net, const PinDrive& pad);

  void build_models();
  void connect_parts();
  void set_pad_listeners();
  void pad_applied(char port, int pin, Picos when);
  void mark_net_input(char port, int pin, const NetState& state);
  void apply_net_inputs(Picos when);
  void apply_net_input(char port, int pin, Picos when);
  void restore_net_inputs(Picos when);
  void put_net_input(char port, int pin, const NetInput& input, Picos when);
  std::vector<VcdPin> vcd_pins(bool every_pin) const;
  void wire_models();
  ModelContext model_context();
  void install(const BlockRow& row, Peripheral& model);
  void apply_debug_halted(Picos now);
  void rebuild(std::size_t index, Picos when);
  std::array<std::array<bool, 8>, 6> pin_levels() const;
  void report_pin_changes(const std::array<std::array<bool, 8>, 6>& before, Picos when);
  void wire_timers();
  template <typename Model>
  Model& typed(std::string_view name) const;
  void on_clock_change(Picos when);
  bool software_reset(const GateRef& block, Picos when);
  void system_reset();
  double analog_input(int channel, Picos when) const;
  std::pair<std::uint32_t, std::uint32_t> stack_bounds() const;

  const ElfImage& image_;
  SimLog& log_;
  BoardOptions options_;
  Scs scs_;
  PeripheralBus bus_;
  PinMonitor pb4_{'B', 4, false};
  PinMonitor pa1_{'A', 1, true};
  std::array<PinMonitor, 3> leds_{PinMonitor{'F', 1, false}, PinMonitor{'F', 2, false}, PinMonitor{'F', 3, false}};
  std::unique_ptr<VcdWriter> vcd_;
  std::unique_ptr<WaveEdges> vcd_edges_;  // the PWM's waves as single edges for the VCD
  std::unique_ptr<PinRecorder> history_;
  PinFanout pins_;
  std::unique_ptr<SignalFanout> signals_;
  IrqTap irq_tap_;
  // The table's models, in its order, and the roles the board wires by hand.
  std::vector<std::unique_ptr<Peripheral>> models_;
  std::vector<const BlockRow*> rows_;
  SysCtl* sysctl_ = nullptr;
  std::array<GpioPort*, 6> gpio_{};
  std::array<Uart*, kUarts> uart_{};
  void catch_up_uart_senders(int receiver, Picos t);
  Adc* adc_ = nullptr;
  Pwm* pwm_ = nullptr;
  Pwm* pwm1_ = nullptr;
  std::vector<Timer*> timers_;  // TIMER0-5, WTIMER0-5
  std::array<Timer*, 12> ccp_timers_{};  // by module, TIMER0-5 then WTIMER0-5 (null: not in the table)
  std::array<Watchdog*, 2> watchdogs_{};
  std::uint32_t pending_reset_cause_ = 0;  // RESC bits of the reset the board is about to make
  std::unique_ptr<Cpu> cpu_;
  std::unique_ptr<BoardPins> parts_;
  std::unique_ptr<PartsLink> parts_link_;
  std::vector<std::unique_ptr<PinMonitor>> watched_pins_;
  std::vector<std::pair<char, int>> watched_keys_;
  std::map<std::string, std::unique_ptr<PinMonitor>, std::less<>> watched_leds_;
  bool running_ = false;
  bool reset_pending_ = false;
  bool reset_held_ = false;  // the RESET net is low: the chip stays in reset
  std::array<std::array<NetInput, 8>, 6> net_inputs_{};  // applied to the GPIO ports
  std::array<std::uint8_t, 6> net_inputs_dirty_{};        // pins whose net or pad changed
  static constexpr std::size_t kChipPins = 48;              // 6 ports x 8
  std::array<std::uint8_t, kChipPins> net_inputs_pending_{};  // the same pins in order, a ring
  std::size_t pending_head_ = 0, pending_count_ = 0;
  static constexpr std::uint8_t kNoPin = 0xFF;
  std::uint8_t net_heard_ = kNoPin;  // the chip pin the pin listener heard last (port x 8 + pin)
  bool applying_net_inputs_ = false;

  struct OutsideDriver {
    bool level;
    std::string by;
    GpioPort::Strength strength;
  };
  std::map<std::pair<char, int>, OutsideDriver> outside_drivers_;
  std::array<std::function<double(Picos)>, Adc::kChannels> ain_;  // AIN0-AIN11, volts at a time
  double die_celsius_ = Adc::kDefaultDieCelsius;
  bool debug_halted_ = false;
  std::vector<std::string> rtc_clocked_;  // timers with a 32.768 kHz clock on CCP0
  std::string uart0_tx_;
  std::array<std::function<void(std::uint8_t, Picos)>, kUarts> uart_listeners_;  // [0]: the console
  std::uint64_t console_bytes_ = 0;
  std::array<std::uint8_t, kUarts> pending_rx_error_{};
  unsigned resets_ = 0;
  Picos last_reset_ = 0;
  bool finished_ = false;
};

}  // namespace boardsim
