#include "models/uart.h"

#include <algorithm>
#include <bit>
#include <string>

#include "bus/hex.h"

namespace boardsim {
namespace {

enum Offset : std::uint32_t {
  kDr = 0x000,
  kRsr = 0x004,
  kFr = 0x018,
  kIlpr = 0x020,
  kIbrd = 0x024,
  kFbrd = 0x028,
  kLcrh = 0x02C,
  kCtl = 0x030,
  kIfls = 0x034,
  kIm = 0x038,
  kRis = 0x03C,
  kMis = 0x040,
  kIcr = 0x044,
  kDmactl = 0x048,
  kNineBitAddr = 0x0A4,
  kNineBitMask = 0x0A8,
  kPp = 0xFC0,
  kCc = 0xFC8,
};

// FR
constexpr std::uint32_t kTxfe = 1u << 7, kRxff = 1u << 6, kTxff = 1u << 5, kRxfe = 1u << 4,
                        kBusy = 1u << 3;
// LCRH
constexpr std::uint32_t kSps = 1u << 7, kFen = 1u << 4, kStp2 = 1u << 3, kEps = 1u << 2,
                        kPen = 1u << 1, kBrk = 1u << 0;
constexpr unsigned kWlenShift = 5;
// CTL
constexpr std::uint32_t kRts = 1u << 11, kRxe = 1u << 9, kLbe = 1u << 7, kHse = 1u << 5,
                        kEot = 1u << 4, kUarten = 1u << 0, kTxe = 1u << 8;
// RIS / IM / MIS / ICR
constexpr std::uint32_t kNineBitRis = 1u << 12, kOeRis = 1u << 10, kRtRis = 1u << 6,
                        kTxRis = 1u << 5, kRxRis = 1u << 4;
// RSR
constexpr std::uint32_t kRsrOe = 1u << 3;
// DR entry: data 7:0, FE/PE/BE/OE in 11:8
constexpr std::uint16_t kEntryOe = 1u << 11;
// 9BITADDR
constexpr std::uint32_t kNineBitEn = 1u << 15;
// CC
constexpr std::uint32_t kCsSysclk = 0x0, kCsPiosc = 0x5;

constexpr std::size_t kFifoDepth = 16;
constexpr std::array<std::size_t, 5> kFifoLevels = {2, 4, 8, 12, 14};  // 1/8 .. 7/8 of 16
constexpr unsigned kReceiveTimeoutBits = 32;

// The interrupt flags of RIS, IM, MIS and ICR (same positions; ICR's CTS bit is CTSMIC).
struct InterruptFlag {
  const char* name;
  unsigned bit;
};
constexpr InterruptFlag kInterruptFlags[] = {{"9BIT", 12}, {"OE", 10}, {"BE", 9}, {"PE", 8}, {"FE", 7},
                                             {"RT", 6},    {"TX", 5},  {"RX", 4}, {"CTSM", 1}};

// Identification registers, from knowledge of the part (not confirmed).
struct IdRegister {
  std::uint32_t offset;
  const char* name;
  std::uint32_t value;
};
constexpr IdRegister kIdRegisters[] = {
    {0xFD0, "PeriphID4", 0x00}, {0xFD4, "PeriphID5", 0x00}, {0xFD8, "PeriphID6", 0x00},
    {0xFDC, "PeriphID7", 0x00}, {0xFE0, "PeriphID0", 0x60}, {0xFE4, "PeriphID1", 0x00},
    {0xFE8, "PeriphID2", 0x18}, {0xFEC, "PeriphID3", 0x01}, {0xFF0, "PCellID0", 0x0D},
    {0xFF4, "PCellID1", 0xF0},  {0xFF8, "PCellID2", 0x05},  {0xFFC, "PCellID3", 0xB1},
};

}  // namespace

Picos Uart::BitClock::span(unsigned bits) const {
  return static_cast<Picos>((bits * num + den / 2) / den);
}

Picos Uart::BitClock::half_span(unsigned halves) const {
  return static_cast<Picos>((halves * num + den) / (2 * den));
}

Uart::Uart(int index, const ClockTree& clocks, SimLog& log, SignalSink& signals)
    : RegisterModel("uart" + std::to_string(index), log),  // the log's name; the board's row is "UART0"
      index_(index),
      tx_signal_(uart_tx_signal(static_cast<unsigned>(index))),
      clocks_(clocks),
      signals_(signals) {
  declare_registers();
  declare_interrupt_registers();
  lcrh_ = regs_.find(kLcrh);
  ctl_ = regs_.find(kCtl);
  cc_ = regs_.find(kCc);
  nine_bit_addr_ = regs_.find(kNineBitAddr);
  ifls_ = regs_.find(kIfls);
}

void Uart::declare_registers() {
  regs_.define(kDr, "DR", 0)
      .flag("OE", 11, Access::ReadOnly)
      .flag("BE", 10, Access::ReadOnly)
      .flag("PE", 9, Access::ReadOnly)
      .flag("FE", 8, Access::ReadOnly)
      .field("DATA", 7, 0, Access::ReadWrite)
      .on_read([this](Picos now) { return read_data(now); })
      .on_write([this](std::uint32_t, std::uint32_t written, std::uint32_t lanes, Picos now) {
        if (lanes & 0xFF) write_data(written & 0xFF, now);
      });
  // RSR reads the status; a write (ECR, the same offset) clears it.
  rsr_ = &regs_.define(kRsr, "RSR", 0)
              .field("ECR", 7, 4, Access::WriteOnly)
              .flag("OE", 3, Access::ReadOnly)
              .flag("BE", 2, Access::ReadOnly)
              .flag("PE", 1, Access::ReadOnly)
              .flag("FE", 0, Access::ReadOnly)
              .on_write([this](std::uint32_t, std::uint32_t, std::uint32_t, Picos) { rsr_->set(0); });
  regs_.define(kFr, "FR", kTxfe | kRxfe)
      .flag("TXFE", 7, Access::ReadOnly)
      .flag("RXFF", 6, Access::ReadOnly)
      .flag("TXFF", 5, Access::ReadOnly)
      .flag("RXFE", 4, Access::ReadOnly)
      .flag("BUSY", 3, Access::ReadOnly)
      .flag("CTS", 0, Access::ReadOnly)
      .on_read([this](Picos) { return flags(); });
  regs_.define(kIlpr, "ILPR", 0).field("ILPDVSR", 7, 0, Access::Unmodelled);
  regs_.define(kIbrd, "IBRD", 0).field("DIVINT", 15, 0, Access::ReadWrite);
  regs_.define(kFbrd, "FBRD", 0).field("DIVFRAC", 5, 0, Access::ReadWrite);
  regs_.define(kLcrh, "LCRH", 0)
      .flag("SPS", 7, Access::ReadWrite)
      .field("WLEN", 6, 5, Access::ReadWrite)
      .flag("FEN", 4, Access::ReadWrite)
      .flag("STP2", 3, Access::ReadWrite)
      .flag("EPS", 2, Access::ReadWrite)
      .flag("PEN", 1, Access::ReadWrite)
      .flag("BRK", 0, Access::ReadWrite)
      .on_write([this](std::uint32_t old, std::uint32_t, std::uint32_t, Picos now) { write_lcrh(old, now); });
  regs_.define(kCtl, "CTL", 0x300)
      .flag("CTSEN", 15, Access::Unmodelled)
      .flag("RTSEN", 14, Access::Unmodelled)
      .flag("RTS", 11, Access::Unmodelled)
      .flag("RXE", 9, Access::ReadWrite)
      .flag("TXE", 8, Access::ReadWrite)
      .flag("LBE", 7, Access::ReadWrite)
      .flag("HSE", 5, Access::ReadWrite)
      .flag("EOT", 4, Access::ReadWrite)
      .flag("SMART", 3, Access::Unmodelled)
      .flag("SIRLP", 2, Access::Unmodelled)
      .flag("SIREN", 1, Access::Unmodelled)
      .flag("UARTEN", 0, Access::ReadWrite)
      .on_write([this](std::uint32_t old, std::uint32_t, std::uint32_t, Picos now) { write_ctl(old, now); });
  regs_.define(kIfls, "IFLS", 0x12)
      .field("RXIFLSEL", 5, 3, Access::ReadWrite)
      .field("TXIFLSEL", 2, 0, Access::ReadWrite)
      .on_write([this](std::uint32_t old, std::uint32_t, std::uint32_t, Picos) {
        const std::uint32_t value = regs_.value(kIfls);
        if (value != old && (((value >> 3) & 7) >= kFifoLevels.size() || (value & 7) >= kFifoLevels.size()))
          regs_.guest_error("IFLS: reserved level code in " + hex(value) + " (taken as 7/8)");
      });
  regs_.define(kDmactl, "DMACTL", 0)
      .flag("DMAERR", 2, Access::Unmodelled)
      .flag("TXDMAE", 1, Access::Unmodelled)
      .flag("RXDMAE", 0, Access::Unmodelled);
  regs_.define(kNineBitAddr, "9BITADDR", 0)
      .flag("9BITEN", 15, Access::ReadWrite)
      .field("ADDR", 7, 0, Access::ReadWrite)
      .on_write([this](std::uint32_t old, std::uint32_t, std::uint32_t, Picos) {
        if ((old ^ regs_.value(kNineBitAddr)) & kNineBitEn) address_matched_ = false;
        timing_.filled = false;
      });
  regs_.define(kNineBitMask, "9BITAMASK", 0xFF).field("MASK", 7, 0, Access::ReadWrite);
  regs_.define(kPp, "PP", 0x3).flag("NB", 1, Access::ReadOnly).flag("SC", 0, Access::ReadOnly);
  regs_.define(kCc, "CC", 0)
      .field("CS", 3, 0, Access::ReadWrite)
      .on_write([this](std::uint32_t, std::uint32_t, std::uint32_t, Picos now) {
        if (cc() != kCsSysclk && cc() != kCsPiosc)
          regs_.guest_error("CC: reserved clock source " + hex(cc()) + " (no baud clock)");
        reported_no_baud_clock_ = false;
        timing_.filled = false;
        after_configuration_change(now);
      });
  for (const IdRegister& id : kIdRegisters)
    regs_.define(id.offset, id.name, id.value).field(id.name, 7, 0, Access::ReadOnly);
}

void Uart::declare_interrupt_registers() {
  im_ = &regs_.define(kIm, "IM", 0);
  ris_ = &regs_.define(kRis, "RIS", 0);
  Register& mis = regs_.define(kMis, "MIS", 0);
  Register& icr = regs_.define(kIcr, "ICR", 0);
  for (const InterruptFlag& f : kInterruptFlags) {
    const std::string name = f.name;
    im_->flag(name + "IM", f.bit, Access::ReadWrite);
    ris_->flag(name + "RIS", f.bit, Access::ReadOnly);
    mis.flag(name + "MIS", f.bit, Access::ReadOnly);
    icr.flag(name == "CTSM" ? "CTSMIC" : name + "IC", f.bit, Access::WriteOnly);
  }
  mis.on_read([this](Picos) { return ris_->value() & im_->value(); });
  icr.on_write([this](std::uint32_t, std::uint32_t written, std::uint32_t, Picos) {
    ris_->set(ris_->value() & ~written);
  });
}

// Every access may change a flag or the mask: the line follows at the access's time.
bool Uart::read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) {
  const bool ok = RegisterModel::read(offset, size, now, value);
  update_irq(now);
  return ok;
}

