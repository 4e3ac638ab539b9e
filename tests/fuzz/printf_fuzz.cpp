// Fuzz target for the console formatter (UARTprintf), checked byte for byte against a reference
// model of the formatter's language written here from that language's rules.
//
// Each input becomes one format and the arguments a caller would pass for it:
//   - the format is built from tokens: raw bytes (anything, NUL and '%' included), well-formed
//     directives with widths that are small, arbitrary, past 2^32, or spelled so that a prefix of
//     the digits wraps to exactly 0, and line ends. It is copied into a heap buffer sized exactly
//     with its terminator, so ASan stops any read past it.
//   - the format is pre-scanned; each directive that takes an argument gets one of its own kind
//     (int for c/d/i, uint32_t for u/x/X, void* for p, a heap string sized exactly for s).
//     At most kMaxArguments are passed: a format needing more is cut before the next one.
//   - a %s width has no upper limit, so inputs asking for a string wider than kMaxStringWidth
//     are skipped to keep each run short.
// Every byte sent to the fake UART must match the model, nothing may reach another UART, and no
// driver operation other than UARTCharPut may be called. A mismatch prints the case and aborts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/uartstdio.h"
#include "tests/fake/driver_fake.h"

namespace {

constexpr uint32_t kUart0 = 0x4000C000;
// Each sequence of argument kinds is its own instantiation of call(): four slots (341 of them)
// keep the build at seconds and still mix every kind with every other.
constexpr std::size_t kMaxArguments = 4;
constexpr uint32_t kMaxStringWidth = 600;
constexpr int kMaxTokens = 24;
constexpr uint64_t k2To32 = uint64_t{1} << 32;

// ---- The reference model -----------------------------------------------------------------------

enum class Kind : uint8_t { None, Int, Unsigned, Pointer, String };

Kind kind_of(char conversion) {
  switch (conversion) {
    case 'c': case 'd': case 'i': return Kind::Int;
    case 'u': case 'x': case 'X': return Kind::Unsigned;
    case 'p': return Kind::Pointer;
    case 's': return Kind::String;
    default: return Kind::None;
  }
}

// One piece of a format: plain text, or a directive from its '%' to its conversion character.
struct Piece {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the conversion character (or the text)
  bool directive = false;
  uint32_t width = 0;
  bool zero_fill = false;
  char conversion = 0;
};

// Splits a terminated format the way the language reads it: a directive is '%', a run of digits
// (the width, modulo 2^32; zero fill when a '0' is read while the width so far is 0, which is a
// leading '0' or one right after digits that wrapped to exactly 0) and one conversion character.
// A terminator as the conversion ends the format after its directive.
std::vector<Piece> parse(const char* format) {
  std::vector<Piece> pieces;
  std::size_t at = 0;
  while (format[at] != '\0') {
    if (format[at] != '%') {
      Piece text{at, at, false, 0, false, 0};
      while (format[text.end] != '\0' && format[text.end] != '%') ++text.end;
      pieces.push_back(text);
      at = text.end;
      continue;
    }
    Piece d{at, at + 1, true, 0, false, 0};
    while (format[d.end] >= '0' && format[d.end] <= '9') {
      if (format[d.end] == '0' && d.width == 0) d.zero_fill = true;
      d.width = d.width * 10u + static_cast<uint32_t>(format[d.end] - '0');
      ++d.end;
    }
    d.conversion = format[d.end];
    pieces.push_back(d);
    if (d.conversion == '\0') break;
    at = d.end + 1;
    pieces.back().end = at;
  }
  return pieces;
}

struct Argument {
  Kind kind = Kind::None;
  uint64_t bits = 0;           // the value, or the pointer's address
  const char* text = nullptr;  // for strings
};

// Bytes as the UART sees them: each LF goes out as CR LF.
void send(std::string& out, std::string_view bytes) {
  for (const char c : bytes) {
    if (c == '\n') out += '\r';
    out += c;
  }
}

std::string digits_of(uint32_t value, uint32_t base) {
  std::string reversed;
  do {
    reversed += "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  return {reversed.rbegin(), reversed.rend()};
}

// Net fill rule: F = W - D - S fill characters, written only when 1 <= F <= 14.
std::string number_field(uint32_t magnitude, bool negative, uint32_t base, const Piece& d) {
  const std::string digits = digits_of(magnitude, base);
  const std::string sign = negative ? "-" : "";
  const int64_t fill = int64_t{d.width} - static_cast<int64_t>(digits.size() + sign.size());
  if (fill < 1 || fill > 14) return sign + digits;
  const std::string padding(static_cast<std::size_t>(fill), d.zero_fill ? '0' : ' ');
  return d.zero_fill ? sign + padding + digits : padding + sign + digits;
}

std::string model_directive(const Piece& d, const Argument* argument) {
  std::string out;
  switch (d.conversion) {
    case 'c':
      send(out, std::string(1, static_cast<char>(argument->bits & 0xFF)));
      break;
    case 'd':
    case 'i': {
      const auto value = static_cast<int32_t>(static_cast<uint32_t>(argument->bits));
      const uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value)
                                           : static_cast<uint32_t>(value);
      out = number_field(magnitude, value < 0, 10, d);
      break;
    }
    case 'u':
      out = number_field(static_cast<uint32_t>(argument->bits), false, 10, d);
      break;
    case 'x':
    case 'X':
    case 'p':
      out = number_field(static_cast<uint32_t>(argument->bits), false, 16, d);
      break;
    case 's': {
      const std::string_view text = argument->text;
      send(out, text);
      if (d.width > text.size()) out.append(d.width - text.size(), ' ');
      break;
    }
    case '%':
      out = "%";
      break;
    default:
      out = "ERROR";
      break;
  }
  return out;
}

std::string model(const char* format, std::span<const Piece> pieces,
                  std::span<const Argument> arguments) {
  std::string out;
  std::size_t next_argument = 0;
  for (const Piece& piece : pieces) {
    if (!piece.directive) {
      send(out, std::string_view(format + piece.begin, piece.end - piece.begin));
      continue;
    }
    const Argument* argument = nullptr;
    if (kind_of(piece.conversion) != Kind::None) argument = &arguments[next_argument++];
    out += model_directive(piece, argument);
  }
  return out;
}

// ---- Building a case from the fuzzer's bytes ---------------------------------------------------

std::string width_digits(FuzzedDataProvider& in) {
  std::string digits(in.ConsumeIntegralInRange<std::size_t>(0, 2), '0');
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0:
      break;  // no width (or only the zeros)
    case 1:
      digits += std::to_string(in.ConsumeIntegralInRange<uint32_t>(0, 30));
      break;
    case 2:
      digits += std::to_string(in.ConsumeIntegral<uint32_t>());
      break;
    case 3:  // past 2^32: only the residue counts
      digits += std::to_string(in.ConsumeIntegralInRange<uint64_t>(1, 5000) * k2To32 +
                               in.ConsumeIntegralInRange<uint32_t>(0, 40));
      break;
    case 4:  // a prefix wraps to exactly 0; the digits after it, perhaps a '0', make the width
      digits += std::to_string(in.ConsumeIntegralInRange<uint64_t>(1, 5000) * k2To32);
      digits += std::string(in.ConsumeIntegralInRange<std::size_t>(0, 2), '0');
      digits += std::to_string(in.ConsumeIntegralInRange<uint32_t>(0, 40));
      break;
    default: {
      const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(1, 30);
      for (std::size_t i = 0; i < count; ++i) {
        digits += static_cast<char>('0' + in.ConsumeIntegralInRange(0, 9));
      }
      break;
    }
  }
  return digits;
}

