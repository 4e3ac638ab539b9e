// General-purpose timer module (GPTM): TIMER0-5 (16/32-bit, Kind::Narrow) and WTIMER0-5 (32/64-bit,
// Kind::Wide), one model per module, timers A and B inside. Time is the shared Counter: each
// running timer is one Counter on the system clock whose count is the timer's count and its
// prescaler together ("raw" count below); nothing runs per clock, next_event() says when the next
// time-out, match, PWM edge or RTC match is due.
//
// Models:
// - CFG 0 (one counter of 32 bits, 64 on a wide module, run by the A registers; TBILR mirrors
//   TAILR's upper half on a 16/32 module; on a wide module the B registers are bits 63:32), CFG 1
//   (RTC), CFG 4 (A and B split, 16 or 32 bits each, with an 8- or 16-bit prescale register).
// - One-shot and periodic, down (from ILR to 0: time-out at 0, reload at the next clock: ILR + 1
//   clocks a period) and up (from 0 to ILR: time-out at ILR). Split and counting down, the
//   prescale register is a true prescaler: the count moves once every PR + 1 clocks, the period is
//   (ILR + 1) * (PR + 1) clocks and the time-out falls where count and prescaler are both 0.
//   Counting up (and in edge-count, edge-time and PWM modes) it extends the count: {PR, ILR} is the
//   end value, {PMR, MATCHR} the match value. One-shot: at the time-out TnEN clears and the count
//   goes back to its start value.
// - Match (TnMIE): the count entering {PMR, MATCHR} sets TnMRIS (down with the prescaler: count =
//   MATCHR and prescaler = PMR). Time-out sets TnTORIS whether or not the interrupt is enabled.
// - TnILD: a new ILR/PR loads the count at once (counting down; counting up the new end value
//   applies at once) or, with TnILD, from the next time-out. TnMRSU: a new MATCHR/PMR applies at
//   once or from the next time-out. TnV writes load the count (and, on a 16/32 module in split
//   mode, bits 23:16 the prescaler). TnR/TnV bits 23:16 show the prescaler on a 16/32 module;
//   TnPV shows it (and TnPS its snapshot) on both kinds.
// - TnSNAPS (periodic): TnR holds the count at the last time-out (TnPS the prescaler) instead of
//   the live count.
// - TnWOT: an enabled timer waits for the time-out of the timer before it in the daisy chain (B
//   waits for A of its module, A for B of the previous module of the same kind,
//   set_chain_successor), then runs; timer A of TIMER0 and of WTIMER0 has none and runs at once.
// - SYNC (TIMER0 only; set_sync_targets): a write forces a time-out of the selected timers at the
//   time of the write: TnTORIS set, the count back to its start value.
// - Edge count and edge time (TnMR 3) and PWM (TnAMS, TnMR 2) in split mode, on the CCP pins:
//   ccp_edge() is the CCP input (the board calls it with the level changes of a pin routed to the
//   CCP, while the timer has not driven its CCP output; Board::ccp_input for host-driven tests);
//   CTL.TnEVENT picks the edges (2, reserved, counts none and is logged). Edge count: each edge moves the
//   count (down from {PR, ILR}, up from 0); reaching {PMR, MATCHR} sets CnMRIS, reloads the count
//   and clears TnEN. Edge time: the count runs freely from {PR, ILR} down (or 0 up) and wraps; each
//   edge copies it into TnR (and TnPS) and sets CnERIS. PWM: counting down from {PR, ILR}, the CCP
//   output goes high at the reload and low when the count enters {PMR, MATCHR}; TnPWML inverts
//   it; TnPWMIE sets CnERIS at the output edges TnEVENT selects. A match at or above ILR gives no
//   low edge: the output stays high with TnPLO set, low without (the chip's legacy rule as we read
//   it). The output is a signal (models/signals.h) the GPIO ports route to the CCP pins.
// - RTC (CFG 1): counts seconds of the 32.768 kHz clock on the CCP0 pin (set_rtc_clock_hz; the
//   evaluation board feeds none: its 32.768 kHz crystal is the hibernation module's. Without one
//   the count holds and the first enable logs it; Board::set_rtc_clock, --rtc-clock and a
//   scenario's rtc-clock put one there); RTCPD is the
//   predivider; a TAILR write loads the seconds count; RTCRIS when the seconds equal TAMATCHR
//   ({TBMATCHR, TAMATCHR} on a wide module); counting starts from 1 at the first enable.
// - The ADC trigger (TnOTE): set_adc_trigger() is called at each time-out of a timer whose TnOTE is
//   set, with its time.
// - Stall: set_debug_halted() is the debugger's halt input; a timer with TnSTALL holds its count
//   while halted, the RTC holds whatever TASTALL says; CTL.RTCEN keeps the timer counting in
//   every mode, TnSTALL or not (the datasheet's wording; the board's GDB server holds the halt).
// - RIS/IMR/MIS/ICR; outputs 0 (timer A: A and RTC flags, WUE) and 1 (timer B) through one
//   update_irq(); PP (0 on a 16/32 module, 1 on a wide module).
//
// Guest errors (the collection's, plus): CFG or TnMR written while a timer runs, a reserved CFG
// code, TnMR 0, capture or PWM modes in a concatenated configuration, PWM with TnMR other than 2
// (such a timer does not count); all on enable, never fatal.
// Not modelled: the WUE flag (a badly ordered 64-bit write) never sets; the timers' DMA requests;
// edge-time time-outs (TnTORIS in capture modes); the one clock of synchronisation a real edge
// input has; the RTC's 32.768 kHz period rounds to whole picoseconds.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "bus/counter.h"
#include "bus/irq_line.h"
#include "bus/register_model.h"

