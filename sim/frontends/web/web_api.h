// What the browser front end's HTTP API accepts: request bodies parsed and checked, and the
// Host/Origin rules that keep other sites (and DNS rebinding) away from the board. Pure functions,
// so the bad-input cases can be tested without a server. A refused body throws ApiError.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace boardsim::web {

// A refused request: the HTTP status to answer with and a one-line reason.
class ApiError : public std::runtime_error {
 public:
  ApiError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

inline constexpr double kFullScaleVolts = 3.3;
inline constexpr std::size_t kMaxBodyBytes = 4096;
inline constexpr std::size_t kMaxConsoleText = 256;
inline constexpr double kMaxVcdSeconds = 5.0;

enum class Speed { RealTime, Ten, Max };
enum class Fault { Nmi, BusFault };

const char* speed_name(Speed speed);  // "realtime", "10x", "max"

double parse_ain0(const std::string& body);           // {"volts": 0..3.3}
// {"channel": 0..11, "volts": 0..3.3}: one analog input; channel, volts.
std::pair<int, double> parse_ain(const std::string& body);
// {"celsius": 40}: the die temperature, -40..125 C.
double parse_die_temperature(const std::string& body);
Fault parse_inject(const std::string& body);          // {"kind": "nmi" | "bus-fault"}
Speed parse_speed(const std::string& body);           // {"speed": "realtime" | "10x" | "max"}
bool parse_paused(const std::string& body);           // {"paused": true | false}
bool parse_crystal(const std::string& body);          // {"present": true | false}
std::string parse_console(const std::string& body);   // {"text": "..."}: bytes, each U+0000..U+00FF
// {"part": "sw1", "pressed": true}: the part id (1..64 bytes; whether the board has it is the
// session's check) and the state.
struct PressRequest {
  std::string part;
  bool pressed = false;
};
PressRequest parse_press(const std::string& body);
double parse_vcd_seconds(const std::optional<std::string>& query_value);  // 0 < s <= kMaxVcdSeconds, default 2

// Host header: "localhost" or an IP literal, with or without a port. A name that merely resolves
// to this machine (DNS rebinding) is refused.
bool host_allowed(const std::string& host);
// Origin header: none (a script, curl) or exactly the page's own, "http://" + Host.
bool origin_allowed(const std::string& origin, const std::string& host);

}  // namespace boardsim::web
