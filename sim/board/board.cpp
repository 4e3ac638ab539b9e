#include "board/board.h"

#include "bus/hex.h"
#include "bus/memory_map.h"
#include "bus/register_model.h"
#include "parts/basic_parts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace boardsim {

constexpr std::uint32_t kRtcClockHz = 32'768;  // what a timer's RTC mode needs on CCP0

// A peripheral signal goes to the ports that carry it on a pin; the others only note its level
// (routing it later shows that level at once).
class Board::SignalFanout : public SignalSink {
 public:
  void set(std::vector<GpioPort*> sinks) {
    sinks_ = std::move(sinks);
    interest_changed();
  }
  // The chip pins the board's nets join to something, per port A-F: only through them does a
  // signal reach another pin's input.
  void set_wired(const std::array<std::uint8_t, 6>& wired) {
    wired_ = wired;
    interest_changed();
  }
  // A port's IM or routing changed (its interest listener): may_interrupt is worked out again.
  void interest_changed() { may_interrupt_.reset(); }
  void signal_changed(SignalId signal, bool level, Picos when) override {
    for (GpioPort* s : sinks_) {
      if (s->carries(signal)) s->signal_changed(signal, level, when);
      else s->note_level(signal, level);
    }
  }
  bool takes_waves() const override { return true; }
  void signal_wave(SignalId signal, const PeriodicWave& wave) override {
    for (GpioPort* s : sinks_) s->signal_wave(signal, wave);
  }
  void signal_wave_end(SignalId signal, Picos end) override {
    for (GpioPort* s : sinks_) s->signal_wave_end(signal, end);
  }
  // Any port where a pin's edge may interrupt, whatever its pins carry now: a signal reaches other
  // chip pins through the board's nets too (a wire from a TX pin to a CCP or interrupt pin), and
  // the routing can change without a word to the signal's source (the ports' writes that change
  // the answer refresh the models' events). A UART's RX pin on a wired net counts too: the
  // receiver decides its frames from the edges' times, so they must reach it when they happen.
  // Asked after every access to a UART: kept until a port's interest listener says it may differ.
  bool may_interrupt(SignalId) const override {
    if (!may_interrupt_)
      may_interrupt_ = uart_rx_wired() || std::any_of(sinks_.begin(), sinks_.end(), [](const GpioPort* s) {
                         return s->edges_may_interrupt();
                       });
    return *may_interrupt_;
  }
  // Whether a pin routed to a UART's RX input is on a wired net.
  bool uart_rx_wired() const {
    for (std::size_t i = 0; i < sinks_.size() && i < wired_.size(); ++i)
      if (sinks_[i]->uart_rx_pins() & wired_[i]) return true;
    return false;
  }

 private:
  std::vector<GpioPort*> sinks_;  // ports A-F in order
  std::array<std::uint8_t, 6> wired_{};
  mutable std::optional<bool> may_interrupt_;
};

// The chip's side of the board's nets: each pad drive the GPIO ports report (their output stage or
// pull, never an outside level) drives that chip pin of BoardPins at its time. A PWM wave is kept as
// a wave (its lit fraction for an LED), not one network change per edge; the net holds the pad's
// level where the pin took or left the wave. Nothing here reads the port's registers: a model
// caught up late (a PWM replaying its periods) reports changes in the past, and reading the port
// at the board's time would move it past the wave the model hands over next.
class Board::PartsLink : public PinSink {
 public:
  // Each pad that reaches the nets goes on to the board's pad_applied (the pin's input may need
  // updating), a direct call: every edge of a wired pin takes this way.
  PartsLink(BoardPins& parts, Board& board) : parts_(parts), board_(board) {
    for (int p = 0; p < 6; ++p)
      for (int pin = 0; pin < 8; ++pin)
        wired_[p][pin] = on_package(static_cast<char>('A' + p), pin) && parts_.chip_pin_wired(static_cast<char>('A' + p), pin);
  }

  // The chip pins something is wired to, a bit per pin of each port A-F.
  std::array<std::uint8_t, 6> wired_pins() const {
    std::array<std::uint8_t, 6> mask{};
    for (int p = 0; p < 6; ++p)
      for (int pin = 0; pin < 8; ++pin)
        if (wired_[p][pin]) mask[p] |= static_cast<std::uint8_t>(1u << pin);
    return mask;
  }

  void pin_changed(char port, int pin, bool, Picos) override {
    if (!waves_.empty() && on_package(port, pin)) waves_.erase(key(port, pin));
  }
  void pin_wave(char port, int pin, const PeriodicWave& wave) override {
    if (on_package(port, pin)) waves_[key(port, pin)] = wave;
  }
  void pin_wave_end(char port, int pin, Picos) override { waves_.erase(key(port, pin)); }

  void pad_changed(char port, int pin, GpioPort::Pad pad, Picos when) {
    if (!on_package(port, pin)) return;
    drive(port, pin, drive_of(pad), when);
  }
  // After a reset or a rebuilt port: every pad of `ports` as the new models have it.
  void sync(const std::array<GpioPort*, 6>& ports, Picos when) {
    waves_.clear();
    for (int p = 0; p < 6; ++p)
      for (int pin = 0; pin < 8; ++pin)
        if (on_package(static_cast<char>('A' + p), pin))
          drive(static_cast<char>('A' + p), pin, drive_of(ports[p]->pad(pin)), when);
  }
  const PeriodicWave* wave(char port, int pin) const {
    const auto it = waves_.find(key(port, pin));
    return it == waves_.end() ? nullptr : &it->second;
  }
  const PinDrive& driven(char port, int pin) const { return driven_[port - 'A'][pin]; }
  Picos last() const { return last_; }

