#include "board/board.h"

#include "bus/hex.h"
#include "bus/memory_map.h"

#include <algorithm>
#include <array>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace boardsim {

// A peripheral signal goes to the ports that carry it on a pin; the others only note its level
// (routing it later shows that level at once).
class Board::SignalFanout : public SignalSink {
 public:
  void set(std::vector<GpioPort*> sinks) { sinks_ = std::move(sinks); }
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

 private:
  std::vector<GpioPort*> sinks_;
};

Board::Board(const ElfImage& image, SimLog& log, BoardOptions options)
    : image_(image), log_(log), options_(std::move(options)), scs_(log), bus_(log) {
  if (!options_.vcd_path.empty())
    vcd_ = std::make_unique<VcdWriter>(options_.vcd_path,
                                       std::vector<VcdPin>{{'B', 4, "PB4", false}, {'A', 1, "PA1", true}});
  if (options_.pin_history_edges > 0)
    history_ = std::make_unique<PinRecorder>(
        std::vector<PinRecorder::Pin>{{'B', 4, "PB4", false}, {'A', 1, "PA1", true}}, options_.pin_history_edges);
  pins_.add(pb4_);
  pins_.add(pa1_);
  for (PinMonitor& led : leds_) pins_.add(led);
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
}

Board::~Board() = default;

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

template <typename Model>
Model& Board::typed(std::string_view name) const {
  auto* m = dynamic_cast<Model*>(model(name));
  if (!m) throw std::logic_error("board table: no " + std::string(name) + " of the expected model");
  return *m;
}

// Builds every model of the board's table, maps it, wires its interrupt lines, then the
// connections that are more than an address (pins, signals, clocks, the console).
void Board::build_models() {
  bus_.unmap_all();
  irq_tap_.clear();
  signals_->set({});  // the old ports go with the old models; the new ones are routed below
  models_.clear();
  rows_.clear();
  ModelContext context{log_, options_.sysctl, nullptr, pins_, *signals_,
                       [this](int channel, Picos when) { return analog_input(channel, when); }};
  std::vector<Peripheral*> all;
  for (const BlockRow& row : options_.blocks.empty() ? board_blocks() : options_.blocks) {
    std::unique_ptr<Peripheral> m = row.make(context, row.instance);
    for (unsigned k = 0; k < 2; ++k)
      if (row.bases[k] != 0) bus_.map(row.bases[k], *m, row.gate(k));
    for (unsigned k = 0; k < BlockRow::kMaxIrqs; ++k) {
      if (row.irqs[k] == BlockRow::kNoIrq) continue;
      if (IrqLine* line = m->irq_output(k)) line->connect(&irq_tap_, static_cast<unsigned>(row.irqs[k]));
    }
    if (!context.sysctl) context.sysctl = sysctl_ = dynamic_cast<SysCtl*>(m.get());
    if (!context.sysctl) throw std::logic_error("board table: system control must come first");
    all.push_back(m.get());
    models_.push_back(std::move(m));
    rows_.push_back(&row);
  }
  std::vector<GpioPort*> ports;
  for (int i = 0; i < 6; ++i) {
    gpio_[i] = &typed<GpioPort>(std::string("GPIO") + static_cast<char>('A' + i));
    gpio_[i]->set_wave_settler([this](Picos now) { end_pwm_waves(now); });
    ports.push_back(gpio_[i]);
  }
  signals_->set(std::move(ports));
  for (int i = 0; i < kUarts; ++i) {
    uart_[i] = &typed<Uart>("UART" + std::to_string(i));
    if (i == 0) continue;
    uart_[i]->set_tx_listener([this, i](std::uint8_t byte, Picos when) {
      if (uart_listeners_[i]) uart_listeners_[i](byte, when);
    });
  }
  adc_ = &typed<Adc>("ADC0");
  pwm_ = &typed<Pwm>("PWM0");
  pwm1_ = &typed<Pwm>("PWM1");
  wire_timers();
  uart_[0]->set_tx_listener([this](std::uint8_t byte, Picos when) {
    uart0_tx_.push_back(static_cast<char>(byte));
    ++console_bytes_;
    if (uart_listeners_[0]) uart_listeners_[0](byte, when);
  });
  sysctl_->set_clock_listener([this](Picos when) { on_clock_change(when); });
  sysctl_->set_reset_listener([this](const GateRef& block, Picos when) { return software_reset(block, when); });
  bus_.set_clock_gates(sysctl_);
  bus_.set_models(std::move(all));
}

