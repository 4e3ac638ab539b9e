// PWM module 0 (block at 0x4002_8000), with generator 1 driving M0PWM2 (output A) and M0PWM3
// (output B).
//
// Models:
// - Master registers: CTL (GLOBALSYNC1 stays set until generator 1 next reaches zero, the other
//   bits clear at once), SYNC (resets the generator-1 counter to zero at the write), ENABLE (a
//   disabled output drives low), INVERT, FAULT/FAULTVAL, INTEN/RIS/ISC, STATUS, ENUPD (enable
//   timing of outputs 2 and 3: immediate, next zero, zero after global sync), PP.
// - Generator 1: the 16-bit counter at the PWM clock, count-down (LOAD..0, period LOAD+1) and
//   count-up/down (0..LOAD..0, period 2*LOAD); the zero, load and compare events with their actions
//   from GENA/GENB; double-buffered LOAD/CMPA/CMPB (next zero or zero after global sync; copied at
//   once while the generator is stopped; a read returns the last value written); GENA/GENB update
//   timing; _1_RIS set by every event whatever _1_INTEN says, _1_ISC = RIS AND INTEN, W1C.
// - Precedence on one count: a zero or load event decides the action and the compare actions are
//   ignored (even when the zero/load action is "do nothing"); compare A beats compare B.
//
// Timing choices where the chip's behaviour is not pinned down:
// - The counter starts counting at the instant _1_CTL.ENABLE is written (the phase of the PWM clock
//   divider is not modelled). From reset the first count is 0, so the zero event fires at enable.
//   Stopping holds the count and both generator levels; restarting resumes from the held count
//   (from zero if the held count is above LOAD).
// - A clock change, a restart or a MODE change restarts the count in progress at that instant.
// - LOAD = 0 holds the counter at 0: every tick is a zero and a load event, the zero action applied
//   before the load action.
// - In up/down mode a compare match at count 0 counts as "down" and at LOAD as "up" (for RIS only:
//   the zero/load action wins on those counts anyway).
// - ENUPD timing and GENA/GENB timing only delay while the generator runs; while it is stopped a
//   write takes effect at once.
//
// Not modelled (logged on the "unimplemented" channel when the guest turns it on): interrupt
// delivery (master INTEN, _1_INTEN interrupt bits), ADC triggers (_1_INTEN bits 13:8), the
// dead-band generator (_1_DBCTL.ENABLE: outputs pass through undelayed), generators 0, 2 and 3
// (plain registers), outputs other than 2 and 3. There are no fault inputs, so the fault registers
// are plain registers and STATUS/FAULT flags read 0. DEBUG is stored only (no debug halt exists).
//
// Guest errors (logged on the "guest error" channel, never fatal): writes to read-only registers,
// reserved bits set, reserved update-mode codes (treated as immediate), accesses to reserved
// offsets (read 0, writes ignored), misaligned accesses. No access to this block faults. PP reads
// 0x314 (four generators; the rest of that value is not confirmed for this part).
//
// Cost: work per period is its few action points (at most six), never per count. While neither
// output can change (constant level, or gated off) advance_to does nothing at all; the next
// register access or clock change replays the skipped periods in O(1). When the signal sink takes
// waves and nothing waits for a zero, a period that would repeat for ever (levels back where they
// started) is handed over once as a periodic wave for each output that toggles, and the model
// then stays idle the same way; the next access or clock change ends the waves at its time.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "bus/peripheral.h"
#include "bus/wave.h"

namespace boardsim {

class Pwm : public Peripheral {
 public:
  Pwm(const ClockTree& clocks, SimLog& log, SignalSink& signals);

  std::string_view name() const override;
  bool read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) override;
  void advance_to(Picos now) override;
  Picos next_event() const override;
  void clock_changed(Picos now) override;

  // Generator 1's count at `now` (no earlier than the last access or advance).
  std::uint16_t counter(Picos now) const;
  // Ends the periodic waves handed to the signal sink at `now` (see below); a no-op without them.
  void end_waves(Picos now) { catch_up(now); }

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
  // A double-buffered register: the value the guest wrote and whether it still waits for a zero.
  struct Buffered {
    std::uint16_t active = 0;
    std::uint16_t written = 0;
    bool waiting = false;
  };
  enum class Timing { Immediate, NextZero, GlobalSync };

