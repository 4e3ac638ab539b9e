// A board's diagram file: the subset of Wokwi's diagram.json that wires parts to this board
// (docs/diagram.md). Read: `parts` (each `type`, `id`, `attrs`; other keys such as top/left/rotate
// are ignored) and `connections` (each ["part:pin", "part:pin", color, route], the last two
// ignored; `board:PIN` names a board pin). Other top-level keys (version, author, editor,
// dependencies) are ignored.
//
// A file is refused whole, with its name, line:column and JSON path, when it is not JSON, larger
// than kMaxBytes, has an unknown part type, a duplicate or reserved id, an attribute of the wrong
// kind, a connection that is not 2-4 elements or names an unknown part, pin or board pin, or more
// than kMaxParts parts or kMaxConnections connections. The message says what is valid.
#pragma once

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace boardsim {

class DiagramError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DiagramPart {
  std::string type, id;
  std::map<std::string, std::string> attrs;  // numbers and booleans as their JSON text
};

struct DiagramPin {
  std::string part, pin;  // part "board": a board pin
  bool operator==(const DiagramPin&) const = default;
};

struct DiagramConnection {
  DiagramPin from, to;
};

struct Diagram {
  std::vector<DiagramPart> parts;
  std::vector<DiagramConnection> connections;
};

inline constexpr std::size_t kMaxDiagramBytes = 1u << 20;
inline constexpr std::size_t kMaxDiagramParts = 500;
inline constexpr std::size_t kMaxDiagramConnections = 2000;
inline constexpr std::string_view kBoardPartId = "board";

// A token of the file as messages show it: at most 64 bytes (the length said), control bytes
// escaped, so that a message stays one line.
std::string shown_token(std::string_view text);

// `name` is the file's name for messages.
Diagram parse_diagram(std::string_view text, const std::string& name);
// Reads at most kMaxDiagramBytes + 1 bytes (a FIFO or /dev/zero is refused at the bound).
Diagram read_diagram_file(const std::string& path);

}  // namespace boardsim