namespace boardsim {

class Timer : public RegisterModel {
 public:
  enum class Kind { Narrow, Wide };  // 16/32-bit or 32/64-bit module
  static constexpr unsigned kA = 0, kB = 1;

  // `ccp_signals`: the signal ids of the CCP0 (A) and CCP1 (B) outputs in PWM mode.
  Timer(Kind kind, unsigned index, const ClockTree& clocks, SimLog& log, SignalSink& signals,
        std::array<SignalId, 2> ccp_signals);

  void advance_to(Picos now) override;
  Picos next_event() const override;
  void clock_changed(Picos now) override;
  // SRTIMER/SRWTIMER: every register and both counters back to reset, the PWM outputs low.
  bool software_reset(Picos now) override;
  // Output 0: timer A; output 1: timer B.
  IrqLine* irq_output(unsigned index) override { return index < 2 ? &irq_[index] : nullptr; }

  // Inputs from the board.
  void ccp_edge(unsigned half, bool level, Picos now);
  void set_rtc_clock_hz(std::uint32_t hz, Picos now);
  void set_debug_halted(bool halted, Picos now) override;
  void set_adc_trigger(std::function<void(Picos)> trigger) { adc_trigger_ = std::move(trigger); }
  // The module whose timer A follows this module's timer B in the daisy chain.
  void set_chain_successor(Timer* next) { successor_ = next; }
  // TIMER0's SYNC register: the 16/32 modules 0-5 and the wide modules 0-5.
  void set_sync_targets(std::array<Timer*, 12> targets) { sync_targets_ = targets; }
  // Called when this model changed another one's schedule (daisy chain, SYNC).
  void set_schedule_changed(std::function<void()> changed) { schedule_changed_ = std::move(changed); }

  // Host-side: a time-out forced at `now` (SYNC) and the daisy chain's trigger.
  void force_timeout(unsigned half, Picos now);
  void chain_trigger(Picos now);

  Kind kind() const { return kind_; }
  bool pwm_output(unsigned half) const { return halves_[half].output; }

 private:
  enum class Mode : std::uint8_t { Off, OneShot, Periodic, EdgeCount, EdgeTime, Pwm, Rtc };
  struct Half {
    unsigned index = 0;
    Counter counter{Counter::Shape::Down, 0};
    Mode mode = Mode::Off;
    bool up = false;
    bool running = false;   // counting (enabled, not waiting, not stalled)
    bool waiting = false;   // TnWOT: enabled, waiting for the trigger
    bool stalled = false;
    std::uint64_t div = 1;  // true prescaler: clocks per count
    unsigned width = 16;    // bits of the count below the extension
    std::uint64_t start = 0;  // the count's start value (raw)
    std::uint64_t end = 0;    // down: 0; up: the end value (raw)
    std::uint64_t match = 0;  // raw match value
    bool match_pending = false;  // MRSU: a new match from the next time-out
    bool load_pending = false;   // ILD: a new start/end from the next time-out
    std::uint64_t edge_count = 0;
    bool output = false;  // PWM output before TnPWML
    bool pin_level = false;
    bool dirty = true;             // CFG/TnMR changed: configure at the next enable
    std::uint64_t pending_div = 1;  // ILD: the prescaler from the next time-out
  };

