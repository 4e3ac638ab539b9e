// UART model (UART0-7, 0x4000C000 + 0x1000 * index), on the register toolkit: the registers are
// declared once in uart.cpp (offset, name, reset, field access) and the collection does the bus
// side; this model adds the FIFOs, the line and the interrupt.
//
// Models: the data register with 16-deep TX/RX FIFOs or 1-deep holding registers (LCRH.FEN), the
// receive status (RSR, cleared by any write to ECR), the flags (FR), the baud divisors latched by
// an LCRH write, the frame format (5-8 data bits, parity none/odd/even/stick, 1 or 2 stop bits,
// break), the baud clock (CC: system clock or PIOSC, CTL.HSE /8 or /16), internal loopback
// (CTL.LBE), 9-bit address mode (9BITADDR/9BITAMASK), the raw interrupt flags with IM/MIS/ICR and
// one interrupt output (output 0; the board's table wires it to the NVIC), and the read-only PP
// and ID registers. The TX line is driven edge by edge at exact times onto the UART's TX signal
// (models/signals.h: the pin mux puts it on a pin); the host side receives each character through
// a listener when its stop bit has been sent, and feeds characters in with host_receive.
//
// Interrupt flags (RIS), each set at the time of its event:
// - RXRIS: set while the RX FIFO holds at least the IFLS.RX level (2, 4, 8, 12, 14 of 16 for
//   codes 0-4); with FEN=0, one character. Cleared when reads take the FIFO below it, or by ICR.
// - TXRIS: set when the TX FIFO drains down through the IFLS.TX level (from above it to at most
//   2, 4, 8, 12, 14 entries); with FEN=0, when the holding register empties. Cleared when writes
//   lift the FIFO above the level, or by ICR. Never set by enabling the interrupt alone. With
//   CTL.EOT: set when the last stop bit has been sent and the TX FIFO is empty (cleared by a write).
// - RTRIS (receive time-out): the RX FIFO is not empty and 32 bit periods passed since the last
//   character entered it or the guest last read one (a read that leaves data restarts the count).
//   Cleared when the FIFO is read empty, or by ICR.
// - FERIS/PERIS/BERIS: when a character with that error enters the RX FIFO; OERIS when a
//   character arrives with the FIFO full (it is lost, the next one stored carries OE in DR).
// - 9BITRIS: in 9-bit mode, when a received address matches ADDR under MASK.
// The interrupt output is high while RIS & IM is not 0.
//
// 9-bit mode (9BITADDR.9BITEN): a frame has a ninth bit after the data bits in place of the parity
// bit (present without PEN too): transmitted as LCRH's parity settings give it (PEN with SPS and
// EPS=0 sends 1, an address; EPS=1 sends 0, data; without PEN 0), received from the host side as
// the word's bit 8 (host_receive_9bit). A received address that matches is stored in the RX FIFO
// and raises 9BITRIS; the data after it are stored until an address that does not match, and
// addresses that do not match and the data after them are dropped. No parity check in this mode.
//
// Break: LCRH.BRK holds the TX line low once the character on the line has ended. In loopback, a
// break held for a whole frame reaches the receiver as a NUL with BE (and BERIS), once per BRK.
//
// Timing: the bit period is the exact fraction ClkDiv * (IBRD + FBRD/64) / f_clk, so edge k of a
// frame lies at start + round(k * period) ps and long streams do not drift. A character written to
// an idle, enabled transmitter starts its start bit at the time of the write; the next character
// follows the previous stop bit back to back. A frame keeps the timing it started with: a clock or
// divisor change applies from the next frame on. The receive time-out is counted at the baud rate
// in force when it is checked.
//
// Choices where the chip is not documented: a DR write while TXFF is set is discarded (guest
// error). A DR read of an empty RX FIFO returns 0 silently. FR.BUSY is set while the TX FIFO holds
// data or a frame is on the line, whether or not the UART is enabled. In loopback the TX line keeps
// being driven, each sent character lands in the RX FIFO at its stop-bit end, and host characters
// wait. A host frame that started keeps going if the receiver is disabled meanwhile; new ones wait.
// Clearing FEN flushes the TX FIFO (as documented); RX entries beyond a 1-deep register stay
// readable. PeriphID/PCellID values are from knowledge of the part, not confirmed. The receive
// time-out is 32 bit periods with HSE=1 too.
//
// Not modelled (stored, logged once when set, on the "unimplemented" channel): DMA (DMACTL), IrDA
// (SIREN/SIRLP, ILPR), smart card (SMART), modem control (CTSEN/RTSEN/RTS; FR.CTS reads 0, no CTS
// interrupt).
//
// The RX pin (rx_pin_changed; the board passes the level of a pin the mux routes to UnRx, the GPIO
// port never drives it): the receiver decides each frame from the pin's edge times, lazily, at
// the sample points it needs, never per bit clock. A falling edge on an idle line starts a frame
// with the bit period, data bits and parity slot in force then; the start bit is validated at its
// middle (high there: a glitch, ignored); the data bits (LSB first), the parity or ninth bit and
// the (first) stop bit are sampled at their middles, and the character enters the RX FIFO at the
// stop bit's middle, with PE when the parity bit does not match LCRH's (even, odd, stick 1/0)
// and FE when the stop bit reads 0. A second stop bit is not checked (as documented). A line low
// from the start edge through the whole frame (start, data, parity, stop bits) is a break: one
// NUL with BE (and FE, and PE where a 0 parity bit is wrong) at the frame's end, and no further
// character until the line has been high and falls again. The samples are taken at the exact
// middles (the chip's 16x or 8x sample clock puts them within 1/16 or 1/8 of a bit of that).
// The pin feeds the receiver while UARTEN and RXE are set, LBE is clear (loopback hears TX) and a
// baud clock exists; a frame under way when that ends is dropped. Both sources share one line:
// a host character on the line makes the receiver deaf to the pin (a start edge then is not
// heard), and host characters wait for a pin frame to be decided; nothing is interleaved.
//
// Guest errors (logged, never fatal), in the register collection's wording: writes to read-only
// registers or reserved bits, reserved offsets, misaligned accesses; and the model's own: reserved
// CC or IFLS codes, a zero IBRD when LCRH latches it on an enabled UART or when the transmitter
// needs it (nothing is sent or received then), an LCRH or CTL change on an enabled UART (documented as unpredictable). Toggling BRK, and a CTL write that sets
// or clears UARTEN, are the normal way to use the UART and are not reported.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "bus/irq_line.h"
#include "bus/register_model.h"
#include "models/signals.h"

