/*
 * Answers GDB's remote serial protocol for a halted target, one unpacked packet at a time.
 * handle() picks a method by the packet's first letter; that method parses the arguments, calls
 * the debug target and returns an Action holding the reply. Continue and step only come back as an
 * action kind, and stop_reply() later words the stop that ended the run. Packets that cannot be
 * served go through refuse(), which counts them; there an empty reply tells GDB that the packet is
 * unsupported, while an Exx reply reports an error. GDB's register numbers differ from the
 * target's from 23 up, so register methods translate them first.
 */
#include "debug/gdb_session.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "debug/rsp_packet.h"

namespace boardsim::debug {
namespace {

// GDB's numbering (the target description's): the debug target's registers 0-22, then the
// doubles d0-d15 (pairs of single registers), then FPSCR.
constexpr int kGdbD0 = 23, kGdbFpscr = 39, kGdbRegisters = 40;

// Signal numbers as the two hex digits that follow S or T in a stop reply, kept as text so that
// they can be appended directly.
constexpr char kSigTrap[] = "05", kSigInt[] = "02";

// Register values travel in target byte order, lowest byte first: 0x12345678 becomes the bytes 78
// 56 34 12 and so the text "78563412".
std::string word_hex(std::uint32_t v) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  return rsp::to_hex(bytes);
}

// Plain number with the highest digit first, no leading zeros and no 0x, as used for sizes and
// addresses; register contents need word_hex() instead.
std::string hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", v);
  return text;
}

// A hexadecimal number filling the whole of `text` (at most 32 bits).
bool parse_hex(std::string_view text, std::uint32_t& out) {
  // Eight digits are the most 32 bits can hold, so longer text is refused even if its extra digits
  // are leading zeros.
  if (text.empty() || text.size() > 8) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  // The end check rejects trailing characters: "12g" parses as 0x12 but stops before the g. In
  // that case `out` has already been changed, so callers must not use it after false.
  return error == std::errc() && end == text.data() + text.size();
}

// "ADDR,LENGTH" followed by `terminator` (or the end when it is 0); `rest` gets what follows it.
bool parse_address_length(std::string_view text, char terminator, std::uint32_t& address,
                          std::uint32_t& length, std::string_view* rest = nullptr) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  // The search for the terminator starts at the comma, so one that stands before it is not taken.
  // For "1000,4:ab" with ':' the address is 0x1000, the length 4 and the rest "ab".
  auto end = terminator ? text.find(terminator, comma) : text.size();
  if (end == std::string_view::npos) return false;
  if (rest) *rest = text.substr(terminator ? end + 1 : end);
  return parse_hex(text.substr(0, comma), address) && parse_hex(text.substr(comma + 1, end - comma - 1), length);
}

// Inverse of word_hex(): takes exactly eight digits and builds the value from the last byte down,
// so "78563412" gives 0x12345678. `out` is left alone when the text is refused.
bool little_endian_word(std::string_view hex, std::uint32_t& out) {
  std::string bytes;
  if (hex.size() != 8 || !rsp::from_hex(hex, bytes)) return false;
  out = 0;
  for (int i = 3; i >= 0; --i) out = out << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return true;
}

// A register without a regnum gets the number after the previous one, so the order here fixes
// GDB's numbering: r0 to xpsr are 0-16, msp to control 17-22, d0 to d15 23-38 and fpscr 39. Any
// change must be matched in kGdbD0, kGdbFpscr, kGdbRegisters and the target's own numbers.
constexpr char kTargetXml[] = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32" regnum="0"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" type="data_ptr" regnum="17"/>
    <reg name="psp" bitsize="32" type="data_ptr"/>
    <reg name="primask" bitsize="32" group="system"/>
    <reg name="basepri" bitsize="32" group="system"/>
    <reg name="faultmask" bitsize="32" group="system"/>
    <reg name="control" bitsize="32" group="system"/>
  </feature>
  <feature name="org.gnu.gdb.arm.vfp">
    <reg name="d0" bitsize="64" type="ieee_double" regnum="23"/>
    <reg name="d1" bitsize="64" type="ieee_double"/>
    <reg name="d2" bitsize="64" type="ieee_double"/>
    <reg name="d3" bitsize="64" type="ieee_double"/>
    <reg name="d4" bitsize="64" type="ieee_double"/>
    <reg name="d5" bitsize="64" type="ieee_double"/>
    <reg name="d6" bitsize="64" type="ieee_double"/>
    <reg name="d7" bitsize="64" type="ieee_double"/>
    <reg name="d8" bitsize="64" type="ieee_double"/>
    <reg name="d9" bitsize="64" type="ieee_double"/>
    <reg name="d10" bitsize="64" type="ieee_double"/>
    <reg name="d11" bitsize="64" type="ieee_double"/>
    <reg name="d12" bitsize="64" type="ieee_double"/>
    <reg name="d13" bitsize="64" type="ieee_double"/>
    <reg name="d14" bitsize="64" type="ieee_double"/>
    <reg name="d15" bitsize="64" type="ieee_double"/>
    <reg name="fpscr" bitsize="32" type="int" group="float"/>
  </feature>