  static bool on_package(char port, int pin) {
    return port >= 'A' && port <= 'F' && pin >= 0 && pin < (port == 'E' ? 6 : port == 'F' ? 5 : 8);
  }
  static PinDrive drive_of(GpioPort::Pad pad) {
    switch (pad) {
      case GpioPort::Pad::High: return PinDrive::high();
      case GpioPort::Pad::Low: return PinDrive::low();
      case GpioPort::Pad::PullUp: return PinDrive::pull_up();
      case GpioPort::Pad::PullDown: return PinDrive::pull_down();
      case GpioPort::Pad::None: break;
    }
    return PinDrive::none();
  }

 private:
  static int key(char port, int pin) { return (port - 'A') * 8 + pin; }
  void drive(char port, int pin, PinDrive d, Picos when) {
    PinDrive& driven = driven_[port - 'A'][pin];
    if (driven == d) return;
    driven = d;
    // A pin with nothing wired to it is its own drive: the nets are left alone (most pins, the
    // console's PA1 among them, change often and have no part).
    if (!wired_[port - 'A'][pin]) return;
    // The nets act in time order; a model advanced lazily may report a pin a little late.
    last_ = std::max(last_, when);
    parts_.drive_chip_pin(port, pin, d, last_);
    board_.pad_applied(port, pin, last_);
  }

  BoardPins& parts_;
  Board& board_;
  std::map<int, PeriodicWave> waves_;
  std::array<std::array<PinDrive, 8>, 6> driven_{};
  std::array<std::array<bool, 8>, 6> wired_{};  // BoardPins::chip_pin_wired, kept at hand
  Picos last_ = 0;
};

// What the board's net puts on a chip pin's input, given the net's level and the pin's own pad:
// nothing where the pad decides (it drives, or its pull is as strong as anything on the net);
// the net's level where something stronger than the pad drives it (a pressed button, another
// chip pin, a part's output), as a weak outside driver when that is only a pull; a chip output in
// contention reads the other driver's level (a button to ground beats the pad, as on the board).
// A net that floats or sits between the input thresholds leaves the pin to its pad.
Board::NetInput Board::net_input(const NetState& net, const PinDrive& pad) {
  const bool pad_drives = pad.kind == PinDrive::Kind::High || pad.kind == PinDrive::Kind::Low;
  if (pad_drives) {
    if (!net.contention()) return {};
    return {pad.kind == PinDrive::Kind::High ? NetInput::Kind::Low : NetInput::Kind::High, false};
  }
  const Strength own = pad.kind == PinDrive::Kind::None ? Strength::None : Strength::Pull;
  if (net.level == Level::Floating || net.strength <= own) return {};
  return {net.level == Level::High ? NetInput::Kind::High : NetInput::Kind::Low, net.strength < Strength::Resistive};
}

Board::Board(const ElfImage& image, SimLog& log, BoardOptions options)
    : image_(image), log_(log), options_(std::move(options)), scs_(log), bus_(log) {
  if (!options_.vcd_path.empty()) vcd_ = std::make_unique<VcdWriter>(options_.vcd_path, vcd_pins(false));
  if (options_.pin_history_edges > 0) {
    // PB4 and PA1 first (pins 0 and 1), then every other pin; a pin's edges take memory only as
    // they come.
    std::vector<PinRecorder::Pin> recorded;
    for (const VcdPin& p : vcd_pins(true)) recorded.push_back({p.port, p.pin, p.name, p.initial_level, p.always});
    history_ = std::make_unique<PinRecorder>(std::move(recorded), options_.pin_history_edges);
  }
  pins_.add(pb4_, 'B', 4);
  pins_.add(pa1_, 'A', 1);
  for (int i = 0; i < 3; ++i) pins_.add(leds_[static_cast<std::size_t>(i)], 'F', i + 1);
  if (vcd_) {
    vcd_edges_ = std::make_unique<WaveEdges>(*vcd_);
    pins_.add(*vcd_edges_);
  }
  if (history_) pins_.add(*history_);  // the recorder keeps the PWM's waves as waves
  signals_ = std::make_unique<SignalFanout>();
  ain_.fill([](Picos) { return 0.0; });
  bus_.set_scs(&scs_);
  bus_.set_trace(options_.mmio_trace);
  irq_tap_.set_target(&scs_.interrupt_inputs());
  build_models();
  cpu_ = std::make_unique<Cpu>(image_, bus_, scs_, log_, options_.accelerate);
  if (options_.coverage) cpu_->enable_coverage();
  cpu_->set_clock_hz(sysctl_->sysclk_hz());
  cpu_->power_on();
  connect_parts();
}

