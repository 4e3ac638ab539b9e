// The GDB command layer on a recording fake target: what GDB asks and what a Cortex-M4F target
// must answer.
#include "debug/gdb_session.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "debug/rsp_packet.h"

namespace boardsim::debug {
namespace {

// Hands packet payloads to a GdbSession and checks both the reply text and what reached the target
// behind it. The target is a recorder: it keeps registers, writes, erases and points in public
// members that a test reads after the reply, and it refuses by fixed rules so that error replies
// can be provoked. gtest builds a new fixture for each test, so recorded calls and the session's
// counters start empty. Payloads are passed unframed, as they stand between `$` and `#`.
class FakeTarget : public DebugTarget {
 public:
  std::uint32_t read_register(int n) override { return regs[n]; }
  bool write_register(int n, std::uint32_t value) override {
    regs[n] = value;
    return true;
  }
  // Serves only 0x100..0x1ff, each byte being the low eight bits of its address, so a reply shows
  // which addresses were read. A range leaving that window, such as 4 bytes at 0x1fe, fails and
  // leaves `out` as it was.
  bool read_memory(std::uint32_t address, std::size_t length, std::string& out) override {
    if (address < 0x100 || address + length > 0x200) return false;
    out.clear();
    for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<char>(address + i));
    return true;
  }
  bool write_memory(std::uint32_t address, std::string_view data) override {
    writes.emplace_back(address, std::string(data));
    return true;
  }
  // The request is recorded before it is judged, so a refused erase is listed too. 0x400 is the
  // block size in the fixture's memory map.
  bool flash_erase(std::uint32_t address, std::uint32_t length) override {
    erased.emplace_back(address, length);
    return address % 0x400 == 0;
  }
  // Shares `writes` with write_memory, so RAM and flash writes form one list in call order.
  bool flash_write(std::uint32_t address, std::string_view data) override {
    writes.emplace_back(address, std::string(data));
    return true;
  }
  void flash_done() override { ++flash_done_calls; }
  // Stores the point first and compares afterwards: the third one fails but stays recorded, so a
  // test can still see which kind a refused packet was mapped to.
  bool insert_point(Point kind, std::uint32_t address, std::uint32_t length) override {
    points.push_back({kind, address, length});
    return points.size() <= 2;
  }
  bool remove_point(Point, std::uint32_t, std::uint32_t) override { return false; }
  std::string monitor(const std::string& command, bool& ok) override {
    ok = command == "help";
    return "said " + command + "\n";
  }

  struct Inserted {
    Point kind;
    std::uint32_t address, length;
  };
  std::uint32_t regs[reg::kCount] = {};
  std::vector<std::pair<std::uint32_t, std::string>> writes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> erased;
  std::vector<Inserted> points;
  int flash_done_calls = 0;
};

class GdbSessionTest : public ::testing::Test {
 protected:
  // Must stay declared before `session`, whose constructor takes it: members are built in
  // declaration order.
  FakeTarget target;
  GdbSession session{target,
                     {{MemoryRegion::Kind::Flash, 0, 0x40000, 0x400}, {MemoryRegion::Kind::Ram, 0x20000000, 0x8000, 0}},
                     256};

  // For packets that are answered at once. Packets that run or end the program go to
  // session.handle directly, because their action is not a Reply.
  std::string reply(const std::string& packet) {
    const Action a = session.handle(packet);
    EXPECT_EQ(a.kind, Action::Kind::Reply) << packet;
    return a.reply;
  }