</target>
)";

}  // namespace

// The target is used by reference and must outlive the session. packet_size is both the limit
// announced to GDB in qSupported and the bound from which the reply methods work out how much data
// fits.
GdbSession::GdbSession(DebugTarget& target, std::vector<MemoryRegion> memory_map, std::size_t packet_size)
    : target_(target), memory_map_(std::move(memory_map)), packet_size_(packet_size) {}

std::string GdbSession::target_xml() { return kTargetXml; }

// Flash regions carry their erase block size, which GDB needs to program them with the vFlash
// packets; a region of any other kind is listed as RAM, written with ordinary memory packets.
std::string GdbSession::memory_map_xml() const {
  std::string xml =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
      "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n";
  for (const MemoryRegion& r : memory_map_) {
    const std::string range = "start=\"0x" + hex32(r.start) + "\" length=\"0x" + hex32(r.length) + "\"";
    if (r.kind == MemoryRegion::Kind::Flash)
      xml += "  <memory type=\"flash\" " + range + ">\n    <property name=\"blocksize\">0x" + hex32(r.block) +
             "</property>\n  </memory>\n";
    else
      xml += "  <memory type=\"ram\" " + range + "/>\n";
  }
  return xml + "</memory-map>\n";
}

// Counts the packet under a short key and sends `payload`. Arguments are cut from the key so that
// repeats add up: "qXfer:auxv:read" counts as "qXfer", "m2000,4" as "m" and "Z2,2000,4" as "Z2".
Action GdbSession::refuse(const std::string& packet, std::string payload) {
  // Queries by name; other packets by their letter (and a break/watchpoint by its type).
  std::string key = packet.substr(0, packet.find_first_of(":;,#"));
  if (!packet.empty() && packet[0] != 'q' && packet[0] != 'Q' && packet[0] != 'v')
    key = packet.substr(0, packet[0] == 'Z' || packet[0] == 'z' ? 2 : 1);
  // Bounds the key's length, since the name comes from the packet and may be as long as the packet
  // itself.
  if (key.size() > 24) key.resize(24);
  // The payload chooses the table: empty means unsupported, anything else an error reply. This has
  // to be read before the next line moves the payload away.
  ++(payload.empty() ? unsupported_ : refused_)[key];
  return reply(std::move(payload));
}

Action GdbSession::handle(const std::string& packet) {
  if (packet.empty()) return refuse(packet, "");
  switch (packet[0]) {
    // The answer is a plain SIGTRAP stop whatever ended the last run; the detailed reason is given
    // only by stop_reply().
    case '?': return reply(std::string("S") + kSigTrap);
    case 'g': return packet.size() == 1 ? read_registers() : refuse(packet, "E01");
    case 'G': return write_registers(packet);
    case 'p': return read_register(packet);
    case 'P': return write_register(packet);
    case 'm': return read_memory(packet);
    case 'M': return write_memory(packet, false);
    case 'X': return write_memory(packet, true);
    case 'c': return resume(packet, Action::Kind::Continue);
    case 's': return resume(packet, Action::Kind::Step);
    case 'Z': return point(packet, true);
    case 'z': return point(packet, false);
    case 'q': return query(packet);
    case 'Q':
      if (packet == "QStartNoAckMode") {
        no_ack_ = true;
        return reply("OK");
      }
      return refuse(packet, "");
    case 'v': return v_packet(packet);
    case 'H': return reply("OK");  // one thread: any thread is it
    case 'T': return reply("OK");
    case '!': return reply("OK");
    case 'D': return Action{Action::Kind::Detach, "OK", {}};
    case 'k': return Action{Action::Kind::Kill, "", {}};
    default: return refuse(packet, "");
  }
}

