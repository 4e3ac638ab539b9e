// Differential test of the console formatter against the host C library's snprintf.
//
// Both share %d %i %u %x %X %c %s and %%, but not all of their meaning. Each generated case is
// one of our directives between two pieces of plain text; it is mapped to the libc format that
// must give the same bytes, and the console's output must equal snprintf's with every LF as CR LF:
//   - numbers are filled only when the net fill F = W - D - S is 1 to 14: then "%W" / "%0W" as in
//     libc; otherwise libc's bare conversion. 'X' prints lower case like 'x'.
//   - the width is any digit run modulo 2^32, zero fill meaning its first digit is '0': our width
//     spellings include ones past 2^32 and ones whose leading digits wrap to exactly 0.
//   - strings are filled on the right with spaces whatever the fill: "%-Ws".
//   - %c takes no width; %W% prints one '%'.
// The case count and the seed come from PRINTF_DIFF_CASES and PRINTF_DIFF_SEED when set.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "console/uartstdio.h"
#include "tests/fake/driver_fake.h"

namespace {

constexpr uint32_t kUart0 = 0x4000C000;
constexpr uint64_t k2To32 = uint64_t{1} << 32;
constexpr uint64_t kDefaultCases = 200'000;
constexpr uint64_t kDefaultSeed = 0x5eed'c0de;
constexpr std::string_view kConversions = "diuxXcs%";

uint64_t from_environment(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

struct Case {
  std::string before;
  std::string after;
  char conversion = 'd';
  std::optional<uint32_t> width;  // the width's value; none when the directive has no digits
  bool zero_fill = false;
  std::string width_digits;       // how our format spells it
  uint32_t value = 0;             // numbers and %c
  std::string text;               // %s
};

// The console turns on zero fill when it reads a '0' while the width so far is 0: a leading '0',
// or a '0' right after digits that wrapped to exactly 0 modulo 2^32.
bool reads_as_zero_fill(const std::string& digits) {
  uint32_t width = 0;
  bool zero_fill = false;
  for (char d : digits) {
    if (d == '0' && width == 0) zero_fill = true;
    width = width * 10u + static_cast<uint32_t>(d - '0');
  }
  return zero_fill;
}

bool is_number(char conversion) { return std::string_view("diuxX").find(conversion) != std::string_view::npos; }

// ---- Generating cases --------------------------------------------------------------------------

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) { add_edges(); }

  Case next() {
    Case c;
    c.conversion = kConversions[below(kConversions.size())];
    c.before = plain_text();
    c.after = plain_text();
    if (below(8) != 0) c.width = static_cast<uint32_t>(below(31));
    c.zero_fill = below(3) == 0;
    c.width_digits = spell(c.width, c.zero_fill);
    c.zero_fill = reads_as_zero_fill(c.width_digits);
    if (c.conversion == 's') {
      c.text = string_argument();
    } else if (c.conversion == 'c') {
      c.value = below(4) == 0 ? '\n' : static_cast<uint32_t>(rng_());
    } else {
      c.value = number();
    }
    return c;
  }

 private:
  uint64_t below(uint64_t n) { return rng_() % n; }

  // Powers of both bases with their neighbours, the ends of both ranges, and negatives of them.
  void add_edges() {
    std::vector<uint64_t> magnitudes = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    for (const uint64_t base : {10u, 16u}) {
      for (uint64_t p = base; p <= 0xFFFFFFFF; p *= base) {
        magnitudes.insert(magnitudes.end(), {p - 1, p, p + 1});
      }
    }
    for (const uint64_t m : magnitudes) {
      edges_.push_back(static_cast<uint32_t>(m));
      edges_.push_back(static_cast<uint32_t>(0 - m));
    }
  }

  uint32_t number() {
    switch (below(3)) {
      case 0:
        return edges_[below(edges_.size())];
      case 1: {  // a random magnitude, so that every digit count is common
        const unsigned bits = static_cast<unsigned>(below(33));
        return bits == 0 ? 0 : static_cast<uint32_t>(rng_()) >> (32 - bits);
      }
      default:
        return static_cast<uint32_t>(rng_());
    }
  }

  // Our spelling of the width: mostly plain digits, sometimes a value past 2^32, sometimes the
  // digits of a multiple of 2^32 (which wraps to 0) followed by zeros and the width.
  std::string spell(std::optional<uint32_t> width, bool zero_fill) {
    std::string digits = zero_fill ? std::string(1 + below(2), '0') : "";
    if (!width) return digits;
    const uint64_t k = 1 + below(4000);
    switch (below(10)) {
      case 0:
        return digits + std::to_string(k * k2To32 + *width);
      case 1:
        return digits + std::to_string(k * k2To32) + std::string(below(2), '0') +
               std::to_string(*width);
      default:
        return digits + std::to_string(*width);
    }
  }

