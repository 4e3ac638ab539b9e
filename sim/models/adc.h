// ADC0 model (0x40038000): sample sequencer 3 in full, the rest as plain registers.
//
// Models: ACTSS (ASENn, BUSY while a conversion runs), RIS.INR3, IM, ISC (reads RIS & IM, W1C also
// clears INR3), OSTAT/USTAT (W1C), EMUX, SSPRI, SPC, PSSI (processor trigger of SS3), SAC hardware
// averaging, CTL, SSMUX3/SSCTL3/SSFIFO3/SSFSTAT3/SSOP3/SSDC3, PP, PC (sample rate) and CC. The
// registers of SS0-SS2 and of the digital comparators read back what was written; their FIFOs are
// always empty (a read sets USTAT.UVn and returns 0).
//
// Timing: a PSSI write at time t starts one result of 2^SAC.AVG samples; sample i is taken from
// the analog input at t + i * T + 250 ns (the end of a 4-clock sampling window at the 16 MHz ADC
// clock), where T is the sample period that PC.SR selects (1 Msps = 1 us, 500 ksps, 250 ksps,
// 125 ksps). The result (the average, rounded to nearest) lands in the FIFO, and INR3 is set when
// IE0 is, at exactly t + 2^AVG * T. The configuration (channel, TS0, IE0, AVG, rate) is taken at
// the trigger. The ADC clock is 16 MHz from both sources (PLL/25 and PIOSC); a bypassed PLL with a
// system clock other than 16 MHz would slow the real converter, which is not modelled (the clock
// tree does not say whether the PLL is bypassed).
//
// Choices where the chip is not documented: a PSSI.SS3 write while SS3 is converting is ignored
// (guest error); the running conversion is not disturbed. Clearing ASEN3 during a conversion lets
// it finish. TS0 gives the fixed code 2027 (about 25 degrees C by TEMP = 147.5 - 75 * 3.3 * code /
// 4096) without calling the analog input. A sequence run without END0 still converts its one
// sample. The FIFO of SS3 is one entry deep, so SSFSTAT3 reads HPTR = TPTR = 0 and only FULL/EMPTY
// change. An input channel 12-15 converts as 0.
//
// Not modelled (logged on the "unimplemented" channel when first set or used): sequencers 0-2
// (enable or trigger), trigger sources other than the processor (EMUX), GSYNC/SYNCWAIT, interrupt
// delivery (IM), sample phase (SPC), the external reference (CTL.VREF), PWM trigger selection
// (TSSEL), the digital comparators (DCCTLn, SSOPn; an SS3 result still goes to the FIFO),
// differential sampling (SSCTL3.D0: the sample is taken single-ended on MUX0).
//
// Guest errors (logged, never fatal): writes to read-only registers or reserved bits, reads of
// write-only registers, unknown offsets (read 0, writes ignored), misaligned accesses (ignored), a
// PSSI.SS3 write with SS3 disabled, with a non-processor EM3 or while busy, a run without END0
// (once per SSCTL3 value), reserved EMUX/SAC/PC/CC codes, SSPRI with equal priorities, SSMUX3
// above 11.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bus/peripheral.h"

namespace boardsim {

class Adc : public Peripheral {
 public:
  // Volts on analog input `channel` (0..11) at time `when`; the board gives AIN0 from the host
  // side.
  using AnalogInput = std::function<double(int channel, Picos when)>;

  Adc(const ClockTree& clocks, SimLog& log, AnalogInput input);

  std::string_view name() const override;  // "adc0"
  bool read(std::uint32_t offset, unsigned size, Picos now, std::uint32_t& value) override;
  bool write(std::uint32_t offset, unsigned size, std::uint32_t value, Picos now) override;
  void advance_to(Picos now) override;
  Picos next_event() const override;

  static std::uint16_t volts_to_code(double volts);  // 0..3.3 V -> 0..4095, clamped, rounded

  static constexpr std::uint16_t kTemperatureCode = 2027;

 private:
  struct Sequencer {
    std::uint32_t mux = 0, ctl = 0, op = 0, dc = 0;
  };
  struct Conversion {
    Picos start;
    Picos period;
    unsigned samples;
    unsigned taken = 0;
    std::uint32_t sum = 0;
    int channel;
    bool temperature;
    bool interrupt;
    Picos sample_time(unsigned i) const;
    Picos end() const { return start + samples * period; }
  };

  std::uint32_t read_register(std::uint32_t reg);
  void write_register(std::uint32_t reg, std::uint32_t value, std::uint32_t lanes, Picos now);
  bool read_sequencer(std::uint32_t reg, std::uint32_t& value);
  bool write_sequencer(std::uint32_t reg, std::uint32_t value, std::uint32_t lanes);
  void write_actss(std::uint32_t value);
  void write_emux(std::uint32_t value);
  void write_sspri(std::uint32_t value);
  void write_pssi(std::uint32_t value, Picos now);
  void trigger_ss3(Picos now);
  void finish_conversion();
  std::uint16_t take_sample(Picos when) const;
  std::uint32_t pop_fifo(int sequencer);
  Picos sample_period() const;

  std::uint32_t merge(const std::string& name, std::uint32_t old, std::uint32_t value,
                      std::uint32_t lanes, std::uint32_t writable);
  void unimplemented_if_newly_set(std::uint32_t old_value, std::uint32_t new_value,
                                  const std::string& what);
  void guest_error(const std::string& message);

  SimLog& log_;
  AnalogInput input_;

  std::uint32_t actss_ = 0, ris_ = 0, im_ = 0, ostat_ = 0, emux_ = 0, ustat_ = 0, tssel_ = 0;
  std::uint32_t sspri_ = 0x3210, spc_ = 0, sac_ = 0, ctl_ = 0, pc_ = 7, cc_ = 0;
  std::array<Sequencer, 4> sequencers_{};
  std::array<std::uint32_t, 8> dcctl_{}, dccmp_{};

  std::optional<std::uint16_t> fifo3_;
  std::optional<Conversion> conversion_;
  bool reported_missing_end_ = false, reported_differential_ = false, reported_comparator_ = false;
};

}  // namespace boardsim
