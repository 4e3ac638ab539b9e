// The debugger options of the command line: loopback unless another address is asked for.
#include <gtest/gtest.h>

#include "frontends/cli_options.h"

namespace boardsim {
namespace {

TEST(CliGdbOptions, GdbListensOnLoopbackAndGdbListenWhereAsked) {
  // Without a debugger option the optional stays empty, so its presence alone says whether a
  // debugger was asked for.
  EXPECT_FALSE(parse_command_line({"fw.elf"}).gdb);
  const CliOptions local = parse_command_line({"--gdb", "3333", "fw.elf"});
  ASSERT_TRUE(local.gdb);
  EXPECT_EQ(local.gdb->address, "127.0.0.1");
  EXPECT_EQ(local.gdb->port, 3333);
  // Port 0 is the low end of the accepted range 0..65535 and must stay distinct from no port
  // given: the optional is set and holds 0.
  const CliOptions any = parse_command_line({"--gdb", "0", "fw.elf"});
  EXPECT_EQ(any.gdb->port, 0);
  // The text before the colon becomes the address and the text after it the number 2331. The plain
  // form takes a port alone and fills in 127.0.0.1.
  const CliOptions chosen = parse_command_line({"--gdb-listen", "0.0.0.0:2331", "fw.elf"});
  EXPECT_EQ(chosen.gdb->address, "0.0.0.0");
  EXPECT_EQ(chosen.gdb->port, 2331);
}

TEST(CliGdbOptions, BadPortsAndAddressesAreRefusedInOneLine) {
  // Each entry pairs a command line with a fragment its error must contain, so the rest of the
  // wording may change freely.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--gdb", "65536", "a.elf"}, "0..65535"},
      {{"--gdb", "33.5", "a.elf"}, "0..65535"},
      {{"--gdb", "port", "a.elf"}, "not a number"},
      {{"--gdb-listen", "3333", "a.elf"}, "ADDRESS:PORT"},
      {{"--gdb-listen", ":3333", "a.elf"}, "ADDRESS:PORT"},
      {{"--gdb-listen", "localhost:x", "a.elf"}, "not a number"},
      {{"a.elf", "--gdb"}, "--gdb needs a value"},
      {{"--gdb", "0", "--break-at", "main", "a.elf"}, "--break-at conflicts with --gdb"},
      {{"--gdb", "0", "--gdb-listen", "0.0.0.0:1", "a.elf"}, "conflicts with --gdb"},
  };
  for (const auto& [args, message] : cases) {
    try {
      parse_command_line(args);
      // ADD_FAILURE records the miss and lets the loop go on to the remaining cases.
      ADD_FAILURE() << args[1] << " accepted";
    } catch (const UsageError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(message), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
}

}  // namespace
}  // namespace boardsim
