/*
 * Turns the YAML text of a scenario into a checked Scenario, or throws a ScenarioError that
 * carries the file, line and column. The text is parsed twice: once into a node tree, and once as
 * events that reveal further documents and tags. Parser then walks the tree: each mapping goes
 * through a Fields object that tracks which keys were used, and each step ends up as a typed
 * action with a one-line summary for reports. Console strings are also re-read from the source
 * text, so the parser keeps a view of it while it runs. The free functions at the end load files
 * and parse single quantities without a Parser.
 */
#include "frontends/scenario/parser.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <vector>
#include <sstream>

#include "frontends/decimal.h"

namespace boardsim::scenario {
namespace {

// The package's port pins: how many each port has.
constexpr std::pair<char, int> kPorts[] = {{'A', 8}, {'B', 8}, {'C', 8}, {'D', 8}, {'E', 6}, {'F', 5}};
// The ceiling for every voltage a scenario gives, in the board section and in set-voltage alike.
constexpr double kFullScaleVolts = 3.3;

// The unit keeps its case and is empty when the text had none, so that callers can tell a missing
// unit from a wrong one.
struct Quantity {
  double number = 0;
  std::string unit;
};

// "12.5ms", "0.4 V", "49.6%": a decimal number and the letters after it.
std::optional<Quantity> split_quantity(const std::string& text) {
  // Spaces are trimmed at both ends here and once more between number and unit, so " 0.4 V " gives
  // 0.4 and "V".
  std::size_t start = 0, end = text.size();
  while (start < end && text[start] == ' ') ++start;
  while (end > start && text[end - 1] == ' ') --end;
  std::size_t unit_at = end;
  // The unit is found by walking back from the end: in "12.5ms" the walk passes "s" and "m" and
  // stops after the "5", leaving "12.5" as the number.
  while (unit_at > start && (std::isalpha(static_cast<unsigned char>(text[unit_at - 1])) || text[unit_at - 1] == '%'))
    --unit_at;
  std::string number = text.substr(start, unit_at - start);
  while (!number.empty() && number.back() == ' ') number.pop_back();
  // A text of letters alone, such as "ms", has no number left at this point.
  if (number.empty()) return std::nullopt;
  // Exponents are left out: "1e3" would read as 1 with the unit "e3".
  for (const char c : number)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+') return std::nullopt;
  // The loop above checks only which characters occur; a text such as "1-2" or "1.2.3" gets
  // through it and is left to this conversion to judge.
  const auto v = whole_finite_number(number);
  if (!v) return std::nullopt;
  return Quantity{*v, text.substr(unit_at, end - unit_at)};
}

// A kind of quantity: its units and what each is worth in the base unit.
using Units = std::vector<std::pair<std::string, double>>;

// Names are compared exactly, case included, because case carries meaning: "mV" is a thousandth of
// a volt, while "MV" is unknown. An empty unit matches no entry.
std::optional<double> factor_of(const Units& units, const std::string& unit) {
  for (const auto& [name, factor] : units)
    if (name == unit) return factor;
  return std::nullopt;
}

// The quiet counterpart of Parser::quantity: bad text gives none instead of an error with a place,
// so it also serves callers that have no YAML node. A missing unit is refused too, since factor_of
// finds no entry for it.
std::optional<double> scaled(const std::string& text, const Units& units) {
  const auto q = split_quantity(text);
  if (!q) return std::nullopt;
  const auto factor = factor_of(units, q->unit);
  if (!factor) return std::nullopt;
  return q->number * *factor;
}

// The base units are seconds, volts, hertz and a fraction of one. Names in these tables are also
// listed in error messages, in this order.
const Units kTimeUnits = {{"s", 1.0}, {"ms", 1e-3}, {"us", 1e-6}, {"ns", 1e-9}};
const Units kVoltUnits = {{"V", 1.0}, {"mV", 1e-3}};
const Units kHertzUnits = {{"Hz", 1.0}, {"kHz", 1e3}, {"MHz", 1e6}};
// Percentages become fractions: "49.6%" is 49.6 * 0.01 = 0.496.
const Units kPercentUnits = {{"%", 0.01}};

// The "got ..." half of an error message. A scalar is shown by its text, other nodes by their
// kind.
std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Null: return "nothing";
    default: return "'" + node.Scalar() + "'";
  }
}

// A double-quoted YAML scalar read from its source, with each \xNN escape the byte NN (yaml-cpp
// reads \x80-\xff as characters and writes each as two UTF-8 bytes). Only a string on one line
// is read here: a multi-line one (folded) is left to yaml-cpp.
struct QuotedSource {
  // Set only when the closing quote was reached and everything before it could be read.
  std::optional<std::string> bytes;  // none: not read here
  bool multi_line = false;
  // Kept even when bytes is none: console_text needs it to tell a harmless fallback to yaml-cpp's
  // value from one that would change the bytes.
  bool high_byte_escape = false;  // an escape \x80..\xff
};