// The one place where the chip's pins meet the board's nets (BoardPins, parts/evaluation_board.h).
// Chip -> nets: the pads the GPIO ports report (PartsLink). Nets -> chip: RESET going low resets
// the chip; a level that something stronger than the pin's own pad puts on a chip pin (a pressed
// button) becomes a Wired outside driver of the GPIO model (net_input), applied once the nets have
// settled, at their time, never from inside their settling. PE3 (pot1's wiper) is an analog input,
// read through AIN0 (set_ain0_volts, pot1's position), not here.
void Board::connect_parts() {
  parts_ = std::make_unique<BoardPins>(log_, options_.diagram);
  parts_link_ = std::make_unique<PartsLink>(*parts_, *this);
  pins_.add(*parts_link_);
  signals_->set_wired(parts_link_->wired_pins());
  set_pad_listeners();
  parts_link_->sync(gpio_, now());
  // Never inside the nets' own settling: the run loop resets (a pin wired to RESET, inside a bus
  // access), or set_control once the control has settled.
  // RESET low resets the chip (RESC's EXT, not SW) and holds it there until RESET is let go.
  parts_->set_reset_listener([this](bool held, Picos) {
    reset_held_ = held;
    if (!held) return;
    pending_reset_cause_ |= reset_cause::kExternal;
    if (running_) cpu_->request_system_reset();
    else reset_pending_ = true;
  });
  parts_->set_pin_listener([this](char port, int pin, const NetState& state, Picos) {
    net_heard_ = static_cast<std::uint8_t>((port - 'A') * 8 + pin);
    mark_net_input(port, pin, state);
  });
}

// A UART's RX pin on a wired net can hear another UART's TX: the bus advances the models one by
// one, so the other UARTs are brought to the time of the receiver's sample before it decides from
// the pin (one that is advancing already has reported its changes up to there).
void Board::catch_up_uart_senders(int receiver, Picos t) {
  if (!signals_->uart_rx_wired()) return;
  for (int i = 0; i < kUarts; ++i)
    if (i != receiver && uart_[i]) uart_[i]->advance_to(t);
}

void Board::set_pad_listeners() {
  // A CCP pin's level is its timer's CCP input (edge count, edge time), a UART RX pin's level its
  // receiver's line, at the change's time.
  for (GpioPort* port : gpio_)
    port->set_input_listener([this](Signal function, bool level, Picos when) {
      if (is_uart_rx(function)) {
        Uart* uart = uart_[uart_of_rx(function)];
        if (!uart) return;
        uart->rx_pin_changed(level, when);
        bus_.refresh_events();  // also from inside advance_models (a TX edge on the nets)
        return;
      }
      if (!is_ccp(function)) return;
      const auto index = static_cast<std::size_t>(signal_id(function) - signal_id(Signal::T0Ccp0));
      Timer* timer = ccp_timers_[index / 2];
      if (!timer) return;
      timer->ccp_edge(static_cast<unsigned>(index % 2), level, when);
      bus_.refresh_events();
    });
  if (!parts_link_) return;
  for (GpioPort* port : gpio_)
    port->set_pad_listener([this](char letter, int pin, GpioPort::Pad pad, Picos when) {
      net_heard_ = kNoPin;
      parts_link_->pad_changed(letter, pin, pad, when);
    });
}

// The pin's pad reached the nets (PartsLink). Where the pin's net changed, the pin listener has
// judged the pin already.
void Board::pad_applied(char port, int pin, Picos when) {
  const auto key = static_cast<std::uint8_t>((port - 'A') * 8 + pin);
  if (std::exchange(net_heard_, kNoPin) != key) mark_net_input(port, pin, parts_->chip_pin(port, pin));
  apply_net_inputs(when);
}

// Queues the pin for apply_net_inputs if what its net puts on it now differs from what the GPIO
// has (most changes, such as a chip output lighting an LED, leave the input alone).
void Board::mark_net_input(char port, int pin, const NetState& state) {
  if (port == 'E' && pin == 3) return;
  const auto bit = static_cast<std::uint8_t>(1u << pin);
  std::uint8_t& dirty = net_inputs_dirty_[port - 'A'];
  if (dirty & bit) return;
  if (net_input(state, parts_link_->driven(port, pin)) == net_inputs_[port - 'A'][pin]) return;
  dirty |= bit;
  // Each pin is queued once at most (its dirty bit), so the ring never overflows.
  net_inputs_pending_[(pending_head_ + pending_count_++) % kChipPins] = static_cast<std::uint8_t>((port - 'A') * 8 + pin);
}

// Brings every marked chip pin's outside driver in line with its net (see net_input). A call from
// inside (a port's pads changing as a driver is applied) leaves the work to the outer loop.
void Board::apply_net_inputs(Picos when) {
  if (applying_net_inputs_) return;
  net_heard_ = kNoPin;  // what the listener heard is judged (queued or not) by now
  if (pending_count_ == 0) return;
  applying_net_inputs_ = true;
  // An input applied changes no pad, so this ends; the bound is for safety only.
  constexpr int kMaxApplied = 1024;
  for (int n = 0; pending_count_ > 0 && n < kMaxApplied; ++n) {
    const std::uint8_t key = net_inputs_pending_[pending_head_];
    pending_head_ = (pending_head_ + 1) % kChipPins;
    --pending_count_;
    net_inputs_dirty_[key / 8] &= static_cast<std::uint8_t>(~(1u << (key % 8)));
    apply_net_input(static_cast<char>('A' + key / 8), key % 8, when);
  }
  applying_net_inputs_ = false;
}

