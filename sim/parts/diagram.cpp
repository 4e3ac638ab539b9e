/*
 * Parses a board's JSON diagram into parts and connections, or throws DiagramError at the first
 * fault. After the size check the text becomes a DOM, and parts are read before connections
 * because each connection end is checked against pin names recorded with the parts. The DOM holds
 * no positions, so a fault carries a path of keys and indices, and the text is walked again along
 * that path to find its line and column.
 */
#include "parts/diagram.h"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <variant>

#include "parts/evaluation_board.h"

namespace boardsim {
namespace {

using Json = nlohmann::json;
using PathStep = std::variant<std::string, std::size_t>;
using Path = std::vector<PathStep>;

// Joins keys with dots and puts indices in brackets: parts, 2, attrs, color becomes
// parts[2].attrs.color.
std::string path_text(const Path& path) {
  std::string text;
  for (const PathStep& step : path) {
    if (const auto* key = std::get_if<std::string>(&step)) text += (text.empty() ? "" : ".") + *key;
    else text += "[" + std::to_string(std::get<std::size_t>(step)) + "]";
  }
  return text.empty() ? "(top level)" : text;
}

// Finds where a value sits in the text (known to be valid JSON) by walking its path, for the line
// and column of a message; the DOM keeps no positions.
class Locator {
 public:
  explicit Locator(std::string_view text) : s_(text) {}

  // Each step moves i_ from the start of a container to the start of the wanted child, where the
  // next step begins. With nullopt, fail() leaves out the line and column, so callers pass the
  // path of something that exists: a missing type is reported at its part.
  std::optional<std::size_t> find(const Path& path) {
    i_ = 0;
    for (const PathStep& step : path) {
      space();
      if (i_ >= s_.size()) return std::nullopt;
      if (const auto* key = std::get_if<std::string>(&step)) {
        if (s_[i_] != '{' || !enter_member(*key)) return std::nullopt;
      } else if (s_[i_] != '[' || !enter_element(std::get<std::size_t>(step))) {
        return std::nullopt;
      }
    }
    space();
    return i_;
  }

