// One PWM generator of module 0 or 1: the register block at 0x040 + 0x40*n (n = 0..3) and outputs A
// and B (module outputs 2n and 2n+1). The module (pwm.*) owns the master registers and hands each
// generator what concerns it: its ENABLE/INVERT bits, its ENUPD codes, its GLOBALSYNC and SYNC
// bits, and the signals its outputs drive.
//
// Its sixteen registers are declared in the module's register collection (declare_registers), as
// _n_CTL ... _n_MINFLTPER with the register sheet's fields; their callbacks drive the generator.
// - The 16-bit counter at the PWM clock, count-down (LOAD..0, period LOAD+1) and count-up/down
//   (0..LOAD..0, period 2*LOAD); the zero, load and compare events with their actions from
//   GENA/GENB; RIS set by every event whatever INTEN says, ISC = RIS AND INTEN, W1C. A disabled
//   output drives low; INVERT flips it.
// - Update modes (a read returns the last value written, in force or not):
//   - LOAD, CMPA, CMPB: at the next zero (LOADUPD/CMPAUPD/CMPBUPD = 0) or at the zero after a global
//     sync request (1); there is no immediate mode.
//   - GENA, GENB, DBCTL, DBRISE, DBFALL (GENAUPD ... DBFALLUPD): 0 immediate, 2 next zero, 3 the
//     zero after a global sync; the reserved code 1 is a guest error, taken as immediate.
//   - The output enables (master ENABLE, timed by ENUPD): the same codes, applied at the output's
//     generator's zero.
//   - A global sync request (master CTL.GLOBALSYNCn) stays pending until the generator's next zero,
//     where it releases every value waiting for it, then clears.
//   - While the generator is stopped every write is in force at once (the sheet leaves it open).
// - DEBUG: while the debugger halts the core (set_debug_halted), a generator with DEBUG = 0 stops at
//   its next zero (the zero's events and actions happen) and holds count 0 and its outputs until
//   the halt ends, then counts on from there; with DEBUG = 1 it counts on.
//
// Precedence on one count: a zero or load event decides the action and the compare actions are
// ignored (even when the zero/load action is "do nothing"); compare A beats compare B.
//
// Timing choices where the chip's behaviour is not pinned down:
// - The counter starts counting at the instant CTL.ENABLE is written (the phase of the PWM clock
//   divider is not modelled). From reset the first count is 0, so the zero event fires at enable.
//   Stopping holds the count and both generator levels; restarting resumes from the held count
//   (from zero if the held count is above LOAD).
// - A clock change, a restart or a MODE change restarts the count in progress at that instant.
// - LOAD = 0 holds the counter at 0: every tick is a zero and a load event, the zero action applied
//   before the load action.
// - In up/down mode a compare match at count 0 counts as "down" and at LOAD as "up" (for RIS only:
//   the zero/load action wins on those counts anyway).
//
// Events: RIS is set by every event whatever INTEN says; an event whose interrupt or ADC trigger
// bit is set is reported to the module (set_event_listener) at its count's exact time, which
// drives the generator's interrupt line and the ADC trigger. ISC = RIS AND INTEN, W1C.
//
// Dead band (DBCTL.ENABLE): output A is pwmA with each rising edge delayed by DBRISE ticks, output
// B the inverse of pwmA with each rising edge delayed by DBFALL ticks (pwmB is not used); a high
// pulse no longer than its delay is swallowed. Turning it on or off takes effect when DBCTL's update
// mode puts it in force, with A = pwmA and B = NOT pwmA from there; a delay in force applies to the
// edges after it. While it is on the generator does every period's points (no idle, no waves).
//
// Not modelled: fault sources (CTL.FLTSRC is stored, logged on the "unimplemented" channel when the
// guest sets it). CTL.LATCH, CTL.MINFLTPER, FLTSRC0/1 and the MINFLTPER register are plain
// registers: there are no fault inputs, so the fault condition never occurs.
//
// Cost: work per period is its few action points (at most six), never per count. While neither
// output can change (constant level, or gated off) and no enabled event waits to be seen at its
// time (an ADC trigger enabled, an enabled interrupt not yet pending, a debug halt waiting for the
// zero), advance_to does nothing at all; the next register access or clock change replays the
// skipped periods in O(1). When the signal sink takes waves and nothing waits for a zero or an
// event, a period that would repeat for ever (levels back where they started) is handed over once
// as a periodic wave for each routed output that toggles, and the generator then stays idle the
// same way; the next access or clock change ends the waves at its time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bus/counter.h"
#include "bus/peripheral.h"
#include "bus/wave.h"
#include "bus/register_collection.h"