void Board::apply_net_input(char port, int pin, Picos when) {
  const NetInput input = net_input(parts_->chip_pin(port, pin), parts_link_->driven(port, pin));
  NetInput& applied = net_inputs_[port - 'A'][pin];
  if (input == applied) return;
  applied = input;
  if (outside_drivers_.contains({port, pin})) return;  // the host's own driver stands
  if (input.kind == NetInput::Kind::None) gpio(port).release_pin(pin, when);
  else put_net_input(port, pin, input, when);
  bus_.refresh_events();
}

void Board::put_net_input(char port, int pin, const NetInput& input, Picos when) {
  gpio(port).drive_pin(pin, input.kind == NetInput::Kind::High, "the board", when,
                       input.weak ? GpioPort::Strength::Weak : GpioPort::Strength::Wired);
}

// A new port (a reset, a rebuilt block) takes the nets' inputs the old one had.
void Board::restore_net_inputs(Picos when) {
  for (int p = 0; p < 6; ++p)
    for (int pin = 0; pin < 8; ++pin) {
      const NetInput& input = net_inputs_[p][pin];
      const char port = static_cast<char>('A' + p);
      if (input.kind == NetInput::Kind::None || outside_drivers_.contains({port, pin})) continue;
      put_net_input(port, pin, input, when);
    }
}

std::string Board::set_control(std::string_view part, std::string_view control, double value) {
  const Picos t = now();
  bus_.advance_models(t);
  pins_.settle(t);
  const std::string refused = parts_->set_control(part, control, value, t);
  apply_net_inputs(t);
  if (refused.empty() && part == "pot1" && control == "position") {
    const double volts = value * kChipSupplyVolts;
    ain_[0] = [volts](Picos) { return volts; };
  }
  bus_.refresh_events();
  if (reset_pending_) {
    reset_pending_ = false;
    reset();
  }
  return refused;
}

Level Board::net_level(char port, int pin) const {
  if (parts_->chip_pin_wired(port, pin)) return parts_->chip_pin(port, pin).level;
  if (const auto host = outside_drivers_.find({port, pin}); host != outside_drivers_.end())
    return host->second.level ? Level::High : Level::Low;
  const PinDrive& d = parts_link_->driven(port, pin);
  return d.kind == PinDrive::Kind::High || d.kind == PinDrive::Kind::PullUp  ? Level::High
         : d.kind == PinDrive::Kind::Low || d.kind == PinDrive::Kind::PullDown ? Level::Low
                                                                              : Level::Floating;
}

std::optional<double> Board::led_brightness(std::string_view id) const {
  const auto* led = dynamic_cast<const Led*>(parts_->part(id));
  if (!led) return std::nullopt;
  const PinNetwork& net = parts_->network();
  const auto anode = net.endpoint(std::string(id) + ":A");
  for (int p = 0; p < 6; ++p)
    for (int pin = 0; pin < 8; ++pin) {
      const char port = static_cast<char>('A' + p);
      const PeriodicWave* wave = PartsLink::on_package(port, pin) ? parts_link_->wave(port, pin) : nullptr;
      if (!wave || !anode) continue;
      if (!net.joined(*anode, *net.endpoint(std::string("P") + port + std::to_string(pin)))) continue;
      return static_cast<double>(wave->high_time(wave->start + wave->period)) / static_cast<double>(wave->period);
    }
  return led->lit() ? 1.0 : 0.0;
}

const PinQuery& Board::watch_pin(char port, int pin) {
  if (const PinMonitor* recorded = monitor(port, pin)) return *recorded;
  for (std::size_t i = 0; i < watched_pins_.size(); ++i)
    if (watched_keys_[i] == std::pair{port, pin}) return *watched_pins_[i];
  watched_keys_.emplace_back(port, pin);
  watched_pins_.push_back(std::make_unique<PinMonitor>(port, pin, gpio(port).pin_level(pin)));
  pins_.add(*watched_pins_.back(), port, pin);
  return *watched_pins_.back();
}

const PinQuery* Board::watch_led(std::string_view id) {
  auto* led = dynamic_cast<Led*>(parts_->part(id));
  if (!led) return nullptr;
  if (const auto it = watched_leds_.find(id); it != watched_leds_.end()) return it->second.get();
  // A pin-less monitor: it takes the LED's changes under its own (unused) pin name.
  auto monitor = std::make_unique<PinMonitor>('Z', 0, led->lit());
  led->set_lit_listener([m = monitor.get()](bool lit, Picos when) { m->pin_changed('Z', 0, lit, when); });
  return watched_leds_.emplace(std::string(id), std::move(monitor)).first->second.get();
}

Board::~Board() = default;

// The VCD's pins (every_pin: the default set whatever vcd_pins says), each at its board level:
// every pin low but PA1, which the debug probe pulls up.
std::vector<VcdPin> Board::vcd_pins(bool every_pin) const {
  const auto pin = [](char port, int number, bool always) {
    return VcdPin{port, number, std::string("P") + port + std::to_string(number), port == 'A' && number == 1, always};
  };
  std::vector<VcdPin> pins;
  if (!every_pin)
    for (const auto& [port, number] : options_.vcd_pins) pins.push_back(pin(port, number, true));
  if (!pins.empty()) return pins;
  pins = {pin('B', 4, true), pin('A', 1, true)};
  for (char port = 'A'; port <= 'F'; ++port)
    for (int number = 0; number < 8; ++number)
      if (PartsLink::on_package(port, number) && !(port == 'B' && number == 4) && !(port == 'A' && number == 1))
        pins.push_back(pin(port, number, false));
  return pins;
}