namespace boardsim {

class Uart : public RegisterModel {
 public:
  // Error flags of a received character, as DR bits 11:8 shifted down.
  static constexpr std::uint8_t kFraming = 1, kParity = 2, kBreak = 4, kOverrun = 8;

  Uart(int index, const ClockTree& clocks, SimLog& log, SignalSink& signals);

  bool read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) override;
  void advance_to(Picos now) override;
  Picos next_event() const override;
  // The bit edges on the TX line and the start of a received frame change no interrupt: the core
  // is stopped for them only when a GPIO interrupt could see the TX edges (see the .cpp).
  Picos next_interrupt_event() const override;
  bool steady_read(std::uint32_t offset, unsigned size) const override;
  void clock_changed(Picos now) override;
  // Output 0: the UART's interrupt.
  IrqLine* irq_output(unsigned index) override { return index == 0 ? &irq_ : nullptr; }

  int index() const { return index_; }
  // Host side, receive: queued; delivered into the RX FIFO one frame time apart (at the current
  // baud rate and frame format) while the UART and its receiver are enabled, starting no earlier
  // than `when`. With the FIFO full the character is lost and OE is set as on the chip.
  void host_receive(std::uint8_t byte, std::uint8_t error_flags, Picos when);
  // The same with a ninth bit (bit 8: an address in 9-bit mode).
  void host_receive_9bit(std::uint16_t word, Picos when);
  std::size_t host_rx_pending() const;
  // The receiver's pin side: the level of the UART's RX pin (through the pin mux, the board's
  // nets, a part, a scenario), from `when` on. Frames are decided from the pin's edge times.
  void rx_pin_changed(bool level, Picos when);
  // Called with the time this UART is about to advance to, while the pin feeds its receiver: the
  // owner brings what may drive the RX pin (the other UARTs) to that time first.
  void set_pin_catch_up(std::function<void(Picos)> catch_up) { pin_catch_up_ = std::move(catch_up); }
  // Host side, transmit: called for each character when its stop bit has been sent.
  void set_tx_listener(std::function<void(std::uint8_t byte, Picos when)> listener);

  double baud() const;  // actual rate from the latched divisors, the clock source and HSE; 0 if none
  unsigned data_bits() const;
  char parity() const;  // 'N', 'O', 'E', or stick parity 'M' (always 1) / 'S' (always 0)
  unsigned stop_bits() const;

 private:
  // One bit period as an exact fraction of picoseconds.
  struct BitClock {
    unsigned __int128 num = 0;
    std::uint64_t den = 0;
    bool valid() const { return num != 0 && den != 0; }
    Picos span(unsigned bits) const;
    Picos half_span(unsigned halves) const;  // `halves` half bit periods
  };
  // A frame arriving on the RX pin: its start edge, the timing and format it started with, and
  // the next sample the receiver must decide at.
  struct PinFrame {
    enum class Stage { Start, Stop, Break } stage = Stage::Start;
    Picos start = 0;
    BitClock clock;
    unsigned data_bits = 8;
    bool ninth_slot = false;  // a parity bit or the ninth bit of 9-bit mode
    Picos check_at = 0;
    std::uint16_t framed_entry = 0;  // Stage::Break: the character if the line rises in time
  };
  struct TxFrame {
    std::uint8_t data = 0;
    bool ninth = false;
    Picos end = 0;
    // At most one edge per bit slot: start, 8 data, parity or ninth bit, 2 stop bits.
    std::array<std::pair<Picos, bool>, 12> edges{};
    std::uint8_t edge_count = 0;
    std::uint8_t next_edge = 0;
  };
  struct HostChar {
    std::uint8_t byte;
    std::uint8_t flags;
    bool address;
    Picos when;
  };
  struct RxFrame {
    Picos end;
    std::uint8_t data_mask;
  };

