#include "models/uart.h"
#include "bus/hex.h"
#include "bus/register_block.h"

#include "bus/byte_lanes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>

namespace boardsim {
namespace {

enum Offset : std::uint32_t {
  kDr = 0x000,
  kRsrEcr = 0x004,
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
  kIdFirst = 0xFD0,
  kIdLast = 0xFFC,
};

// FR
constexpr std::uint32_t kTxfe = 1u << 7, kRxff = 1u << 6, kTxff = 1u << 5, kRxfe = 1u << 4,
                        kBusy = 1u << 3;
// LCRH
constexpr std::uint32_t kSps = 1u << 7, kFen = 1u << 4, kStp2 = 1u << 3, kEps = 1u << 2,
                        kPen = 1u << 1, kBrk = 1u << 0;
constexpr unsigned kWlenShift = 5;
// CTL
constexpr std::uint32_t kCtsen = 1u << 15, kRtsen = 1u << 14, kRts = 1u << 11, kRxe = 1u << 9,
                        kTxe = 1u << 8, kLbe = 1u << 7, kHse = 1u << 5, kEot = 1u << 4,
                        kSmart = 1u << 3, kSirlp = 1u << 2, kSiren = 1u << 1, kUarten = 1u << 0;
constexpr std::uint32_t kCtlWritable =
    kCtsen | kRtsen | kRts | kRxe | kTxe | kLbe | kHse | kEot | kSmart | kSirlp | kSiren | kUarten;
// RIS / IM / MIS / ICR
constexpr std::uint32_t kOeRis = 1u << 10, kRtRis = 1u << 6, kTxRis = 1u << 5, kRxRis = 1u << 4;
constexpr std::uint32_t kInterruptBits = 0x17F2;  // 9BIT, OE, BE, PE, FE, RT, TX, RX, CTS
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
constexpr std::uint32_t kPpValue = 0x3;
// PeriphID4-7, PeriphID0-3, PCellID0-3 (0xFD0 .. 0xFFC).
constexpr std::array<std::uint32_t, 12> kIdRegisters = {0x00, 0x00, 0x00, 0x00, 0x60, 0x00,
                                                        0x18, 0x01, 0x0D, 0xF0, 0x05, 0xB1};


constexpr RegisterName kRegisterNames[] = {
    {kDr, "DR"},     {kRsrEcr, "RSR/ECR"}, {kFr, "FR"},       {kIlpr, "ILPR"},           {kIbrd, "IBRD"},
    {kFbrd, "FBRD"}, {kLcrh, "LCRH"},      {kCtl, "CTL"},     {kIfls, "IFLS"},           {kIm, "IM"},
    {kRis, "RIS"},   {kMis, "MIS"},        {kIcr, "ICR"},     {kDmactl, "DMACTL"},       {kNineBitAddr, "9BITADDR"},
    {kNineBitMask, "9BITAMASK"},           {kPp, "PP"},       {kCc, "CC"},
};

std::string register_name(std::uint32_t reg) {
  if (const char* name = boardsim::register_name(kRegisterNames, reg)) return name;
  return "offset " + hex(reg);
}

Signal tx_signal_of(int index) {
  switch (index) {
    case 1: return Signal::U1Tx;
    case 2: return Signal::U2Tx;
    default: return Signal::U0Tx;
  }
}

}  // namespace

Picos Uart::BitClock::span(unsigned bits) const {
  return static_cast<Picos>((bits * num + den / 2) / den);
}

Uart::Uart(int index, const ClockTree& clocks, SimLog& log, SignalSink& signals)
    : name_("uart" + std::to_string(index)),
      tx_signal_(tx_signal_of(index)),
      clocks_(clocks),
      log_(log),
      signals_(signals) {
  if (index < 0 || index > 2) log_.unimplemented(name_, "only UART0-2 are routed to a TX signal");
}

std::string_view Uart::name() const { return name_; }

void Uart::set_tx_listener(std::function<void(std::uint8_t, Picos)> listener) {
  tx_listener_ = std::move(listener);
}

// ---------------------------------------------------------------------------------------------
// Bus access

bool Uart::read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) {
  advance_to(now);
  return read_lanes(
      offset, size, value, [&](std::uint32_t reg) { return read_register(reg); },
      [&] { guest_error("misaligned or odd-sized read at " + hex(offset) + " ignored"); });
}

bool Uart::write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) {
  advance_to(now);
  return write_lanes(
      offset, size, value,
      [&](std::uint32_t reg, std::uint32_t bits, std::uint32_t mask) { write_register(reg, bits, mask, now); },
      [&] { guest_error("misaligned or odd-sized write at " + hex(offset) + " ignored"); });
}

