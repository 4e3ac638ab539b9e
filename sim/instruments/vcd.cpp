/*
 * Turns pin changes into value change dump text, written to a file or appended to a string.
 * pin_changed only queues a change in its pin's channel; flush then merges the queues by time, and
 * close_group writes one nanosecond at a time. If some pin is to be declared only once it changes,
 * output waits in a spool until close_file, since the header must come first but its pin list is
 * not known sooner. Each channel needs its changes in time order, and finish or the destructor
 * writes out what is left.
 */
#include "instruments/vcd.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace boardsim {
namespace {

constexpr std::size_t kOutputChunk = 1 << 16;
constexpr Picos kPicosPerNs = 1000;

// Rounds to the nearest nanosecond, halves up: 1499 ps gives 1 and 1500 ps gives 2.
std::uint64_t to_ns(Picos when) { return (when + kPicosPerNs / 2) / kPicosPerNs; }

// Identifier codes: printable ASCII '!'..'~', as short as possible.
std::string identifier_code(std::size_t index) {
  constexpr std::size_t kBase = '~' - '!' + 1;
  std::string code;
  // Writes base 94 with the lowest digit first: index 93 gives '~' and index 94 gives '!' followed
  // by '"'. The loop runs once even for 0, because an empty code marks a pin not yet declared.
  do {
    code.push_back(static_cast<char>('!' + index % kBase));
    index /= kBase;
  } while (index != 0);
  return code;
}

// VCD separates its tokens by whitespace, so a name must be one non-empty word.
std::string without_whitespace(std::string name) {
  for (char& c : name) {
    if (std::isspace(static_cast<unsigned char>(c))) c = '_';
  }
  return name.empty() ? std::string("_") : name;
}

}  // namespace

VcdWriter::VcdWriter(const std::string& path, std::vector<VcdPin> pins)
    : file_(std::fopen(path.c_str(), "w")) {
  if (file_ == nullptr) {
    throw std::runtime_error("cannot open VCD file '" + path + "': " + std::strerror(errno));
  }
  add_channels(std::move(pins));
  if (deferred_) {
    spool_ = std::tmpfile();
    if (spool_ == nullptr) {
      std::fclose(file_);
      throw std::runtime_error(std::string("cannot make a temporary file for the VCD: ") + std::strerror(errno));
    }
  } else {
    write_header({});
  }
}

// `text` is appended to until the writer is finished or destroyed, so it must live that long.
VcdWriter::VcdWriter(std::string* text, std::vector<VcdPin> pins, const std::string& comment) : text_(text) {
  add_channels(std::move(pins));
  comment_ = comment;
  if (!deferred_) write_header(comment);
}

void VcdWriter::add_channels(std::vector<VcdPin> pins) {
  channels_.reserve(pins.size());
  for (std::size_t i = 0; i < pins.size(); ++i) {
    VcdPin pin = std::move(pins[i]);
    pin.name = without_whitespace(std::move(pin.name));
    const bool level = pin.initial_level;
    if (!pin.always) deferred_ = true;
    // Pins that are not always declared stay without a code until close_group writes their first
    // change.
    const std::string code = pin.always ? identifier_code(next_code_++) : std::string();
    channels_.push_back(Channel{std::move(pin), code, {}, 0, level, level, false});
  }
}

// Without finish, the dump ends at its last change, with no closing time mark.
VcdWriter::~VcdWriter() {
  if (finished_) return;
  flush(std::numeric_limits<Picos>::max());
  close_file();
}

void VcdWriter::write_header(const std::string& comment) {
  if (!comment.empty()) out_ += "$comment " + comment + " $end\n";
  out_ += "$version boardsim pin recorder $end\n$timescale 1 ns $end\n$scope module board $end\n";
  // The always-declared pins first, then the ones that changed, each in list order.
  std::vector<const Channel*> declared;
  for (const Channel& c : channels_)
    if (c.pin.always) declared.push_back(&c);
  for (const Channel& c : channels_)
    if (!c.pin.always && !c.code.empty()) declared.push_back(&c);
  for (const Channel* c : declared) out_ += "$var wire 1 " + c->code + ' ' + c->pin.name + " $end\n";
  out_ += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (const Channel* c : declared) {
    out_ += c->pin.initial_level ? '1' : '0';
    out_ += c->code + '\n';
  }
  out_ += "$end\n";
  if (!deferred_) drain_output();
}

int VcdWriter::channel_of(char port, int pin) const {
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    if (channels_[i].pin.port == port && channels_[i].pin.pin == pin) return static_cast<int>(i);
  }
  return -1;
}

void VcdWriter::pin_changed(char port, int pin, bool level, Picos when) {
  if (finished_) return;
  const int index = channel_of(port, pin);
  if (index < 0) return;
  channels_[static_cast<std::size_t>(index)].queue.push_back({when, level});
}

// The channel whose oldest buffered change is the earliest one at or before `upto`, or -1.
int VcdWriter::earliest_due(Picos upto) const {
  int best = -1;
  Picos best_time = 0;
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    const Channel& c = channels_[i];
    if (c.head == c.queue.size()) continue;
    const Picos when = c.queue[c.head].when;
    if (when > upto || (best >= 0 && when >= best_time)) continue;
    best = static_cast<int>(i);
    best_time = when;
  }
  return best;
}