Action GdbSession::query(const std::string& packet) {
  // Matched as a prefix because GDB appends its own feature list, which is not looked at.
  // PacketSize is in hex, so 4096 is sent as 1000.
  if (packet.rfind("qSupported", 0) == 0)
    return reply("PacketSize=" + hex32(static_cast<std::uint32_t>(packet_size_)) +
                 ";QStartNoAckMode+;qXfer:features:read+;qXfer:memory-map:read+;vContSupported+");
  if (packet == "qAttached") return reply("1");
  if (packet == "qC") return reply("QC1");
  // Thread listing takes two steps: "m1" names the only thread, and the "l" that answers the
  // follow-up query ends the list.
  if (packet == "qfThreadInfo") return reply("m1");
  if (packet == "qsThreadInfo") return reply("l");
  if (packet.rfind("qXfer:", 0) == 0) return xfer(packet);
  if (packet.rfind("qRcmd,", 0) == 0) return monitor(packet);
  return refuse(packet, "");
}

Action GdbSession::v_packet(const std::string& packet) {
  if (packet == "vCont?") return reply("vCont;c;C;s;S");
  if (packet.rfind("vCont;", 0) == 0) {
    // One thread: the first action that applies to it decides; signals are not delivered.
    const char action = packet.size() > 6 ? packet[6] : 0;
    if (action == 'c' || action == 'C') return Action{Action::Kind::Continue, "", {}};
    if (action == 's' || action == 'S') return Action{Action::Kind::Step, "", {}};
    return refuse(packet, "E01");
  }
  // In the flash packets E01 stands for arguments that do not parse and E02 for an erase or write
  // that the target turned down.
  if (packet.rfind("vFlashErase:", 0) == 0) {
    std::uint32_t address = 0, length = 0;
    if (!parse_address_length(std::string_view(packet).substr(12), 0, address, length))
      return refuse(packet, "E01");
    return target_.flash_erase(address, length) ? reply("OK") : refuse(packet, "E02");
  }
  if (packet.rfind("vFlashWrite:", 0) == 0) {
    const std::string_view body = std::string_view(packet).substr(12);
    const auto colon = body.find(':');
    std::uint32_t address = 0;
    if (colon == std::string_view::npos || !parse_hex(body.substr(0, colon), address)) return refuse(packet, "E01");
    // The data after the second colon is passed on byte for byte, so the packet must reach this
    // point with its binary escapes already undone.
    return target_.flash_write(address, body.substr(colon + 1)) ? reply("OK") : refuse(packet, "E02");
  }
  if (packet == "vFlashDone") {
    target_.flash_done();
    return reply("OK");
  }
  if (packet.rfind("vKill", 0) == 0) return Action{Action::Kind::Kill, "OK", {}};
  return refuse(packet, "");  // vMustReplyEmpty and everything unknown
}

// Takes GDB's number. A double is read as two neighbouring single registers, low word first: d1 is
// 24, giving target registers 23 + 2 * 1 = 25 and 26, which are s2 and s3.
std::string GdbSession::register_hex(int n) {
  if (n < kGdbD0) return word_hex(target_.read_register(n));
  if (n < kGdbFpscr) {
    const int s = reg::kS0 + 2 * (n - kGdbD0);
    return word_hex(target_.read_register(s)) + word_hex(target_.read_register(s + 1));
  }
  return word_hex(target_.read_register(reg::kFpscr));
}

Action GdbSession::read_registers() {
  std::string out;
  for (int n = 0; n < kGdbRegisters; ++n) out += register_hex(n);
  return reply(out);
}

// The packet must hold all 40 registers in GDB's order, with no gaps or surplus: 23 core words, 32
// words for the doubles and FPSCR make 56 words, or 448 hex digits.
Action GdbSession::write_registers(const std::string& packet) {
  const std::string_view hex = std::string_view(packet).substr(1);
  std::size_t at = 0;
  std::vector<std::pair<int, std::uint32_t>> writes;
  for (int n = 0; n < kGdbRegisters; ++n) {
    const int words = n >= kGdbD0 && n < kGdbFpscr ? 2 : 1;
    const int first = n < kGdbD0 ? n : n < kGdbFpscr ? reg::kS0 + 2 * (n - kGdbD0) : reg::kFpscr;
    for (int w = 0; w < words; ++w) {
      std::uint32_t v = 0;
      if (at + 8 > hex.size() || !little_endian_word(hex.substr(at, 8), v)) return refuse(packet, "E01");
      writes.emplace_back(first + w, v);
      at += 8;
    }
  }
  if (at != hex.size()) return refuse(packet, "E01");
  // Nothing is written until the whole packet has parsed, so a malformed one leaves the registers
  // as they were.
  for (const auto& [n, v] : writes) target_.write_register(n, v);
  return reply("OK");
}

