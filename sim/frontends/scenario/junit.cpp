/*
 * Builds a JUnit XML report as one string, leaving the writing to the caller. junit_xml goes over
 * the cases twice, because the totals stand in the opening tags ahead of the cases themselves.
 * Names, messages and captured output may hold arbitrary bytes, so they pass through xml_escape,
 * which uses xml_char_length to move ahead one whole character at a time and replaces what XML
 * cannot carry.
 */
#include "frontends/scenario/junit.h"

#include <cstdint>
#include <cstdio>
#include <sstream>

namespace boardsim::scenario {

namespace {

// The length of the well-formed UTF-8 sequence at `i` that XML 1.0 can carry, or 0: bytes that
// are not UTF-8 (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF) and the
// non-characters U+FFFE and U+FFFF are no character of an XML document.
std::size_t xml_char_length(const std::string& text, std::size_t i) {
  // Reads past the end give 0, which is no continuation byte, so a sequence cut off by the end of
  // the text is rejected in the loop below.
  const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  const unsigned lead = byte(i);
  const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0) return 0;
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For E2
  // 82 AC, 0xE2 gives 2, then 0x82, then 0x20AC, the euro sign.
  std::uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  // Indexed by length, to refuse overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes
  // must reach.
  const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) return 0;
  return length;
}

}  // namespace

std::string xml_escape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    const std::size_t length = xml_char_length(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD, the replacement character
      // Skips one byte only, so a valid character right after a bad byte is kept; E2 82 at the end
      // of the text becomes two replacement characters.
      ++i;
      continue;
    }
    if (length > 1) {
      // Copied unchanged, since the characters that need escaping are all single bytes.
      out.append(text, i, length);
      i += length;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // XML 1.0 has no way to write the other control characters.
        if (u < 0x20 && c != '\n' && c != '\t') out += '?';
        else out += c;
    }
    ++i;
  }
  return out;
}

std::string junit_xml(const std::string& suite, const std::vector<JunitCase>& cases) {
  unsigned failures = 0, errors = 0;
  double total = 0;
  for (const JunitCase& c : cases) {
    // has_value() adds 0 or 1; a case with both problems set would count in both totals.
    failures += c.failure.has_value();
    errors += c.error.has_value();
    total += c.seconds;
  }
  const auto seconds = [](double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s);
    return std::string(text);
  };
  std::ostringstream x;
  x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x << "<testsuites tests=\"" << cases.size() << "\" failures=\"" << failures << "\" errors=\"" << errors
    << "\" time=\"" << seconds(total) << "\">\n";
  x << "  <testsuite name=\"" << xml_escape(suite) << "\" tests=\"" << cases.size() << "\" failures=\"" << failures
    << "\" errors=\"" << errors << "\" skipped=\"0\" time=\"" << seconds(total) << "\">\n";
  for (const JunitCase& c : cases) {
    x << "    <testcase name=\"" << xml_escape(c.name) << "\" classname=\"" << xml_escape(c.classname)
      << "\" time=\"" << seconds(c.seconds) << "\">\n";
    // Pointers to the two optionals let one body write either element without copying the texts; a
    // passing case has neither.
    for (const auto& [tag, problem] : {std::pair{"failure", &c.failure}, std::pair{"error", &c.error}}) {
      if (!*problem) continue;
      x << "      <" << tag << " message=\"" << xml_escape((*problem)->message) << "\" type=\""
        << xml_escape((*problem)->type) << "\">" << xml_escape((*problem)->text) << "</" << tag << ">\n";
    }
    if (!c.output.empty()) x << "      <system-out>" << xml_escape(c.output) << "</system-out>\n";
    x << "    </testcase>\n";
  }
  x << "  </testsuite>\n</testsuites>\n";
  return x.str();
}

}  // namespace boardsim::scenario
