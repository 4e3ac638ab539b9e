// The GDB packet layer on byte streams, as a peer might send them.
#include "debug/rsp_packet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace boardsim::rsp {
namespace {

using Kind = Event::Kind;

// Feeds byte strings to a PacketReader one character at a time and checks the events that come
// out. None results are dropped, so the number of events is exactly what the reader reported. The
// reader is the caller's and keeps its state, so a second call goes on with the same stream.
std::vector<Event> feed_all(PacketReader& reader, const std::string& bytes) {
  std::vector<Event> events;
  for (const char c : bytes) {
    Event e = reader.feed(c);
    if (e.kind != Kind::None) events.push_back(std::move(e));
  }
  return events;
}

// `$raw#cc` with the right checksum and nothing escaped: what a careless peer sends.
std::string framed_raw(const std::string& raw) {
  unsigned sum = 0;
  for (const char c : raw) sum += static_cast<unsigned char>(c);
  char checksum[3];
  // The sum is kept modulo 256: `g` is 0x67, which gives `$g#67`.
  std::snprintf(checksum, sizeof checksum, "%02x", sum % 256);
  return "$" + raw + "#" + checksum;
}

TEST(RspPacketTest, ReadsPacketsAcksAndInterruptsFromOneStream) {
  PacketReader reader;
  // The hex escape ends at `n` only because that is no hex digit; a word starting with a..f would
  // be swallowed into it.
  const auto events = feed_all(reader, "+$qSupported:multiprocess+#c6-\x03noise$?#3f");
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].kind, Kind::Ack);
  EXPECT_EQ(events[1].kind, Kind::Packet);
  EXPECT_EQ(events[1].payload, "qSupported:multiprocess+");
  EXPECT_EQ(events[2].kind, Kind::Nak);
  EXPECT_EQ(events[3].kind, Kind::Interrupt);
  EXPECT_EQ(events[4].payload, "?");
  // The five letters of "noise"; acks and the interrupt byte also lie outside packets but are not
  // counted.
  EXPECT_EQ(reader.ignored_bytes(), 5u);
}

TEST(RspPacketTest, UndoesEscapesAndRepeatsWithTheChecksumOverTheBytesAsSent) {
  // "X0,3:" then the bytes $ # }, escaped; "0* " is '0' repeated 3 more times (' ' = 32 = 29+3).
  PacketReader reader;
  // An escaped byte is sent XOR 0x20: 0x04 gives 0x24 `$`, 0x03 gives 0x23 `#`, and `]` 0x5d gives
  // 0x7d `}`.
  const auto events = feed_all(reader, framed_raw("X0,3:}\x04}\x03}]0* "));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::Packet);
  EXPECT_EQ(events[0].payload, "X0,3:$#}0000");
}

TEST(RspPacketTest, ReportsEachKindOfBadPacketAndRecovers) {
  struct Case {
    const char* what;
    std::string bytes;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"wrong checksum", "$g#00", Kind::BadChecksum},
      {"checksum not hex", "$g#6x", Kind::Malformed},
      {"escape at the end", framed_raw("g}"), Kind::Malformed},
      {"repeat first", framed_raw("*\""), Kind::Malformed},
      {"repeat count too small", framed_raw("a*\x10"), Kind::Malformed},
      {"repeat count at the end", framed_raw("a*"), Kind::Malformed},
      {"oversize", "$" + std::string(40, 'a') + "#00", Kind::Oversize},
  };
  for (const Case& c : cases) {
    // The limit of 32 matters only to the oversize case with its 40 bytes.
    PacketReader reader(32);
    auto events = feed_all(reader, c.bytes);
    // One event even for the oversize packet: its remaining bytes and checksum must not raise a
    // second.
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].kind, c.kind) << c.what;
    EXPECT_FALSE(reader.in_packet()) << c.what;
    // A good packet on the same reader shows that no state of the bad one is left.
    events = feed_all(reader, "$g#67");
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].payload, "g") << c.what;
  }
}

TEST(RspPacketTest, RepeatsThatWouldOverflowTheLimitAreOversize) {
  // Only 6 bytes are sent, below the limit of 8, so the limit has to hold for the decoded size:
  // `~` is 126, or 97 more copies.
  PacketReader reader(8);
  const auto events = feed_all(reader, framed_raw("a*~a*~"));  // 2 + 2 * 97 bytes decoded
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::Oversize);
}

TEST(RspPacketTest, ANewStartInsideAPacketDropsTheOldOne) {
  PacketReader reader;
  // A raw `$` cannot be payload, so it restarts the packet, and the abandoned one yields no event.
  const auto events = feed_all(reader, "$m0,4$g#67");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "g");
}

TEST(RspPacketTest, AnUnfinishedPacketIsStillInProgress) {
  PacketReader reader;
  // One checksum digit is still to come, so the packet is neither delivered nor dropped.
  feed_all(reader, "$m0,4#6");
  EXPECT_TRUE(reader.in_packet());
}

TEST(RspPacketTest, EncodedBinaryReadsBackUnchanged) {
  std::string payload;
  for (int b = 0; b < 256; ++b) payload.push_back(static_cast<char>(b));
  const std::string framed = encode(payload);
  // Past the leading `$`, the first `$` or `#` is the one before the checksum, so those in the
  // payload were escaped.
  EXPECT_EQ(framed.find_first_of("$#", 1), framed.size() - 3);
  PacketReader reader;
  const auto events = feed_all(reader, framed);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, payload);
}

TEST(RspPacketTest, HexHelpersRejectOddLengthsAndNonDigits) {
  std::string out;
  EXPECT_TRUE(from_hex("00ff7A", out));
  // The length is given because the zero byte would otherwise end the string at once.
  EXPECT_EQ(out, std::string("\x00\xff\x7a", 3));
  EXPECT_FALSE(from_hex("abc", out));
  EXPECT_FALSE(from_hex("0g", out));
  EXPECT_EQ(to_hex(std::string("\x01\xab", 2)), "01ab");
}

}  // namespace
}  // namespace boardsim::rsp