Action GdbSession::read_register(const std::string& packet) {
  std::uint32_t n = 0;
  // The number is hex, like all numbers in these packets: "p27" asks for register 39, FPSCR.
  if (!parse_hex(std::string_view(packet).substr(1), n) || n >= kGdbRegisters) return refuse(packet, "E01");
  return reply(register_hex(static_cast<int>(n)));
}

Action GdbSession::write_register(const std::string& packet) {
  const auto eq = packet.find('=');
  std::uint32_t n = 0;
  if (eq == std::string::npos || !parse_hex(std::string_view(packet).substr(1, eq - 1), n) || n >= kGdbRegisters)
    return refuse(packet, "E01");
  const std::string_view hex = std::string_view(packet).substr(eq + 1);
  const bool is_double = static_cast<int>(n) >= kGdbD0 && static_cast<int>(n) < kGdbFpscr;
  std::uint32_t lo = 0, hi = 0;
  // The value's width must match the register: 16 digits for a double, 8 for the others. "P18="
  // names register 24, d1, whose first eight digits go to s2 and the rest to s3.
  if (hex.size() != (is_double ? 16u : 8u) || !little_endian_word(hex.substr(0, 8), lo) ||
      (is_double && !little_endian_word(hex.substr(8), hi)))
    return refuse(packet, "E01");
  if (is_double) {
    const int s = reg::kS0 + 2 * (static_cast<int>(n) - kGdbD0);
    target_.write_register(s, lo);
    target_.write_register(s + 1, hi);
    return reply("OK");
  }
  const int target_number = static_cast<int>(n) == kGdbFpscr ? reg::kFpscr : static_cast<int>(n);
  return target_.write_register(target_number, lo) ? reply("OK") : refuse(packet, "E01");
}

// Each byte takes two hex digits in the reply, so a packet size of 4096 allows (4096 - 4) / 2 =
// 2046 bytes; a longer request is refused, not shortened.
Action GdbSession::read_memory(const std::string& packet) {
  std::uint32_t address = 0, length = 0;
  if (!parse_address_length(std::string_view(packet).substr(1), 0, address, length)) return refuse(packet, "E01");
  if (length > (packet_size_ - 4) / 2) return refuse(packet, "E01");  // the reply would not fit
  std::string bytes;
  if (!target_.read_memory(address, length, bytes)) return refuse(packet, "E03");
  return reply(rsp::to_hex(bytes));
}

Action GdbSession::write_memory(const std::string& packet, bool binary) {
  std::uint32_t address = 0, length = 0;
  std::string_view data;
  if (!parse_address_length(std::string_view(packet).substr(1), ':', address, length, &data))
    return refuse(packet, "E01");
  std::string bytes;
  if (binary) bytes = std::string(data);
  else if (!rsp::from_hex(data, bytes)) return refuse(packet, "E01");
  // The announced length must equal the decoded byte count. For X this holds only if the escapes
  // were removed beforehand, as an escaped byte would count twice.
  if (bytes.size() != length) return refuse(packet, "E01");
  if (length == 0) return reply("OK");  // GDB probes for X support this way
  return target_.write_memory(address, bytes) ? reply("OK") : refuse(packet, "E03");
}

Action GdbSession::point(const std::string& packet, bool insert) {
  // Z<type>,<addr>,<kind>: kind is the breakpoint's instruction size or the watched length.
  if (packet.size() < 3 || packet[2] != ',' || packet[1] < '0' || packet[1] > '4') return refuse(packet, "");
  std::uint32_t address = 0, length = 0;
  const auto end = packet.find(';');
  // Whatever follows a semicolon, such as a breakpoint condition, is dropped, since the length
  // must be the last thing parse_address_length() sees.
  const std::string_view args = std::string_view(packet).substr(3, end == std::string::npos ? std::string::npos : end - 3);
  if (!parse_address_length(args, 0, address, length)) return refuse(packet, "E01");
  static constexpr Point kKinds[] = {Point::Software, Point::Hardware, Point::Write, Point::Read, Point::Access};
  // The protocol's type digit indexes the table, so its order is fixed: "Z2,20000000,4" gives
  // kKinds[2], a write watchpoint on four bytes. The check on packet[1] above keeps the index
  // within 0-4.
  const Point kind = kKinds[packet[1] - '0'];
  const bool ok = insert ? target_.insert_point(kind, address, length) : target_.remove_point(kind, address, length);
  return ok ? reply("OK") : refuse(packet, "E01");
}