bool Uart::write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) {
  const bool ok = RegisterModel::write(offset, size, value, now);
  update_irq(now);
  return ok;
}

void Uart::update_irq(Picos now) { irq_.set((ris_->value() & im_->value()) != 0, now); }

void Uart::set_tx_listener(std::function<void(std::uint8_t, Picos)> listener) {
  tx_listener_ = std::move(listener);
}

// ---------------------------------------------------------------------------------------------
// Registers with side effects

void Uart::write_data(std::uint32_t data, Picos now) {
  if (tx_fifo_.size() >= fifo_depth()) {
    regs_.guest_error("DR write while TX FIFO full: character " + hex(data) + " discarded");
    return;
  }
  tx_fifo_.push_back(static_cast<std::uint8_t>(data));
  if ((ctl() & kEot) || tx_fifo_.size() > tx_level()) ris_->set_bits(kTxRis, false);
  try_start_tx(now);
}

std::uint32_t Uart::read_data(Picos now) {
  if (rx_fifo_.empty()) return 0;
  const std::uint16_t entry = rx_fifo_.front();
  rx_fifo_.pop_front();
  rsr_->set(rsr_->value() | ((entry >> 8) & 0xF));
  if (rx_fifo_.size() < rx_level()) ris_->set_bits(kRxRis, false);
  if (rx_fifo_.empty()) {
    ris_->set_bits(kRtRis, false);
    receive_timeout_armed_ = false;
  } else {
    timeout_from_ = now;  // a read restarts the time-out count
    receive_timeout_armed_ = true;
  }
  return entry;
}

