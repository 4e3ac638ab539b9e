/*
 * Turns untrusted HTTP input into checked values or an ApiError. A body parser pulls its field
 * through one strict JSON reader, then checks type and range, so callers get a value ready to use.
 * Broadly, 400 marks a body of the wrong shape, 422 a well-formed value outside what is accepted
 * and 413 one that is too long. The header rules at the end return a bool instead of throwing.
 * Nothing here keeps state between calls.
 */
#include "frontends/web/web_api.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "frontends/decimal.h"
#include "frontends/output_files.h"

namespace boardsim::web {
namespace {

using nlohmann::json;

// JSON as the API reads it: a key given twice is refused (which one counts would be a guess), and
// a number with a fraction or an exponent is read as the command line reads numbers, so that
// 1e-400 is refused rather than taken as 0.
class StrictJson : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  // With false, the base class reports a syntax error by its return value instead of throwing. The
  // base methods are not virtual: the ones below take effect because sax_parse is a template on
  // the reader's own type.
  explicit StrictJson(json& document) : json_sax_dom_parser(document, false) {}
  bool start_object(std::size_t elements) {
    // One set of names per open object, so a name may recur at another depth: {"a":{"a":1}}
    // passes, {"a":1,"a":2} does not.
    keys_.emplace_back();
    return json_sax_dom_parser::start_object(elements);
  }
  bool end_object() {
    keys_.pop_back();
    return json_sax_dom_parser::end_object();
  }
  bool key(std::string& name) {
    if (!keys_.back().insert(name).second) return refuse("key \"" + shown(name) + "\" given twice");
    return json_sax_dom_parser::key(name);
  }
  bool number_float(double value, const std::string& text) {
    if (!whole_finite_number(text)) return refuse("number " + shown(text) + " is out of range");
    return json_sax_dom_parser::number_float(value, text);
  }
  const std::string& problem() const { return problem_; }

 private:
  bool refuse(std::string why) {
    // Returning false stops the parse, and sax_parse then returns false as for a syntax error; the
    // stored text is what tells the two apart.
    problem_ = std::move(why);
    return false;
  }
  std::vector<std::set<std::string>> keys_;
  std::string problem_;
};

// The body as a JSON object that has `key`.
json field(const std::string& body, const char* key) {
  // Checked before parsing, so the work and memory spent on a body stay bounded.
  if (body.size() > kMaxBodyBytes) throw ApiError(413, "body larger than " + std::to_string(kMaxBodyBytes) + " bytes");
  json doc;
  StrictJson reader(doc);
  bool parsed = false;
  try {
    parsed = json::sax_parse(body, &reader);
  } catch (const json::exception&) {
  }
  // Must come before the test of parsed, which is false here too and would hide the specific
  // reason behind "body is not JSON".
  if (!reader.problem().empty()) throw ApiError(400, reader.problem());
  if (!parsed) throw ApiError(400, "body is not JSON");
  if (!doc.is_object()) throw ApiError(400, "body is not a JSON object");
  const auto it = doc.find(key);
  if (it == doc.end()) throw ApiError(400, std::string("missing \"") + key + "\"");
  // Returned by value, since doc dies with this call. Keys other than the one asked for are
  // ignored.
  return *it;
}

std::string string_field(const std::string& body, const char* key) {
  const json v = field(body, key);
  if (!v.is_string()) throw ApiError(400, std::string("\"") + key + "\" must be a string");
  return v.get<std::string>();
}

bool bool_field(const std::string& body, const char* key) {
  const json v = field(body, key);
  if (!v.is_boolean()) throw ApiError(400, std::string("\"") + key + "\" must be true or false");
  return v.get<bool>();
}

bool ipv4_literal(const std::string& name) {
  int parts = 0;
  std::size_t i = 0;
  // The bound is <= so that a trailing dot gets one more pass, finds no digits and fails: "1.2.3."
  // is refused there.
  while (i <= name.size()) {
    std::size_t digits = 0;
    while (i + digits < name.size() && std::isdigit(static_cast<unsigned char>(name[i + digits]))) ++digits;
    // The digit count is tested first: stoi would throw on an empty string, and three digits
    // cannot overflow it.
    if (digits == 0 || digits > 3 || std::stoi(name.substr(i, digits)) > 255) return false;
    ++parts;
    i += digits;
    if (i == name.size()) break;
    if (name[i] != '.') return false;
    ++i;
  }
  return parts == 4;
}

// Checks only the brackets and the characters between them, not the address grammar. The shortest
// form accepted is four characters, as in "[::]".
bool ipv6_literal(const std::string& bracketed) {
  if (bracketed.size() < 4 || bracketed.front() != '[' || bracketed.back() != ']') return false;
  for (std::size_t i = 1; i + 1 < bracketed.size(); ++i) {
    const char c = bracketed[i];
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  }
  return true;
}

}  // namespace

