/*
 * Stands in for the hardware drivers by turning each driver call into a log entry in one shared
 * state object. Most operations do nothing more; the ones that return a value or end a wait also
 * read settings from that object, and some use them up as they go. A test resets the state, sets
 * its inputs, runs the code under test, then inspects the logged calls and the sent bytes. Logging
 * comes first in each operation, so a call that ends in an exception still appears in the log.
 */
#include "tests/fake/driver_fake.h"

#include "drivers/adc.h"
#include "drivers/gpio.h"
#include "drivers/pwm.h"
#include "drivers/sysctl.h"
#include "drivers/uart.h"

namespace fake {

namespace {
Drivers g_drivers;

void record(const char* op, std::vector<std::uint32_t> args) {
  g_drivers.calls.push_back(Call{op, std::move(args)});
}
}  // namespace

std::ostream& operator<<(std::ostream& os, const Call& call) {
  os << call.op << "(";
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    // Hex is switched back to decimal after each argument so the caller's stream isn't left in
    // hex; arguments 16 and 3 print as (0x10, 0x3).
    os << (i ? ", " : "") << "0x" << std::hex << call.args[i] << std::dec;
  }
  return os << ")";
}

std::vector<Call> Drivers::calls_except(const std::string& op) const {
  std::vector<Call> out;
  for (const Call& c : calls) {
    if (c.op != op) out.push_back(c);
  }
  return out;
}

Drivers& drivers() { return g_drivers; }
// Assigns over the same object, so a reference obtained from drivers() stays valid and sees the
// default settings again.
void reset() { g_drivers = Drivers{}; }

}  // namespace fake

using fake::record;

extern "C" {

void SysCtlClockSet(uint32_t config) { record("SysCtlClockSet", {config}); }
uint32_t SysCtlClockGet(void) {
  record("SysCtlClockGet", {});
  return fake::drivers().clock_hz;
}
void SysCtlDelay(uint32_t count) {
  record("SysCtlDelay", {count});
  int& budget = fake::drivers().delays_before_end;
  // With a budget of 2, two calls return and the third throws. A negative budget passes both tests
  // and is never decremented, so it stays unlimited.
  if (budget == 0) throw fake::LoopEnded{};
  if (budget > 0) --budget;
}
void SysCtlPeripheralEnable(uint32_t periph) { record("SysCtlPeripheralEnable", {periph}); }
bool SysCtlPeripheralReady(uint32_t periph) {
  record("SysCtlPeripheralReady", {periph});
  fake::Drivers& d = fake::drivers();
  // The countdown is shared by all peripherals and isn't restarted by SysCtlPeripheralEnable: with
  // 2, the first two polls return false whichever peripheral they ask about, and later ones true.
  if (d.ready_polls == 0) return true;
  --d.ready_polls;
  return false;
}
bool SysCtlPeripheralPresent(uint32_t periph) {
  record("SysCtlPeripheralPresent", {periph});
  return fake::drivers().present.count(periph) != 0;
}

void GPIOPinConfigure(uint32_t config) { record("GPIOPinConfigure", {config}); }
void GPIOPinTypeUART(uint32_t port, uint8_t pins) { record("GPIOPinTypeUART", {port, pins}); }
void GPIOPinTypePWM(uint32_t port, uint8_t pins) { record("GPIOPinTypePWM", {port, pins}); }
void GPIOPinTypeADC(uint32_t port, uint8_t pins) { record("GPIOPinTypeADC", {port, pins}); }

void UARTClockSourceSet(uint32_t base, uint32_t source) {
  record("UARTClockSourceSet", {base, source});
}
void UARTConfigSetExpClk(uint32_t base, uint32_t clock, uint32_t baud, uint32_t config) {
  record("UARTConfigSetExpClk", {base, clock, baud, config});
}
void UARTEnable(uint32_t base) { record("UARTEnable", {base}); }
void UARTCharPut(uint32_t base, unsigned char c) {
  record("UARTCharPut", {base, c});
  // The map entry appears with the first byte, so the keys of sent are just the UARTs written to.
  fake::drivers().sent[base].push_back(static_cast<char>(c));
}
int32_t UARTCharGet(uint32_t base) {
  record("UARTCharGet", {base});
  fake::Drivers& d = fake::drivers();
  // Must precede front(), which is undefined on an empty deque.
  if (d.received.empty()) throw fake::NoMoreInput{};
  const int32_t value = d.received.front();
  d.received.pop_front();
  return value;
}

void ADCSequenceConfigure(uint32_t base, uint32_t seq, uint32_t trigger, uint32_t priority) {
  record("ADCSequenceConfigure", {base, seq, trigger, priority});
}
void ADCSequenceStepConfigure(uint32_t base, uint32_t seq, uint32_t step, uint32_t config) {
  record("ADCSequenceStepConfigure", {base, seq, step, config});
}
void ADCSequenceEnable(uint32_t base, uint32_t seq) { record("ADCSequenceEnable", {base, seq}); }
void ADCProcessorTrigger(uint32_t base, uint32_t seq) {
  record("ADCProcessorTrigger", {base, seq});
  // Rearms the countdown that ADCIntStatus uses up, so each trigger costs the same number of
  // polls.
  fake::drivers().adc_polls_left = fake::drivers().adc_polls_until_done;
}
void ADCIntClear(uint32_t base, uint32_t seq) { record("ADCIntClear", {base, seq}); }
uint32_t ADCIntStatus(uint32_t base, uint32_t seq, bool masked) {
  record("ADCIntStatus", {base, seq, masked ? 1u : 0u});
  fake::Drivers& d = fake::drivers();
  // With 2 polls set, sequence 3 reads 0, 0, then 8. The bit then stays set until the next
  // trigger, since ADCIntClear only logs. Before a first trigger the count is 0, so the status
  // reads as done at once.
  if (d.adc_polls_left == 0) return 1u << seq;
  --d.adc_polls_left;
  return 0;
}
int32_t ADCSequenceDataGet(uint32_t base, uint32_t seq, uint32_t* buffer) {
  // The buffer's address is not recorded: it is a stack address that changes from run to run.
  record("ADCSequenceDataGet", {base, seq});
  fake::Drivers& d = fake::drivers();
  uint32_t value = 0;
  if (!d.adc_results.empty()) {
    value = d.adc_results.front();
    d.adc_results.pop_front();
  }
  // Writes exactly one sample per call, however many steps were configured.
  buffer[0] = value;
  return 1;
}

void PWMGenConfigure(uint32_t base, uint32_t gen, uint32_t config) {
  record("PWMGenConfigure", {base, gen, config});
}
void PWMGenPeriodSet(uint32_t base, uint32_t gen, uint32_t period) {
  record("PWMGenPeriodSet", {base, gen, period});
}
void PWMGenEnable(uint32_t base, uint32_t gen) { record("PWMGenEnable", {base, gen}); }
void PWMPulseWidthSet(uint32_t base, uint32_t out, uint32_t width) {
  record("PWMPulseWidthSet", {base, out, width});
}
void PWMOutputState(uint32_t base, uint32_t bits, bool enable) {
  record("PWMOutputState", {base, bits, enable ? 1u : 0u});
}

}  // extern "C"
