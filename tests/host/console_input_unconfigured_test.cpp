// Console input before any port is configured, and the very first line the program reads. Its own
// executable: the console keeps its port, and the CR LF pairing flag, for the life of the program.
#include <gtest/gtest.h>

#include <cstring>

#include "console/uartstdio.h"
#include "tests/fake/driver_fake.h"

namespace {

TEST(ConsoleInputFirstUse, ReadsNothingUnconfiguredThenStartsWithoutAPendingCr) {
  fake::reset();
  fake::drivers().received = {'\r', '\n', 'a'};  // there to be read, and must not be

  unsigned char line[4];
  std::memset(line, 0x5A, sizeof line);
  EXPECT_EQ(UARTgets(line, sizeof line), 0);
  EXPECT_EQ(line[0], 0);  // an empty line, so a caller that prints it prints nothing
  EXPECT_EQ(line[1], 0x5A);

  unsigned char untouched = 0x5A;
  EXPECT_EQ(UARTgets(&untouched, 0), 0);
  EXPECT_EQ(untouched, 0x5A);

  EXPECT_EQ(UARTgetc(), 0);
  EXPECT_TRUE(fake::drivers().calls.empty());
  EXPECT_TRUE(fake::drivers().sent.empty());
  EXPECT_EQ(fake::drivers().received.size(), 3u);

  // The flag starts clear and the unconfigured calls did not set it: the first LF ends a line.
  UARTStdioConfig(0, 115200, 16000000);
  fake::drivers().received = {'\n', 'a', '\n'};
  EXPECT_EQ(UARTgets(line, sizeof line), 0);
  EXPECT_EQ(line[0], 0);
  EXPECT_EQ(fake::drivers().received.size(), 2u);
}

}  // namespace
