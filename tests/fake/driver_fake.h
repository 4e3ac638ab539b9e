// A recording fake of the driver operations, linked into host tests in place of the real drivers.
// Every call is logged with its arguments; bytes queued with UARTCharPut are kept per UART, and the
// inputs the code under test polls for (presence, readiness, conversion results, received bytes,
// the clock rate) come from settings a test makes before it runs the code.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace fake {

struct Call {
  std::string op;
  std::vector<std::uint32_t> args;
  bool operator==(const Call&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Call& call);

// Thrown by SysCtlDelay once its call budget is spent: the way a test leaves an endless loop.
struct LoopEnded {};
// Thrown by UARTCharGet when no received byte is left: a test never waits for ever.
struct NoMoreInput {};

struct Drivers {
  std::vector<Call> calls;
  std::map<std::uint32_t, std::string> sent;  // bytes per UART base

  std::set<std::uint32_t> present{0xF0001800, 0xF0001801, 0xF0001802};
  std::uint32_t clock_hz = 80'000'000;
  std::deque<std::uint32_t> adc_results;       // one per ADCSequenceDataGet; 0 when empty
  std::uint32_t adc_polls_until_done = 2;      // ADCIntStatus calls returning 0 per conversion
  std::uint32_t ready_polls = 2;               // SysCtlPeripheralReady calls returning false
  int delays_before_end = -1;                  // SysCtlDelay calls allowed; -1: unlimited
  std::deque<std::int32_t> received;           // UARTCharGet results, in order

  // Calls except the named operation (for example without the many UARTCharPut calls).
  std::vector<Call> calls_except(const std::string& op) const;
  std::uint32_t adc_polls_left = 0;
};

// The fake's state; reset() before each test.
Drivers& drivers();
void reset();

}  // namespace fake