std::uint32_t Uart::flags() const {
  std::uint32_t fr = 0;
  if (tx_fifo_.empty()) fr |= kTxfe;
  if (rx_fifo_.size() >= fifo_depth()) fr |= kRxff;
  if (tx_fifo_.size() >= fifo_depth()) fr |= kTxff;
  if (rx_fifo_.empty()) fr |= kRxfe;
  if (tx_frame_ || !tx_fifo_.empty()) fr |= kBusy;
  return fr;
}

void Uart::write_lcrh(std::uint32_t old, Picos now) {
  const std::uint32_t value = lcrh();
  if (uart_enabled() && ((old ^ value) & ~kBrk)) {
    regs_.guest_error("LCRH changed from " + hex(old) + " to " + hex(value) +
                      " while the UART is enabled (clear UARTEN and wait for BUSY=0 first)");
  }
  latched_ibrd_ = regs_.value(kIbrd);
  latched_fbrd_ = regs_.value(kFbrd);
  timing_.filled = false;
  reported_no_baud_clock_ = false;
  // Latching IBRD=0 on a stopped UART is the normal first step of a reconfiguration (clearing
  // FEN before the divisors are written); only a running UART left without a baud clock is wrong.
  if (latched_ibrd_ == 0 && uart_enabled()) {
    regs_.guest_error("LCRH write latched IBRD=0" +
                      (latched_fbrd_ ? " with FBRD=" + hex(latched_fbrd_) : std::string()) +
                      ": no baud clock, nothing will be sent or received");
  }
  if ((old & kFen) && !(value & kFen)) tx_fifo_.clear();
  if (!tx_frame_) set_tx_line(!break_on(), now);
  if (!(old & kBrk) && break_on()) loop_break_from_ = std::max(now, tx_frame_ ? tx_frame_->end : now);
  after_configuration_change(now);
}