void VcdWriter::flush(Picos upto) {
  if (finished_) return;
  for (int index = earliest_due(upto); index >= 0; index = earliest_due(upto)) {
    Channel& channel = channels_[static_cast<std::size_t>(index)];
    const Change change = channel.queue[channel.head++];
    // Output time must not run backwards: a change at 3200 ps that arrives after 5 ns was written
    // is placed at 5 ns.
    const std::uint64_t floor_ns = group_open_ ? group_ns_ : last_written_ns_;
    const std::uint64_t ns = std::max(to_ns(change.when), floor_ns);
    if (group_open_ && ns != group_ns_) close_group();
    if (!group_open_) {
      group_open_ = true;
      group_ns_ = ns;
    }
    channel.in_group = true;
    // Later changes in the same nanosecond overwrite this, so a pulse from 10200 to 10400 ps
    // leaves no trace.
    channel.group_level = change.level;
  }
  close_group();
  for (Channel& c : channels_) {
    if (c.head == c.queue.size()) {
      c.queue.clear();
      c.head = 0;
    } else if (c.head > kOutputChunk && c.head * 2 > c.queue.size()) {
      // Removes used entries only when they outnumber the rest, so each erase moves fewer entries
      // than it drops.
      c.queue.erase(c.queue.begin(), c.queue.begin() + static_cast<std::ptrdiff_t>(c.head));
      c.head = 0;
    }
  }
  drain_output();
}

// Writes the nanosecond just collected: each pin's last level in it, if that changes the pin.
void VcdWriter::close_group() {
  if (!group_open_) return;
  group_open_ = false;
  for (Channel& c : channels_) {
    if (!c.in_group) continue;
    c.in_group = false;
    if (c.group_level == c.written_level) continue;
    // A later flush may continue the nanosecond last written, which then needs no new time mark.
    if (group_ns_ != last_written_ns_) append_time(group_ns_);
    if (c.code.empty()) c.code = identifier_code(next_code_++);  // a pin declared as it first changes
    c.written_level = c.group_level;
    out_ += c.group_level ? '1' : '0';
    out_ += c.code;
    out_ += '\n';
  }
  if (out_.size() >= kOutputChunk) drain_output();
}

void VcdWriter::append_time(std::uint64_t ns) {
  // Holds '#', up to 20 digits of a 64-bit number and the newline; to_chars is given one byte less
  // to leave room for the newline.
  char text[24];
  text[0] = '#';
  const auto end = std::to_chars(text + 1, text + sizeof text - 1, ns).ptr;
  *end = '\n';
  out_.append(text, static_cast<std::size_t>(end + 1 - text));
  last_written_ns_ = ns;
}

void VcdWriter::finish(Picos end) {
  if (finished_) return;
  flush(std::numeric_limits<Picos>::max());
  const std::uint64_t end_ns = to_ns(end);
  // Changes later than `end` are still written, so the closing mark appears only if it moves time
  // forward.
  if (end_ns > last_written_ns_) append_time(end_ns);
  close_file();
  finished_ = true;
}

void VcdWriter::drain_output() {
  if (deferred_) {  // the changes wait for the header
    if (text_ != nullptr) spool_text_.append(out_);
    else if (spool_ != nullptr && std::fwrite(out_.data(), 1, out_.size(), spool_) != out_.size()) failed(errno);
    out_.clear();
    return;
  }
  if (text_ != nullptr) text_->append(out_);
  if (out_.empty() || file_ == nullptr) {
    out_.clear();
    return;
  }
  if (std::fwrite(out_.data(), 1, out_.size(), file_) != out_.size()) failed(errno);
  // The text is discarded even after a failed write; only the error is kept.
  out_.clear();
}

// The header, now that it is known which pins changed, then the changes kept so far.
void VcdWriter::write_deferred_header() {
  // Order matters: while deferred_ is set, this sends the remaining changes to the spool; once it
  // is cleared, the header goes to the real output ahead of them.
  drain_output();
  deferred_ = false;
  write_header(comment_);
  drain_output();
  if (text_ != nullptr) {
    text_->append(spool_text_);
    spool_text_.clear();
    return;
  }
  if (spool_ == nullptr) return;
  if (std::fflush(spool_) != 0 || std::ferror(spool_)) failed(errno);
  std::rewind(spool_);
  char buffer[kOutputChunk];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, spool_)) > 0;)
    if (file_ != nullptr && std::fwrite(buffer, 1, n, file_) != n) failed(errno);
  if (std::ferror(spool_)) failed(errno);
  std::fclose(spool_);
  spool_ = nullptr;
}

void VcdWriter::failed(int error) {
  if (!write_failed_) write_error_ = error;
  write_failed_ = true;
}

void VcdWriter::close_file() {
  if (deferred_) write_deferred_header();
  drain_output();
  if (file_ != nullptr) {
    const bool had_error = std::ferror(file_) != 0;
    // Read before fclose, which can change errno.
    const int error = errno;
    if (std::fclose(file_) != 0) failed(errno);
    else if (had_error) failed(error);
  }
  file_ = nullptr;
}

}  // namespace boardsim