 private:
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Expects i_ on the opening quote and leaves it just after the closing one. The result keeps its
  // quotes and escapes. A backslash takes the next byte with it, so an escaped quote does not end
  // the string.
  std::string_view string_token() {
    const std::size_t start = i_++;
    while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    ++i_;
    return s_.substr(start, i_ - start);
  }
  // Skips one value; nesting is counted, not recursed into.
  void skip_value() {
    // Each pass takes one token. A scalar leaves depth at 0 and ends the loop at once; in [1,[2]]
    // depth goes 1, 2, 1, 0 and the loop ends after the last bracket.
    int depth = 0;
    do {
      space();
      if (i_ >= s_.size()) return;
      const char c = s_[i_];
      if (c == '"') {
        string_token();
      } else if (c == '{' || c == '[') {
        ++depth, ++i_;
      } else if (c == '}' || c == ']') {
        --depth, ++i_;
      } else if (c == ',' || c == ':') {
        ++i_;
      } else {
        while (i_ < s_.size() && std::string_view(",]} \t\r\n").find(s_[i_]) == std::string_view::npos) ++i_;
      }
    } while (depth > 0);
  }
  // Scans the object to its end even after a match, then puts i_ back on the value found. On
  // failure i_ is left at the end, which does no harm because find() gives up.
  bool enter_member(const std::string& wanted) {
    ++i_;
    std::optional<std::size_t> found;
    for (;;) {  // the last of duplicate keys, as the DOM keeps it
      space();
      if (i_ >= s_.size() || s_[i_] == '}') break;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      const std::string_view raw = string_token();
      space();
      ++i_;  // ':'
      space();
      if (Json::parse(raw, nullptr, false) == wanted) found = i_;
      skip_value();
    }
    if (found) i_ = *found;
    return found.has_value();
  }
  // For index 2 in [7,8,9], two values and their commas are skipped and i_ stops on the 9. An
  // index past the last element meets the closing bracket and gives false.
  bool enter_element(std::size_t index) {
    ++i_;
    for (std::size_t n = 0;; ++n) {
      space();
      if (i_ >= s_.size() || s_[i_] == ']') return false;
      if (n == index) return true;
      skip_value();
      space();
      if (i_ < s_.size() && s_[i_] == ',') ++i_;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Both numbers start at 1, and the column counts bytes, not characters. If the text is a brace, a
// newline, two spaces and an x, offset 4 gives 2:3.
std::string line_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') ++line, column = 1;
    else ++column;
  }
  return std::to_string(line) + ":" + std::to_string(column);
}

// The limit counts input bytes, not output, where a control byte takes four characters (a newline
// is \x0a). With limit 64, a 70-byte text shows its first 64 bytes and then "... (70 bytes)".
std::string escape_controls(std::string_view text, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    // Unsigned, because where char is signed the bytes of UTF-8 text would be negative and pass
    // for control bytes below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > limit) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string shown(std::string_view text) { return shown_token(text); }

// Serves for one read(), which moves the diagram out. It holds only a view of the text, so the
// text must outlive it.
class Reader {
 public:
  Reader(std::string_view text, std::string name) : text_(text), name_(std::move(name)) {}

  Diagram read() {
    // With exceptions off, bad JSON gives a discarded value; syntax_error() then parses again with
    // exceptions on to get the details.
    Json doc = Json::parse(text_, nullptr, false);
    if (doc.is_discarded()) syntax_error();
    if (!doc.is_object()) fail({}, "the diagram is not a JSON object");
    // Parts come first because pin_at() looks up pins_, which read_parts() fills. Both keys are
    // optional, so {} gives an empty diagram.
    if (doc.contains("parts")) read_parts(doc["parts"]);
    if (doc.contains("connections")) read_connections(doc["connections"]);
    return std::move(diagram_);
  }

 private:
  [[noreturn]] void fail(const Path& path, const std::string& message) {
    const auto offset = Locator(text_).find(path);
    // Keys in the path and names in the message come from the file: one line whatever they hold.
    throw DiagramError(name_ + ":" + (offset ? line_column(text_, *offset) + ":" : std::string()) + " " +
                       escape_controls(path_text(path) + ": " + message, std::string::npos));
  }

  // nlohmann's message names the line and column; the rest of it is kept.
  [[noreturn]] void syntax_error() {
    try {
      const Json ignored = Json::parse(text_);
    } catch (const Json::parse_error& e) {
      std::string what = e.what();
      if (const auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
      // The library counts bytes from 1, so one is taken off to get an offset; 0 is kept as it is,
      // since the subtraction would wrap.
      throw DiagramError(name_ + ":" + line_column(text_, e.byte == 0 ? 0 : e.byte - 1) + ": not JSON: " + what);
    } catch (const Json::exception& e) {  // a number out of range (1e400): no position is kept
      std::string what = e.what();
      if (const auto bracket = what.find("] "); bracket != std::string::npos) what = what.substr(bracket + 2);
      throw DiagramError(name_ + ": not JSON: " + escape_controls(what, std::string::npos));
    }
    throw DiagramError(name_ + ": not JSON");
  }

  const std::string& string_at(const Json& value, const Path& path, const char* what) {
    if (!value.is_string()) fail(path, std::string(what) + " must be a string");
    return value.get_ref<const std::string&>();
  }

  void read_parts(const Json& parts) {
    if (!parts.is_array()) fail({"parts"}, "must be an array of parts");
    if (parts.size() > kMaxDiagramParts) fail({"parts"}, "more than " + std::to_string(kMaxDiagramParts) + " parts");
    std::set<std::string> ids;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const Json& p = parts[i];
      const Path at = {"parts", i};
      if (!p.is_object()) fail(at, "a part must be an object with type and id");
      if (!p.contains("type")) fail(at, "a part needs a type");
      if (!p.contains("id")) fail(at, "a part needs an id");
      DiagramPart part;
      part.type = string_at(p["type"], {"parts", i, "type"}, "type");
      part.id = string_at(p["id"], {"parts", i, "id"}, "id");
      check_id(part.id, {"parts", i, "id"}, ids);
      if (p.contains("attrs")) part.attrs = read_attrs(p["attrs"], {"parts", i, "attrs"});
      std::string error, key;
      // Built only to check the type and attributes and to learn the pin names. It is dropped at
      // the end of the pass; BoardPins builds its own.
      auto built = make_part(part, error, key);
      // key is the attribute at fault, or "type" for an unknown type, so the message points at the
      // bad value itself.
      if (!built) fail(key == "type" ? Path{"parts", i, "type"} : Path{"parts", i, "attrs", key}, error);
      pins_[part.id] = built->pin_names();
      diagram_.parts.push_back(std::move(part));
    }
  }

  // The board's ids are reserved because BoardPins puts its own parts into the same network under
  // them.
  void check_id(const std::string& id, const Path& at, std::set<std::string>& ids) {
    if (id.empty()) fail(at, "empty id");
    if (id.find(':') != std::string::npos) fail(at, "id '" + shown(id) + "' contains ':', which separates part and pin");
    if (id == kBoardPartId) fail(at, "id 'board' names the board itself (its pins are board:PA0 and so on)");
    if (is_board_part_id(id)) {
      std::string own;
      for (const std::string& b : board_part_ids()) own += (own.empty() ? "" : ", ") + b;
      fail(at, "id '" + id + "' is a part of the board (the board's parts: " + own + ")");
    }
    // insert() both tests and records the id, so the later of two equal ids is the one reported.
    if (!ids.insert(id).second) fail(at, "duplicate id '" + shown(id) + "'");
  }

  // The values 220 and "220" both come out as the text 220, so make_part() has one form to handle.
  // Null, arrays and objects are refused.
  std::map<std::string, std::string> read_attrs(const Json& attrs, const Path& at) {
    if (!attrs.is_object()) fail(at, "attrs must be an object");
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : attrs.items()) {
      Path where = at;
      where.emplace_back(key);
      if (value.is_string()) out[key] = value.get<std::string>();
      else if (value.is_number() || value.is_boolean()) out[key] = value.dump();
      else fail(where, "an attribute must be a string, number or boolean");
    }
    return out;
  }

  void read_connections(const Json& connections) {
    if (!connections.is_array()) fail({"connections"}, "must be an array of connections");
    if (connections.size() > kMaxDiagramConnections)
      fail({"connections"}, "more than " + std::to_string(kMaxDiagramConnections) + " connections");
    for (std::size_t i = 0; i < connections.size(); ++i) {
      const Json& c = connections[i];
      const Path at = {"connections", i};
      if (!c.is_array() || c.size() < 2 || c.size() > 4)
        fail(at, "a connection is [\"part:pin\", \"part:pin\", color, route] (2 to 4 elements)");
      // The index is spelled as std::size_t because a plain int would need a narrowing conversion
      // to become a PathStep.
      if (c.size() > 2 && !c[2].is_string()) fail({"connections", i, std::size_t{2}}, "the color must be a string");
      if (c.size() > 3 && !c[3].is_array()) fail({"connections", i, std::size_t{3}}, "the route must be an array");
      DiagramConnection connection{pin_at(c[0], {"connections", i, std::size_t{0}}),
                                   pin_at(c[1], {"connections", i, std::size_t{1}})};
      // Compares the names as written, not the nets: board:5V to board:VBUS is accepted.
      if (connection.from == connection.to) fail(at, "a pin connected to itself");
      diagram_.connections.push_back(std::move(connection));
    }
  }

  // Splits at the first colon: r1:2 is pin 2 of part r1, while r1, r1: and :2 are refused. Apart
  // from board pins, only parts listed in the diagram are known, so an end such as sw1:1.l is
  // refused as an unknown part.
  DiagramPin pin_at(const Json& value, const Path& at) {
    const std::string& text = string_at(value, at, "an end of a connection");
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
      fail(at, "'" + shown(text) + "' is not \"part:pin\"");
    DiagramPin pin{text.substr(0, colon), text.substr(colon + 1)};
    if (pin.part == kBoardPartId) {
      const auto& names = board_pin_names();
      if (std::find(names.begin(), names.end(), pin.pin) == names.end())
        fail(at, "unknown board pin '" + shown(pin.pin) + "' (board pins: " + board_pin_summary() + ")");
      return pin;
    }
    const auto part = pins_.find(pin.part);
    if (part == pins_.end()) {
      std::string known = "board";
      for (const DiagramPart& p : diagram_.parts) known += ", " + p.id;
      fail(at, "unknown part '" + shown(pin.part) + "' (parts: " + known + ")");
    }
    if (std::find(part->second.begin(), part->second.end(), pin.pin) == part->second.end()) {
      std::string known;
      for (const std::string& p : part->second) known += (known.empty() ? "" : ", ") + p;
      fail(at, pin.part + " has no pin '" + shown(pin.pin) + "' (its pins: " + known + ")");
    }
    return pin;
  }

  std::string_view text_;
  std::string name_;
  Diagram diagram_;
  std::map<std::string, std::vector<std::string>> pins_;
};

}  // namespace

std::string shown_token(std::string_view text) { return escape_controls(text, 64); }

Diagram parse_diagram(std::string_view text, const std::string& name) {
  if (text.size() > kMaxDiagramBytes) throw DiagramError(name + ": larger than 1 MiB");
  return Reader(text, name).read();
}

Diagram read_diagram_file(const std::string& path) {
  const std::string name = shown(path);
  struct stat st {};
  // On Linux a directory can be opened for reading and only the read fails, which would look like
  // an empty file. If stat fails, the open below reports the error.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw DiagramError(name + ": is a directory");
  std::ifstream file(path, std::ios::binary);
  if (!file) throw DiagramError("cannot read " + name);
  // The extra byte tells a file of exactly 1 MiB, which is accepted, from a longer one. A shorter
  // file ends the read early, and gcount() then cuts the buffer to the bytes that arrived.
  std::string text(kMaxDiagramBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxDiagramBytes) throw DiagramError(name + ": larger than 1 MiB");
  return parse_diagram(text, name);
}

}  // namespace boardsim