void Uart::write_ctl(std::uint32_t old, Picos now) {
  timing_.filled = false;
  const std::uint32_t value = ctl();
  if ((old & kUarten) && (value & kUarten) && ((old ^ value) & ~kRts)) {
    regs_.guest_error("CTL changed from " + hex(old) + " to " + hex(value) +
                      " while the UART is enabled (results are unpredictable on the chip)");
  }
  after_configuration_change(now);
}

void Uart::clock_changed(Picos now) {
  advance_to(now);
  timing_.filled = false;
  reported_no_baud_clock_ = false;
  after_configuration_change(now);
}

void Uart::after_configuration_change(Picos now) {
  const bool receiving = receiving_host();
  if (receiving && !was_receiving_host_) rx_line_free_ = std::max(rx_line_free_, now);
  was_receiving_host_ = receiving;
  try_start_tx(now);
}

// ---------------------------------------------------------------------------------------------
// Time

// The model's next own event and what it is; of events at one time, the first in this order
// goes first.
Uart::Due Uart::next_due() const {
  Due due;
  const auto consider = [&due](Picos t, Due::Kind kind) {
    if (t < due.at) due = {t, kind};
  };
  // Asked after every access and at every event: each candidate's cheap condition first.
  if (tx_frame_) consider(tx_frame_->end, Due::Kind::TxEnd);
  if (rx_frame_) consider(rx_frame_->end, Due::Kind::RxEnd);
  if (!host_rx_.empty())
    if (const auto start = next_rx_start()) consider(*start, Due::Kind::RxStart);
  if (receive_timeout_armed_)
    if (const auto timeout = receive_timeout_at()) consider(*timeout, Due::Kind::Timeout);
  if (pin_frame_) consider(pin_frame_->check_at, Due::Kind::PinCheck);
  if (loop_break_from_)
    if (const auto loop_break = loop_break_at()) consider(*loop_break, Due::Kind::LoopBreak);
  return due;
}

void Uart::advance_to(Picos now) {
  if (advancing_) return;  // a model we catch up below reports to us while we advance
  now = std::max(now, now_);
  advancing_ = true;
  for (;;) {
    const Due due = next_due();
    if (due.kind == Due::Kind::None || due.at > now) break;
    now_ = due.at;
    emit_tx_edges_until(now_);
    switch (due.kind) {
      case Due::Kind::TxEnd: finish_tx_frame(); break;
      case Due::Kind::RxEnd: finish_rx_frame(); break;
      case Due::Kind::RxStart: start_rx_frame(now_); break;
      case Due::Kind::Timeout:
        ris_->set_bits(kRtRis, true);
        receive_timeout_armed_ = false;
        break;
      case Due::Kind::PinCheck:
        // What drives our RX pin (another UART's TX on the board's nets) is brought to the
        // sample's time first, so that its edges up to there are heard; it may start a frame of ours.
        if (pin_catch_up_) pin_catch_up_(now_);
        if (pin_frame_ && pin_frame_->check_at == now_) decide_pin_frame();
        break;
      case Due::Kind::LoopBreak:
        loop_break_from_.reset();
        receive(static_cast<std::uint16_t>(kBreak) << 8, false, now_);
        break;
      case Due::Kind::None: break;
    }
    update_irq(now_);
  }
  emit_tx_edges_until(now);
  now_ = now;
  advancing_ = false;
}