namespace boardsim {

struct PwmGeneratorConfig {
  unsigned index = 0;  // n: block at 0x040 + 0x40*n, outputs 2n and 2n+1
  std::array<std::optional<SignalId>, 2> outputs{};  // A, B; none: the output drives no signal
};

class PwmGenerator {
 public:
  static constexpr std::uint32_t kBlockBase = 0x040;
  static constexpr std::uint32_t kBlockSize = 0x040;

  PwmGenerator(PwmGeneratorConfig config, Picos tick, SignalSink& signals);
  PwmGenerator(const PwmGenerator&) = delete;
  PwmGenerator& operator=(const PwmGenerator&) = delete;

  // Declares the block's registers in the module's collection, at kBlockBase + kBlockSize * n. The
  // module catches the generator up to an access's time before the collection carries it out.
  void declare_registers(RegisterCollection& regs);

  // The master registers' parts of this generator: its two ENABLE and INVERT bits (A in bit 0),
  // its two ENUPD codes (A in bits 1:0), its GLOBALSYNC and SYNC bits.
  void write_enable(std::uint32_t bits, Picos now);
  void write_invert(std::uint32_t bits, Picos now);
  void set_enable_timing(std::uint32_t codes) { enable_codes_ = codes; }
  void request_global_sync() { global_sync_pending_ = true; }
  bool global_sync_pending() const { return global_sync_pending_; }
  void sync(Picos now);
  bool interrupt_pending() const { return (ris() & inten() & 0x3Fu) != 0; }
  // Whether `events` include one whose ADC trigger bit (INTEN bits 13:8) is set.
  bool triggers_adc(std::uint8_t events) const { return ((inten() >> 8) & events & 0x3Fu) != 0; }
  // The debugger's halt (see DEBUG above).
  void set_debug_halted(bool halted, Picos now);

  // Called at the exact time of each event whose interrupt (INTEN bits 5:0) or ADC trigger (bits
  // 13:8) is enabled, with the events of that count (RIS bits), after RIS is set.
  using EventListener = std::function<void(unsigned generator, std::uint8_t events, Picos when)>;
  void set_event_listener(EventListener listener) { listener_ = std::move(listener); }

  // Time.
  void catch_up(Picos now);
  void advance_to(Picos now);
  Picos next_event() const;
  void clock_changed(Picos now, Picos tick);
  // The count at `now` (no earlier than the last access or advance).
  std::uint16_t counter(Picos now) const;

 private:
  // What one tick position of a period does: its events (RIS bits) and each output's action
  // (0 nothing, 1 invert, 2 low, 3 high), after precedence.
  struct ActionPoint {
    std::uint32_t pos;
    std::uint8_t events;
    std::array<std::uint8_t, 2> action;
  };
  // One counter period under the active LOAD/CMPA/CMPB/GENA/GENB/MODE.
  struct Plan {
    std::uint32_t length = 1;  // ticks
    std::array<ActionPoint, 6> points{};
    std::uint8_t size = 0;
    std::uint8_t events = 0;  // union of the points' events
  };
  enum class Timing { Immediate, NextZero, GlobalSync };
  // A register whose written value (the register's) is put in force by its update mode: the value
  // in force and whether the written one still waits for a zero.
  struct Buffered {
    Register* reg = nullptr;
    std::uint16_t active = 0;
    bool waiting = false;
    std::uint16_t written() const { return static_cast<std::uint16_t>(reg->value()); }
  };
  enum BufferedId : unsigned { kLoadReg, kCmpAReg, kCmpBReg, kGenAReg, kGenBReg, kDbCtlReg, kDbRiseReg, kDbFallReg,
                               kBuffered };

  // Register access.
  std::uint32_t ctl() const { return ctl_->value(); }
  std::uint32_t inten() const { return inten_->value(); }
  std::uint8_t ris() const { return static_cast<std::uint8_t>(ris_->value()); }
  void set_ris(std::uint8_t bits) { ris_->set(bits); }
  void write_ctl(std::uint32_t old, Picos now);
  void write_buffered(BufferedId id, Picos now);
  Timing timing_of(BufferedId id) const;
  void put_in_force(BufferedId id, Picos now);
  Buffered& buffered(BufferedId id) { return buffered_[id]; }
  const Buffered& buffered(BufferedId id) const { return buffered_[id]; }
  bool any_waiting() const;

