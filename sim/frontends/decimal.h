// Numbers typed by a user (command line, scenario file, web request): the whole text must be one
// finite number in std::stod's syntax; trailing characters, NaN, infinities and values out of
// double's range are refused rather than read in part.
#pragma once

#include <cmath>
#include <exception>
#include <optional>
#include <string>

namespace boardsim {

inline std::optional<double> whole_finite_number(const std::string& text) {
  std::size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (used == 0 || used != text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace boardsim