// Appends one code point as one to four UTF-8 bytes. The top bits go into the lead byte and each
// later byte carries six: 0x2028 gives E2, then 80, then A8. The range is not checked here;
// yaml-cpp has already refused code points beyond Unicode while loading the text.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The view must start at the opening quote but may run on to the end of the document, since the
// scan stops at the first quote that is not escaped. It relies on yaml-cpp having accepted the
// text already, so it reports nothing itself.
QuotedSource read_double_quoted(std::string_view src) {
  QuotedSource q;
  std::string out;
  // Once something cannot be read, the scan still goes on to the closing quote, because a later
  // \x80-\xff escape must still be noticed.
  bool readable = true;
  for (std::size_t i = 1; i < src.size(); ++i) {
    const char c = src[i];
    if (c == '"') {
      if (readable && !q.multi_line) q.bytes = out;
      return q;
    }
    // A real line break inside the quotes means folding, which is not repeated here; the result
    // will have no bytes.
    if (c == '\n' || c == '\r') {
      q.multi_line = true;
      continue;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= src.size()) break;
    const char e = src[i];
    // Escapes of one letter. The last four stand for code points above 0x7F, so they go through
    // append_utf8 and take two or three bytes: \N is 0x85 and becomes C2 85.
    static const std::map<char, std::uint32_t> kSimple = {
        {'0', 0},   {'a', 7},   {'b', 8},   {'t', 9},     {'\t', 9},    {'n', 10},   {'v', 11},
        {'f', 12},  {'r', 13},  {'e', 27},  {' ', ' '},   {'"', '"'},   {'/', '/'},  {'\\', '\\'},
        {'N', 0x85}, {'_', 0xA0}, {'L', 0x2028}, {'P', 0x2029}};
    if (const auto it = kSimple.find(e); it != kSimple.end()) {
      append_utf8(out, it->second);
      continue;
    }
    const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    // The bound keeps the digits inside the view; the closing quote has to follow them, so
    // reaching the end exactly is refused as well.
    if (digits == 0 || i + digits >= src.size()) {
      readable = false;  // an escaped line break, or what yaml-cpp refused already
      continue;
    }
    const std::string hex(src.substr(i + 1, digits));
    // Checked before std::stoul, which would stop quietly at the first character that is not a
    // digit, or throw if there were none.
    if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      readable = false;
      continue;
    }
    const auto value = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
    // Steps over the digits; the loop's own increment then moves past the last one.
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(value);
      q.high_byte_escape = q.high_byte_escape || value >= 0x80;
    } else {
      append_utf8(out, value);
    }
  }
  // Reached only when no closing quote was found; bytes stays empty, so the caller does not use a
  // partial string.
  return q;
}

// What the node tree does not show: how many documents the text holds, and the first tag with its
// place. Tags (!!binary, !!int, local ones) would change what a value means: none is taken.
class DocumentEvents : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override {
    // Only the place of the second document is wanted, for the error message; the count may go on.
    if (++documents == 2) second_document = mark;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark& mark, const std::string& given, YAML::anchor_t, const std::string&) override {
    note(mark, given);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& given, YAML::anchor_t, YAML::EmitterStyle::value) override {
    note(mark, given);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& mark, const std::string& given, YAML::anchor_t, YAML::EmitterStyle::value) override {
    note(mark, given);
  }
  void OnMapEnd() override {}

  // Read by Parser::parse after the events have run. The count stays 0 for a text without any
  // document, and the second mark has meaning only when the count is above 1.
  int documents = 0;
  YAML::Mark second_document;
  std::optional<std::pair<YAML::Mark, std::string>> tag;

 private:
  // yaml-cpp reports "?" for a node without a tag and "!" for an untagged quoted scalar, so
  // neither counts as a tag. Only the first tag of the first document is kept, cut to 64
  // characters to keep the message short.
  void note(const YAML::Mark& mark, const std::string& found) {
    if (documents == 1 && !tag && !found.empty() && found != "?" && found != "!")
      tag = {mark, found.size() > 64 ? found.substr(0, 64) + "..." : found};
  }
};

// Holds the state of one parse: the file name for errors and a view of the source. Any failure
// leaves through a ScenarioError, so no partly filled Scenario is returned.
class Parser {
 public:
  explicit Parser(std::string file) : file_(std::move(file)) {}
  Scenario parse(const std::string& text);

 private:
  // The keys of one mapping, each taken at most once; leftovers are unknown keys.
  class Fields {
   public:
    // Copies every key and value into maps up front, which exposes duplicates: iterating a
    // yaml-cpp map yields both entries, while a lookup by key would silently return just one. The
    // mapping node is held by reference and must outlive this object.
    Fields(Parser& p, const YAML::Node& map, std::string what) : p_(p), map_(map), what_(std::move(what)) {
      for (auto it = map.begin(); it != map.end(); ++it) {
        const std::string key = p.scalar(it->first, "a key");
        if (!keys_.emplace(key, it->first.Mark()).second) p.fail(it->first, "duplicate key '" + key + "'");
        values_.emplace(key, it->second);
      }
    }
    // Marks the key as used even if the caller ignores the value, and that is what lets finish
    // accept it.
    std::optional<YAML::Node> optional(const std::string& key) {
      const auto it = values_.find(key);
      if (it == values_.end()) return std::nullopt;
      used_.insert(key);
      return it->second;
    }
    // A missing key has no place of its own, so the error points at the mapping that lacks it.
    YAML::Node required(const std::string& key) {
      if (auto v = optional(key)) return *v;
      p_.fail(map_, what_ + ": missing key '" + key + "'");
    }
    // Call this after the last optional or required: a key not yet asked for would be reported as
    // unknown. With several unknown keys, the first in alphabetical order is named, because keys_
    // is sorted. The allowed text is only for the message and must be kept in step with the calls
    // by hand.
    void finish(const std::string& allowed) const {
      for (const auto& [key, mark] : keys_)
        if (!used_.contains(key))
          p_.fail_at(mark, what_ + ": unknown key '" + key + "' (" + allowed + ")");
    }