std::uint32_t Uart::read_register(std::uint32_t reg) {
  if (reg >= kIdFirst && reg <= kIdLast) return kIdRegisters[(reg - kIdFirst) / 4];
  switch (reg) {
    case kDr: return read_data();
    case kRsrEcr: return rsr_;
    case kFr: return flags();
    case kIlpr: return ilpr_;
    case kIbrd: return ibrd_;
    case kFbrd: return fbrd_;
    case kLcrh: return lcrh_;
    case kCtl: return ctl_;
    case kIfls: return ifls_;
    case kIm: return im_;
    case kRis: return ris_;
    case kMis: return ris_ & im_;
    case kDmactl: return dmactl_;
    case kNineBitAddr: return nine_bit_addr_;
    case kNineBitMask: return nine_bit_mask_;
    case kPp: return kPpValue;
    case kCc: return cc_;
    case kIcr: guest_error("read of write-only ICR"); return 0;
    default: guest_error("read of unknown " + register_name(reg)); return 0;
  }
}

void Uart::write_register(std::uint32_t reg, std::uint32_t value, std::uint32_t lanes, Picos now) {
  // Registers without side effects merge the written byte lanes into the stored value.
  auto merge = [&](std::uint32_t& field, std::uint32_t writable) {
    if (value & ~writable) {
      guest_error(register_name(reg) + ": reserved bits written (" + hex(value & ~writable) + ")");
    }
    field = (field & ~lanes) | (value & lanes & writable);
  };
  if (reg >= kIdFirst && reg <= kIdLast) {
    guest_error("write to read-only ID register " + hex(reg) + " ignored");
    return;
  }
  switch (reg) {
    case kDr: write_data(value, now); return;
    case kRsrEcr: rsr_ = 0; return;
    case kIlpr: merge(ilpr_, 0xFF); return;
    case kIbrd: merge(ibrd_, 0xFFFF); return;
    case kFbrd: merge(fbrd_, 0x3F); return;
    case kLcrh: {
      std::uint32_t next = lcrh_;
      merge(next, 0xFF);
      write_lcrh(next, now);
      return;
    }
    case kCtl: {
      std::uint32_t next = ctl_;
      merge(next, kCtlWritable);
      write_ctl(next, now);
      return;
    }
    case kIfls: {
      std::uint32_t next = ifls_;
      merge(next, 0x3F);
      write_ifls(next);
      return;
    }
    case kIm: {
      const std::uint32_t old = im_;
      merge(im_, kInterruptBits);
      if (im_ & ~old) {
        log_.unimplemented(name_, "interrupt delivery is not modelled (IM=" + hex(im_) + ")");
      }
      return;
    }
    case kIcr:
      if (reserved_bits(value, kInterruptBits)) guest_error("ICR: reserved bits written (" + hex(value) + ")");
      ris_ = write_one_to_clear(ris_, value, kInterruptBits);
      return;
    case kDmactl: {
      const std::uint32_t old = dmactl_;
      merge(dmactl_, 0x7);
      if (dmactl_ & ~old)
        log_.unimplemented(name_, "DMA is not modelled (DMACTL=" + hex(dmactl_) + ")");
      return;
    }
    case kNineBitAddr: {
      const std::uint32_t old = nine_bit_addr_;
      merge(nine_bit_addr_, kNineBitEn | 0xFF);
      unimplemented_if_newly_set(old, nine_bit_addr_, kNineBitEn, "9-bit mode (9BITADDR.9BITEN)");
      return;
    }
    case kNineBitMask: merge(nine_bit_mask_, 0xFF); return;
    case kCc: {
      std::uint32_t next = cc_;
      merge(next, 0xF);
      write_cc(next, now);
      return;
    }
    case kFr:
    case kRis:
    case kMis:
    case kPp: guest_error("write to read-only " + register_name(reg) + " ignored"); return;
    default: guest_error("write to unknown " + register_name(reg) + " ignored"); return;
  }
}

// ---------------------------------------------------------------------------------------------
// Registers with side effects

void Uart::write_data(std::uint32_t value, Picos now) {
  if (value & ~0xFFu) guest_error("DR: bits above the data byte written (" + hex(value) + ")");
  if (tx_fifo_.size() >= fifo_depth()) {
    guest_error("DR write while TX FIFO full: character " + hex(value & 0xFF) + " discarded");
    return;
  }
  tx_fifo_.push_back(static_cast<std::uint8_t>(value));
  if (tx_fifo_.size() > tx_level()) ris_ &= ~kTxRis;
  try_start_tx(now);
}