// An address after c or s replaces the PC before the run; without one the target goes on from
// where it stands. The reply stays empty because GDB is answered only when the target stops.
Action GdbSession::resume(const std::string& packet, Action::Kind kind) {
  if (packet.size() > 1) {
    std::uint32_t address = 0;
    if (!parse_hex(std::string_view(packet).substr(1), address)) return refuse(packet, "E01");
    target_.write_register(reg::kPc, address);
  }
  return Action{kind, "", {}};
}

Action GdbSession::xfer(const std::string& packet) {
  // qXfer:OBJECT:read:ANNEX:OFFSET,LENGTH
  std::string document;
  std::string_view rest;
  // The exact target.xml request must be tested before the general features prefix below, which
  // would otherwise refuse it. The substr offsets are the lengths of the matched prefixes, 31 and
  // 23 characters.
  if (packet.rfind("qXfer:features:read:target.xml:", 0) == 0) {
    document = target_xml();
    rest = std::string_view(packet).substr(31);
  } else if (packet.rfind("qXfer:memory-map:read::", 0) == 0) {
    document = memory_map_xml();
    rest = std::string_view(packet).substr(23);
  } else if (packet.rfind("qXfer:features:read:", 0) == 0) {
    return refuse(packet, "E00");  // an annex the description does not include
  } else {
    return refuse(packet, "");
  }
  std::uint32_t offset = 0, length = 0;
  if (!parse_address_length(rest, 0, offset, length)) return refuse(packet, "E01");
  // An offset equal to the size is valid and yields an empty last piece.
  if (offset > document.size()) return refuse(packet, "E01");
  // Escaping can double a byte: keep the reply within the packet size.
  const std::size_t room = std::min<std::size_t>(length, (packet_size_ - 8) / 2);
  const std::string part = document.substr(offset, room);
  // "m" tells GDB to ask again from the next offset and "l" marks the last piece. With a packet
  // size of 4096 a piece is at most 2044 bytes, so a document of 3000 comes as m with 2044 and
  // then l with 956.
  return reply((offset + part.size() >= document.size() ? "l" : "m") + part);
}

Action GdbSession::monitor(const std::string& packet) {
  std::string command;
  if (!rsp::from_hex(std::string_view(packet).substr(6), command)) return refuse(packet, "E01");
  bool ok = true;
  const std::string text = target_.monitor(command, ok);
  Action a{Action::Kind::Reply, ok ? "OK" : "E01", {}};
  // Counted here and not through refuse(), because the command's text must still reach GDB along
  // with the error.
  if (!ok) ++refused_["qRcmd"];
  // Console output in pieces that fit a packet ("O" and two hex digits a byte).
  const std::size_t piece = (packet_size_ - 8) / 2;
  for (std::size_t i = 0; i < text.size(); i += piece) a.output.push_back(text.substr(i, piece));
  return a;
}

// Turns the end of a run into the reply GDB is waiting for; a message goes into the output, to be
// shown before the stop.
Action GdbSession::stop_reply(const Stop& stop) {
  Action a{Action::Kind::Reply, "", {}};
  if (!stop.message.empty()) a.output.push_back(stop.message);
  switch (stop.why) {
    case Stop::Why::Interrupt: a.reply = std::string("T") + kSigInt; break;
    case Stop::Why::Exited: a.reply = "W00"; break;
    case Stop::Why::Watchpoint: {
      const char* key = stop.watch_kind == Point::Read ? "rwatch" : stop.watch_kind == Point::Access ? "awatch" : "watch";
      // The address is a plain hex number, so a write hit at 0x20000000 reads
      // "T05watch:20000000;".
      a.reply = std::string("T") + kSigTrap + key + ":" + hex32(stop.watch_address) + ";";
      break;
    }
    // Steps, breakpoints, fault entries and lockups all report SIGTRAP; for the last two only the
    // message tells GDB's user more.
    default: a.reply = std::string("T") + kSigTrap; break;
  }
  return a;
}

}  // namespace boardsim::debug