   private:
    Parser& p_;
    const YAML::Node& map_;
    std::string what_;
    // Places of the keys themselves, kept apart from the values so that an unknown key is reported
    // where it is written and not where its value starts.
    std::map<std::string, YAML::Mark> keys_;
    std::map<std::string, YAML::Node> values_;
    std::set<std::string> used_;
  };

  // A node without a place (an empty document) is reported at the start of the file.
  [[noreturn]] void fail_at(const YAML::Mark& mark, const std::string& message) const {
    if (mark.is_null()) throw ScenarioError(file_, 1, 1, message);
    // yaml-cpp counts lines and columns from 0, editors from 1.
    throw ScenarioError(file_, mark.line + 1, mark.column + 1, message);
  }
  [[noreturn]] void fail(const YAML::Node& node, const std::string& message) const { fail_at(node.Mark(), message); }

  // Every value starts out as text here; numbers and units are interpreted later. A key with
  // nothing after it is a null node, not an empty string, and is refused with "got nothing".
  std::string scalar(const YAML::Node& node, const std::string& what) const {
    if (!node.IsScalar()) fail(node, "expected " + what + ", got " + describe(node));
    return node.Scalar();
  }
  // Console text: in double quotes, an escape \xNN is the byte NN.
  std::string console_text(const YAML::Node& node, const std::string& what) const {
    const std::string value = scalar(node, what);
    const int pos = node.Mark().pos;
    // Only double quotes have escapes. Plain, single-quoted and block texts are taken as yaml-cpp
    // gives them.
    if (pos < 0 || static_cast<std::size_t>(pos) >= source_.size() || source_[pos] != '"') return value;
    const QuotedSource q = read_double_quoted(source_.substr(static_cast<std::size_t>(pos)));
    if (q.bytes) return *q.bytes;
    // Falling back to yaml-cpp's value would turn each such byte into two, so the text is refused
    // instead. Without these escapes both readings agree and the fallback is harmless.
    if (q.high_byte_escape) fail(node, what + ": write a text with \\x80-\\xff escapes on one line");
    return value;
  }
  template <class T>
  T quantity(const YAML::Node& node, const Units& units, const char* kind, const char* example) const;
  Picos time(const YAML::Node& node) const;
  double volts(const YAML::Node& node) const;
  double celsius(const YAML::Node& node) const;
  double fraction(const YAML::Node& node, const std::string& key) const;
  double number(const YAML::Node& node, const std::string& what) const;
  std::uint32_t word(const YAML::Node& node, const std::string& what) const;
  bool level(const YAML::Node& node) const;
  Pin pin(const YAML::Node& node) const;
  Pin pin_or_part(Fields& f, const YAML::Node& body, const std::string& kind);

  BoardSetup board(const YAML::Node& node);
  Step step(const YAML::Node& node);
  StepAction action(const std::string& kind, const YAML::Mark& kind_mark, const YAML::Node& body, std::string& summary);

  std::string file_;
  // Does not own the text: the string passed to parse must stay alive until it returns.
  std::string_view source_;  // the text being parsed, for the quoted strings' escapes
};

// Checks in order of what the writer most likely got wrong: no number, no unit, an unknown unit, a
// negative value. Each has its own message, which scaled cannot give. The result is in the base
// unit of the table.
template <class T>
T Parser::quantity(const YAML::Node& node, const Units& units, const char* kind, const char* example) const {
  const std::string text = scalar(node, std::string(kind) + " such as " + example);
  const auto q = split_quantity(text);
  std::string names;
  for (const auto& [unit, factor] : units) names += (names.empty() ? "" : ", ") + unit;
  if (!q) fail(node, "'" + text + "' is not " + kind + " such as " + example);
  if (q->unit.empty()) fail(node, "'" + text + "' needs a unit (" + names + ")");
  const auto factor = factor_of(units, q->unit);
  if (!factor) fail(node, "bad unit '" + q->unit + "' for " + kind + " (" + names + ")");
  if (q->number < 0) fail(node, "'" + text + "' must not be negative");
  return static_cast<T>(q->number * *factor);
}

// Converts to whole picoseconds: "500ms" is 0.5 s, so 500,000,000,000. The limit of 10^6 seconds
// gives at most 10^18, which still fits a signed 64-bit integer, and it must be tested before the
// rounding.
Picos Parser::time(const YAML::Node& node) const {
  const double seconds = quantity<double>(node, kTimeUnits, "a time", "500ms");
  if (seconds > 1e6) fail(node, "more than 10^6 seconds");
  return static_cast<Picos>(std::llround(seconds * 1e12));
}

double Parser::volts(const YAML::Node& node) const {
  const double v = quantity<double>(node, kVoltUnits, "a voltage", "1.2V");
  if (v > kFullScaleVolts) fail(node, "'" + node.Scalar() + "' is above the 3.3 V the pin can take");
  return v;
}

// "25C", "-10 C": the die temperature in degrees Celsius, within the chip's junction range.
double Parser::celsius(const YAML::Node& node) const {
  const std::string text = scalar(node, "a temperature such as 40C");
  // quantity is not used here because it refuses negative numbers, and "-10 C" is a valid
  // temperature.
  const auto q = split_quantity(text);
  if (!q) fail(node, "'" + text + "' is not a temperature such as 40C");
  if (q->unit != "C") fail(node, "'" + text + "' needs the unit C (degrees Celsius)");
  if (q->number < -40.0 || q->number > 125.0)
    fail(node, "'" + text + "' is outside the chip's junction range, -40..125 C");
  return q->number;
}

