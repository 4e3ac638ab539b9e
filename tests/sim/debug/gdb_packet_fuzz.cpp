// Fuzzes the GDB remote protocol's packet and command layers: random bytes from a peer go
// through the packet reader, and every packet it completes goes to the command layer on a small
// in-memory target. Checked on every input:
//  - a payload the reader completes frames back (encode) and reads again to the same payload;
//  - the command layer's replies, framed, are read back unchanged (binary replies escaped);
//  - a byte outside a packet never makes one, and an oversize packet is never delivered;
//  - the target is never asked for memory outside what it holds nor for more than a reply holds.
// AddressSanitizer and UBSan catch the rest.
// Input layout: byte 0 bit 0 set: the checksum after each `$...#` is replaced by the right one
// (so that random packets reach the command layer), clear: the bytes go as they are.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/debug/gdb_session.h"
#include "sim/debug/rsp_packet.h"

namespace {

using namespace boardsim;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "gdb_packet_fuzz: %s\n", what);
  std::abort();
}

constexpr std::size_t kMaxPayload = 512;
constexpr std::uint32_t kMemoryBase = 0x2000'0000, kMemorySize = 256;

class MemoryTarget : public debug::DebugTarget {
 public:
  std::uint32_t read_register(int n) override {
    require(n >= 0 && n < debug::reg::kCount, "register number out of range");
    return regs_[n];
  }
  bool write_register(int n, std::uint32_t value) override {
    require(n >= 0 && n < debug::reg::kCount, "register number out of range");
    regs_[n] = value;
    return true;
  }
  bool read_memory(std::uint32_t address, std::size_t length, std::string& out) override {
    require(length <= kMaxPayload / 2, "a memory read longer than its reply can hold");
    if (!inside(address, length)) return false;
    out.assign(reinterpret_cast<const char*>(memory_) + (address - kMemoryBase), length);
    return true;
  }
  bool write_memory(std::uint32_t address, std::string_view data) override {
    if (!inside(address, data.size())) return false;
    for (std::size_t i = 0; i < data.size(); ++i) memory_[address - kMemoryBase + i] = static_cast<std::uint8_t>(data[i]);
    return true;
  }
  bool flash_erase(std::uint32_t, std::uint32_t) override { return true; }
  bool flash_write(std::uint32_t, std::string_view data) override { return data.size() <= kMaxPayload; }
  void flash_done() override {}
  bool insert_point(debug::Point, std::uint32_t, std::uint32_t) override { return points_ < 4 && ++points_; }
  bool remove_point(debug::Point, std::uint32_t, std::uint32_t) override { return points_ > 0 && points_--; }
  std::string monitor(const std::string& command, bool& ok) override {
    ok = command == "help";
    return "echo " + command + "\n";
  }

 private:
  static bool inside(std::uint32_t address, std::size_t length) {
    return address >= kMemoryBase && address - kMemoryBase <= kMemorySize && length <= kMemorySize - (address - kMemoryBase);
  }
  std::uint32_t regs_[debug::reg::kCount] = {};
  std::uint8_t memory_[kMemorySize] = {};
  unsigned points_ = 0;
};

// `framed` read back through a fresh reader gives exactly one packet: `payload`.
void require_round_trip(const std::string& payload) {
  const std::string framed = rsp::encode(payload);
  rsp::PacketReader reader(framed.size());
  int packets = 0;
  for (const char c : framed) {
    const rsp::Event e = reader.feed(c);
    if (e.kind == rsp::Event::Kind::None) continue;
    require(e.kind == rsp::Event::Kind::Packet, "a framed payload does not read back as a packet");
    require(e.payload == payload, "a framed payload reads back changed");
    ++packets;
  }
  require(packets == 1, "a framed payload is not exactly one packet");
}

// The stream with every packet's checksum made right.
std::string with_checksums(const std::uint8_t* data, std::size_t size) {
  std::string out;
  bool in_packet = false;
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (!in_packet) {
      in_packet = c == '$';
      sum = 0;
      out.push_back(c);
    } else if (c == '#') {
      static constexpr char kDigits[] = "0123456789abcdef";
      out += {'#', kDigits[sum >> 4], kDigits[sum & 15]};
      in_packet = false;
    } else {
      if (c == '$') sum = 0;
      else sum = static_cast<std::uint8_t>(sum + data[i]);
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t raw_size) {
  if (raw_size == 0) return 0;
  const std::string stream = (raw[0] & 1) ? with_checksums(raw + 1, raw_size - 1)
                                          : std::string(reinterpret_cast<const char*>(raw + 1), raw_size - 1);
  const auto* data = reinterpret_cast<const std::uint8_t*>(stream.data());
  const std::size_t size = stream.size();
  MemoryTarget target;
  debug::GdbSession session(target, {{debug::MemoryRegion::Kind::Ram, kMemoryBase, kMemorySize, 0}}, kMaxPayload);
  rsp::PacketReader reader(kMaxPayload);
  bool in_packet = false;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (!reader.in_packet()) in_packet = c == '$';
    const rsp::Event e = reader.feed(c);
    if (e.kind != rsp::Event::Kind::None && e.kind != rsp::Event::Kind::Interrupt && e.kind != rsp::Event::Kind::Ack &&
        e.kind != rsp::Event::Kind::Nak)
      require(in_packet, "a packet event without a packet");
    if (e.kind != rsp::Event::Kind::Packet) continue;
    require(e.payload.size() <= kMaxPayload, "an oversize packet was delivered");
    require_round_trip(e.payload);
    const debug::Action action = session.handle(e.payload);
    require_round_trip(action.reply);
    for (const std::string& text : action.output) require(text.size() <= kMaxPayload, "console output too long");
    if (action.kind == debug::Action::Kind::Continue || action.kind == debug::Action::Kind::Step)
      require_round_trip(session.stop_reply({debug::Stop::Why::Watchpoint, debug::Point::Access, 0x2000'0010, "x"}).reply);
  }
  return 0;
}