char conversion(FuzzedDataProvider& in) {
  static constexpr std::string_view kKnown = "cdiuxXps%";
  if (in.ConsumeIntegralInRange(0, 7) == 0) return in.ConsumeIntegral<char>();
  return kKnown[in.ConsumeIntegralInRange<std::size_t>(0, kKnown.size() - 1)];
}

std::string make_format(FuzzedDataProvider& in) {
  static constexpr std::string_view kLineEnds[] = {"\n", "\r", "\r\n", "\n\n", "a\nb"};
  std::string format;
  const int tokens = in.ConsumeIntegralInRange(0, kMaxTokens);
  for (int t = 0; t < tokens && in.remaining_bytes() > 0; ++t) {
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0:
      case 1:
        format += in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(1, 12));
        break;
      case 2:
        format += kLineEnds[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kLineEnds) - 1)];
        break;
      default:
        format += '%' + width_digits(in) + conversion(in);
        break;
    }
  }
  return format;
}

uint64_t number_bits(FuzzedDataProvider& in, Kind kind) {
  static constexpr uint32_t kEdges[] = {0,          1,          0xFFFFFFFF, 0x80000000, 0x7FFFFFFF,
                                        0x80000001, 9,          10,         999999999,  1000000000,
                                        0xF,        0x10,       0x0FFFFFFF, 0x10000000, '\n',
                                        '%',        0x141,      0xFFFFFFF6};
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return kEdges[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kEdges) - 1)];
    case 1:  // a pointer with the upper half of a host address set: only the low 32 bits count
      return kind == Kind::Pointer ? in.ConsumeIntegral<uint64_t>() : in.ConsumeIntegral<uint32_t>();
    default: {
      const unsigned bits = in.ConsumeIntegralInRange(0u, 32u);
      return bits == 0 ? 0 : in.ConsumeIntegral<uint32_t>() >> (32 - bits);
    }
  }
}

