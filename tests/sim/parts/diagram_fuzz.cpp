// The diagram reader on arbitrary text: a diagram the board's nets can be built from, or a refusal
// that names the file; no other exception, no crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "parts/diagram.h"
#include "parts/evaluation_board.h"

namespace {

class QuietLog : public boardsim::SimLog {
 public:
  void guest_error(std::string_view, const std::string&) override {}
  void unimplemented(std::string_view, const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const boardsim::Diagram d = boardsim::parse_diagram(text, "fuzz.json");
    QuietLog log;
    boardsim::BoardPins board(log, d);  // throws nothing for an accepted diagram
    board.drive_chip_pin('A', 6, boardsim::PinDrive::high(), 1);
    board.drive_chip_pin('A', 6, boardsim::PinDrive::low(), 2);
  } catch (const boardsim::DiagramError& e) {
    if (std::string(e.what()).rfind("fuzz.json:", 0) != 0) std::abort();
  }
  return 0;
}