const char* speed_name(Speed speed) {
  switch (speed) {
    case Speed::RealTime: return "realtime";
    case Speed::Ten: return "10x";
    case Speed::Max: return "max";
  }
  return "realtime";
}

double parse_ain0(const std::string& body) {
  const json v = field(body, "volts");
  if (!v.is_number()) throw ApiError(400, "\"volts\" must be a number");
  const double volts = v.get<double>();
  if (!std::isfinite(volts) || volts < 0 || volts > kFullScaleVolts)
    throw ApiError(422, "\"volts\" must be 0..3.3");
  return volts;
}

std::pair<int, double> parse_ain(const std::string& body) {
  const json c = field(body, "channel");
  // A number written 3.0 is a float to the parser and is refused. An unsigned value above the
  // int64 range converts to a negative one, so it fails the first bound; the later cast to int
  // sees only 0..11.
  if (!c.is_number_integer() || c.get<std::int64_t>() < 0 || c.get<std::int64_t>() > 11)
    throw ApiError(422, "\"channel\" must be a whole number 0..11");
  return {static_cast<int>(c.get<std::int64_t>()), parse_ain0(body)};
}

double parse_die_temperature(const std::string& body) {
  const json v = field(body, "celsius");
  if (!v.is_number()) throw ApiError(400, "\"celsius\" must be a number");
  const double celsius = v.get<double>();
  if (!std::isfinite(celsius) || celsius < -40.0 || celsius > 125.0)
    throw ApiError(422, "\"celsius\" must be -40..125");
  return celsius;
}

Fault parse_inject(const std::string& body) {
  const std::string kind = string_field(body, "kind");
  if (kind == "nmi") return Fault::Nmi;
  if (kind == "bus-fault") return Fault::BusFault;
  throw ApiError(422, "\"kind\" must be \"nmi\" or \"bus-fault\"");
}

Speed parse_speed(const std::string& body) {
  const std::string speed = string_field(body, "speed");
  // Compares against speed_name, so the accepted words and the reported ones cannot drift apart.
  for (Speed s : {Speed::RealTime, Speed::Ten, Speed::Max})
    if (speed == speed_name(s)) return s;
  throw ApiError(422, "\"speed\" must be \"realtime\", \"10x\" or \"max\"");
}

bool parse_paused(const std::string& body) { return bool_field(body, "paused"); }
bool parse_crystal(const std::string& body) { return bool_field(body, "present"); }

std::string parse_console(const std::string& body) {
  const std::string utf8 = string_field(body, "text");
  // JSON text is UTF-8; the line carries bytes, so each character must be one of U+0000..U+00FF.
  std::string bytes;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      bytes.push_back(static_cast<char>(c));
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
      // Lead bytes C2 and C3 cover U+0080..U+00FF. For é, C3 A9: (C3 & 03) << 6 is C0, A9 & 3F is
      // 29, together E9.
      bytes.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F)));
    } else {
      throw ApiError(422, "\"text\" may hold only characters U+0000..U+00FF");
    }
  }
  // Measured after decoding, so the limit counts characters: 256 of é pass although they take 512
  // bytes of UTF-8.
  if (bytes.size() > kMaxConsoleText)
    throw ApiError(413, "\"text\" longer than " + std::to_string(kMaxConsoleText) + " characters");
  return bytes;
}

PressRequest parse_press(const std::string& body) {
  PressRequest r{string_field(body, "part"), bool_field(body, "pressed")};
  if (r.part.empty() || r.part.size() > 64) throw ApiError(400, "\"part\" must be a part id of 1..64 bytes");
  return r;
}

double parse_vcd_seconds(const std::optional<std::string>& value) {
  if (!value) return 2.0;
  const auto s = whole_finite_number(*value);
  if (!s || *s <= 0 || *s > kMaxVcdSeconds) throw ApiError(422, "seconds must be a number in (0, 5]");
  return *s;
}

bool host_allowed(const std::string& host) {
  std::string name = host;
  const auto colon = host.rfind(':');
  // A colon with a ']' after it belongs to the IPv6 address, not to a port: "[::1]" stays whole,
  // while "[::1]:8080" is split at its last colon.
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    const std::string port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return false;
    name = host.substr(0, colon);
  }
  return name == "localhost" || ipv4_literal(name) || ipv6_literal(name);
}

bool origin_allowed(const std::string& origin, const std::string& host) {
  return origin.empty() || origin == "http://" + host;
}

}  // namespace boardsim::web
