// The speed-control application on the host: main and its routines against the recording fake.
#include <gtest/gtest.h>

#include <string>

#include "tests/fake/driver_fake.h"

extern "C" {
void InitConsole(void);
void enableADC(void);
// Returns a pulse width rather than the raw sample. The cases below pin the scaling: below 35 it
// gives 0, from 35 to 1000 it gives twice the sample, and above that it stays at 2000.
uint32_t readADC(void);
void enablePWM(uint32_t speed);
}
int single_ended_main();  // the application's main, renamed for the host build

namespace {

using fake::Call;
using Calls = std::vector<Call>;

constexpr uint32_t kAdc0 = 0x40038000;
constexpr uint32_t kPwm0 = 0x40028000;
constexpr uint32_t kUart0 = 0x4000C000;

// Holds the bytes as they appear on the wire, so each line ends in CR LF, which is what the
// console sends for a line feed.
const std::string kBanner =
    "ADC ->\r\n"
    "  Type: Single Ended\r\n"
    "  Samples: One\r\n"
    "  Update Rate: 250ms\r\n"
    "  Input Pin: AIN0/PE3\r\n\r\n"
    "PWM ->\r\n"
    "  Frequency: 40KHz\r\n"
    "  Output Pin: PB4\r\n";

// The calls expected from one readADC. The loop runs once more than polls, for the status read
// that ends the wait: 2 polls give three ADCIntStatus calls.
Calls read_adc_calls(uint32_t polls) {
  Calls calls = {{"ADCProcessorTrigger", {kAdc0, 3}}};
  for (uint32_t i = 0; i <= polls; ++i) calls.push_back({"ADCIntStatus", {kAdc0, 3, 0}});
  calls.push_back({"ADCIntClear", {kAdc0, 3}});
  calls.push_back({"ADCSequenceDataGet", {kAdc0, 3}});
  return calls;
}

void append(Calls& to, const Calls& more) { to.insert(to.end(), more.begin(), more.end()); }

// Runs main until the n-th delay call ends the loop.
void run_main_for_passes(int passes) {
  // Counts the delays that may return before one throws, so passes must be at least 1: for 1 the
  // very first delay throws, for 2 the second.
  fake::drivers().delays_before_end = passes - 1;
  EXPECT_THROW(single_ended_main(), fake::LoopEnded);
}

class App : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
};

// One raw sample with the pulse width and the printed line it must lead to.
struct SampleCase {
  uint32_t sample;
  uint32_t width;
  // The percentage is the width over the period of 2000, rounded down: 70 gives 3.5 and prints 3,
  // 1998 gives 99.9 and prints 99.
  const char* line;
};

// The samples sit on both sides of each change: 34 and 35 around the cut-off, 39 and 40 around a
// percent step, 999 to 1001 around the limit, and 4095 as the largest 12-bit reading.
const SampleCase kSamples[] = {
    {0, 0, "Speed =   0%\r"},     {34, 0, "Speed =   0%\r"},    {35, 70, "Speed =   3%\r"},
    {39, 78, "Speed =   3%\r"},   {40, 80, "Speed =   4%\r"},    {500, 1000, "Speed =  50%\r"},
    {999, 1998, "Speed =  99%\r"}, {1000, 2000, "Speed = 100%\r"}, {1001, 2000, "Speed = 100%\r"},
    {4095, 2000, "Speed = 100%\r"},
};

TEST_F(App, ScalesTheSampleToAWidth) {
  for (const SampleCase& c : kSamples) {
    fake::drivers().adc_results = {c.sample};
    EXPECT_EQ(readADC(), c.width) << "sample " << c.sample;
  }
}

// Each pass applies the new width and prints it as a 13-character line ending in a lone CR.
TEST_F(App, AppliesAndPrintsEachReading) {
  for (const SampleCase& c : kSamples) {
    // SetUp runs once per test, not per case, so without this the text and calls of earlier cases
    // would still be recorded.
    fake::reset();
    fake::drivers().adc_results = {4095, c.sample};  // the first reading only starts the PWM
    run_main_for_passes(1);
    const std::string& sent = fake::drivers().sent[kUart0];
    // Must stop the test on a mismatch: with less text than the banner, the substr below would
    // throw.
    ASSERT_EQ(sent.substr(0, kBanner.size()), kBanner);
    EXPECT_EQ(sent.substr(kBanner.size()), c.line) << "sample " << c.sample;
    const Calls& calls = fake::drivers().calls;
    // Searches from the end because enablePWM also sets a width, from the first reading.
    const auto last_width = std::find_if(calls.rbegin(), calls.rend(), [](const Call& call) {
      return call.op == "PWMPulseWidthSet";
    });
    ASSERT_NE(last_width, calls.rend());
    EXPECT_EQ(last_width->args, (std::vector<uint32_t>{kPwm0, 0x82, c.width}));
  }
}

