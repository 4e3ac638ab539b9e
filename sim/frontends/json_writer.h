// A small JSON object builder for the simulator's outputs (stats, register dumps): keys keep the
// order they were added in, values are numbers, strings, booleans, null or nested objects.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bus/hex.h"

namespace boardsim {

// Collects key and value pairs as text that is already valid JSON and joins them into an indented
// object on request. The add overloads turn each value into its literal and pass it to raw, which
// appends it and returns the object so calls can be chained. Keys are not checked for duplicates,
// so a key added twice appears twice.
class JsonObject {
 public:
  JsonObject& add(const std::string& key, std::uint64_t v) { return raw(key, std::to_string(v)); }
  JsonObject& add(const std::string& key, std::uint32_t v) { return raw(key, std::to_string(v)); }
  JsonObject& add(const std::string& key, int v) { return raw(key, std::to_string(v)); }
  JsonObject& add(const std::string& key, double v) {
    // JSON has no notation for infinity or NaN, so these become null.
    if (!std::isfinite(v)) return raw(key, "null");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return raw(key, buf);
  }
  JsonObject& add(const std::string& key, bool v) { return raw(key, v ? "true" : "false"); }
  // Needed beside the std::string overload: a string literal would otherwise convert to bool, a
  // built-in conversion, and be written as true.
  JsonObject& add(const std::string& key, const char* v) { return raw(key, quote(v)); }
  JsonObject& add(const std::string& key, const std::string& v) { return raw(key, quote(v)); }
  JsonObject& add(const std::string& key, const std::optional<std::string>& v) {
    return raw(key, v ? quote(*v) : "null");
  }
  // A snapshot: fields added to v afterwards do not appear here.
  JsonObject& add(const std::string& key, const JsonObject& v) { return raw(key, v.str(indent_ + 2)); }
  JsonObject& add(const std::string& key, const std::vector<JsonObject>& list) {
    if (list.empty()) return raw(key, "[]");
    // With indent_ 0 the elements stand 4 spaces in and the closing bracket 2, in line with the
    // key.
    const std::string pad(indent_ + 4, ' ');
    std::string out = "[\n";
    for (std::size_t i = 0; i < list.size(); ++i)
      out += pad + list[i].str(indent_ + 4) + (i + 1 < list.size() ? ",\n" : "\n");
    return raw(key, out + std::string(indent_ + 2, ' ') + "]");
  }
  JsonObject& add_null(const std::string& key) { return raw(key, "null"); }
  // Eight hex digits, for register values and addresses in dumps.
  JsonObject& add_hex(const std::string& key, std::uint32_t v) { return raw(key, quote(hex32(v))); }

  std::string str(int indent = 0) const {
    if (fields_.empty()) return "{}";
    const std::string pad(indent + 2, ' ');
    std::string out = "{\n";
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      // The key is quoted here, while the value was made valid JSON when it was added.
      out += pad + quote(fields_[i].first) + ": " + fields_[i].second;
      out += i + 1 < fields_.size() ? ",\n" : "\n";
    }
    return out + std::string(indent, ' ') + "}";
  }

  static std::string quote(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += c;
          }
      }
    }
    return out + "\"";
  }

 private:
  JsonObject& raw(const std::string& key, std::string value) {
    fields_.emplace_back(key, std::move(value));
    return *this;
  }
  // Nested objects are rendered when added; their indentation is fixed at one level deeper.
  int indent_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace boardsim