GpioPort& Board::gpio(char port) { return *gpio_.at(static_cast<std::size_t>(port - 'A')); }
Uart& Board::uart(int index) { return *uart_.at(static_cast<std::size_t>(index)); }

const PinMonitor* Board::monitor(char port, int pin) const {
  if (port == 'B' && pin == 4) return &pb4_;
  if (port == 'A' && pin == 1) return &pa1_;
  if (port == 'F' && pin >= 1 && pin <= 3) return &leds_[static_cast<std::size_t>(pin - 1)];
  return nullptr;
}

Peripheral* Board::model(std::string_view name) const {
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i]->name == name) return models_[i].get();
  return nullptr;
}

std::optional<std::uint32_t> Board::register_address(std::string_view block, std::string_view reg) const {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i]->name != block) continue;
    const auto* registers = dynamic_cast<const RegisterModel*>(models_[i].get());
    const Register* r = registers ? registers->registers().find(reg) : nullptr;
    if (!r) return std::nullopt;
    const BlockRow& row = *rows_[i];
    const bool ahb = row.gate_class == GateClass::Gpio && row.bases[1] != 0 &&
                     ((sysctl_->register_value("GPIOHBCTL", now()).value_or(0) >> row.instance) & 1);
    return (ahb ? row.bases[1] : row.bases[0]) + r->offset();
  }
  return std::nullopt;
}

template <typename Model>
Model& Board::typed(std::string_view name) const {
  auto* m = dynamic_cast<Model*>(model(name));
  if (!m) throw std::logic_error("board table: no " + std::string(name) + " of the expected model");
  return *m;
}

ModelContext Board::model_context() {
  return ModelContext{log_, options_.sysctl, sysctl_, pins_, *signals_,
                      [this](int channel, Picos when) { return analog_input(channel, when); }};
}

// Maps the model of `row` at its bases and connects its interrupt lines.
void Board::install(const BlockRow& row, Peripheral& model) {
  for (unsigned k = 0; k < 2; ++k)
    if (row.bases[k] != 0) bus_.map(row.bases[k], model, row.gate(k));
  for (unsigned k = 0; k < BlockRow::kMaxIrqs; ++k) {
    if (row.irqs[k] == BlockRow::kNoIrq) continue;
    if (IrqLine* line = model.irq_output(k)) line->connect(&irq_tap_, static_cast<unsigned>(row.irqs[k]));
  }
}

// Builds every model of the board's table, maps it, wires its interrupt lines, then the
// connections that are more than an address (pins, signals, clocks, the console).
void Board::build_models() {
  bus_.unmap_all();
  irq_tap_.clear();
  signals_->set({});  // the old ports go with the old models; the new ones are routed below
  models_.clear();
  rows_.clear();
  sysctl_ = nullptr;
  for (const BlockRow& row : options_.blocks.empty() ? board_blocks() : options_.blocks) {
    std::unique_ptr<Peripheral> m = row.make(model_context(), row.instance);
    install(row, *m);
    if (!sysctl_) sysctl_ = dynamic_cast<SysCtl*>(m.get());
    if (!sysctl_) throw std::logic_error("board table: system control must come first");
    models_.push_back(std::move(m));
    rows_.push_back(&row);
  }
  wire_models();
  // Set once per system control model: a software reset runs inside its listener.
  sysctl_->set_clock_listener([this](Picos when) { on_clock_change(when); });
  sysctl_->set_reset_listener([this](const GateRef& block, Picos when) { return software_reset(block, when); });
  bus_.set_clock_gates(sysctl_);
}

// The connections that are more than an address; run again after one model was rebuilt.
void Board::wire_models() {
  std::vector<GpioPort*> ports;
  for (int i = 0; i < 6; ++i) {
    gpio_[i] = &typed<GpioPort>(std::string("GPIO") + static_cast<char>('A' + i));
    gpio_[i]->set_interest_listener([this] {
      signals_->interest_changed();
      bus_.refresh_events();
    });
    ports.push_back(gpio_[i]);
  }
  signals_->set(std::move(ports));
  // What drives the pins from outside the chip is the board's, not the chip's: a reset keeps it.
  const Picos t = cpu_ ? now() : 0;
  for (const auto& [pin, drive] : outside_drivers_)
    gpio(pin.first).drive_pin(pin.second, drive.level, drive.by, t, drive.strength);
  restore_net_inputs(t);
  set_pad_listeners();
  for (int i = 0; i < kUarts; ++i) {
    uart_[i] = &typed<Uart>("UART" + std::to_string(i));
    uart_[i]->set_pin_catch_up([this, i](Picos when) { catch_up_uart_senders(i, when); });
    if (i == 0) continue;
    uart_[i]->set_tx_listener([this, i](std::uint8_t byte, Picos when) {
      if (uart_listeners_[i]) uart_listeners_[i](byte, when);
    });
  }
  adc_ = &typed<Adc>("ADC0");
  for (const char* name : {"ADC0", "ADC1"})  // a rebuilt ADC senses the board's die temperature
    if (auto* adc = dynamic_cast<Adc*>(model(name))) adc->set_die_temperature(die_celsius_);
  pwm_ = &typed<Pwm>("PWM0");
  pwm1_ = &typed<Pwm>("PWM1");
  wire_timers();
  uart_[0]->set_tx_listener([this](std::uint8_t byte, Picos when) {
    uart0_tx_.push_back(static_cast<char>(byte));
    ++console_bytes_;
    if (uart_listeners_[0]) uart_listeners_[0](byte, when);
  });
  std::vector<Peripheral*> all;
  for (const auto& m : models_) all.push_back(m.get());
  bus_.set_models(std::move(all));
}

