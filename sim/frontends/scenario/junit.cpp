#include "frontends/scenario/junit.h"

#include <cstdio>
#include <sstream>

namespace boardsim::scenario {

std::string xml_escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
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
  }
  return out;
}

std::string junit_xml(const std::string& suite, const std::vector<JunitCase>& cases) {
  unsigned failures = 0, errors = 0;
  double total = 0;
  for (const JunitCase& c : cases) {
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
