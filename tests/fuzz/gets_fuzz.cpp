// Fuzzes the console's line reader: random received bytes, with random error flags, read line by
// line into a heap buffer of exactly the length given (0 to 64), so AddressSanitizer sees any
// byte written outside it. Every line and every byte on the wire is compared with a small model
// of the line editor written independently of the console's code.
//
// Input layout: byte 0 picks the length (modulo 65); byte 1 holds the error flags ORed into every
// received byte (bits 3:0, placed at 11:8) and whether one raw byte is read with UARTgetc after
// each line (bit 4); the rest is the received stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console/uartstdio.h"
#include "tests/fake/driver_fake.h"

namespace {

constexpr uint32_t kUart0 = 0x4000C000;
constexpr uint32_t kMaxLength = 64;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "gets_fuzz: %s\n", what);
  std::abort();
}

// The editor as the console documents it, kept as plainly as possible.
class Model {
 public:
  struct Line {
    bool ended = false;
    std::string text;
  };

  explicit Model(const std::vector<int32_t>& stream) : stream_(stream) {}

  Line read_line(uint32_t length) {
    const std::size_t room = length == 0 ? 0 : length - 1;
    Line line;
    while (pos_ < stream_.size()) {
      const auto c = static_cast<unsigned char>(stream_[pos_++] & 0xFF);
      if (c == '\b') {
        if (!line.text.empty()) {
          line.text.pop_back();
          wire_ += "\b \b";
        }
      } else if (c == '\n' && last_was_cr_) {
        last_was_cr_ = false;
      } else if (c == '\r' || c == '\n' || c == 0x1B) {
        if (c == '\r') last_was_cr_ = true;
        if (length != 0) wire_ += "\r\r\n";
        line.ended = true;
        return line;
      } else if (line.text.size() < room) {
        line.text.push_back(static_cast<char>(c));
        wire_.push_back(static_cast<char>(c));
      }
    }
    return line;
  }

  bool at_end() const { return pos_ == stream_.size(); }
  unsigned char read_byte() { return static_cast<unsigned char>(stream_[pos_++] & 0xFF); }
  std::size_t left() const { return stream_.size() - pos_; }
  const std::string& wire() const { return wire_; }

 private:
  const std::vector<int32_t>& stream_;
  std::size_t pos_ = 0;
  bool last_was_cr_ = false;
  std::string wire_;
};

// The pairing flag outlives each input: an LF LF pair leaves it clear from either state.
void start_clear() {
  fake::reset();
  UARTStdioConfig(0, 115200, 16000000);
  fake::drivers().received = {'\n', '\n'};
  unsigned char scratch[2];
  UARTgets(scratch, sizeof scratch);
  fake::reset();
}

void check_line(const unsigned char* buffer, uint32_t length, int result, const Model::Line& want) {
  require(result >= 0, "negative length");
  require(static_cast<uint32_t>(result) <= (length == 0 ? 0 : length - 1), "line too long");
  require(static_cast<std::size_t>(result) == want.text.size(), "length differs from the model");
  if (length == 0) return;
  require(buffer[result] == 0, "no NUL after the line");
  require(std::memcmp(buffer, want.text.data(), want.text.size()) == 0, "stored line differs");
}

// Reads one line as the console and as the model; false once the stream ran out mid-line.
bool read_one_line(Model& model, uint32_t length) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[length]);
  const Model::Line want = model.read_line(length);
  int result = 0;
  try {
    result = UARTgets(buffer.get(), length);
  } catch (const fake::NoMoreInput&) {
    require(!want.ended, "console ran out of input where the model ended the line");
    return false;
  }
  require(want.ended, "console ended a line the model did not");
  check_line(buffer.get(), length, result, want);
  require(fake::drivers().received.size() == model.left(), "consumed a different number of bytes");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const uint32_t length = data[0] % (kMaxLength + 1);
  const int32_t errors = static_cast<int32_t>(data[1] & 0x0F) << 8;
  const bool getc_after_each_line = (data[1] & 0x10) != 0;
  std::vector<int32_t> stream;
  for (std::size_t i = 2; i < size; ++i) stream.push_back(data[i] | errors);

  start_clear();
  fake::drivers().received.assign(stream.begin(), stream.end());
  Model model(stream);
  while (read_one_line(model, length)) {
    if (!getc_after_each_line || model.at_end()) continue;
    require(UARTgetc() == model.read_byte(), "UARTgetc returned another byte");
  }
  for (const auto& [base, bytes] : fake::drivers().sent) require(base == kUart0, "sent elsewhere");
  require(fake::drivers().sent[kUart0] == model.wire(), "bytes on the wire differ from the model");
  return 0;
}