// FR changes only at the model's events and at register writes.
bool Uart::steady_read(std::uint32_t offset, unsigned size) const {
  return (offset & ~3u) == kFr && offset % size == 0;
}

Picos Uart::next_event() const {
  Picos next = next_due().at;
  if (tx_frame_ && tx_frame_->next_edge < tx_frame_->edge_count)
    next = std::min(next, tx_frame_->edges[tx_frame_->next_edge].first);
  return next;
}

// What can change the interrupt output (RIS & IM) as time goes: the end of a received frame (a
// character lands in the FIFO), the receive time-out, a loopback break, and the end of a sent
// frame when TXIM is set or the frame loops back. The TX line's edges, and the end of a sent
// frame that moves them only, can reach an interrupt only through a GPIO pin that carries the
// signal with its interrupt unmasked; the board's fan-out says whether that may be so. Between
// these events nothing else is due: the bit edges are caught up, with their own times, at the
// next access or event, as for a core that does not take interrupts.
Picos Uart::next_interrupt_event() const {
  Picos next = kNever;
  if (tx_frame_) {
    const bool loops_back = (ctl() & kLbe) && uart_enabled() && (ctl() & kRxe);
    const bool edges_seen = signals_.may_interrupt(signal_id(tx_signal_));
    if ((im_->value() & kTxRis) || loops_back || edges_seen) next = tx_frame_->end;
    if (edges_seen && tx_frame_->next_edge < tx_frame_->edge_count)
      next = std::min(next, tx_frame_->edges[tx_frame_->next_edge].first);
  }
  if (rx_frame_) {
    next = std::min(next, rx_frame_->end);
  } else if (const auto start = host_rx_.empty() ? std::nullopt : next_rx_start()) {
    next = std::min(next, *start + timing().spans[timing().frame_bits]);  // the frame start_rx_frame makes
  }
  if (pin_frame_) next = std::min(next, pin_frame_->check_at);  // a character from the RX pin
  if (receive_timeout_armed_)
    if (const auto t = receive_timeout_at()) next = std::min(next, *t);
  if (loop_break_from_)
    if (const auto t = loop_break_at()) next = std::min(next, *t);
  return next;
}

std::optional<Picos> Uart::next_rx_start() const {
  if (rx_frame_ || pin_frame_ || host_rx_.empty() || !receiving_host()) return std::nullopt;
  return std::max(host_rx_.front().when, rx_line_free_);
}

std::optional<Picos> Uart::receive_timeout_at() const {
  if (!receive_timeout_armed_ || rx_fifo_.empty()) return std::nullopt;
  const Timing& t = timing();
  if (!t.clock.valid()) return std::nullopt;
  return timeout_from_ + t.timeout_span;
}

// In loopback, a break held for a whole frame reaches the receiver as a break character.
std::optional<Picos> Uart::loop_break_at() const {
  if (!loop_break_from_ || !break_on() || !(ctl() & kLbe) || !uart_enabled() || !(ctl() & kRxe))
    return std::nullopt;
  const Timing& t = timing();
  if (!t.clock.valid()) return std::nullopt;
  return *loop_break_from_ + t.spans[t.frame_bits];
}

void Uart::emit_tx_edges_until(Picos t) {
  if (!tx_frame_) return;
  auto& edges = tx_frame_->edges;
  while (tx_frame_->next_edge < tx_frame_->edge_count && edges[tx_frame_->next_edge].first <= t) {
    const auto [when, level] = edges[tx_frame_->next_edge++];
    set_tx_line(level, when);
  }
}

bool Uart::ninth_bit_of(std::uint8_t data) const {
  const std::uint32_t lcrh_now = lcrh();
  if (!(lcrh_now & kPen)) return false;
  if (lcrh_now & kSps) return !(lcrh_now & kEps);
  const bool odd_ones = std::popcount(data) & 1;
  return (lcrh_now & kEps) ? odd_ones : !odd_ones;
}