  void declare_registers();
  void declare_interrupt_registers();
  void catch_up(Picos now) override { advance_to(now); }
  void update_irq(Picos now);

  // Register behaviour.
  void write_data(std::uint32_t data, Picos now);
  std::uint32_t read_data(Picos now);
  std::uint32_t flags() const;
  void write_lcrh(std::uint32_t old, Picos now);
  void write_ctl(std::uint32_t old, Picos now);
  void after_configuration_change(Picos now);

  // Event loop helpers.
  struct Due {
    enum class Kind { None, TxEnd, RxEnd, RxStart, Timeout, PinCheck, LoopBreak };
    Picos at = kNever;
    Kind kind = Kind::None;
  };
  Due next_due() const;
  std::optional<Picos> next_rx_start() const;
  std::optional<Picos> receive_timeout_at() const;
  std::optional<Picos> loop_break_at() const;
  void emit_tx_edges_until(Picos t);
  void finish_tx_frame();
  void try_start_tx(Picos at);
  void start_rx_frame(Picos at);
  void finish_rx_frame();
  void receive(std::uint16_t entry, bool address, Picos at);
  void land_in_rx_fifo(std::uint16_t entry, Picos at);
  void set_tx_line(bool level, Picos at);
  // The pin-side receiver.
  bool pin_receiver_on() const;
  void start_pin_frame(Picos at);
  void decide_pin_frame();
  std::uint16_t sample_pin_frame(bool& stop_bit, bool& all_low, bool& address) const;
  bool rx_pin_level_at(Picos t) const;
  bool edge_until(Picos t) const;  // the pin changed since the start edge, at or before t
  void resume_pin_receiver(Picos after);
  bool ninth_bit_of(std::uint8_t data) const;

  // The timing of a frame in the present configuration (the baud clock's source and rate, the
  // latched divisors, HSE, the frame format), kept until a write or a clock change may alter it.
  struct Timing {
    bool filled = false;
    BitClock clock;
    unsigned frame_bits = 0;
    std::array<Picos, 14> spans{};  // spans[k]: k bit periods (edge k of a frame), k <= 13
    Picos timeout_span = 0;         // the receive time-out's 32 bit periods
  };
  const Timing& timing() const { return timing_.filled ? timing_ : fill_timing(); }
  const Timing& fill_timing() const;

  // Derived configuration.
  BitClock bit_clock() const { return timing().clock; }
  std::uint32_t clock_hz() const;
  unsigned frame_bits() const;
  std::uint8_t data_mask() const;
  std::size_t fifo_depth() const;
  std::size_t rx_level() const;
  std::size_t tx_level() const;
  bool uart_enabled() const;
  bool transmitter_on() const;
  bool receiving_host() const;
  bool break_on() const;
  bool nine_bit_mode() const;
  std::uint32_t lcrh() const { return lcrh_->value(); }
  std::uint32_t ctl() const { return ctl_->value(); }
  std::uint32_t cc() const { return cc_->value(); }

  int index_;
  Signal tx_signal_;
  const ClockTree& clocks_;
  SignalSink& signals_;
  std::function<void(std::uint8_t, Picos)> tx_listener_;
  std::function<void(Picos)> pin_catch_up_;
  Register* rsr_ = nullptr;
  Register* ris_ = nullptr;
  Register* im_ = nullptr;
  const Register* lcrh_ = nullptr;
  const Register* ctl_ = nullptr;
  const Register* cc_ = nullptr;
  const Register* nine_bit_addr_ = nullptr;
  const Register* ifls_ = nullptr;
  mutable Timing timing_;
  IrqLine irq_;

  Picos now_ = 0;
  std::uint32_t latched_ibrd_ = 0, latched_fbrd_ = 0;

  std::deque<std::uint8_t> tx_fifo_;
  std::optional<TxFrame> tx_frame_;
  bool tx_line_ = true;
  bool reported_no_baud_clock_ = false;

  std::deque<std::uint16_t> rx_fifo_;  // data in 7:0, error flags in 11:8
  std::deque<HostChar> host_rx_;
  std::optional<RxFrame> rx_frame_;
  Picos rx_line_free_ = 0;  // end of the last host frame, or when receiving last became possible
  bool was_receiving_host_ = false;
  bool overrun_pending_ = false;
  bool address_matched_ = false;  // 9-bit mode: the last address received was ours
  Picos timeout_from_ = 0;        // start of the receive time-out count
  bool receive_timeout_armed_ = false;
  std::optional<Picos> loop_break_from_;  // loopback: when the break reached the line

  bool rx_pin_ = true;  // the RX pin's level now, as the receiver sees it
  Picos last_rx_pin_change_ = 0;
  std::optional<PinFrame> pin_frame_;
  std::deque<std::pair<Picos, bool>> rx_pin_edges_;  // the pin's changes since pin_frame_'s start
  bool advancing_ = false;  // inside advance_to (our own TX looped to our RX pin reports there)
};

}  // namespace boardsim