  std::string plain_text() {
    static constexpr std::string_view kAlphabet = "ab =:\n\r";
    std::string text(below(4), ' ');
    for (char& ch : text) ch = kAlphabet[below(kAlphabet.size())];
    return text;
  }

  std::string string_argument() {
    static constexpr std::array<std::string_view, 6> kFixed = {
        "", "a", "speed", "x\ny", "%d%s", "a string longer than the widest field here"};
    if (below(2) == 0) return std::string(kFixed[below(kFixed.size())]);
    static constexpr std::string_view kAlphabet = "abcXYZ0189 %-\n\r";
    std::string text(below(41), ' ');
    for (char& ch : text) ch = kAlphabet[below(kAlphabet.size())];
    return text;
  }

  std::mt19937_64 rng_;
  std::vector<uint32_t> edges_;
};

// ---- The mapping to libc -----------------------------------------------------------------------

std::string our_format(const Case& c) {
  return c.before + "%" + c.width_digits + c.conversion + c.after;
}

int64_t digit_count(uint64_t magnitude, uint64_t base) {
  int64_t count = 1;
  for (; magnitude >= base; magnitude /= base) ++count;
  return count;
}

// The net fill F of a number directive: W less the digits and the sign.
int64_t net_fill(const Case& c) {
  const bool negative = (c.conversion == 'd' || c.conversion == 'i') &&
                        static_cast<int32_t>(c.value) < 0;
  const uint64_t magnitude = negative ? uint64_t{0} - static_cast<int32_t>(c.value) : c.value;
  const uint64_t base = (c.conversion == 'x' || c.conversion == 'X') ? 16 : 10;
  return int64_t{c.width.value_or(0)} - digit_count(magnitude, base) - (negative ? 1 : 0);
}

std::string libc_directive(const Case& c) {
  if (is_number(c.conversion)) {
    const char conversion = c.conversion == 'X' ? 'x' : c.conversion;
    const int64_t fill = net_fill(c);
    if (fill < 1 || fill > 14) return std::string("%") + conversion;
    return std::string("%") + (c.zero_fill ? "0" : "") + std::to_string(*c.width) + conversion;
  }
  switch (c.conversion) {
    case 's':
      return c.width.value_or(0) == 0 ? "%s" : "%-" + std::to_string(*c.width) + "s";
    case 'c':
      return "%c";
    default:
      return "%%";
  }
}

std::string libc_format(const Case& c) { return c.before + libc_directive(c) + c.after; }

std::string with_crlf(std::string_view bytes) {
  std::string out;
  for (const char ch : bytes) {
    if (ch == '\n') out += '\r';
    out += ch;
  }
  return out;
}

std::string libc_output(const Case& c) {
  const std::string format = libc_format(c);
  std::array<char, 128> buffer{};
  int length = 0;
  switch (c.conversion) {
    case 'd': case 'i': case 'c':
      length = std::snprintf(buffer.data(), buffer.size(), format.c_str(),
                             static_cast<int>(c.value));
      break;
    case 'u': case 'x': case 'X':
      length = std::snprintf(buffer.data(), buffer.size(), format.c_str(), c.value);
      break;
    case 's':
      length = std::snprintf(buffer.data(), buffer.size(), format.c_str(), c.text.c_str());
      break;
    default:
      length = std::snprintf(buffer.data(), buffer.size(), format.c_str(), 0);
      break;
  }
  EXPECT_GE(length, 0);
  EXPECT_LT(length, static_cast<int>(buffer.size()));
  return with_crlf(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
}

std::string console_output(const Case& c) {
  const std::string format = our_format(c);
  fake::drivers().sent.clear();
  fake::drivers().calls.clear();  // the fake logs every byte; a long run would keep them all
  switch (c.conversion) {
    case 'd': case 'i': case 'c':
      UARTprintf(format.c_str(), static_cast<int32_t>(c.value));
      break;
    case 'u': case 'x': case 'X':
      UARTprintf(format.c_str(), c.value);
      break;
    case 's':
      UARTprintf(format.c_str(), c.text.c_str());
      break;
    default:
      UARTprintf(format.c_str());
      break;
  }
  return fake::drivers().sent[kUart0];
}

std::string escaped(std::string_view bytes) {
  std::string out;
  for (const unsigned char ch : bytes) {
    if (ch >= 0x20 && ch < 0x7F && ch != '\\' && ch != '"') {
      out += static_cast<char>(ch);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", ch);
      out += hex;
    }
  }
  return '"' + out + '"';
}

// What the generated cases reached, so a generator that misses an edge fails loudly.
struct Reach {
  std::map<char, uint64_t> per_conversion;
  std::map<uint32_t, uint64_t> per_width;
  std::map<int64_t, uint64_t> per_net_fill;  // numbers with a width only
  uint64_t wrapped_spellings = 0;
  uint64_t zero_filled_numbers = 0;
  uint64_t line_feeds = 0;

  void add(const Case& c) {
    ++per_conversion[c.conversion];
    if (c.width) ++per_width[*c.width];
    if (is_number(c.conversion) && c.width) {
      ++per_net_fill[net_fill(c)];
      if (c.zero_fill && net_fill(c) >= 1 && net_fill(c) <= 14) ++zero_filled_numbers;
    }
    if (c.width_digits.size() > 10) ++wrapped_spellings;
    if (our_format(c).find('\n') != std::string::npos || c.text.find('\n') != std::string::npos ||
        (c.conversion == 'c' && c.value % 256 == '\n')) {
      ++line_feeds;
    }
  }
};

class PrintfDifferential : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    UARTStdioConfig(0, 115200, 16000000);
  }
};

