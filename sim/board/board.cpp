#include "board/board.h"

#include "bus/hex.h"
#include "bus/memory_map.h"

#include <array>
#include <sstream>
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

struct Board::Models {
  std::unique_ptr<SysCtl> sysctl;
  std::array<std::unique_ptr<GpioPort>, 6> gpio;
  std::array<std::unique_ptr<Uart>, 3> uart;
  std::unique_ptr<Adc> adc;
  std::unique_ptr<Pwm> pwm;

  std::vector<Peripheral*> all() const {
    std::vector<Peripheral*> out{sysctl.get()};
    for (const auto& g : gpio) out.push_back(g.get());
    for (const auto& u : uart) out.push_back(u.get());
    out.push_back(adc.get());
    out.push_back(pwm.get());
    return out;
  }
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
  if (vcd_) {
    vcd_edges_ = std::make_unique<WaveEdges>(*vcd_);
    pins_.add(*vcd_edges_);
  }
  if (history_) {  // the recorder keeps single edges, so the PWM's waves reach it as edges
    history_edges_ = std::make_unique<WaveEdges>(*history_);
    pins_.add(*history_edges_);
  }
  signals_ = std::make_unique<SignalFanout>();
  ain0_ = [](Picos) { return 0.0; };
  bus_.set_scs(&scs_);
  bus_.set_trace(options_.mmio_trace);
  build_models();
  cpu_ = std::make_unique<Cpu>(image_, bus_, scs_, log_, options_.accelerate);
  if (options_.coverage) cpu_->enable_coverage();
  cpu_->set_clock_hz(models_->sysctl->sysclk_hz());
  cpu_->power_on();
}

Board::~Board() = default;

SysCtl& Board::sysctl() { return *models_->sysctl; }
GpioPort& Board::gpio(char port) { return *models_->gpio.at(static_cast<std::size_t>(port - 'A')); }
Uart& Board::uart(int index) { return *models_->uart.at(static_cast<std::size_t>(index)); }
Adc& Board::adc() { return *models_->adc; }
Pwm& Board::pwm() { return *models_->pwm; }

void Board::build_models() {
  bus_.unmap_all();
  auto m = std::make_unique<Models>();
  m->sysctl = std::make_unique<SysCtl>(log_, options_.sysctl);
  std::vector<GpioPort*> ports;
  for (int i = 0; i < 6; ++i) {
    m->gpio[i] = std::make_unique<GpioPort>(static_cast<char>('A' + i), log_, pins_);
    m->gpio[i]->set_wave_settler([this](Picos now) { models_->pwm->end_waves(now); });
    ports.push_back(m->gpio[i].get());
  }
  signals_->set(std::move(ports));
  for (int i = 0; i < 3; ++i) m->uart[i] = std::make_unique<Uart>(i, *m->sysctl, log_, *signals_);
  m->adc = std::make_unique<Adc>(*m->sysctl, log_, [this](int channel, Picos when) { return analog_input(channel, when); });
  m->pwm = std::make_unique<Pwm>(*m->sysctl, log_, *signals_);

  m->uart[0]->set_tx_listener([this](std::uint8_t byte, Picos when) {
    uart0_tx_.push_back(static_cast<char>(byte));
    ++console_bytes_;
    if (console_listener_) console_listener_(byte, when);
  });
  m->sysctl->set_clock_listener([this](Picos when) { on_clock_change(when); });

  bus_.map(chip::kSysCtlBase, *m->sysctl);
  for (int i = 0; i < 6; ++i) {
    bus_.map(chip::gpio_apb_base(i), *m->gpio[i]);
    bus_.map(chip::gpio_ahb_base(i), *m->gpio[i]);
  }
  for (int i = 0; i < 3; ++i) bus_.map(chip::kUart0Base + chip::kBlockSize * static_cast<std::uint32_t>(i), *m->uart[i]);
  bus_.map(chip::kAdc0Base, *m->adc);
  bus_.map(chip::kPwm0Base, *m->pwm);
  bus_.set_clock_gates(m->sysctl.get(), m->sysctl.get());
  bus_.set_models(m->all());
  models_ = std::move(m);
}

