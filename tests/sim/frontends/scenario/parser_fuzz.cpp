// The scenario parser on arbitrary text: it returns a scenario whose steps have their lines in the
// text, or refuses with a place in the text; no other exception, no crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "frontends/scenario/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int lines = 1;
  for (const char c : text) lines += c == '\n';
  try {
    const boardsim::scenario::Scenario s = boardsim::scenario::parse_scenario(text, "fuzz.yaml");
    if (s.steps.empty()) std::abort();
    for (const auto& step : s.steps)
      if (step.line < 1 || step.line > lines || step.text.empty()) std::abort();
  } catch (const boardsim::scenario::ScenarioError& e) {
    if (e.line() < 1 || e.column() < 1 || e.message().empty()) std::abort();
  }
  return 0;
}
