// Console output before any port is configured: nothing is sent and no driver is called. This is
// its own executable because the console keeps its port for the life of the program.
#include <gtest/gtest.h>

#include "console/uartstdio.h"
#include "tests/fake/driver_fake.h"

namespace {

TEST(UnconfiguredConsole, SendsNothingAndCallsNoDriver) {
  fake::reset();
  EXPECT_EQ(UARTwrite("abc\n", 4), 0);
  UARTprintf("Speed = %3d%% %s %c\n", 42, "text", 'x');
  fake::drivers().present.clear();
  UARTStdioConfig(0, 115200, 16000000);  // UART0 absent: still unconfigured
  UARTprintf("after an absent port\n");
  const std::vector<fake::Call> expected = {{"SysCtlPeripheralPresent", {0xF0001800}}};
  EXPECT_EQ(fake::drivers().calls, expected);
  EXPECT_TRUE(fake::drivers().sent.empty());
}

}  // namespace