  // Register access.
  std::uint32_t read_register(std::uint32_t offset, Picos now);
  void write_register(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes, Picos now);
  bool read_master(std::uint32_t offset, std::uint32_t& value) const;
  bool write_master(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes, Picos now);
  std::uint32_t read_generator1(std::uint32_t reg, Picos now) const;
  void write_generator1(std::uint32_t reg, std::uint32_t value, std::uint32_t lanes, Picos now);
  void write_other_generator(int gen, std::uint32_t reg, std::uint32_t value, std::uint32_t lanes);
  void write_fault_extension(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);
  void write_ctl1(std::uint32_t value, Picos now);
  void write_buffered(Buffered& reg, std::uint32_t value);
  void write_gen_action(int output, std::uint32_t value, Timing timing, Picos now);
  void write_enable(std::uint32_t value, Picos now);
  void write_inten1(std::uint32_t value);
  void masked_store(std::uint32_t& reg, std::uint32_t value, std::uint32_t lanes,
                    std::uint32_t valid, const char* what);
  void reserved_access(std::uint32_t offset, bool is_write);
  void read_only(std::uint32_t offset);
  Timing update_timing(unsigned code, const char* what);

  // Counter timeline.
  bool counting() const { return running_ && tick_ != 0; }
  void catch_up(Picos now);
  void run_until(Picos now, bool may_defer);
  Picos time_of(std::uint32_t pos) const { return base_time_ + (pos - base_pos_) * tick_; }
  std::uint32_t current_pos(Picos now) const;
  void begin_period(Picos when);
  void skip_quiet_periods(Picos now);
  bool hand_over_waves();
  void end_waves_now(Picos now);
  bool output_quiet(int output) const;
  void apply_point(const ActionPoint& point, Picos when);
  void apply_zero_updates();
  void hold(Picos now);
  void resume(Picos now);
  void sync_counter(Picos now);
  void rebuild_plan();
  std::uint32_t first_point_after(std::uint32_t pos) const;
  std::uint32_t first_point_at_or_after(std::uint32_t pos) const;
  std::uint32_t pos_of_count(std::uint16_t count, bool down) const;
  std::uint16_t count_at_pos(std::uint32_t pos, std::uint16_t load) const;
  std::uint32_t period_length(std::uint16_t load) const;
  bool updown() const { return (ctl1_ & 0x2u) != 0; }

  // Outputs.
  bool gate_open(int output) const;
  bool output_signal(int output) const;
  void emit_outputs(Picos when);

  void log_unimplemented_if_raised(std::uint32_t before, std::uint32_t after, std::uint32_t bits,
                                   const std::string& what);

  const ClockTree& clocks_;
  SimLog& log_;
  SignalSink& signals_;

  // Master registers.
  std::uint32_t enable_ = 0;          // as written
  std::uint32_t enable_active_ = 0;   // outputs 2/3 after ENUPD timing
  std::uint32_t enable_waiting_ = 0;  // outputs 2/3 bits that wait for a zero
  std::uint32_t invert_ = 0;
  std::uint32_t fault_ = 0;
  std::uint32_t inten_ = 0;
  std::uint32_t faultval_ = 0;
  std::uint32_t enupd_ = 0;
  bool global_sync_pending_ = false;

  // Generator 1.
  std::uint32_t ctl1_ = 0;
  std::uint32_t inten1_ = 0;
  std::uint8_t ris1_ = 0;
  Buffered load_;
  Buffered cmpa_;
  Buffered cmpb_;
  std::array<Buffered, 2> gen_;  // GENA, GENB
  std::uint32_t dbctl1_ = 0;
  std::uint32_t dbrise1_ = 0;
  std::uint32_t dbfall1_ = 0;
  std::uint32_t fltsrc0_1_ = 0;
  std::uint32_t fltsrc1_1_ = 0;
  std::uint32_t minfltper1_ = 0;

  // Generators 0, 2, 3 (index 1 unused): their sixteen registers, stored as written.
  std::array<std::array<std::uint32_t, 16>, 4> other_gen_{};
  std::array<std::uint32_t, 4> fltsen_{};

  // Generator-1 timeline: position `base_pos_` of the current period began at `base_time_`;
  // points before `next_point_` are done. While stopped the count is held in `held_count_`.
  Plan plan_;
  bool running_ = false;
  Picos tick_ = 0;
  Picos base_time_ = 0;
  std::uint32_t base_pos_ = 0;
  std::uint32_t next_point_ = 0;
  std::uint16_t held_count_ = 0;
  bool held_down_ = true;
  bool held_fresh_ = true;  // the held count's events have not happened yet (reset, SYNC)
  bool quiet_ = false;      // deferred: the timeline stands at a quiet period's start
  bool waving_ = false;     // deferred the same way, with waves handed to the sink
  std::array<bool, 2> wave_on_{};  // the outputs with a wave
  bool silent_ = false;     // replaying what the waves already showed: no signal calls

  std::array<bool, 2> level_{};   // generator outputs pwmA, pwmB
  std::array<bool, 2> signal_{};  // last level sent to the SignalSink
};

}  // namespace boardsim