void Uart::try_start_tx(Picos at) {
  if (tx_frame_ || tx_fifo_.empty() || !transmitter_on() || break_on()) return;
  const Timing& timing_now = timing();
  if (!timing_now.clock.valid()) {
    if (!reported_no_baud_clock_) {
      regs_.guest_error(
          "transmitter has data but no baud clock (IBRD=0 latched or no clock source); "
          "nothing is sent");
      reported_no_baud_clock_ = true;
    }
    return;
  }
  const std::size_t before = tx_fifo_.size();
  TxFrame frame;
  frame.data = tx_fifo_.front() & data_mask();
  tx_fifo_.pop_front();
  if (!(ctl() & kEot) && before > tx_level() && tx_fifo_.size() <= tx_level()) ris_->set_bits(kTxRis, true);

  std::array<bool, 12> slots{};  // slot 0: the start bit
  unsigned count = 1;
  for (unsigned bit = 0; bit < data_bits(); ++bit) slots[count++] = (frame.data >> bit) & 1;
  if ((lcrh() & kPen) || nine_bit_mode()) {
    frame.ninth = ninth_bit_of(frame.data);
    slots[count++] = frame.ninth;
  }
  for (unsigned bit = 0; bit < stop_bits(); ++bit) slots[count++] = true;

  bool level = true;
  for (unsigned k = 0; k < count; ++k) {
    if (slots[k] == level) continue;
    level = slots[k];
    frame.edges[frame.edge_count++] = {at + timing_now.spans[k], level};
  }
  frame.end = at + timing_now.spans[count];
  tx_frame_ = std::move(frame);
  emit_tx_edges_until(at);
}

void Uart::finish_tx_frame() {
  emit_tx_edges_until(tx_frame_->end);
  const Picos end = tx_frame_->end;
  const std::uint8_t data = tx_frame_->data;
  const bool ninth = tx_frame_->ninth;
  tx_frame_.reset();
  if (break_on()) set_tx_line(false, end);
  if ((ctl() & kLbe) && uart_enabled() && (ctl() & kRxe)) receive(data, ninth && nine_bit_mode(), end);
  if (tx_listener_) tx_listener_(data, end);
  try_start_tx(end);
  if ((ctl() & kEot) && !tx_frame_ && tx_fifo_.empty()) ris_->set_bits(kTxRis, true);
}

void Uart::start_rx_frame(Picos at) {
  rx_frame_ = RxFrame{at + timing().spans[timing().frame_bits], data_mask()};
}

void Uart::finish_rx_frame() {
  const HostChar received = host_rx_.front();
  host_rx_.pop_front();
  const RxFrame frame = *rx_frame_;
  rx_frame_.reset();
  rx_line_free_ = frame.end;
  const auto entry =
      static_cast<std::uint16_t>((received.byte & frame.data_mask) | ((received.flags & 0xF) << 8));
  receive(entry, received.address, frame.end);
}

// A character off the line: in 9-bit mode only our address and the data after it are kept.
void Uart::receive(std::uint16_t entry, bool address, Picos at) {
  if (nine_bit_mode()) {
    const std::uint32_t own = regs_.value(kNineBitAddr) & 0xFF, mask = regs_.value(kNineBitMask) & 0xFF;
    if (address) {
      address_matched_ = (((entry & 0xFF) ^ own) & mask) == 0;
      if (address_matched_) ris_->set_bits(kNineBitRis, true);
    }
    if (!address_matched_) return;
  }
  land_in_rx_fifo(entry, at);
}

void Uart::land_in_rx_fifo(std::uint16_t entry, Picos at) {
  timeout_from_ = at;
  receive_timeout_armed_ = true;
  if (rx_fifo_.size() >= fifo_depth()) {
    rsr_->set(rsr_->value() | kRsrOe);
    ris_->set_bits(kOeRis, true);
    overrun_pending_ = true;
    return;
  }
  if (overrun_pending_) {
    entry |= kEntryOe;
    overrun_pending_ = false;
  }
  rx_fifo_.push_back(entry);
  if (entry & kEntryOe) rsr_->set(rsr_->value() | kRsrOe);
  ris_->set(ris_->value() | ((entry >> 1) & 0x780));  // DR bits FE..OE (8..11) map to RIS bits 7..10
  if (rx_fifo_.size() >= rx_level()) ris_->set_bits(kRxRis, true);
}

void Uart::set_tx_line(bool level, Picos at) {
  if (level == tx_line_) return;
  tx_line_ = level;
  signals_.signal_changed(signal_id(tx_signal_), level, at);
}

// ---------------------------------------------------------------------------------------------
// The RX pin

// The changes come in time order from each source, but possibly after we advanced past them (the
// bus advances one model after the other): a change heard late keeps its own time, and the
// samples before it are decided at once (the source has no earlier change left to report).
void Uart::rx_pin_changed(bool level, Picos when) {
  // From our own advance (TX looped to RX) it is in order; a late one must not move us further.
  if (!advancing_ && when > now_) advance_to(when);
  const Picos at = std::max(when, last_rx_pin_change_);
  if (level == rx_pin_) return;
  rx_pin_ = level;
  last_rx_pin_change_ = at;
  if (pin_frame_) {
    rx_pin_edges_.emplace_back(at, level);
  } else if (!level && pin_receiver_on()) {
    start_pin_frame(at);
  }
  while (!advancing_ && pin_frame_ && pin_frame_->check_at < at && pin_frame_->check_at <= now_) {
    const Picos t = pin_frame_->check_at;
    decide_pin_frame();
    update_irq(t);
  }
}