void Board::on_clock_change(Picos when) {
  // The models were advanced to `when` before the write that changed the clock was dispatched.
  for (Peripheral* p : models_->all()) {
    if (p == models_->sysctl.get()) continue;  // the source of the change
    p->advance_to(when);
    p->clock_changed(when);
  }
  bus_.refresh_events();
  if (cpu_) cpu_->set_clock_hz(models_->sysctl->sysclk_hz());
}

Board::Stop Board::run_until(Picos until) {
  for (;;) {
    const Cpu::StopReason reason = cpu_->run_until(until);
    if (reason == Cpu::StopReason::ResetRequested) {
      reset();
      continue;
    }
    const Picos t = cpu_->now();
    bus_.advance_models(t);
    pins_.settle(t);
    if (vcd_ && !finished_) vcd_->flush(t);
    if (reason == Cpu::StopReason::Debug) return Stop::Debug;
    return reason == Cpu::StopReason::Breakpoint ? Stop::Breakpoint : Stop::TimeReached;
  }
}

void Board::reset() {
  const Picos t = now();
  bus_.advance_models(t);
  models_->pwm->end_waves(t);
  pins_.settle(t);
  std::array<std::array<bool, 8>, 6> before{};
  for (int p = 0; p < 6; ++p)
    for (int pin = 0; pin < 8; ++pin) before[p][pin] = models_->gpio[p]->pin_level(pin);
  build_models();
  bus_.cancel_fault_injection();  // a reset clears what is pending, an injected fault too
  scs_.reset();
  cpu_->reset();
  cpu_->set_clock_hz(models_->sysctl->sysclk_hz());
  for (int p = 0; p < 6; ++p)
    for (int pin = 0; pin < 8; ++pin) {
      const bool level = models_->gpio[p]->pin_level(pin);
      if (level != before[p][pin]) pins_.pin_changed(static_cast<char>('A' + p), pin, level, t);
    }
  ++resets_;
}

void Board::finish() {
  if (finished_) return;
  bus_.advance_models(now());
  models_->pwm->end_waves(now());
  pins_.settle(now());
  if (vcd_) vcd_->finish(now());
  finished_ = true;
}

double Board::analog_input(int channel, Picos when) const { return channel == 0 ? ain0_(when) : 0.0; }

void Board::set_ain0_volts(double volts) {
  ain0_ = [volts](Picos) { return volts; };
}

void Board::set_ain0_profile(std::function<double(Picos)> volts_at) { ain0_ = std::move(volts_at); }

void Board::uart0_receive(std::uint8_t byte) {
  const std::uint8_t flags = pending_rx_error_;
  pending_rx_error_ = 0;
  models_->uart[0]->host_receive(byte, flags, now());
  bus_.refresh_events();
}

void Board::inject_rx_error(std::uint8_t flags) {
  if (flags & rx_error::kBreak) {
    models_->uart[0]->host_receive(0, rx_error::kBreak, now());
    bus_.refresh_events();
    flags &= static_cast<std::uint8_t>(~rx_error::kBreak);
  }
  pending_rx_error_ |= flags;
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

Peripheral* Board::model_at(std::uint32_t block_base) const {
  const Models& m = *models_;
  if (block_base == chip::kSysCtlBase) return m.sysctl.get();
  for (int i = 0; i < 6; ++i)
    if (block_base == chip::gpio_apb_base(i) || block_base == chip::gpio_ahb_base(i)) return m.gpio[i].get();
  for (int i = 0; i < 3; ++i)
    if (block_base == chip::kUart0Base + chip::kBlockSize * static_cast<std::uint32_t>(i)) return m.uart[i].get();
  if (block_base == chip::kAdc0Base) return m.adc.get();
  if (block_base == chip::kPwm0Base) return m.pwm.get();
  return nullptr;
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
  const std::uint32_t base = address & ~0xFFFu;
  Peripheral* model = model_at(base);
  if (!model) return std::nullopt;
  if (model != models_->sysctl.get() && models_->sysctl->gate(base, t) != ClockGates::Gate::Open) return std::nullopt;
  bus_.advance_models(t);
  if (!model->read(address & 0xFFF, 4, t, word)) return std::nullopt;
  return word;
}

std::optional<std::string> Board::parked_at() const {
  if (cpu_->state() != Cpu::State::Parked) return std::nullopt;
  if (auto name = image_.symbol_at(cpu_->pc())) return name;
  return hex(cpu_->pc());
}

}  // namespace boardsim
