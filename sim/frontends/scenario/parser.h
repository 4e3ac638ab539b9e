// Reads a scenario file (YAML, through yaml-cpp) into a checked Scenario. Anything the runner could
// not run exactly as written is an error with its place in the file: YAML syntax, an unknown step
// or key, a missing key, a value of the wrong type, a quantity without its unit or with one of the
// wrong kind, a value out of range. Nothing is guessed: a bad file never runs.
//
// Quantities: times s, ms, us, ns; voltages V, mV; frequencies Hz, kHz, MHz; fractions %
// ("49.6%"), always with the unit, a space before it allowed. The format itself is described in
// docs/scenarios.md.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "frontends/scenario/scenario.h"

namespace boardsim::scenario {

class ScenarioError : public std::runtime_error {
 public:
  // line and column 1-based; 0 when the problem has no place (an unreadable file).
  ScenarioError(const std::string& file, int line, int column, const std::string& message);
  const std::string& file() const { return file_; }
  int line() const { return line_; }
  int column() const { return column_; }
  const std::string& message() const { return message_; }

 private:
  std::string file_, message_;
  int line_, column_;
};

inline constexpr std::size_t kMaxScenarioBytes = 1u << 20;

Scenario parse_scenario(const std::string& text, const std::string& file);
// Also throws ScenarioError if the file is unreadable, a directory or larger than kMaxScenarioBytes.
Scenario load_scenario(const std::string& path);

// Quantity parsing, exposed for the tests: nullopt when `text` is not a number with a unit of
// that kind (the parser says which).
std::optional<Picos> parse_time(const std::string& text);
std::optional<double> parse_volts(const std::string& text);
std::optional<double> parse_hertz(const std::string& text);
std::optional<double> parse_percent(const std::string& text);  // as a fraction

}  // namespace boardsim::scenario