TEST_F(App, CallsTheDriversInOrderThroughTwoPasses) {
  // Two passes use three readings: 600 starts the PWM at width 1200, then 20 gives 0 and 1500
  // gives 2000.
  fake::drivers().adc_results = {600, 20, 1500};
  run_main_for_passes(2);

  Calls expected = {
      {"SysCtlClockSet", {0xC1000540}},
      // InitConsole
      {"SysCtlPeripheralEnable", {0xF0000800}},
      {"GPIOPinConfigure", {0x00000001}},
      {"GPIOPinConfigure", {0x00000401}},
      {"SysCtlPeripheralEnable", {0xF0001800}},
      {"UARTClockSourceSet", {kUart0, 5}},
      {"GPIOPinTypeUART", {0x40004000, 0x03}},
      {"SysCtlPeripheralPresent", {0xF0001800}},
      {"SysCtlPeripheralEnable", {0xF0001800}},
      {"UARTConfigSetExpClk", {kUart0, 16000000, 115200, 0x60}},
      {"UARTEnable", {kUart0}},
      // enableADC
      {"SysCtlPeripheralEnable", {0xF0003800}},
      {"SysCtlPeripheralEnable", {0xF0000804}},
      {"GPIOPinTypeADC", {0x40024000, 0x08}},
      {"ADCSequenceConfigure", {kAdc0, 3, 0, 0}},
      {"ADCSequenceStepConfigure", {kAdc0, 3, 0, 0x60}},
      {"ADCSequenceEnable", {kAdc0, 3}},
      {"ADCIntClear", {kAdc0, 3}},
  };
  // The first reading comes before any PWM set-up because enablePWM takes its result as the
  // starting width.
  append(expected, read_adc_calls(2));
  append(expected, {
      // enablePWM with the first reading
      {"SysCtlPeripheralEnable", {0xF0004000}},
      {"SysCtlPeripheralReady", {0xF0004000}},
      {"SysCtlPeripheralReady", {0xF0004000}},
      {"SysCtlPeripheralReady", {0xF0004000}},
      {"SysCtlPeripheralEnable", {0xF0000801}},
      {"GPIOPinConfigure", {0x00011004}},
      {"GPIOPinTypePWM", {0x40005000, 0x10}},
      {"PWMGenConfigure", {kPwm0, 0x80, 0}},
      {"PWMGenPeriodSet", {kPwm0, 0x80, 2000}},
      {"PWMPulseWidthSet", {kPwm0, 0x82, 1200}},
      {"PWMGenEnable", {kPwm0, 0x80}},
      {"PWMOutputState", {kPwm0, 0x04, 1}},
  });
  for (uint32_t width : {0u, 2000u}) {
    append(expected, read_adc_calls(2));
    append(expected, {
        {"PWMPulseWidthSet", {kPwm0, 0x82, width}},
        {"SysCtlClockGet", {}},
        {"SysCtlDelay", {6666666}},
    });
  }
  // Character output is left out of the call list and compared as text instead.
  EXPECT_EQ(fake::drivers().calls_except("UARTCharPut"), expected);
  EXPECT_EQ(fake::drivers().sent[kUart0], kBanner + "Speed =   0%\r" + "Speed = 100%\r");
}

// The banner goes out after the console is configured and before the ADC is touched.
TEST_F(App, PrintsTheBannerBetweenConsoleAndAdcSetUp) {
  run_main_for_passes(1);
  const Calls& calls = fake::drivers().calls;
  const auto first_put = std::find_if(calls.begin(), calls.end(),
                                      [](const Call& c) { return c.op == "UARTCharPut"; });
  ASSERT_NE(first_put, calls.end());
  EXPECT_EQ((first_put - 1)->op, "UARTEnable");
  const auto put_count = std::count_if(calls.begin(), calls.end(),
                                       [](const Call& c) { return c.op == "UARTCharPut"; });
  // The 13 is the single speed line of one pass: 8 characters of label, 3 of number, the percent
  // sign and the CR.
  EXPECT_EQ(put_count, static_cast<long>(kBanner.size() + 13));
  const auto adc = std::find_if(calls.begin(), calls.end(),
                                [](const Call& c) { return c.op == "ADCSequenceConfigure"; });
  // Steps from the first banner byte to the last, which must still precede the ADC configuration.
  EXPECT_LT(first_put + static_cast<long>(kBanner.size()) - 1, adc);
}

// The delay is asked from the clock on every pass: a quarter second at whatever clock is in force.
TEST_F(App, DelaysAQuarterSecondAtTheCurrentClock) {
  // SysCtlDelay takes three cycles per count, so a quarter second is the clock divided by 12,
  // rounded down: 80000000 gives 6666666.
  const std::pair<uint32_t, uint32_t> cases[] = {{80000000, 6666666}, {16000000, 1333333}};
  for (auto [clock, count] : cases) {
    fake::reset();
    fake::drivers().clock_hz = clock;
    run_main_for_passes(1);
    // The delay that ends the loop is itself recorded, so it is the last call.
    EXPECT_EQ(fake::drivers().calls.back(), (Call{"SysCtlDelay", {count}}));
  }
}

}  // namespace