// The pin feeds the receiver while it is enabled, has a baud clock, is not in loopback (the
// receiver then hears its own TX) and no host character is on the line.
bool Uart::pin_receiver_on() const { return receiving_host() && !rx_frame_; }

// A falling edge on an idle line: a start bit, validated at its middle.
void Uart::start_pin_frame(Picos at) {
  PinFrame frame;
  frame.start = at;
  frame.clock = bit_clock();
  frame.data_bits = data_bits();
  frame.ninth_slot = (lcrh() & kPen) || nine_bit_mode();
  frame.check_at = at + frame.clock.half_span(1);
  pin_frame_ = frame;
  rx_pin_edges_.clear();
}

bool Uart::edge_until(Picos t) const { return !rx_pin_edges_.empty() && rx_pin_edges_.front().first <= t; }

bool Uart::rx_pin_level_at(Picos t) const {
  bool level = false;  // the start edge
  for (const auto& [when, edge_level] : rx_pin_edges_) {
    if (when > t) break;
    level = edge_level;
  }
  return level;
}

// Each bit sampled at its middle; the entry as DR gives it (data, FE/PE in bits 9:8).
std::uint16_t Uart::sample_pin_frame(bool& stop_bit, bool& all_low, bool& address) const {
  const PinFrame& f = *pin_frame_;
  const auto sample = [&](unsigned slot) { return rx_pin_level_at(f.start + f.clock.half_span(2 * slot + 1)); };
  std::uint16_t data = 0;
  for (unsigned bit = 0; bit < f.data_bits; ++bit) data |= static_cast<std::uint16_t>(sample(1 + bit)) << bit;
  const bool ninth = f.ninth_slot && sample(1 + f.data_bits);
  stop_bit = sample(1 + f.data_bits + (f.ninth_slot ? 1 : 0));
  all_low = data == 0 && !ninth && !stop_bit;
  std::uint16_t entry = data;
  address = nine_bit_mode() && ninth;  // 9-bit mode: the ninth bit marks an address, no parity
  if (!nine_bit_mode() && f.ninth_slot && ninth != ninth_bit_of(static_cast<std::uint8_t>(data))) {
    entry |= static_cast<std::uint16_t>(kParity) << 8;
  }
  if (!stop_bit) entry |= static_cast<std::uint16_t>(kFraming) << 8;
  return entry;
}

void Uart::decide_pin_frame() {
  PinFrame& f = *pin_frame_;
  const Picos t = f.check_at;
  if (!pin_receiver_on()) {  // the receiver was turned off (or a host character took the line)
    resume_pin_receiver(t);
    return;
  }
  switch (f.stage) {
    case PinFrame::Stage::Start:
      if (rx_pin_level_at(t)) {  // a glitch, not a start bit
        resume_pin_receiver(t);
        return;
      }
      f.stage = PinFrame::Stage::Stop;
      f.check_at = f.start + f.clock.half_span(2 * (1 + f.data_bits + (f.ninth_slot ? 1 : 0)) + 1);
      return;
    case PinFrame::Stage::Stop: {
      bool stop_bit = false, all_low = false, address = false;
      const std::uint16_t entry = sample_pin_frame(stop_bit, all_low, address);
      // Low from the start edge on, through the stop bit: a break if it lasts the whole frame.
      if (all_low && !edge_until(t)) {
        f.stage = PinFrame::Stage::Break;
        f.framed_entry = entry;
        f.check_at = f.start + f.clock.span(1 + f.data_bits + (f.ninth_slot ? 1 : 0) + stop_bits());
        return;
      }
      receive(entry, address, t);
      break;
    }
    case PinFrame::Stage::Break: {
      std::uint16_t entry = f.framed_entry;
      if (!edge_until(t)) entry |= static_cast<std::uint16_t>(kBreak) << 8;  // one NUL per break
      receive(entry, false, t);
      break;
    }
  }
  resume_pin_receiver(t);
}

// The frame is decided at `after`: the line is free for the host, and the next falling edge after
// `after` (already heard if the pin reported late) starts the next frame.
void Uart::resume_pin_receiver(Picos after) {
  pin_frame_.reset();
  rx_line_free_ = std::max(rx_line_free_, after);
  std::deque<std::pair<Picos, bool>> later;
  for (const auto& edge : rx_pin_edges_)
    if (edge.first > after) later.push_back(edge);
  rx_pin_edges_.clear();
  while (!later.empty() && later.front().second) later.pop_front();
  if (later.empty() || !pin_receiver_on()) return;
  start_pin_frame(later.front().first);
  later.pop_front();
  rx_pin_edges_ = std::move(later);
}

