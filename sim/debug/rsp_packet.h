// The framing of the GDB remote serial protocol, on bytes only (no sockets, no simulator), so
// that it can be tested and fuzzed alone.
//
// Incoming: `$payload#cc` with a two-digit hexadecimal checksum (the sum of the payload bytes
// modulo 256, as sent, before unescaping), `}` escapes (the next byte XOR 0x20), run-length
// encoding (`x*n` repeats x n-29 more times), acknowledgements `+`/`-`, and the interrupt byte
// 0x03 outside a packet. Everything else between packets is ignored and counted.
// A packet whose payload grows beyond the limit is dropped when its end arrives (reported as
// Oversize); a bad checksum or a malformed escape or repeat is reported so that the caller asks
// again with `-`. In no-ack mode the caller sends no acknowledgements; the reader is the same.
// Outgoing: encode() frames a payload, escaping `$ # } *` so binary replies pass unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace boardsim::rsp {

inline constexpr std::size_t kDefaultMaxPayload = 16384;
inline constexpr char kInterrupt = 0x03;

struct Event {
  enum class Kind {
    None,         // nothing complete yet
    Packet,       // `payload` holds the decoded packet
    BadChecksum,  // a complete packet whose checksum did not match (ask again)
    Malformed,    // a complete packet with a bad escape, repeat or checksum digit (ask again)
    Oversize,     // a complete packet longer than the limit, dropped
    Interrupt,    // 0x03 outside a packet
    Ack,
    Nak,
  };
  Kind kind = Kind::None;
  std::string payload;
};

class PacketReader {
 public:
  explicit PacketReader(std::size_t max_payload = kDefaultMaxPayload) : max_payload_(max_payload) {}

  // Takes one byte; returns what it completed, if anything.
  Event feed(char byte);
  // Inside a packet (a `$` seen, its checksum not yet complete): a disconnect now cuts it off.
  bool in_packet() const { return state_ != State::Idle; }
  std::uint64_t ignored_bytes() const { return ignored_; }
  std::size_t max_payload() const { return max_payload_; }

 private:
  enum class State { Idle, Payload, Checksum1, Checksum2 };

  Event finish();
  void restart();

  std::size_t max_payload_;
  State state_ = State::Idle;
  std::string raw_;  // the payload as received, still escaped and run-length encoded
  bool oversize_ = false;
  std::uint8_t sum_ = 0;
  int checksum_ = 0;
  bool checksum_digits_ok_ = true;
  std::uint64_t ignored_ = 0;
};

// `$payload#cc`, with the payload escaped where needed.
std::string encode(std::string_view payload);
// The payload of a raw packet body: escapes and repeats undone; false if either is malformed.
bool decode(std::string_view raw, std::string& out);

// Hexadecimal helpers shared by the command layer.
std::string to_hex(std::string_view bytes);
// False on an odd length or a character that is not a hexadecimal digit.
bool from_hex(std::string_view hex, std::string& out);
int hex_digit(char c);  // -1 if not a digit

}  // namespace boardsim::rsp