TEST_F(PrintfDifferential, MatchesTheCLibraryUnderTheMapping) {
  const uint64_t cases = from_environment("PRINTF_DIFF_CASES", kDefaultCases);
  const uint64_t seed = from_environment("PRINTF_DIFF_SEED", kDefaultSeed);
  Generator generator(seed);
  Reach reach;
  uint64_t mismatches = 0;
  for (uint64_t i = 0; i < cases; ++i) {
    const Case c = generator.next();
    reach.add(c);
    const std::string expected = libc_output(c);
    const std::string actual = console_output(c);
    if (actual == expected) continue;
    if (++mismatches <= 10) {
      ADD_FAILURE() << "case " << i << " (seed " << seed << "): ours " << escaped(our_format(c))
                    << ", libc " << escaped(libc_format(c)) << ", value " << c.value << " text "
                    << escaped(c.text) << "\n  libc:    " << escaped(expected)
                    << "\n  console: " << escaped(actual);
    }
  }
  EXPECT_EQ(mismatches, 0u) << "of " << cases << " cases";
  std::printf("printf differential: %llu cases, seed %llu, %llu mismatches, %llu wrapped widths\n",
              static_cast<unsigned long long>(cases), static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(mismatches),
              static_cast<unsigned long long>(reach.wrapped_spellings));

  if (cases < 10'000) return;  // too few to expect every edge
  for (const char conversion : kConversions) EXPECT_GT(reach.per_conversion[conversion], 0u) << conversion;
  for (uint32_t w = 0; w <= 30; ++w) EXPECT_GT(reach.per_width[w], 0u) << "width " << w;
  for (const int64_t f : {-11, 0, 1, 14, 15, 29}) EXPECT_GT(reach.per_net_fill[f], 0u) << "F " << f;
  EXPECT_GT(reach.wrapped_spellings, 0u);
  EXPECT_GT(reach.zero_filled_numbers, 0u);
  EXPECT_GT(reach.line_feeds, 0u);
}

// The mapping's own corners, spelled out: each pair must print the same bytes.
TEST_F(PrintfDifferential, MappingCornersAgree) {
  struct Corner {
    const char* ours;
    const char* libc;
    int32_t value;
  };
  const Corner corners[] = {
      {"%25d", "%25d", -1234567890},   // F = 14: the widest fill
      {"%26d", "%d", -1234567890},     // F = 15: bare
      {"%025d", "%025d", INT32_MIN},   // zero fill puts the sign first
      {"%2d", "%d", -5},               // F = 0
      {"%1d", "%d", -5},               // F < 0
      {"%0d", "%d", 0},
      {"%08X", "%08x", 0xAB},
      {"%X", "%x", -1},
      {"%4294967301d", "%5d", 42},     // 2^32 + 5
      {"%42949672960015d", "%015d", 7}, // the digits before "0015" wrap to 0: its '0' fills too
      {"%429496729615d", "%15d", 7},    // wrapped to 0, but no '0' follows: space fill
  };
  for (const Corner& c : corners) {
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, c.libc, c.value);
    fake::drivers().sent.clear();
    UARTprintf(c.ours, c.value);
    EXPECT_EQ(fake::drivers().sent[kUart0], std::string(buffer, static_cast<std::size_t>(length)))
        << "ours " << c.ours << ", libc " << c.libc;
  }
}

}  // namespace