  // Counter timeline.
  bool counting() const { return running_ && !debug_stopped_ && timeline_.tick() != 0; }
  void run_until(Picos now, bool may_defer);
  Picos time_of(std::uint32_t pos) const { return timeline_.time_of_position(pos); }
  Picos tick() const { return timeline_.tick(); }
  std::uint32_t current_pos(Picos now) const;
  void begin_period(Picos when);
  void skip_quiet_periods(Picos now);
  bool hand_over_waves();
  void end_waves_now(Picos now);
  bool output_quiet(int output) const;
  void apply_point(const ActionPoint& point, Picos when);
  void apply_zero_updates(Picos when);
  void hold(Picos now);
  void resume(Picos now);
  void rebuild_plan();
  std::uint32_t first_point_after(std::uint32_t pos) const;
  std::uint32_t first_point_at_or_after(std::uint32_t pos) const;
  std::uint32_t pos_of_count(std::uint16_t count, bool down) const;
  std::uint16_t count_at_pos(std::uint32_t pos, std::uint16_t load) const;
  std::uint32_t period_length(std::uint16_t load) const;
  bool updown() const { return (ctl() & 0x2u) != 0; }
  std::uint16_t load() const { return buffered_[kLoadReg].active; }
  // Whether an event to come is observable at its own time: an ADC trigger is enabled, or an
  // enabled interrupt is not yet pending (once it is, further events change nothing until ISC is
  // written, which catches the generator up first), or a debug halt waits for the next zero.
  bool needs_events() const;
  bool stops_for_debug() const { return debug_halted_ && (ctl() & 0x4u) == 0; }
  void update_debug_stop(Picos now);
  void stop_at_zero_for_debug();

  // Outputs.
  bool gate_open(int output) const { return (enable_active_ & (1u << output)) != 0; }
  bool output_signal(int output) const;
  bool dead_band() const { return (buffered_[kDbCtlReg].active & 1u) != 0; }
  void restart_dead_band(Picos now);
  void dead_band_input(bool a_level, Picos when);
  void apply_delayed_edges(Picos limit);
  void emit_outputs(Picos when);

  const PwmGeneratorConfig config_;
  const unsigned index_;
  SignalSink& signals_;
  EventListener listener_;
  RegisterCollection* regs_ = nullptr;

  // The block's registers (declare_registers): plain ones read through these, the buffered ones
  // through buffered_.
  Register* ctl_ = nullptr;
  Register* inten_ = nullptr;
  Register* ris_ = nullptr;
  std::array<Buffered, kBuffered> buffered_{};

  // The master registers' parts (outputs A, B in bits 0, 1).
  std::uint32_t enable_ = 0;          // as written
  std::uint32_t enable_active_ = 0;   // after ENUPD timing
  std::uint32_t enable_waiting_ = 0;  // bits that wait for a zero
  std::uint32_t enable_codes_ = 0;    // ENUPD codes of A (bits 1:0) and B (bits 3:2)
  std::uint32_t invert_ = 0;
  bool global_sync_pending_ = false;

  // Timeline: the shared counter counts the ticks of the PWM clock as positions of the current
  // period (0 at the period's zero, up to the plan's length - 1), anchored at the period's start
  // or where the count resumed; the plan's points lie on its positions, and points before
  // `next_point_` are done. While stopped the count is held in `held_count_`.
  Plan plan_;
  bool running_ = false;
  bool debug_halted_ = false;
  bool debug_stopped_ = false;  // stopped at a zero by the debug halt (running_ stays set)
  Counter timeline_{Counter::Shape::Up};
  std::uint32_t next_point_ = 0;
  std::uint16_t held_count_ = 0;
  bool held_down_ = true;
  bool held_fresh_ = true;  // the held count's events have not happened yet (reset, SYNC)
  bool quiet_ = false;      // deferred: the timeline stands at a quiet period's start
  bool waving_ = false;     // deferred the same way, with waves handed to the sink
  std::array<bool, 2> wave_on_{};  // the outputs with a wave
  bool silent_ = false;     // replaying what the waves already showed: no signal calls

  std::array<bool, 2> level_{};   // generator outputs pwmA, pwmB
  std::array<bool, 2> signal_{};  // last level of each output (sent to the sink when routed)
  std::array<bool, 2> dead_level_{};                  // outputs A, B after the dead band
  std::array<std::optional<Picos>, 2> delayed_rise_{};  // their rising edges still to come
};

}  // namespace boardsim
