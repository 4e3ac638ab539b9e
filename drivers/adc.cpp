// ADC driver: sample sequencers with the processor trigger, polled for completion.
#include "drivers/adc.h"

#include "drivers/reg.h"

namespace {

using hw::at;

constexpr std::uint32_t ACTSS = 0x000;
constexpr std::uint32_t RIS = 0x004;
constexpr std::uint32_t ISC = 0x00C;
constexpr std::uint32_t EMUX = 0x014;
constexpr std::uint32_t SSPRI = 0x020;
constexpr std::uint32_t PSSI = 0x028;

// Each sequencer's block of MUX, CTL, FIFO and FIFO status, 0x20 apart from SSMUX0 at 0x040.
constexpr std::uint32_t SSMUX0 = 0x040;
constexpr std::uint32_t kSequencerStride = 0x20;
constexpr std::uint32_t SSMUX = 0x0;
constexpr std::uint32_t SSCTL = 0x4;
constexpr std::uint32_t SSFIFO = 0x8;
constexpr std::uint32_t SSFSTAT = 0xC;
constexpr std::uint32_t SSFSTAT_EMPTY = hw::bit<8>;

constexpr std::uint32_t kSequencers = 4;
// Steps per sequencer, which is also the depth of its result FIFO.
constexpr std::uint8_t kStepsPerSequencer[kSequencers] = {8, 4, 4, 1};

std::uint32_t sequencer_reg(std::uint32_t base, std::uint32_t sequence, std::uint32_t reg) {
  return base + SSMUX0 + kSequencerStride * sequence + reg;
}

std::uint32_t sequencer_bit(std::uint32_t sequence) { return 1u << (sequence & 3); }

// The four sequencers' priorities must stay distinct: the sequencer that held the priority asked
// for takes over the one this sequencer gives up.
void set_priority(std::uint32_t base, std::uint32_t sequence, std::uint32_t priority) {
  std::uint32_t sspri = at(base, SSPRI).read();
  const std::uint32_t given_up = (sspri >> (4 * sequence)) & 0x3u;
  for (std::uint32_t other = 0; other < kSequencers; other++) {
    if (other != sequence && ((sspri >> (4 * other)) & 0x3u) == priority) {
      sspri = (sspri & ~(0x3u << (4 * other))) | (given_up << (4 * other));
    }
  }
  sspri = (sspri & ~(0x3u << (4 * sequence))) | (priority << (4 * sequence));
  at(base, SSPRI).write(sspri);
}

}  // namespace

extern "C" {

void ADCSequenceConfigure(std::uint32_t ui32Base, std::uint32_t ui32SequenceNum,
                          std::uint32_t ui32Trigger, std::uint32_t ui32Priority) {
  if (ui32SequenceNum >= kSequencers) return;
  const std::uint32_t shift = 4 * ui32SequenceNum;
  at(ui32Base, EMUX).modify(0xFu << shift, (ui32Trigger & 0xFu) << shift);
  set_priority(ui32Base, ui32SequenceNum, ui32Priority & 0x3u);
}

void ADCSequenceStepConfigure(std::uint32_t ui32Base, std::uint32_t ui32SequenceNum,
                              std::uint32_t ui32Step, std::uint32_t ui32Config) {
  if (ui32SequenceNum >= kSequencers || ui32Step >= kStepsPerSequencer[ui32SequenceNum]) return;
  const std::uint32_t shift = 4 * ui32Step;
  // Channel in bits 3:0; differential, end, completion flag and temperature sensor in bits 7:4,
  // which are the step's nibble of SSCTL in the same order.
  hw::Reg{sequencer_reg(ui32Base, ui32SequenceNum, SSMUX)}
      .modify(0xFu << shift, (ui32Config & 0xFu) << shift);
  hw::Reg{sequencer_reg(ui32Base, ui32SequenceNum, SSCTL)}
      .modify(0xFu << shift, ((ui32Config >> 4) & 0xFu) << shift);
}

void ADCSequenceEnable(std::uint32_t ui32Base, std::uint32_t ui32SequenceNum) {
  at(ui32Base, ACTSS).set_bits(sequencer_bit(ui32SequenceNum));
}

void ADCProcessorTrigger(std::uint32_t ui32Base, std::uint32_t ui32SequenceNum) {
  at(ui32Base, PSSI).write(sequencer_bit(ui32SequenceNum));
}

void ADCIntClear(std::uint32_t ui32Base, std::uint32_t ui32SequenceNum) {
  at(ui32Base, ISC).write(sequencer_bit(ui32SequenceNum));
}

std::uint32_t ADCIntStatus(std::uint32_t ui32Base, std::uint32_t ui32SequenceNum, bool bMasked) {
  return at(ui32Base, bMasked ? ISC : RIS).read() & sequencer_bit(ui32SequenceNum);
}

std::int32_t ADCSequenceDataGet(std::uint32_t ui32Base, std::uint32_t ui32SequenceNum,
                                std::uint32_t* pui32Buffer) {
  if (ui32SequenceNum >= kSequencers) return 0;
  const hw::Reg fifo{sequencer_reg(ui32Base, ui32SequenceNum, SSFIFO)};
  const hw::Reg status{sequencer_reg(ui32Base, ui32SequenceNum, SSFSTAT)};
  // A FIFO never holds more than its depth: the caller's buffer is sized for this sequencer only
  // (one word for sequencer 3), so a status that never says empty must not run past it.
  const std::int32_t depth = kStepsPerSequencer[ui32SequenceNum];
  std::int32_t count = 0;
  while (count < depth && !status.any(SSFSTAT_EMPTY)) {
    pui32Buffer[count++] = fifo.read();
  }
  return count;
}

}  // extern "C"