// The timers' daisy chain (a module's timer A follows the previous module's timer B, within the
// 16/32-bit and within the wide modules), TIMER0's SYNC, the timers' and PWM generators' ADC
// triggers, and the watchdogs' NMI and chip reset.
void Board::wire_timers() {
  // A table of a test's own may leave any of them out.
  std::array<Timer*, 12> sync{};
  for (std::size_t i = 0; i < sync.size(); ++i)
    sync[i] = dynamic_cast<Timer*>(model((i < 6 ? "TIMER" : "WTIMER") + std::to_string(i % 6)));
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
}

void Board::set_debug_halted(bool halted) {
  const Picos t = now();
  bus_.advance_models(t);
  for (Timer* timer : timers_) timer->set_debug_halted(halted, t);
  for (Watchdog* wdt : watchdogs_)
    if (wdt) wdt->set_debug_halted(halted, t);
  bus_.refresh_events();
}

// A block's SRx bit: the model whose row has that gate class and instance resets.
bool Board::software_reset(const GateRef& block, Picos when) {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i]->gate_class != block.gate_class || rows_[i]->instance != block.instance) continue;
    const bool done = models_[i]->software_reset(when);
    bus_.refresh_events();
    return done;
  }
  return false;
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
    // A watchdog's reset ends the slice at its time, so that the chip resets there.
    Picos slice_end = until;
    for (const Watchdog* wdt : watchdogs_)
      if (wdt) slice_end = std::min(slice_end, wdt->reset_due());
    const Cpu::StopReason reason = cpu_->run_until(slice_end);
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

void Board::reset() {
  const Picos t = now();
  bus_.advance_models(t);
  end_pwm_waves(t);
  pins_.settle(t);
  std::array<std::array<bool, 8>, 6> before{};
  for (int p = 0; p < 6; ++p)
    for (int pin = 0; pin < 8; ++pin) before[p][pin] = gpio_[p]->pin_level(pin);
  const std::uint32_t resc = sysctl_->register_value("RESC", t).value_or(0);
  bus_.cancel_fault_injection();  // a reset clears what is pending, an injected fault too
  scs_.reset();
  build_models();
  if (pending_reset_cause_) sysctl_->set_reset_causes(resc | pending_reset_cause_);  // a watchdog's reset
  pending_reset_cause_ = 0;
  cpu_->reset();
  cpu_->set_clock_hz(sysctl_->sysclk_hz());
  for (int p = 0; p < 6; ++p)
    for (int pin = 0; pin < 8; ++pin) {
      const bool level = gpio_[p]->pin_level(pin);
      if (level != before[p][pin]) pins_.pin_changed(static_cast<char>('A' + p), pin, level, t);
    }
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

double Board::analog_input(int channel, Picos when) const {
  return channel >= 0 && channel < Adc::kChannels ? ain_[static_cast<std::size_t>(channel)](when) : 0.0;
}

bool Board::set_ain_volts(int channel, double volts) {
  return set_ain_profile(channel, [volts](Picos) { return volts; });
}

bool Board::set_ain_profile(int channel, std::function<double(Picos)> volts_at) {
  if (channel < 0 || channel >= Adc::kChannels || !volts_at) return false;
  ain_[static_cast<std::size_t>(channel)] = std::move(volts_at);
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
  bus_.refresh_events();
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
