/*
 * Turns a byte stream into protocol events and payloads back into framed bytes. feed() is a state
 * machine that collects the escaped body, then two checksum digits, and hands over to finish(),
 * which validates and calls decode(). Its state lasts between calls, so a packet may arrive split
 * at any point. encode() is the outgoing counterpart and keeps no state.
 */
#include "debug/rsp_packet.h"

namespace boardsim::rsp {

Event PacketReader::feed(char byte) {
  const auto b = static_cast<unsigned char>(byte);
  switch (state_) {
    case State::Idle:
      if (byte == '$') {
        restart();
        state_ = State::Payload;
        return {};
      }
      if (byte == kInterrupt) return {Event::Kind::Interrupt, {}};
      if (byte == '+') return {Event::Kind::Ack, {}};
      if (byte == '-') return {Event::Kind::Nak, {}};
      ++ignored_;
      return {};
    case State::Payload:
      if (byte == '#') {
        state_ = State::Checksum1;
        return {};
      }
      if (byte == '$') {  // a new start inside a packet: the sender gave up on the old one
        ++ignored_;
        restart();
        return {};
      }
      sum_ = static_cast<std::uint8_t>(sum_ + b);
      // Bytes past the limit are dropped but still read up to the '#', so memory stays bounded and
      // the reader keeps its place in the stream.
      if (raw_.size() < max_payload_) raw_.push_back(byte);
      else oversize_ = true;
      return {};
    case State::Checksum1:
    case State::Checksum2: {
      const int digit = hex_digit(byte);
      if (digit < 0) checksum_digits_ok_ = false;
      // A bad digit counts as 0 and the packet still runs to its second digit, so the reader
      // returns to Idle before finish() reports it.
      checksum_ = checksum_ * 16 + (digit < 0 ? 0 : digit);
      if (state_ == State::Checksum1) {
        state_ = State::Checksum2;
        return {};
      }
      state_ = State::Idle;
      return finish();
    }
  }
  return {};
}

void PacketReader::restart() {
  raw_.clear();
  oversize_ = false;
  sum_ = 0;
  checksum_ = 0;
  checksum_digits_ok_ = true;
}

Event PacketReader::finish() {
  // Oversize is tested first because raw_ is then cut short and must not be decoded.
  if (oversize_) return {Event::Kind::Oversize, {}};
  if (!checksum_digits_ok_) return {Event::Kind::Malformed, {}};
  if (checksum_ != sum_) return {Event::Kind::BadChecksum, {}};
  Event e{Event::Kind::Packet, {}};
  if (!decode(raw_, e.payload)) return {Event::Kind::Malformed, {}};
  // Repeats can expand a body that was within the limit: the three bytes `0*~` decode to 98 zeros
  // (126 - 29 = 97 more).
  if (e.payload.size() > max_payload_) return {Event::Kind::Oversize, {}};
  return e;
}

bool decode(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '}') {
      if (++i == raw.size()) return false;
      out.push_back(static_cast<char>(raw[i] ^ 0x20));
    } else if (c == '*') {
      // The previous character repeats count-29 more times; counts that would frame or escape
      // are never sent, and a repeat needs something to repeat.
      if (out.empty() || ++i == raw.size()) return false;
      const int count = static_cast<unsigned char>(raw[i]) - 29;
      if (count < 3 || count > 97) return false;
      // Repeats the decoded character, so an escaped one can be repeated too. A space as count (32
      // - 29 = 3) turns `0* ` into `0000`.
      out.append(static_cast<std::size_t>(count), out.back());
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// The checksum covers the bytes as sent, escapes included: `OK` gives 0x4f + 0x4b = 0x9a, hence
// `$OK#9a`.
std::string encode(std::string_view payload) {
  std::string out = "$";
  out.reserve(payload.size() + 4);
  std::uint8_t sum = 0;
  for (const char c : payload) {
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      out.push_back('}');
      sum = static_cast<std::uint8_t>(sum + '}');
      const char escaped = static_cast<char>(c ^ 0x20);
      out.push_back(escaped);
      sum = static_cast<std::uint8_t>(sum + static_cast<unsigned char>(escaped));
    } else {
      out.push_back(c);
      sum = static_cast<std::uint8_t>(sum + static_cast<unsigned char>(c));
    }
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  out.push_back('#');
  out.push_back(kDigits[sum >> 4]);
  out.push_back(kDigits[sum & 15]);
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

bool from_hex(std::string_view hex, std::string& out) {
  out.clear();
  if (hex.size() % 2) return false;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

}  // namespace boardsim::rsp