double Parser::fraction(const YAML::Node& node, const std::string& key) const {
  const double f = quantity<double>(node, kPercentUnits, "a percentage", "49.6%");
  // The limit is inclusive: "100%" gives exactly 1.0 and passes.
  if (f > 1.0) fail(node, key + ": more than 100%");
  return f;
}

// A bare number without a unit; "5ms" is refused as a whole. Callers check the range themselves.
double Parser::number(const YAML::Node& node, const std::string& what) const {
  const std::string text = scalar(node, what);
  const auto v = whole_finite_number(text);
  if (!v) fail(node, "expected " + what + ", got '" + text + "'");
  return *v;
}

std::uint32_t Parser::word(const YAML::Node& node, const std::string& what) const {
  const std::string text = scalar(node, what);
  // Decimal, or hexadecimal after 0x: a leading 0 does not make a number octal here.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // The prefix is cut off and the base chosen explicitly, so "010" is ten and "0x10" is sixteen.
  const std::string digits = hex ? text.substr(2) : text;
  std::size_t used = 0;
  unsigned long long v = 0;
  try {
    // Both failures of std::stoull, no digits at all and a value beyond 64 bits, end up as used ==
    // 0 and give the general message. A value between 32 and 64 bits gets the more exact one
    // below.
    v = std::stoull(digits, &used, hex ? 16 : 10);
  } catch (const std::exception&) {
    used = 0;
  }
  // std::stoull also takes leading spaces and a sign, and would wrap "-1" to a huge number; the
  // test of the first character stops these. Comparing used with the length stops trailing text
  // such as "12ab". An empty text fails on used == 0 before digits[0] is looked at.
  if (used == 0 || used != digits.size() || !std::isxdigit(static_cast<unsigned char>(digits[0])))
    fail(node, "expected " + what + ", got '" + text + "'");
  if (v > 0xFFFF'FFFFull) fail(node, "'" + text + "' does not fit in 32 bits");
  return static_cast<std::uint32_t>(v);
}

bool Parser::level(const YAML::Node& node) const {
  const std::string text = scalar(node, "a level (0 or 1)");
  if (text == "0" || text == "low") return false;
  if (text == "1" || text == "high") return true;
  fail(node, "expected a level (0 or 1), got '" + text + "'");
}

// Exactly three characters, with the digit below the port's count: PE5 passes and PE6 does not, as
// port E has six pins.
Pin Parser::pin(const YAML::Node& node) const {
  const std::string text = scalar(node, "a pin such as PB4");
  if (text.size() == 3 && text[0] == 'P')
    for (const auto& [port, pins] : kPorts)
      if (text[1] == port && text[2] >= '0' && text[2] < '0' + pins) return Pin{port, text[2] - '0', {}, {}};
  fail(node, "unknown pin '" + text + "' (the package's pins are PA0-PA7, PB0-PB7, PC0-PC7, PD0-PD7, PE0-PE5, PF0-PF4)");
}

// `pin: PF1`, or `part-id: led-red` (an LED's lit state), or `part-id: lcd1, pin: E` (a part's pin).
Pin Parser::pin_or_part(Fields& f, const YAML::Node& body, const std::string& kind) {
  // Both keys are fetched before deciding, so the caller's finish sees them as used in every valid
  // form.
  const auto part = f.optional("part-id");
  const auto where = f.optional("pin");
  if (!part) {
    if (!where) fail(body, kind + ": missing key 'pin' (or 'part-id')");
    return pin(*where);
  }
  // The names are taken as written. Whether such a part or part pin exists is not checked here,
  // only that neither name is empty.
  Pin p;
  p.part = scalar(*part, "a part id");
  if (p.part.empty()) fail(*part, kind + ": empty part id");
  if (where) {
    p.part_pin = scalar(*where, "a pin of the part");
    if (p.part_pin.empty()) fail(*where, kind + ": empty pin name");
  }
  return p;
}

// A key that is left out keeps the default of BoardSetup, so an empty mapping describes the
// standard board.
BoardSetup Parser::board(const YAML::Node& node) {
  if (!node.IsMap()) fail(node, "board: expected a mapping, got " + describe(node));
  Fields f(*this, node, "board");
  BoardSetup b;
  // Channel 0 has a field of its own; channels 1 to 11 go into a list of channel and volts, which
  // holds only those given.
  if (auto v = f.optional("ain0")) b.ain0_volts = volts(*v);
  for (int channel = 1; channel < 12; ++channel)
    if (auto v = f.optional("ain" + std::to_string(channel))) b.ain_volts.emplace_back(channel, volts(*v));
  if (auto v = f.optional("die-temperature")) b.die_celsius = celsius(*v);
  if (auto v = f.optional("rtc-clock")) {
    // One timer or a list: each has a 32.768 kHz clock on its CCP0 input.
    const auto add = [&](const YAML::Node& item) {
      const std::string name = scalar(item, "a timer such as TIMER0");
      const bool wide = name.rfind("WTIMER", 0) == 0;
      // The min keeps substr from throwing on a name shorter than the prefix. "WTIMER3" leaves
      // "3"; "AB" leaves an empty string, which the next test refuses.
      const std::string digit = name.substr(std::min(name.size(), std::size_t{wide ? 6u : 5u}));
      if ((!wide && name.rfind("TIMER", 0) != 0) || digit.size() != 1 || digit[0] < '0' || digit[0] > '5')
        fail(item, "rtc-clock: '" + name + "' is not a timer (TIMER0..TIMER5, WTIMER0..WTIMER5)");
      if (std::find(b.rtc_clocks.begin(), b.rtc_clocks.end(), name) != b.rtc_clocks.end())
        fail(item, "rtc-clock: " + name + " given twice");
      b.rtc_clocks.push_back(name);
    };
    if (v->IsSequence()) {
      // Six plain and six wide timers make twelve, so a longer list is refused before its items
      // are looked at.
      if (v->size() > 12) fail(*v, "rtc-clock: more timers than the chip has (12)");
      for (const YAML::Node& item : *v) add(item);
    } else {
      add(*v);
    }
  }
  if (auto v = f.optional("crystal")) {
    const std::string text = scalar(*v, "16MHz or none");
    if (text == "none") {
      b.crystal = false;
    } else if (const auto hz = scaled(text, kHertzUnits); !hz || std::llround(*hz) != 16'000'000) {
      fail(*v, "crystal: '" + text + "': the board has a 16MHz crystal or none");
    }
  }
  if (auto v = f.optional("pll")) {
    const std::string text = scalar(*v, "lock or no-lock");
    if (text == "no-lock") b.pll_locks = false;
    else if (text != "lock") fail(*v, "pll: expected lock or no-lock, got '" + text + "'");
  }
  f.finish("ain0..ain11, die-temperature, rtc-clock, crystal, pll");
  return b;
}

// The quoted form of console text for the report: control characters escaped.
std::string quoted(const std::string& text) {
  // Bytes from 0x7F up are escaped one by one, so the report stays plain ASCII: a two-byte UTF-8
  // character shows as two \xNN groups.
  std::string out = "'";
  for (const char c : text) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      char hex[8];
      // The cast matters: a negative char would be widened with its sign and print as eight digits
      // instead of two.
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    } else out += c;
  }
  return out + "'";
}