// Heap strings sized exactly (terminator included) so a read past the end is caught.
std::unique_ptr<char[]> heap_copy(std::string_view bytes) {
  auto copy = std::make_unique<char[]>(bytes.size() + 1);
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  copy[bytes.size()] = '\0';
  return copy;
}

// Cuts the format before the directive that would need one argument too many.
void limit_arguments(std::string& format) {
  std::size_t taking = 0;
  for (const Piece& piece : parse(format.c_str())) {
    if (piece.directive && kind_of(piece.conversion) != Kind::None && ++taking > kMaxArguments) {
      format.resize(piece.begin);
      return;
    }
  }
}

// ---- Calling the formatter as a caller would ----------------------------------------------------

template <typename... Values>
void call(const char* format, std::span<const Argument> rest, Values... values) {
  if constexpr (sizeof...(Values) == kMaxArguments) {
    UARTprintf(format, values...);
  } else {
    if (rest.empty()) {
      UARTprintf(format, values...);
      return;
    }
    const Argument& a = rest.front();
    const auto tail = rest.subspan(1);
    switch (a.kind) {
      case Kind::Int:
        return call(format, tail, values..., static_cast<int>(static_cast<uint32_t>(a.bits)));
      case Kind::Unsigned:
        return call(format, tail, values..., static_cast<uint32_t>(a.bits));
      case Kind::Pointer:
        return call(format, tail, values..., reinterpret_cast<void*>(static_cast<uintptr_t>(a.bits)));
      case Kind::String:
      case Kind::None:
        return call(format, tail, values..., a.text);
    }
  }
}

void print_escaped(const char* label, std::string_view bytes) {
  std::fprintf(stderr, "%s (%zu bytes): \"", label, bytes.size());
  for (const unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", c);
    }
  }
  std::fputs("\"\n", stderr);
}

[[noreturn]] void report(const char* what, std::string_view format,
                         std::span<const Argument> arguments, std::string_view expected,
                         std::string_view actual) {
  std::fprintf(stderr, "printf_fuzz: %s\n", what);
  print_escaped("format", format);
  for (const Argument& a : arguments) {
    if (a.kind == Kind::String) {
      print_escaped("  string argument", a.text);
    } else {
      std::fprintf(stderr, "  argument 0x%llx\n", static_cast<unsigned long long>(a.bits));
    }
  }
  print_escaped("expected", expected);
  print_escaped("sent", actual);
  std::abort();
}

void configure_console_once() {
  static const bool configured = [] {
    fake::reset();
    UARTStdioConfig(0, 115200, 16000000);
    return true;
  }();
  (void)configured;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  configure_console_once();
  FuzzedDataProvider in(data, size);

  std::string format = make_format(in);
  limit_arguments(format);
  const auto format_copy = heap_copy(format);
  const std::vector<Piece> pieces = parse(format_copy.get());

  std::vector<Argument> arguments;
  std::vector<std::unique_ptr<char[]>> strings;
  for (const Piece& piece : pieces) {
    if (!piece.directive) continue;
    const Kind kind = kind_of(piece.conversion);
    if (kind == Kind::None) continue;
    if (kind == Kind::String) {
      if (piece.width > kMaxStringWidth) return 0;
      std::string text = in.ConsumeRandomLengthString(40);
      text.resize(std::strlen(text.c_str()));  // the string ends at its first NUL
      strings.push_back(heap_copy(text));
      arguments.push_back({kind, 0, strings.back().get()});
    } else {
      arguments.push_back({kind, number_bits(in, kind), nullptr});
    }
  }

  const std::string expected = model(format_copy.get(), pieces, arguments);

  fake::Drivers& drivers = fake::drivers();
  drivers.sent.clear();
  drivers.calls.clear();
  call(format_copy.get(), arguments);

  const std::string actual = drivers.sent.count(kUart0) ? drivers.sent[kUart0] : "";
  if (actual != expected) report("output differs from the model", format, arguments, expected, actual);
  if (drivers.sent.size() > (drivers.sent.count(kUart0) ? 1u : 0u)) {
    report("bytes sent to another UART", format, arguments, expected, actual);
  }
  if (!drivers.calls_except("UARTCharPut").empty()) {
    report("a driver operation other than UARTCharPut was called", format, arguments, expected,
           actual);
  }
  return 0;
}
