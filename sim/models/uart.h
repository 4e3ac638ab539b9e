// UART model (UART0-2 of the board, 0x4000C000 + 0x1000 * index).
//
// Models: the data register with 16-deep TX/RX FIFOs or 1-deep holding registers (LCRH.FEN), the
// receive status (RSR/ECR), the flags (FR), the baud divisors latched by an LCRH write, the frame
// format (5-8 data bits, parity none/odd/even/stick, 1 or 2 stop bits, break), the baud clock
// (CC: system clock or PIOSC, CTL.HSE /8 or /16), internal loopback (CTL.LBE), the raw interrupt
// flags (RX/TX FIFO level, receive time-out, OE/BE/PE/FE) with IM/MIS/ICR, and the read-only ID
// registers. The TX line is driven edge by edge at exact times onto Signal::UnTx; the host side
// receives each character through a listener when its stop bit has been sent, and feeds characters
// in with host_receive.
//
// Timing: the bit period is the exact fraction ClkDiv * (IBRD + FBRD/64) / f_clk, so edge k of a
// frame lies at start + round(k * period) ps and long streams do not drift. A character written to
// an idle, enabled transmitter starts its start bit at the time of the write; the next character
// follows the previous stop bit back to back. A frame keeps the timing it started with: a clock or
// divisor change applies from the next frame on. The receive time-out is 32 bit periods after the
// last character landed, at the baud rate in force when it is checked.
//
// Choices where the chip is not documented: a DR write while TXFF is set is discarded (guest
// error). A DR read of an empty RX FIFO returns 0 silently. After an overrun the next character
// that enters the RX FIFO carries OE (bit 11). FR.BUSY is set while the TX FIFO holds data or a
// frame is on the line, whether or not the UART is enabled. In loopback the TX line keeps being
// driven, each sent character lands in the RX FIFO at its stop-bit end, and host characters wait.
// A host frame that started keeps going if the receiver is disabled meanwhile; new ones wait.
// Clearing FEN flushes the TX FIFO (as documented); RX entries beyond a 1-deep register stay
// readable. PeriphID/PCellID values are from knowledge of the part, not confirmed.
//
// Not modelled (logged once when set, on the "unimplemented" channel): interrupt delivery (IM),
// DMA (DMACTL), CTL.EOT (TXRIS keeps its level meaning), IrDA (SIREN/SIRLP), smart card (SMART),
// hardware flow control (CTSEN/RTSEN), 9-bit mode (9BITEN). FR.CTS reads 0.
//
// Guest errors (logged, never fatal): writes to read-only registers or reserved bits, reads of
// write-only ICR, unknown offsets (read 0, writes ignored), misaligned accesses (ignored), reserved
// CC or IFLS codes, a zero IBRD when LCRH latches it or when the transmitter needs it, an LCRH or
// CTL change on an enabled UART (documented as unpredictable). Toggling BRK, and a CTL write that
// sets or clears UARTEN, are the normal way to use the UART and are not reported.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bus/peripheral.h"
#include "models/signals.h"

namespace boardsim {

// Error flags of a received character, as in DR bits 11:8 shifted down: FE=1, PE=2, BE=4, OE=8.
class Uart : public Peripheral {
 public:
  Uart(int index, const ClockTree& clocks, SimLog& log, SignalSink& signals);

  std::string_view name() const override;  // "uart0", ...
  bool read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) override;
  void advance_to(Picos now) override;
  Picos next_event() const override;
  bool steady_read(std::uint32_t offset, unsigned size) const override;
  void clock_changed(Picos now) override;

  // Host side, receive: queued; delivered into the RX FIFO one frame time apart (at the current
  // baud rate and frame format) while the UART and its receiver are enabled, starting no earlier
  // than `when`. With the FIFO full the character is lost and OE is set as on the chip.
  void host_receive(std::uint8_t byte, std::uint8_t error_flags, Picos when);
  std::size_t host_rx_pending() const;
  // Host side, transmit: called for each character when its stop bit has been sent.
  void set_tx_listener(std::function<void(std::uint8_t byte, Picos when)> listener);

  double baud()
      const;  // actual rate from the latched divisors, the clock source and HSE; 0 if none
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
  };
  struct TxFrame {
    std::uint8_t data = 0;
    Picos end = 0;
    // At most one edge per bit slot: start, 8 data, parity, 2 stop bits.
    std::array<std::pair<Picos, bool>, 12> edges{};
    std::uint8_t edge_count = 0;
    std::uint8_t next_edge = 0;
  };
  struct HostChar {
    std::uint8_t byte;
    std::uint8_t flags;
    Picos when;
  };
  struct RxFrame {
    Picos end;
    std::uint8_t data_mask;
  };

  std::uint32_t read_register(std::uint32_t reg);
  void write_register(std::uint32_t reg, std::uint32_t value, std::uint32_t lanes, Picos now);
  void write_data(std::uint32_t value, Picos now);
  void write_lcrh(std::uint32_t value, Picos now);
  void write_ctl(std::uint32_t value, Picos now);
  void write_ifls(std::uint32_t value);
  void write_cc(std::uint32_t value, Picos now);
  std::uint32_t read_data();
  std::uint32_t flags() const;
  void after_configuration_change(Picos now);

  // Event loop helpers.
  std::optional<Picos> next_rx_start() const;
  std::optional<Picos> receive_timeout_at() const;
  void emit_tx_edges_until(Picos t);
  void finish_tx_frame();
  void try_start_tx(Picos at);
  void start_rx_frame(Picos at);
  void finish_rx_frame();
  void land_in_rx_fifo(std::uint16_t entry, Picos at);
  void set_tx_line(bool level, Picos at);

  BitClock bit_clock() const;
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

  void guest_error(const std::string& message);
  void unimplemented_if_newly_set(std::uint32_t old_value, std::uint32_t new_value,
                                  std::uint32_t bit, const char* what);

  std::string name_;
  Signal tx_signal_;
  const ClockTree& clocks_;
  SimLog& log_;
  SignalSink& signals_;
  std::function<void(std::uint8_t, Picos)> tx_listener_;

  Picos now_ = 0;
  std::uint32_t rsr_ = 0, ilpr_ = 0, ibrd_ = 0, fbrd_ = 0, lcrh_ = 0, ctl_ = 0x300, ifls_ = 0x12;
  std::uint32_t im_ = 0, ris_ = 0, dmactl_ = 0, nine_bit_addr_ = 0, nine_bit_mask_ = 0xFF, cc_ = 0;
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
  Picos last_rx_landing_ = 0;
  bool receive_timeout_armed_ = false;
};

}  // namespace boardsim