// Picks the largest unit that gives a number of at least 1, so half a second reads "500 ms". Zero
// is singled out to read "0 s"; otherwise it would fall through to nanoseconds.
std::string seconds_text(Picos t) {
  std::ostringstream out;
  const double s = static_cast<double>(t) * 1e-12;
  if (s >= 1 || s == 0) out << s << " s";
  else if (s >= 1e-3) out << s * 1e3 << " ms";
  else if (s >= 1e-6) out << s * 1e6 << " us";
  else out << s * 1e9 << " ns";
  return out.str();
}

// One branch per kind, each returning its own alternative of StepAction and filling summary for
// the report. The branches share a pattern: take the fields, call finish, then check what depends
// on several fields together. A new kind needs a branch, an entry in the message at the end, and a
// decision in is_check.
StepAction Parser::action(const std::string& kind, const YAML::Mark& kind_mark, const YAML::Node& body,
                          std::string& summary) {
  const auto fields = [&](const char* what) {
    if (!body.IsMap()) fail(body, kind + ": expected a mapping " + what + ", got " + describe(body));
    return Fields(*this, body, kind);
  };
  // `uart: N` of a serial step: 0..7.
  const auto uart_of = [&](std::optional<YAML::Node> v) {
    // Without the key the step means UART 0, which uart_prefix then leaves out of the summary.
    if (!v) return 0;
    const std::string text = scalar(*v, "a UART number");
    // Comparing a single character works as long as kUarts is at most ten.
    if (text.size() != 1 || text[0] < '0' || text[0] >= '0' + kUarts)
      fail(*v, kind + ": uart: expected 0 .. 7, got '" + text + "'");
    return text[0] - '0';
  };
  const auto uart_prefix = [](int uart) { return uart == 0 ? std::string() : "UART" + std::to_string(uart) + " "; };
  // Text steps take the text alone or a mapping with a timeout and the UART.
  const auto text_and_timeout = [&](std::string& text, Picos& timeout, int& uart) {
    // A list or an empty body also goes to the mapping branch, where fields reports it.
    if (body.IsScalar()) {
      text = console_text(body, "text");
    } else {
      Fields f = fields("{text, timeout, uart}");
      text = console_text(f.required("text"), "text");
      // timeout and uart come in holding the action's defaults, and the timeout is overwritten
      // only when given. For {text: ok, timeout: 2s, uart: 3} the summary becomes "UART3 'ok'
      // (timeout 2 s)".
      if (auto v = f.optional("timeout")) timeout = time(*v);
      uart = uart_of(f.optional("uart"));
      f.finish("text, timeout, uart");
    }
    if (text.empty()) fail(body, kind + ": empty text");
    summary = uart_prefix(uart) + quoted(text) + " (timeout " + seconds_text(timeout) + ")";
  };

  if (kind == "delay") {
    Delay d{time(body)};
    summary = seconds_text(d.duration);
    return d;
  }
  if (kind == "wait-serial") {
    WaitSerial w;
    text_and_timeout(w.text, w.timeout, w.uart);
    return w;
  }
  if (kind == "expect-serial") {
    ExpectSerial e;
    text_and_timeout(e.text, e.timeout, e.uart);
    return e;
  }
  if (kind == "expect-no-serial") {
    Fields f = fields("{for, text, uart}");
    ExpectNoSerial e{time(f.required("for")), std::nullopt};
    // Without a text the step demands complete silence for the duration; with one, only that text
    // is forbidden.
    if (auto v = f.optional("text")) e.text = console_text(*v, "text");
    e.uart = uart_of(f.optional("uart"));
    f.finish("for, text, uart");
    summary = uart_prefix(e.uart) + (e.text ? quoted(*e.text) : std::string("nothing")) + " for " +
              seconds_text(e.duration);
    return e;
  }
  if (kind == "write-serial") {
    WriteSerial w;
    if (body.IsMap()) {
      Fields f = fields("{text, uart}");
      w.bytes = console_text(f.required("text"), "the text to type");
      w.uart = uart_of(f.optional("uart"));
      f.finish("text, uart");
    } else {
      w.bytes = console_text(body, "the text to type");
    }
    summary = uart_prefix(w.uart) + quoted(w.bytes);
    return w;
  }
  if (kind == "set-voltage") {
    Fields f = fields("{pin, value}");
    const YAML::Node where = f.required("pin");
    const std::string p = scalar(where, "a pin");
    int channel = -1;
    // A channel can be named by its pin or as AINk; both lead to the same index, which is what the
    // action stores.
    for (int k = 0; k < 12; ++k)
      if (p == kAnalogPins[k] || p == "AIN" + std::to_string(k)) channel = k;
    if (channel < 0)
      fail(where, "set-voltage: unknown pin '" + p + "' (the analog inputs are AIN0..AIN11, or their pins such as PE3)");
    SetVoltage s{volts(f.required("value")), channel};
    f.finish("pin, value");
    // volts allows at most 3.3, so there is one digit before the point and five characters keep
    // three decimals: 1.2 prints as "1.200". The AIN name is added for channels other than 0.
    summary = std::string(kAnalogPins[channel]) + (channel ? " (AIN" + std::to_string(channel) + ")" : "") + " " +
              std::to_string(s.volts).substr(0, 5) + " V";
    return s;
  }
  if (kind == "set-die-temperature") {
    SetDieTemperature t{celsius(body)};
    summary = body.Scalar();
    return t;
  }
  if (kind == "set-control") {
    Fields f = fields("{part-id, control, value}");
    const YAML::Node part = f.required("part-id");
    const std::string id = scalar(part, "a part id");
    const YAML::Node control = f.required("control");
    const std::string name = scalar(control, "a control");
    const YAML::Node value = f.required("value");
    f.finish("part-id, control, value");
    // pot1 is the one id with a special meaning here. Any other id is treated as a pushbutton, and
    // nothing at this point checks that the board has it.
    if (id == "pot1") {
      if (name != "position") fail(control, "set-control: pot1 has no control '" + name + "' (position)");
      const double position = number(value, "a position 0..1");
      if (position < 0 || position > 1) fail(value, "set-control: position must be 0..1");
      summary = "pot1 position " + value.Scalar();
      return SetControl{id, name, position};  // the part moves, and AIN0 with it
    }
    if (id.empty()) fail(part, "set-control: empty part id");
    if (name != "pressed")
      fail(control, "set-control: unknown control '" + name + "' (pot1 has position, a pushbutton pressed)");
    const double pressed = number(value, "0 or 1");
    // The value travels as a double in both kinds of control, so a button is limited to exactly 0
    // or 1.
    if (pressed != 0 && pressed != 1) fail(value, "set-control: pressed must be 0 or 1");
    summary = id + " pressed " + value.Scalar();
    return SetControl{id, name, pressed};
  }
  if (kind == "expect-lcd") {
    Fields f = fields("{part-id, text, line, timeout}");
    ExpectLcd e;
    const YAML::Node part = f.required("part-id");
    e.part = scalar(part, "a part id");
    if (e.part.empty()) fail(part, "expect-lcd: empty part id");
    // Read with scalar and not console_text: display text is taken as characters, so \xNN is not a
    // raw byte here. Unlike the serial steps, an empty text is accepted.
    e.text = scalar(f.required("text"), "text");
    if (auto v = f.optional("line")) {
      const double line = number(*v, "a line, 1 or 2");
      if (line != 1 && line != 2) fail(*v, "expect-lcd: line must be 1 or 2");
      e.line = static_cast<int>(line);
    }
    // No timeout means the display is checked once, at that moment, and the summary says "now".
    if (auto v = f.optional("timeout")) e.timeout = time(*v);
    f.finish("part-id, text, line, timeout");
    summary = e.part + " line " + std::to_string(e.line) + " " + quoted(e.text) +
              (e.timeout ? " (timeout " + seconds_text(*e.timeout) + ")" : " now");
    return e;
  }
  if (kind == "expect-pin") {
    Fields f = fields("{pin or part-id, value, for}");
    // Braced initialisers run from left to right, so errors in the pin are reported before errors
    // in the value. A hold of 0 means a check at one moment.
    ExpectPin e{pin_or_part(f, body, kind), level(f.required("value")), 0};
    if (auto v = f.optional("for")) e.hold = time(*v);
    f.finish("pin, part-id, value, for");
    summary = e.pin.name() + " = " + (e.level ? "1" : "0") + (e.hold ? " for " + seconds_text(e.hold) : " now");
    return e;
  }
  if (kind == "wait-pin") {
    Fields f = fields("{pin or part-id, value, timeout}");
    WaitPin w{pin_or_part(f, body, kind), level(f.required("value")), kDefaultTimeout};
    if (auto v = f.optional("timeout")) w.timeout = time(*v);
    f.finish("pin, part-id, value, timeout");
    summary = w.pin.name() + " = " + (w.level ? "1" : "0") + " (timeout " + seconds_text(w.timeout) + ")";
    return w;
  }
  if (kind == "expect-pwm") {
    Fields f = fields("{pin, frequency, duty, ...}");
    ExpectPwm e;
    e.pin = pin(f.required("pin"));
    if (auto v = f.optional("frequency")) e.frequency_hz = quantity<double>(*v, kHertzUnits, "a frequency", "40kHz");
    if (auto v = f.optional("duty")) e.duty = fraction(*v, "duty");
    if (auto v = f.optional("frequency-tolerance")) e.frequency_tolerance = fraction(*v, "frequency-tolerance");
    if (auto v = f.optional("duty-tolerance")) e.duty_tolerance = fraction(*v, "duty-tolerance");
    if (auto v = f.optional("periods")) {
      const double n = number(*v, "a number of periods");
      // The comparison with floor refuses fractions such as 2.5, and the range check before it
      // keeps the cast to unsigned valid.
      if (n < 1 || n > 100000 || n != std::floor(n)) fail(*v, "periods: a whole number 1..100000");
      e.periods = static_cast<unsigned>(n);
    }
    f.finish("pin, frequency, duty, frequency-tolerance, duty-tolerance, periods");
    // Each of the two is optional on its own, but with neither there would be nothing to compare.
    if (!e.frequency_hz && !e.duty) fail(body, "expect-pwm: needs frequency or duty (or both)");
    std::ostringstream s;
    s << e.pin.name();
    if (e.frequency_hz) s << " " << *e.frequency_hz / 1e3 << " kHz";
    if (e.duty) s << " duty " << *e.duty * 100 << " %";
    s << " over " << e.periods << " periods";
    summary = s.str();
    return e;
  }
  if (kind == "expect-register") {
    Fields f = fields("{address, mask, value}");
    ExpectRegister e;
    const YAML::Node address = f.required("address");
    e.address_text = scalar(address, "an address or a symbol");
    // A first character that is a digit makes it a number; anything else is kept as a symbol in
    // address_text, and address stays unset to be resolved later.
    if (!e.address_text.empty() && std::isdigit(static_cast<unsigned char>(e.address_text[0])))
      e.address = word(address, "an address");
    // The low two bits must be zero for a 32-bit word: 0x20000004 passes, 0x20000006 does not. A
    // symbol cannot be tested at this stage.
    if (e.address && (*e.address & 3)) fail(address, "expect-register: the address must be word-aligned");
    if (auto v = f.optional("mask")) e.mask = word(*v, "a mask");
    e.value = word(f.required("value"), "a value");
    f.finish("address, mask, value");
    // A masked read could never equal such a value: with mask 0x0f and value 0x10, bit 4 is always
    // cleared before comparing, so the step would fail every time.
    if (e.value & ~e.mask) fail(body, "expect-register: the value has bits outside the mask");
    char text[96];
    std::snprintf(text, sizeof text, " & 0x%08x == 0x%08x", e.mask, e.value);
    summary = e.address_text + text;
    return e;
  }
  if (kind == "inject") {
    Inject inj;
    if (body.IsMap()) {
      Fields f(*this, body, kind);
      const YAML::Node error = f.required("rx-error");
      const std::string e = scalar(error, "a receive error");
      // One bit for each error, stored in rx_flags; a step names exactly one of them.
      static const std::map<std::string, std::uint8_t> kErrors = {
          {"framing", 1}, {"parity", 2}, {"break", 4}, {"overrun", 8}};
      const auto it = kErrors.find(e);
      if (it == kErrors.end()) fail(error, "inject: unknown receive error '" + e + "' (framing, parity, break, overrun)");
      f.finish("rx-error");
      inj.kind = Inject::Kind::RxError;
      inj.rx_flags = it->second;
      inj.text = "rx-error " + e;
    } else {
      const std::string what = scalar(body, "nmi, bus-fault, reset or {rx-error: KIND}");
      if (what == "nmi") inj.kind = Inject::Kind::Nmi;
      else if (what == "bus-fault") inj.kind = Inject::Kind::BusFault;
      else if (what == "reset") inj.kind = Inject::Kind::Reset;
      else fail(body, "inject: unknown kind '" + what + "' (nmi, bus-fault, reset, {rx-error: KIND})");
      inj.text = what;
    }
    summary = inj.text;
    return inj;
  }
  if (kind == "expect-fault") {
    ExpectFault e;
    if (body.IsScalar()) {
      e.handler = body.Scalar();
    } else {
      Fields f = fields("{handler, timeout}");
      e.handler = scalar(f.required("handler"), "a handler");
      if (auto v = f.optional("timeout")) e.timeout = time(*v);
      f.finish("handler, timeout");
    }
    if (e.handler.empty()) fail(body, "expect-fault: empty handler name");
    summary = e.handler + " (timeout " + seconds_text(e.timeout) + ")";
    return e;
  }
  // Reported at the key rather than at the value, because the step's name is what is wrong.
  fail_at(kind_mark, "unknown step '" + kind +
                 "' (delay, wait-serial, expect-serial, expect-no-serial, write-serial, set-control, "
                 "set-voltage, set-die-temperature, expect-pin, wait-pin, expect-pwm, expect-register, "
                 "expect-lcd, inject, expect-fault)");
}

