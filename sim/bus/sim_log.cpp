#include "bus/sim_log.h"

#include <cctype>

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

namespace {

// The line with each number (decimal, or hex with its 0x) written as '#': "DR write 0x3f at 12"
// and "DR write 0xfe at 13" are one kind.
std::string kind_of(const std::string& line) {
  std::string kind;
  for (std::size_t i = 0; i < line.size();) {
    if (std::isdigit(static_cast<unsigned char>(line[i]))) {
      const bool hex = line[i] == '0' && i + 1 < line.size() && (line[i + 1] == 'x' || line[i + 1] == 'X');
      if (hex) i += 2;
      while (i < line.size() && (hex ? std::isxdigit(static_cast<unsigned char>(line[i]))
                                     : std::isdigit(static_cast<unsigned char>(line[i]))))
        ++i;
      kind += '#';
    } else {
      kind += line[i++];
    }
  }
  return kind;
}

}  // namespace

bool StreamLog::within_kind_limit(const std::string& line) {
  // Messages could embed names as well as numbers: past a bound on kinds, the rest are one kind.
  constexpr std::size_t kTrackedKinds = 1024;
  std::string kind = kind_of(line);
  if (kinds_.size() >= kTrackedKinds && !kinds_.contains(kind)) kind = "(other kinds)";
  Kind& k = kinds_[kind];
  if (++k.seen <= kKindLimit) return true;
  if (k.seen == kKindLimit + 1) {
    k.example = line;
    *out_ << line << " (" << kKindLimit << " lines of this kind shown; the rest are counted at the end)\n" << std::flush;
  }
  return false;
}

void StreamLog::finish() {
  for (const auto& [kind, k] : kinds_)
    if (k.seen > kKindLimit + 1)
      *out_ << "(" << k.seen - kKindLimit - 1 << " more lines like '" << k.example << "' not shown)\n";
  *out_ << std::flush;
}

void StreamLog::emit(const char* channel, std::string_view model, const std::string& message) {
  std::string line = std::string(channel) + ": " + std::string(model) + ": " + message;
  if (!within_kind_limit(line)) return;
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
