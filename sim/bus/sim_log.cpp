#include "bus/sim_log.h"

namespace boardsim {

void StreamLog::guest_error(std::string_view model, const std::string& message) {
  if (muted_) return;
  ++guest_errors_;
  emit("guest-error", model, message);
}

void StreamLog::unimplemented(std::string_view model, const std::string& message) {
  if (muted_) return;
  ++unimplemented_;
  emit("unimplemented", model, message);
}

void StreamLog::emit(const char* channel, std::string_view model, const std::string& message) {
  std::string line = std::string(channel) + ": " + std::string(model) + ": " + message;
  // Messages that embed values could make the repeat table grow without bound; past a size
  // limit new lines are still printed, just no longer tracked.
  constexpr std::size_t kTrackedLines = 4096;
  auto it = repeats_.find(line);
  if (it == repeats_.end()) {
    if (repeats_.size() >= kTrackedLines) {
      *out_ << line << '\n' << std::flush;
      return;
    }
    it = repeats_.emplace(line, 0).first;
  }
  const unsigned seen = ++it->second;
  if (seen <= kRepeatLimit) {
    *out_ << line << '\n' << std::flush;
  } else if (seen == kRepeatLimit + 1) {
    *out_ << line << " (repeated; further identical lines suppressed)\n" << std::flush;
  }
}

}  // namespace boardsim