// The one key that is not "name" selects the action; "name" is only a label and may stand before
// or after it. The action's summary and the label are joined into the text for reports, such as
// "delay: 500 ms [settle]".
Step Parser::step(const YAML::Node& node) {
  if (!node.IsMap()) fail(node, "a step is a mapping such as 'delay: 1s', got " + describe(node));
  std::optional<std::pair<std::string, YAML::Node>> found;
  YAML::Mark kind_mark;
  std::optional<std::string> label;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const std::string key = scalar(it->first, "a step name");
    if (key == "name") {
      label = scalar(it->second, "a step label");
      continue;
    }
    // Usually the sign of an option indented one level too little, so the message shows how to
    // nest it.
    if (found)
      fail(it->first, "one step per list item: '" + key + "' after '" + found->first +
                          "' (options go inside the step, as in " + found->first + ": {...})");
    found.emplace(key, it->second);
    kind_mark = it->first.Mark();
  }
  if (!found) fail(node, "a step with only a name");
  Step s;
  s.kind = found->first;
  s.line = node.Mark().line + 1;
  std::string summary;
  s.action = action(found->first, kind_mark, found->second, summary);
  s.text = found->first + ": " + summary + (label ? " [" + *label + "]" : "");
  return s;
}

Scenario Parser::parse(const std::string& text) {
  // Must be set before any step is read, as console_text looks up the quoted strings in it.
  source_ = text;
  YAML::Node root;
  DocumentEvents events;
  try {
    // Load builds only the first document and ignores the rest, so the events below are needed to
    // notice a second one.
    root = YAML::Load(text);
    // The events of the text, one document at a time (yaml-cpp's LoadAll can loop for ever on a
    // stray token): a second call that finds a document means there are two.
    std::istringstream in(text);
    YAML::Parser parser(in);
    if (parser.HandleNextDocument(events)) parser.HandleNextDocument(events);
  } catch (const YAML::ParserException& e) {
    fail_at(e.mark, "YAML syntax: " + e.msg);
  }
  if (!root.IsMap()) fail(root, "a scenario is a mapping with name, version and steps, got " + describe(root));
  if (events.documents > 1) fail_at(events.second_document, "a second YAML document: a scenario file holds one");
  if (events.tag) fail_at(events.tag->first, "YAML tags are not taken (found " + events.tag->second + ")");
  Fields f(*this, root, "scenario");
  Scenario sc;
  sc.file = file_;
  sc.name = scalar(f.required("name"), "a name");
  const YAML::Node version = f.required("version");
  // Compared as text, so "1.0" and "01" are refused as well.
  if (scalar(version, "a version") != "1") fail(version, "version: only version 1 exists, got '" + version.Scalar() + "'");
  if (auto b = f.optional("board")) sc.board = board(*b);
  // The value is not kept; asking for it marks the key as used so that finish accepts it.
  f.optional("description");
  const YAML::Node steps = f.required("steps");
  // Called before the steps are read, so a misspelt top-level key is reported ahead of any error
  // inside them.
  f.finish("name, version, description, board, steps");
  if (!steps.IsSequence()) fail(steps, "steps: expected a list, got " + describe(steps));
  if (steps.size() == 0) fail(steps, "steps: the list is empty");
  for (const YAML::Node& s : steps) sc.steps.push_back(step(s));
  return sc;
}

}  // namespace