std::uint32_t Uart::read_data() {
  if (rx_fifo_.empty()) return 0;
  const std::uint16_t entry = rx_fifo_.front();
  rx_fifo_.pop_front();
  rsr_ |= (entry >> 8) & 0xF;
  if (rx_fifo_.size() < rx_level()) ris_ &= ~kRxRis;
  if (rx_fifo_.empty()) {
    ris_ &= ~kRtRis;
    receive_timeout_armed_ = false;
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

void Uart::write_lcrh(std::uint32_t value, Picos now) {
  const std::uint32_t old = lcrh_;
  if (uart_enabled() && ((old ^ value) & ~kBrk)) {
    guest_error("LCRH changed from " + hex(old) + " to " + hex(value) +
                " while the UART is enabled (clear UARTEN and wait for BUSY=0 first)");
  }
  lcrh_ = value;
  latched_ibrd_ = ibrd_;
  latched_fbrd_ = fbrd_;
  reported_no_baud_clock_ = false;
  // Latching IBRD=0 on a stopped UART is the normal first step of a reconfiguration (clearing
  // FEN before the divisors are written); only a running UART left without a baud clock is wrong.
  if (latched_ibrd_ == 0 && uart_enabled()) {
    guest_error("LCRH write latched IBRD=0" +
                (latched_fbrd_ ? " with FBRD=" + hex(latched_fbrd_) : std::string()) +
                ": no baud clock, nothing will be sent or received");
  }
  if ((old & kFen) && !(value & kFen)) tx_fifo_.clear();
  if (!tx_frame_) set_tx_line(!break_on(), now);
  after_configuration_change(now);
}

void Uart::write_ctl(std::uint32_t value, Picos now) {
  const std::uint32_t old = ctl_;
  if ((old & kUarten) && (value & kUarten) && ((old ^ value) & ~kRts)) {
    guest_error("CTL changed from " + hex(old) + " to " + hex(value) +
                " while the UART is enabled (results are unpredictable on the chip)");
  }
  unimplemented_if_newly_set(old, value, kEot, "end-of-transmission interrupt mode (CTL.EOT)");
  unimplemented_if_newly_set(old, value, kSiren, "IrDA SIR (CTL.SIREN)");
  unimplemented_if_newly_set(old, value, kSirlp, "IrDA low power (CTL.SIRLP)");
  unimplemented_if_newly_set(old, value, kSmart, "ISO 7816 smart card (CTL.SMART)");
  unimplemented_if_newly_set(old, value, kCtsen, "CTS flow control (CTL.CTSEN)");
  unimplemented_if_newly_set(old, value, kRtsen, "RTS flow control (CTL.RTSEN)");
  ctl_ = value;
  after_configuration_change(now);
}

void Uart::write_ifls(std::uint32_t value) {
  const std::uint32_t rx = (value >> 3) & 7, tx = value & 7;
  if (rx >= kFifoLevels.size() || tx >= kFifoLevels.size()) {
    guest_error("IFLS: reserved level code in " + hex(value) + " (treated as 7/8)");
  }
  ifls_ = value;
}

void Uart::write_cc(std::uint32_t value, Picos now) {
  if (value != kCsSysclk && value != kCsPiosc) {
    guest_error("CC: reserved clock source " + hex(value) + " (no baud clock)");
  }
  cc_ = value;
  reported_no_baud_clock_ = false;
  after_configuration_change(now);
}

void Uart::clock_changed(Picos now) {
  advance_to(now);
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

void Uart::advance_to(Picos now) {
  now = std::max(now, now_);
  for (;;) {
    const std::optional<Picos> tx_end = tx_frame_ ? std::optional(tx_frame_->end) : std::nullopt;
    const std::optional<Picos> rx_end = rx_frame_ ? std::optional(rx_frame_->end) : std::nullopt;
    const std::optional<Picos> rx_start = next_rx_start();
    const std::optional<Picos> timeout = receive_timeout_at();
    std::optional<Picos> next;
    for (const auto& t : {tx_end, rx_end, rx_start, timeout}) {
      if (t && (!next || *t < *next)) next = t;
    }
    if (!next || *next > now) break;
    now_ = *next;
    emit_tx_edges_until(now_);
    if (tx_end == next) {
      finish_tx_frame();
    } else if (rx_end == next) {
      finish_rx_frame();
    } else if (rx_start == next) {
      start_rx_frame(now_);
    } else {
      ris_ |= kRtRis;
      receive_timeout_armed_ = false;
    }
  }
  emit_tx_edges_until(now);
  now_ = now;
}

// FR changes only at the model's events and at register writes.
bool Uart::steady_read(std::uint32_t offset, unsigned size) const {
  return (offset & ~3u) == kFr && offset % size == 0;
}

Picos Uart::next_event() const {
  Picos next = kNever;
  if (tx_frame_) {
    next = tx_frame_->end;
    if (tx_frame_->next_edge < tx_frame_->edge_count) next = std::min(next, tx_frame_->edges[tx_frame_->next_edge].first);
  }
  if (rx_frame_) next = std::min(next, rx_frame_->end);
  if (const auto start = next_rx_start()) next = std::min(next, *start);
  if (const auto timeout = receive_timeout_at()) next = std::min(next, *timeout);
  return next;
}

std::optional<Picos> Uart::next_rx_start() const {
  if (rx_frame_ || host_rx_.empty() || !receiving_host()) return std::nullopt;
  return std::max(host_rx_.front().when, rx_line_free_);
}

std::optional<Picos> Uart::receive_timeout_at() const {
  if (!receive_timeout_armed_ || rx_fifo_.empty()) return std::nullopt;
  const BitClock clock = bit_clock();
  if (!clock.valid()) return std::nullopt;
  return last_rx_landing_ + clock.span(kReceiveTimeoutBits);
}

void Uart::emit_tx_edges_until(Picos t) {
  if (!tx_frame_) return;
  auto& edges = tx_frame_->edges;
  while (tx_frame_->next_edge < tx_frame_->edge_count && edges[tx_frame_->next_edge].first <= t) {
    const auto [when, level] = edges[tx_frame_->next_edge++];
    set_tx_line(level, when);
  }
}

void Uart::try_start_tx(Picos at) {
  if (tx_frame_ || tx_fifo_.empty() || !transmitter_on() || break_on()) return;
  const BitClock clock = bit_clock();
  if (!clock.valid()) {
    if (!reported_no_baud_clock_) {
      guest_error(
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
  if (before > tx_level() && tx_fifo_.size() <= tx_level()) ris_ |= kTxRis;

  std::array<bool, 12> slots{};  // slot 0: the start bit
  unsigned count = 1;
  for (unsigned bit = 0; bit < data_bits(); ++bit) slots[count++] = (frame.data >> bit) & 1;
  if (lcrh_ & kPen) {
    const bool odd_ones = std::popcount(frame.data) & 1;
    const bool parity_bit =
        (lcrh_ & kSps) ? !(lcrh_ & kEps) : ((lcrh_ & kEps) ? odd_ones : !odd_ones);
    slots[count++] = parity_bit;
  }
  for (unsigned bit = 0; bit < stop_bits(); ++bit) slots[count++] = true;

  bool level = true;
  for (unsigned k = 0; k < count; ++k) {
    if (slots[k] == level) continue;
    level = slots[k];
    frame.edges[frame.edge_count++] = {at + clock.span(k), level};
  }
  frame.end = at + clock.span(count);
  tx_frame_ = std::move(frame);
  emit_tx_edges_until(at);
}

void Uart::finish_tx_frame() {
  emit_tx_edges_until(tx_frame_->end);
  const Picos end = tx_frame_->end;
  const std::uint8_t data = tx_frame_->data;
  tx_frame_.reset();
  if (break_on()) set_tx_line(false, end);
  if ((ctl_ & kLbe) && uart_enabled() && (ctl_ & kRxe)) land_in_rx_fifo(data, end);
  if (tx_listener_) tx_listener_(data, end);
  try_start_tx(end);
}

void Uart::start_rx_frame(Picos at) {
  rx_frame_ = RxFrame{at + bit_clock().span(frame_bits()), data_mask()};
}

void Uart::finish_rx_frame() {
  const HostChar received = host_rx_.front();
  host_rx_.pop_front();
  const RxFrame frame = *rx_frame_;
  rx_frame_.reset();
  rx_line_free_ = frame.end;
  const auto entry =
      static_cast<std::uint16_t>((received.byte & frame.data_mask) | ((received.flags & 0xF) << 8));
  land_in_rx_fifo(entry, frame.end);
}

void Uart::land_in_rx_fifo(std::uint16_t entry, Picos at) {
  last_rx_landing_ = at;
  receive_timeout_armed_ = true;
  if (rx_fifo_.size() >= fifo_depth()) {
    rsr_ |= kRsrOe;
    ris_ |= kOeRis;
    overrun_pending_ = true;
    return;
  }
  if (overrun_pending_) {
    entry |= kEntryOe;
    overrun_pending_ = false;
  }
  rx_fifo_.push_back(entry);
  if (entry & kEntryOe) rsr_ |= kRsrOe;
  ris_ |= (entry >> 1) & 0x780;  // DR bits FE..OE (8..11) map to RIS bits 7..10
  if (rx_fifo_.size() >= rx_level()) ris_ |= kRxRis;
}

void Uart::set_tx_line(bool level, Picos at) {
  if (level == tx_line_) return;
  tx_line_ = level;
  signals_.signal_changed(signal_id(tx_signal_), level, at);
}

// ---------------------------------------------------------------------------------------------
// Host side

void Uart::host_receive(std::uint8_t byte, std::uint8_t error_flags, Picos when) {
  if (error_flags & ~0xFu) {
    log_.unimplemented(name_, "host_receive: error flags other than FE/PE/BE/OE ignored");
  }
  host_rx_.push_back(
      HostChar{byte, static_cast<std::uint8_t>(error_flags & 0xF), std::max(when, now_)});
}

std::size_t Uart::host_rx_pending() const { return host_rx_.size(); }

// ---------------------------------------------------------------------------------------------
// Derived configuration

Uart::BitClock Uart::bit_clock() const {
  const std::uint64_t hz = clock_hz();
  if (hz == 0 || latched_ibrd_ == 0) return {};
  const std::uint64_t clk_div = (ctl_ & kHse) ? 8 : 16;
  BitClock clock;
  clock.num = static_cast<unsigned __int128>(clk_div * (64 * latched_ibrd_ + latched_fbrd_)) *
              kPicosPerSecond;
  clock.den = 64 * hz;
  return clock;
}

std::uint32_t Uart::clock_hz() const {
  switch (cc_) {
    case kCsSysclk: return clocks_.sysclk_hz();
    case kCsPiosc: return ClockTree::kPioscHz;
    default: return 0;
  }
}

double Uart::baud() const {
  if (!bit_clock().valid()) return 0.0;
  const double clk_div = (ctl_ & kHse) ? 8.0 : 16.0;
  return clock_hz() / (clk_div * (latched_ibrd_ + latched_fbrd_ / 64.0));
}

unsigned Uart::data_bits() const { return 5 + ((lcrh_ >> kWlenShift) & 3); }

char Uart::parity() const {
  if (!(lcrh_ & kPen)) return 'N';
  if (lcrh_ & kSps) return (lcrh_ & kEps) ? 'S' : 'M';
  return (lcrh_ & kEps) ? 'E' : 'O';
}

unsigned Uart::stop_bits() const { return (lcrh_ & kStp2) ? 2 : 1; }

unsigned Uart::frame_bits() const {
  return 1 + data_bits() + ((lcrh_ & kPen) ? 1 : 0) + stop_bits();
}

std::uint8_t Uart::data_mask() const { return static_cast<std::uint8_t>((1u << data_bits()) - 1); }

std::size_t Uart::fifo_depth() const { return (lcrh_ & kFen) ? kFifoDepth : 1; }

std::size_t Uart::rx_level() const {
  if (!(lcrh_ & kFen)) return 1;
  return kFifoLevels[std::min<std::size_t>((ifls_ >> 3) & 7, kFifoLevels.size() - 1)];
}

std::size_t Uart::tx_level() const {
  if (!(lcrh_ & kFen)) return 0;
  return kFifoLevels[std::min<std::size_t>(ifls_ & 7, kFifoLevels.size() - 1)];
}

bool Uart::uart_enabled() const { return ctl_ & kUarten; }
bool Uart::transmitter_on() const { return (ctl_ & kUarten) && (ctl_ & kTxe); }
bool Uart::receiving_host() const {
  return (ctl_ & kUarten) && (ctl_ & kRxe) && !(ctl_ & kLbe) && bit_clock().valid();
}
bool Uart::break_on() const { return lcrh_ & kBrk; }

// ---------------------------------------------------------------------------------------------
// Logging

void Uart::guest_error(const std::string& message) { log_.guest_error(name_, message); }

void Uart::unimplemented_if_newly_set(std::uint32_t old_value, std::uint32_t new_value,
                                      std::uint32_t bit, const char* what) {
  if ((new_value & bit) && !(old_value & bit)) {
    log_.unimplemented(name_, std::string(what) + " is not modelled");
  }
}

}  // namespace boardsim