// ---------------------------------------------------------------------------------------------
// Host side

void Uart::host_receive(std::uint8_t byte, std::uint8_t error_flags, Picos when) {
  if (error_flags & ~0xFu) regs_.unimplemented_once("host_receive: error flags other than FE/PE/BE/OE ignored");
  host_rx_.push_back(HostChar{byte, static_cast<std::uint8_t>(error_flags & 0xF), false, std::max(when, now_)});
}

void Uart::host_receive_9bit(std::uint16_t word, Picos when) {
  host_rx_.push_back(HostChar{static_cast<std::uint8_t>(word), 0, (word & 0x100) != 0, std::max(when, now_)});
}

std::size_t Uart::host_rx_pending() const { return host_rx_.size(); }

// ---------------------------------------------------------------------------------------------
// Derived configuration

// Asked after every access and at every event: worked out again only after a write that can
// change it (LCRH, which latches the divisors; CTL, for HSE; CC; 9BITADDR) or a clock change.
const Uart::Timing& Uart::fill_timing() const {
  Timing& t = timing_;
  t.filled = true;
  const std::uint32_t hz = clock_hz(), hse = ctl() & kHse;
  const bool nine = nine_bit_mode();
  t.frame_bits = 1 + data_bits() + (((lcrh() & kPen) || nine) ? 1 : 0) + stop_bits();
  t.clock = {};
  if (hz != 0 && latched_ibrd_ != 0) {
    const std::uint64_t clk_div = hse ? 8 : 16;
    t.clock.num = static_cast<unsigned __int128>(clk_div * (64 * latched_ibrd_ + latched_fbrd_)) * kPicosPerSecond;
    t.clock.den = 64 * std::uint64_t{hz};
  }
  for (unsigned k = 0; k < t.spans.size(); ++k) t.spans[k] = t.clock.valid() ? t.clock.span(k) : 0;
  t.timeout_span = t.clock.valid() ? t.clock.span(kReceiveTimeoutBits) : 0;
  return t;
}

std::uint32_t Uart::clock_hz() const {
  switch (cc()) {
    case kCsSysclk: return clocks_.sysclk_hz();
    case kCsPiosc: return ClockTree::kPioscHz;
    default: return 0;
  }
}

double Uart::baud() const {
  if (!timing().clock.valid()) return 0.0;
  const double clk_div = (ctl() & kHse) ? 8.0 : 16.0;
  return clock_hz() / (clk_div * (latched_ibrd_ + latched_fbrd_ / 64.0));
}

unsigned Uart::data_bits() const { return 5 + ((lcrh() >> kWlenShift) & 3); }

char Uart::parity() const {
  const std::uint32_t l = lcrh();
  if (!(l & kPen)) return 'N';
  if (l & kSps) return (l & kEps) ? 'S' : 'M';
  return (l & kEps) ? 'E' : 'O';
}

unsigned Uart::stop_bits() const { return (lcrh() & kStp2) ? 2 : 1; }

unsigned Uart::frame_bits() const { return timing().frame_bits; }

std::uint8_t Uart::data_mask() const { return static_cast<std::uint8_t>((1u << data_bits()) - 1); }

std::size_t Uart::fifo_depth() const { return (lcrh() & kFen) ? kFifoDepth : 1; }

std::size_t Uart::rx_level() const {
  if (!(lcrh() & kFen)) return 1;
  return kFifoLevels[std::min<std::size_t>((ifls_->value() >> 3) & 7, kFifoLevels.size() - 1)];
}

std::size_t Uart::tx_level() const {
  if (!(lcrh() & kFen)) return 0;
  return kFifoLevels[std::min<std::size_t>(ifls_->value() & 7, kFifoLevels.size() - 1)];
}

bool Uart::uart_enabled() const { return ctl() & kUarten; }
bool Uart::transmitter_on() const { return (ctl() & kUarten) && (ctl() & kTxe); }
bool Uart::receiving_host() const {
  return (ctl() & kUarten) && (ctl() & kRxe) && !(ctl() & kLbe) && timing().clock.valid();
}
bool Uart::break_on() const { return lcrh() & kBrk; }
bool Uart::nine_bit_mode() const { return nine_bit_addr_->value() & kNineBitEn; }

}  // namespace boardsim