// A line of 0 stands for an error about the file as a whole, and the position is then left out of
// what(). The plain message and the position are also kept apart for callers that format them on
// their own.
ScenarioError::ScenarioError(const std::string& file, int line, int column, const std::string& message)
    : std::runtime_error(line > 0 ? file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message
                                  : file + ": " + message),
      file_(file),
      message_(message),
      line_(line),
      column_(column) {}

// Lists the actions that only do something; whatever is not listed counts as a check. An action
// type added later is therefore a check until it is named here.
bool is_check(const Step& step) {
  return !std::holds_alternative<Delay>(step.action) && !std::holds_alternative<WriteSerial>(step.action) &&
         !std::holds_alternative<SetVoltage>(step.action) && !std::holds_alternative<Inject>(step.action) &&
         !std::holds_alternative<SetControl>(step.action) && !std::holds_alternative<SetDieTemperature>(step.action);
}

Scenario parse_scenario(const std::string& text, const std::string& file) { return Parser(file).parse(text); }

Scenario load_scenario(const std::string& path) {
  struct stat st {};
  // Tested first because opening a directory for reading can succeed on Linux and fail only at the
  // read. If stat itself fails, the open below reports the problem.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw ScenarioError(path, 0, 0, "is a directory, not a scenario file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError(path, 0, 0, "cannot read the file");
  // Read with a bound, as images and profiles are: /dev/zero never ends.
  std::string text(kMaxScenarioBytes + 1, '\0');
  // The buffer is one byte larger than the limit: filling it completely proves the file is too
  // large without reading further. A shorter file sets the stream's fail bit, which is expected,
  // so gcount is used instead of the stream state.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cuts off the unused zero bytes, which would otherwise be parsed as part of the YAML.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxScenarioBytes) throw ScenarioError(path, 0, 0, "larger than 1 MiB, not a scenario file");
  return parse_scenario(text, path);
}

// The same conversion as Parser::time, but bad or negative text gives none instead of throwing:
// "250us" gives 250,000,000 picoseconds.
std::optional<Picos> parse_time(const std::string& text) {
  const auto s = scaled(text, kTimeUnits);
  if (!s || *s < 0) return std::nullopt;
  return static_cast<Picos>(std::llround(*s * 1e12));
}
// These three return the base unit, as in volts, hertz and a fraction, and give none when the
// number or the unit cannot be read.
std::optional<double> parse_volts(const std::string& text) { return scaled(text, kVoltUnits); }
std::optional<double> parse_hertz(const std::string& text) { return scaled(text, kHertzUnits); }
std::optional<double> parse_percent(const std::string& text) { return scaled(text, kPercentUnits); }

}  // namespace boardsim::scenario