// The timers' daisy chain (a module's timer A follows the previous module's timer B, within the
// 16/32-bit and within the wide modules), TIMER0's SYNC, the timers', GPIO ports' and PWM
// generators' ADC triggers, and the watchdogs' NMI and chip reset.
void Board::wire_timers() {
  // A table of a test's own may leave any of them out.
  std::array<Timer*, 12> sync{};
  for (std::size_t i = 0; i < sync.size(); ++i)
    sync[i] = dynamic_cast<Timer*>(model((i < 6 ? "TIMER" : "WTIMER") + std::to_string(i % 6)));
  ccp_timers_ = sync;
  timers_.clear();
  for (std::size_t i = 0; i < sync.size(); ++i) {
    if (!sync[i]) continue;
    timers_.push_back(sync[i]);
    if (i % 6 != 5) sync[i]->set_chain_successor(sync[i + 1]);
    sync[i]->set_schedule_changed([this] { bus_.refresh_events(); });
  }
  if (sync[0]) sync[0]->set_sync_targets(sync);
  // Every timer's ADC trigger output (TnOTE) reaches both ADCs' timer trigger input (EMUX 0x5).
  std::vector<Adc*> adcs;
  for (const char* name : {"ADC0", "ADC1"})
    if (auto* adc = dynamic_cast<Adc*>(model(name))) adcs.push_back(adc);
  for (Timer* timer : timers_) {
    timer->set_adc_trigger([this, adcs](Picos when) {
      for (Adc* adc : adcs) adc->trigger(Adc::Trigger::Timer, when);
      bus_.refresh_events();  // the ADCs' next events changed
    });
  }
  // Every GPIO port's ADC trigger (ADCCTL) reaches both ADCs' GPIO trigger input (EMUX 0x4).
  for (GpioPort* port : gpio_) {
    if (!port) continue;
    port->set_adc_trigger([this, adcs](Picos when) {
      for (Adc* adc : adcs) adc->trigger(Adc::Trigger::Gpio, when);
      bus_.refresh_events();
    });
  }
  // Both PWM modules' generator triggers reach both ADCs (each selects a module per generator).
  for (const char* name : {"PWM0", "PWM1"}) {
    auto* pwm = dynamic_cast<Pwm*>(model(name));
    if (!pwm) continue;
    pwm->set_adc_trigger([this, adcs](unsigned module, unsigned generator, Picos when) {
      for (Adc* adc : adcs) adc->pwm_trigger(module, generator, when);
      bus_.refresh_events();
    });
  }
  for (unsigned i = 0; i < 2; ++i) {
    watchdogs_[i] = dynamic_cast<Watchdog*>(model("WDT" + std::to_string(i)));
    if (!watchdogs_[i]) continue;
    watchdogs_[i]->set_nmi([this](Picos) { cpu_->raise_nmi(); });
    watchdogs_[i]->set_reset_request([this](Picos, std::uint32_t resc_bit) {
      pending_reset_cause_ |= resc_bit;
      cpu_->request_system_reset();
    });
  }
  const Picos t = cpu_ ? now() : 0;
  for (const std::string& name : rtc_clocked_)  // what is wired to the pins outlasts a reset
    if (auto* timer = dynamic_cast<Timer*>(model(name))) timer->set_rtc_clock_hz(kRtcClockHz, t);
  if (debug_halted_) apply_debug_halted(t);  // rebuilt models see the halt too
}

void Board::set_debug_halted(bool halted) {
  const Picos t = cpu_ ? now() : 0;
  bus_.advance_models(t);
  debug_halted_ = halted;
  apply_debug_halted(t);
  bus_.refresh_events();
}

void Board::apply_debug_halted(Picos now) {
  // Every model hears it; the timers, the PWM modules and the watchdogs hold their counters.
  for (const auto& m : models_) m->set_debug_halted(debug_halted_, now);
}

// A block's SRx bit: the model whose row has that gate class and instance resets itself, or, if
// it cannot, is built afresh from its row as at a system reset; the rest of the board keeps its
// state. Its interrupt lines drop and its pins take their reset levels at `when`.
bool Board::software_reset(const GateRef& block, Picos when) {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const BlockRow& row = *rows_[i];
    if (row.gate_class != block.gate_class || row.instance != block.instance) continue;
    if (!models_[i]->software_reset(when)) rebuild(i, when);
    bus_.refresh_events();
    return true;
  }
  return false;
}

void Board::rebuild(std::size_t i, Picos when) {
  const BlockRow& row = *rows_[i];
  end_pwm_waves(when);  // a rebuilt PWM or port must not leave a wave behind on a pin
  pins_.settle(when);
  const auto before = pin_levels();
  for (unsigned k = 0; k < BlockRow::kMaxIrqs; ++k) {
    IrqLine* line = models_[i]->irq_output(k);
    if (line && line->level() && row.irqs[k] != BlockRow::kNoIrq)
      irq_tap_.set_irq(static_cast<unsigned>(row.irqs[k]), false, when);
  }
  models_[i] = row.make(model_context(), row.instance);
  install(row, *models_[i]);
  wire_models();
  report_pin_changes(before, when);
  parts_link_->sync(gpio_, when);
}