  void declare_registers();
  void declare_half_registers(unsigned h);
  void catch_up(Picos now) override;
  void update_irq(Picos now);

  // Configuration.
  bool split() const;
  bool concatenated() const { return !split(); }
  std::uint32_t mode_register(unsigned h) const;
  std::uint32_t ctl() const;
  Mode decode_mode(unsigned h, bool log_errors);
  void configure(Half& half, Picos now);
  std::uint64_t ilr(unsigned h) const;
  std::uint64_t matchr(unsigned h) const;
  std::uint64_t pr(unsigned h) const;
  std::uint64_t pmr(unsigned h) const;
  std::uint64_t raw_start(const Half& half) const;
  std::uint64_t raw_end(const Half& half) const;
  std::uint64_t raw_match(const Half& half) const;
  Picos tick() const;

  // Control.
  void enable(Half& half, Picos now);
  void disable(Half& half, Picos now);
  void run(Half& half, Picos now);
  void on_ctl_write(std::uint32_t old, Picos now);
  void on_load_write(unsigned h, Picos now);
  void on_match_write(unsigned h, Picos now);
  void on_value_write(unsigned h, Picos now);
  void on_sync_write(Picos now);
  void apply_stall(Picos now);
  bool stall_bit(const Half& half) const;
  bool enabled_bit(unsigned h) const;
  Half& owner(unsigned h) { return halves_[split() ? h : kA]; }
  const Half& owner(unsigned h) const { return halves_[split() ? h : kA]; }

  // Views.
  std::uint64_t raw(const Half& half, Picos now) const;
  std::uint64_t count_of(const Half& half, std::uint64_t raw) const;
  std::uint64_t prescale_of(const Half& half, std::uint64_t raw) const;
  std::uint32_t read_count(unsigned h, std::uint64_t raw_value, bool high_word) const;
  std::uint32_t read_value(unsigned h, Picos now);
  std::uint32_t read_r(unsigned h, Picos now);

  // Events.
  Picos next_timeout(const Half& half) const;
  Picos next_match(const Half& half) const;
  Picos next_pwm_rise(const Half& half) const;
  Picos next_pwm_fall(const Half& half) const;
  Picos next_of(const Half& half) const;
  void handle_events_at(Half& half, Picos t);
  void timeout(Half& half, Picos t);
  void set_pwm_output(Half& half, bool level, Picos t);
  void edge_count_event(Half& half, Picos t);
  void edge_time_event(Half& half, Picos t);
  std::uint64_t rtc_seconds(Picos now) const;

  std::uint32_t flag(unsigned h, unsigned a_bit) const { return 1u << (a_bit + (h == kB ? 8 : 0)); }

  Kind kind_;
  unsigned index_;
  const ClockTree& clocks_;
  SignalSink& signals_;
  std::array<SignalId, 2> ccp_signals_;
  std::array<Half, 2> halves_;
  std::array<IrqLine, 2> irq_;
  Picos last_ = 0;  // events up to here are done
  bool halted_ = false;
  std::uint32_t rtc_hz_ = 0;
  bool rtc_started_ = false;
  std::uint64_t rtc_base_ = 0;  // seconds at the RTC counter's last load
  std::function<void(Picos)> adc_trigger_;
  Timer* successor_ = nullptr;
  std::array<Timer*, 12> sync_targets_{};
  std::function<void()> schedule_changed_;

  Register* cfg_ = nullptr;
  Register* ctl_ = nullptr;
  Register* imr_ = nullptr;
  Register* ris_ = nullptr;
  std::array<Register*, 2> mr_{}, ilr_{}, matchr_{}, pr_{}, pmr_{}, r_{}, v_{}, ps_{}, pv_{};
  Register* rtcpd_ = nullptr;
};

}  // namespace boardsim