  // A qXfer document read in pieces, as GDB does.
  std::string read_document(const std::string& prefix) {
    std::string document;
    for (;;) {
      char args[32];
      // The offset is what has been collected so far. 0xfff asks for more than a 256-byte packet
      // can hold, so the session has to cut the document into pieces itself.
      std::snprintf(args, sizeof args, "%zx,%x", document.size(), 0xfff);
      const std::string part = reply(prefix + args);
      EXPECT_FALSE(part.empty());
      // Measured after encoding, so escapes count as well; the 4 extra bytes are `$`, `#` and two
      // checksum digits.
      EXPECT_LE(rsp::encode(part).size(), 256u + 4u);
      document += part.substr(1);
      // `l` marks the last piece and `m` says that more follows.
      if (part[0] == 'l') return document;
      EXPECT_EQ(part[0], 'm');
    }
  }
};

TEST_F(GdbSessionTest, SupportedFeaturesOfferThePacketSizeNoAckAndTheDocuments) {
  const std::string features = reply("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=arm");
  EXPECT_NE(features.find("PacketSize=100"), std::string::npos);
  EXPECT_NE(features.find("QStartNoAckMode+"), std::string::npos);
  EXPECT_NE(features.find("qXfer:features:read+"), std::string::npos);
  EXPECT_NE(features.find("qXfer:memory-map:read+"), std::string::npos);
  // Offering the mode must not switch it on; only the request below does.
  EXPECT_FALSE(session.no_ack());
  EXPECT_EQ(reply("QStartNoAckMode"), "OK");
  EXPECT_TRUE(session.no_ack());
}

TEST_F(GdbSessionTest, TargetDescriptionHasTheMProfileSystemAndFloatRegistersInGPacketOrder) {
  const std::string xml = read_document("qXfer:features:read:target.xml:");
  EXPECT_EQ(xml, GdbSession::target_xml());
  for (const char* needle : {"org.gnu.gdb.arm.m-profile", "name=\"xpsr\"", "org.gnu.gdb.arm.m-system",
                             "name=\"msp\"", "name=\"psp\"", "name=\"primask\"", "name=\"basepri\"",
                             "name=\"faultmask\"", "name=\"control\"", "org.gnu.gdb.arm.vfp", "name=\"d15\"",
                             "name=\"fpscr\""})
    EXPECT_NE(xml.find(needle), std::string::npos) << needle;
  // 17 core + 6 system registers of 32 bits, 16 doubles, FPSCR: the g packet in the same order.
  for (int n = 0; n < reg::kCount; ++n) target.regs[n] = 0x01000000u * static_cast<std::uint32_t>(n);
  // Each register holds its own number in the top byte and values travel low byte first, so pc
  // (15) is 0x0f000000 and reads as 0000000f.
  const std::string g = reply("g");
  ASSERT_EQ(g.size(), (23 * 4 + 16 * 8 + 4) * 2u);
  EXPECT_EQ(g.substr(15 * 8, 8), "0000000f");       // pc
  EXPECT_EQ(g.substr(22 * 8, 8), "00000016");       // control
  // The target numbers single registers, GdB's packet doubles: s0 is 23 (0x17) and s1 is 24
  // (0x18), low word first.
  EXPECT_EQ(g.substr(23 * 8, 16), "0000001700000018");  // d0 = s1:s0
  EXPECT_EQ(g.substr(g.size() - 8), "00000037");    // fpscr
  EXPECT_EQ(reply("p17"), "0000001700000018");  // d0 read alone
}

TEST_F(GdbSessionTest, MemoryMapShowsFlashWithItsEraseBlocksAndRam) {
  const std::string xml = read_document("qXfer:memory-map:read::");
  EXPECT_NE(xml.find("<memory type=\"flash\" start=\"0x0\" length=\"0x40000\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<property name=\"blocksize\">0x400</property>"), std::string::npos);
  EXPECT_NE(xml.find("<memory type=\"ram\" start=\"0x20000000\" length=\"0x8000\"/>"), std::string::npos);
}

TEST_F(GdbSessionTest, RegisterWritesReachTheTargetNumbering) {
  EXPECT_EQ(reply("P10=78563412"), "OK");  // xpsr
  EXPECT_EQ(target.regs[reg::kXpsr], 0x12345678u);
  // 0x18 is 24, one past d0 at 23. From here on the packet numbers and the target's differ: fpscr
  // is 39 (0x27) in the packet but 55 in the target.
  EXPECT_EQ(reply("P18=0100000002000000"), "OK");  // d1 = s3:s2
  EXPECT_EQ(target.regs[reg::kS0 + 2], 1u);
  EXPECT_EQ(target.regs[reg::kS0 + 3], 2u);
  EXPECT_EQ(reply("P27=ffffffff"), "OK");  // fpscr
  EXPECT_EQ(target.regs[reg::kFpscr], 0xffffffffu);
  EXPECT_EQ(reply("P18=01000000"), "E01");  // a double needs 8 bytes
  EXPECT_EQ(reply("G" + std::string(10, '0')), "E01");
}

TEST_F(GdbSessionTest, MemoryReadsAndWritesPassTheBytesAndLimits) {
  EXPECT_EQ(reply("m100,4"), "00010203");
  // 0x1fe + 4 ends at 0x202, past the fake's window: the target's refusal is E03, while a bad
  // length is E01.
  EXPECT_EQ(reply("m1fe,4"), "E03");
  // 0x7f is 127 bytes, so 254 digits, and 258 bytes with the framing.
  EXPECT_EQ(reply("m100,7f"), "E01");  // the reply would not fit 256 bytes
  EXPECT_EQ(reply("X20000000,0:"), "OK");
  // The packet layer has already removed escapes at this point, so `$`, `#` and `}` stand here as
  // plain data.
  const std::string binary = std::string("X20000000,3:") + "$#}";
  EXPECT_EQ(reply(binary), "OK");
  EXPECT_EQ(reply("M20000004,2:abcd"), "OK");
  // Two, not three: the zero-length X was answered without a write to the target.
  ASSERT_EQ(target.writes.size(), 2u);
  EXPECT_EQ(target.writes[0].second, "$#}");
  EXPECT_EQ(target.writes[1].second, "\xab\xcd");
}

TEST_F(GdbSessionTest, BreakAndWatchPointsMapToTheirKindsAndRefusalsAreErrors) {
  EXPECT_EQ(reply("Z0,100,2"), "OK");
  EXPECT_EQ(reply("Z3,20000000,4"), "OK");
  EXPECT_EQ(reply("Z1,104,2"), "E01");  // the fake has two comparators
  ASSERT_EQ(target.points.size(), 3u);
  EXPECT_EQ(target.points[1].kind, Point::Read);
  EXPECT_EQ(target.points[1].length, 4u);
  EXPECT_EQ(target.points[2].kind, Point::Hardware);
  EXPECT_EQ(reply("z2,20000000,4"), "E01");
  // An unknown point type gets the empty reply, which tells GDB "not supported", rather than an
  // error.
  EXPECT_EQ(reply("Z7,0,2"), "");
  EXPECT_EQ(session.refused().at("Z1"), 1u);
}

TEST_F(GdbSessionTest, RunningCommandsAreActionsAndStopsSayWhy) {
  EXPECT_EQ(session.handle("c").kind, Action::Kind::Continue);
  // Thread 1 steps and the default action continues; the step decides the action.
  EXPECT_EQ(session.handle("vCont;s:1;c").kind, Action::Kind::Step);
  EXPECT_EQ(session.handle("s200").kind, Action::Kind::Step);
  // The address given with `s` is written to pc before the step is returned.
  EXPECT_EQ(target.regs[reg::kPc], 0x200u);
  EXPECT_EQ(session.handle("D").kind, Action::Kind::Detach);
  EXPECT_EQ(session.handle("k").kind, Action::Kind::Kill);
  // Signal 2 is SIGINT, for a stop GDB asked for; the other stops report 5, SIGTRAP.
  EXPECT_EQ(session.stop_reply({Stop::Why::Interrupt, Point::Write, 0, ""}).reply, "T02");
  EXPECT_EQ(session.stop_reply({Stop::Why::Watchpoint, Point::Access, 0x20000010, ""}).reply,
            "T05awatch:20000010;");
  const Action fault = session.stop_reply({Stop::Why::FaultEntry, Point::Write, 0, "BusFault\n"});
  EXPECT_EQ(fault.reply, "T05");
  // The fault text travels as console output, apart from the stop reply.
  ASSERT_EQ(fault.output.size(), 1u);
  EXPECT_EQ(fault.output[0], "BusFault\n");
}

TEST_F(GdbSessionTest, FlashProgrammingAndMonitorCommandsReachTheTarget) {
  EXPECT_EQ(reply("vFlashErase:400,800"), "OK");
  // 0x10 is not on a 0x400 boundary, so the fake refuses it.
  EXPECT_EQ(reply("vFlashErase:10,400"), "E02");
  EXPECT_EQ(reply("vFlashWrite:400:\x01\x02"), "OK");
  EXPECT_EQ(reply("vFlashDone"), "OK");
  EXPECT_EQ(target.flash_done_calls, 1);
  const Action help = session.handle("qRcmd," + rsp::to_hex("help"));
  EXPECT_EQ(help.reply, "OK");
  ASSERT_EQ(help.output.size(), 1u);
  EXPECT_EQ(help.output[0], "said help\n");
  EXPECT_EQ(session.handle("qRcmd," + rsp::to_hex("nonsense")).reply, "E01");
  EXPECT_EQ(reply("qRcmd,zz"), "E01");
}

TEST_F(GdbSessionTest, UnknownPacketsGetAnEmptyReplyAndAreCounted) {
  EXPECT_EQ(reply("vMustReplyEmpty"), "");
  EXPECT_EQ(reply("qTStatus"), "");
  EXPECT_EQ(reply("j"), "");
  EXPECT_EQ(session.unsupported().at("qTStatus"), 1u);
}

}  // namespace
}  // namespace boardsim::debug