std::array<std::array<bool, 8>, 6> Board::pin_levels() const {
  std::array<std::array<bool, 8>, 6> levels{};
  for (int p = 0; p < 6; ++p)
    for (int pin = 0; pin < 8; ++pin) levels[p][pin] = gpio_[p]->pin_level(pin);
  return levels;
}

void Board::report_pin_changes(const std::array<std::array<bool, 8>, 6>& before, Picos when) {
  for (int p = 0; p < 6; ++p)
    for (int pin = 0; pin < 8; ++pin) {
      const bool level = gpio_[p]->pin_level(pin);
      if (level != before[p][pin]) pins_.pin_changed(static_cast<char>('A' + p), pin, level, when);
    }
}

bool Board::ccp_input(std::string_view timer, unsigned ccp, bool level) {
  auto* model_of = dynamic_cast<Timer*>(model(timer));
  if (!model_of || ccp > 1) return false;
  const Picos t = now();
  bus_.advance_models(t);
  model_of->ccp_edge(ccp, level, t);
  bus_.refresh_events();
  return true;
}

bool Board::set_rtc_clock(std::string_view timer, bool present) {
  auto* model_of = dynamic_cast<Timer*>(model(timer));
  if (!model_of) return false;
  const Picos t = now();
  bus_.advance_models(t);
  std::erase(rtc_clocked_, std::string(timer));
  if (present) rtc_clocked_.emplace_back(timer);
  model_of->set_rtc_clock_hz(present ? kRtcClockHz : 0, t);
  bus_.refresh_events();
  return true;
}

void Board::on_clock_change(Picos when) {
  // The models were advanced to `when` before the write that changed the clock was dispatched.
  for (const auto& p : models_) {
    if (p.get() == sysctl_) continue;  // the source of the change
    p->advance_to(when);
    p->clock_changed(when);
  }
  bus_.refresh_events();
  if (cpu_) cpu_->set_clock_hz(sysctl_->sysclk_hz());
}

Board::Stop Board::run_until(Picos until) {
  Picos previous = kNever;  // the core's time after the last slice cut short (no progress: no new slice)
  for (;;) {
    if (reset_held_) {  // the chip is in reset: time passes, nothing runs
      cpu_->hold_until(until);
      const Picos t = cpu_->now();
      bus_.advance_models(t);
      pins_.settle(t);
      if (vcd_ && !finished_) vcd_->flush(t);
      return Stop::TimeReached;
    }
    // A watchdog's reset ends the slice at its time, so that the chip resets there.
    Picos slice_end = until;
    for (const Watchdog* wdt : watchdogs_)
      if (wdt) slice_end = std::min(slice_end, wdt->reset_due());
    running_ = true;
    const Cpu::StopReason reason = cpu_->run_until(slice_end);
    running_ = false;
    if (reason == Cpu::StopReason::ResetRequested) {
      reset();
      continue;
    }
    const Picos t = cpu_->now();
    bus_.advance_models(t);
    if (pending_reset_cause_) reset();  // a watchdog reset the chip as the models caught up
    if (reason == Cpu::StopReason::TimeReached && slice_end < until && t < until && t != previous) {
      previous = t;
      continue;
    }
    pins_.settle(t);
    if (vcd_ && !finished_) vcd_->flush(t);
    if (reason == Cpu::StopReason::Debug) return Stop::Debug;
    return reason == Cpu::StopReason::Breakpoint ? Stop::Breakpoint : Stop::TimeReached;
  }
}

void Board::reset(std::uint32_t cause) {
  const Picos t = now();
  bus_.advance_models(t);
  end_pwm_waves(t);
  pins_.settle(t);
  const auto before = pin_levels();
  // A watchdog's reset and the RESET pin have their own causes; any other is the one asked for
  // (SW by default: AIRCR.SYSRESETREQ and the debugger's resets).
  const std::uint32_t causes = sysctl_->reset_causes() | (pending_reset_cause_ ? pending_reset_cause_ : cause);
  pending_reset_cause_ = 0;
  bus_.cancel_fault_injection();  // a reset clears what is pending, an injected fault too
  scs_.reset();
  build_models();
  sysctl_->set_reset_causes(causes);
  cpu_->reset();
  cpu_->set_clock_hz(sysctl_->sysclk_hz());
  report_pin_changes(before, t);
  parts_link_->sync(gpio_, t);
  ++resets_;
  last_reset_ = t;
}

void Board::finish() {
  if (finished_) return;
  bus_.advance_models(now());
  end_pwm_waves(now());
  pins_.settle(now());
  if (vcd_) vcd_->finish(now());
  finished_ = true;
}

void Board::drive_pin(char port, int pin, bool level, std::string by, GpioPort::Strength strength) {
  bus_.advance_models(now());
  outside_drivers_[{port, pin}] = {level, by, strength};
  gpio(port).drive_pin(pin, level, std::move(by), now(), strength);
  bus_.refresh_events();
}

void Board::release_pin(char port, int pin) {
  bus_.advance_models(now());
  outside_drivers_.erase({port, pin});
  gpio(port).release_pin(pin, now());
  restore_net_inputs(now());  // the nets' level, if any, is the pin's outside driver again
  bus_.refresh_events();
}

double Board::analog_input(int channel, Picos when) const {
  return channel >= 0 && channel < Adc::kChannels ? ain_[static_cast<std::size_t>(channel)](when) : 0.0;
}

// AIN0 is pot1's wiper: a voltage set on it turns the knob to match (the nearest position for a
// voltage outside 0..3.3 V), so that the part and the input never disagree.
bool Board::set_ain_volts(int channel, double volts) {
  if (!set_ain_profile(channel, [volts](Picos) { return volts; })) return false;
  if (channel != 0 || !parts_) return true;
  if (auto* pot = dynamic_cast<Potentiometer*>(parts_->part("pot1"))) {
    const double position = std::isfinite(volts) ? std::clamp(volts / kChipSupplyVolts, 0.0, 1.0) : 0.0;
    if (position != pot->position()) {
      const Picos t = now();
      bus_.advance_models(t);
      pins_.settle(t);
      pot->set_position(position, t);
      apply_net_inputs(t);
    }
  }
  return true;
}

bool Board::set_ain_profile(int channel, std::function<double(Picos)> volts_at) {
  if (channel < 0 || channel >= Adc::kChannels || !volts_at) return false;
  ain_[static_cast<std::size_t>(channel)] = std::move(volts_at);
  return true;
}

bool Board::set_die_temperature(double celsius) {
  if (!(celsius >= -40.0 && celsius <= 125.0)) return false;  // NaN too
  bus_.advance_models(now());  // the samples taken so far saw the old temperature
  die_celsius_ = celsius;
  for (const char* name : {"ADC0", "ADC1"})
    if (auto* adc = dynamic_cast<Adc*>(model(name))) adc->set_die_temperature(celsius);
  return true;
}

void Board::set_uart_listener(int index, std::function<void(std::uint8_t, Picos)> listener) {
  uart_listeners_.at(static_cast<std::size_t>(index)) = std::move(listener);
}

void Board::uart_receive(int index, std::uint8_t byte) {
  std::uint8_t& pending = pending_rx_error_.at(static_cast<std::size_t>(index));
  const std::uint8_t flags = pending;
  pending = 0;
  uart_[index]->host_receive(byte, flags, now());
  bus_.refresh_events_of(*uart_[index]);
}

void Board::inject_rx_error(std::uint8_t flags, int index) {
  std::uint8_t& pending = pending_rx_error_.at(static_cast<std::size_t>(index));
  if (flags & rx_error::kBreak) {
    uart_[index]->host_receive(0, rx_error::kBreak, now());
    bus_.refresh_events();
    flags &= static_cast<std::uint8_t>(~rx_error::kBreak);
  }
  pending |= flags;
}

std::string Board::take_uart0_tx() {
  std::string out;
  out.swap(uart0_tx_);
  return out;
}

std::pair<std::uint32_t, std::uint32_t> Board::stack_bounds() const {
  const auto in_sram = [](std::uint32_t a) { return a >= Cpu::kSramBase && a - Cpu::kSramBase <= Cpu::kSramSize; };
  std::uint32_t bottom = image_.symbol_address("__stack").value_or(Cpu::kSramBase);
  std::uint32_t top = image_.symbol_address("__STACK_TOP").value_or(image_.flash_word(0));
  if (!in_sram(bottom)) bottom = Cpu::kSramBase;
  if (!in_sram(top) || top <= bottom) top = image_.flash_word(0);
  if (!in_sram(top) || top <= bottom) return {Cpu::kSramBase, Cpu::kSramBase};
  return {bottom, top};
}

std::uint32_t Board::stack_size_bytes() const {
  const auto [bottom, top] = stack_bounds();
  return top - bottom;
}

std::uint32_t Board::stack_high_water_bytes() const {
  const auto [bottom, top] = stack_bounds();
  for (std::uint32_t a = bottom & ~3u; a + 4 <= top; a += 4) {
    std::uint32_t word = 0;
    if (!cpu_->read_memory(a, &word, 4)) continue;
    if (word != Cpu::kSramPaint) return top - a;
  }
  return 0;
}

// Straight to the model, past the bus: a host read is neither traced nor logged as the guest's.
std::optional<std::uint32_t> Board::host_read_word(std::uint32_t address) {
  std::uint32_t word = 0;
  if (cpu_->read_memory(address, &word, 4)) return word;
  const Picos t = now();
  if (address >= Scs::kBase && address - Scs::kBase < 0x1000) {
    if (!scs_.read(address - Scs::kBase, 4, t, word)) return std::nullopt;
    return word;
  }
  Peripheral* block = bus_.model_at(address);
  if (!block || !bus_.gate_open_at(address, t)) return std::nullopt;
  bus_.advance_models(t);
  if (!block->read(address & 0xFFF, 4, t, word)) return std::nullopt;
  return word;
}

bool Board::bus_read(std::uint32_t address, unsigned size, std::uint32_t& value) {
  return bus_.read(address, size, BusContext{now(), cpu_->cycles(), cpu_->pc()}, value);
}

bool Board::bus_write(std::uint32_t address, unsigned size, std::uint32_t value) {
  return bus_.write(address, size, value, BusContext{now(), cpu_->cycles(), cpu_->pc()});
}

std::optional<std::string> Board::parked_at() const {
  if (cpu_->state() != Cpu::State::Parked) return std::nullopt;
  if (auto name = image_.symbol_at(cpu_->pc())) return name;
  return hex(cpu_->pc());
}

}  // namespace boardsim
