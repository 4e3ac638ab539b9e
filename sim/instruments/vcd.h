// Value-change-dump writer for package pins, for sigrok-cli, PulseView and GTKWave.
//
// Interface: construct with the output path and the pins to record (each once, with its initial
// level; whitespace in a name becomes '_'); the constructor writes the header, a 1 ns timescale and
// the initial values at #0 ($dumpvars), and throws std::runtime_error if the file cannot be opened.
// `pin_changed` only buffers: changes may arrive out of order across pins but must be in time order
// per pin (the PinSink contract). `flush(upto)` writes every buffered change at or before `upto` in
// time order across pins; `finish(end)` writes the rest and a final timestamp at `end`, then closes
// the file (later changes are ignored). The destructor writes whatever is still buffered. The
// second constructor writes the same text into a string (the browser's download of recent pins).
//
// A pin listed with `always` false is declared only if it changes: while such pins are listed, the
// text of the changes is kept in a temporary file (or string) and the header, with every pin that
// is always declared and then each one that changed (in list order), is written by finish() or the
// destructor, before that text. Identifier codes go to the always-declared pins in list order, then
// to the others in the order of their first change.
//
// Times are rounded to the nearest nanosecond. Several changes of one pin inside one nanosecond
// keep the last; a change that leaves a pin at its written level writes nothing. If a second change
// of a pin lands in a nanosecond that an earlier flush already wrote, it is written at that same
// timestamp (readers take the last value). A change older than what was already written (a board
// bug: it broke the flush contract) is written at the last written timestamp, so the file stays
// well-formed. Pins not in the list are ignored. The writer has no log; it never aborts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bus/peripheral.h"

namespace boardsim {

struct VcdPin {
  char port;
  int pin;
  std::string name;
  bool initial_level;
  bool always = true;  // false: declared only if it changes
};

class VcdWriter : public PinSink {
 public:
  VcdWriter(const std::string& path, std::vector<VcdPin> pins);
  // The same text appended to `*text` instead of a file, with `comment` (if any) as its first line.
  VcdWriter(std::string* text, std::vector<VcdPin> pins, const std::string& comment = {});
  ~VcdWriter() override;
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  void pin_changed(char port, int pin, bool level, Picos when) override;  // buffers
  void flush(Picos upto);  // writes every buffered change at or before `upto`, in time order
  void finish(Picos end);  // flushes all and writes a final timestamp at `end`
  // A write or the close failed (a full disk): the file is incomplete.
  bool write_failed() const { return write_failed_; }
  int write_error() const { return write_error_; }  // errno of the first failure (0: not known)

 private:
  struct Change {
    Picos when;
    bool level;
  };
  // One recorded pin: its identifier code, the changes not yet written, the level in the file.
  struct Channel {
    VcdPin pin;
    std::string code;
    std::vector<Change> queue;
    std::size_t head = 0;
    bool written_level;
    bool group_level;  // the pin's last level inside the nanosecond being collected
    bool in_group = false;
  };

  int channel_of(char port, int pin) const;
  void add_channels(std::vector<VcdPin> pins);
  void write_header(const std::string& comment);
  int earliest_due(Picos upto) const;
  void take_into_group(Channel& channel, std::uint64_t ns);
  void close_group();
  void append_time(std::uint64_t ns);
  void drain_output();
  void close_file();
  void write_deferred_header();
  void failed(int error);

  std::FILE* file_ = nullptr;
  std::string* text_ = nullptr;  // the in-memory target, when there is no file
  std::vector<Channel> channels_;
  std::string out_;
  std::uint64_t last_written_ns_ = 0;  // #0 is written with the header
  std::uint64_t group_ns_ = 0;
  bool group_open_ = false;
  bool finished_ = false;
  bool write_failed_ = false;
  int write_error_ = 0;
  // Deferred header: the changes so far (a temporary file, or a string for the text target).
  bool deferred_ = false;
  std::string comment_;
  std::FILE* spool_ = nullptr;
  std::string spool_text_;
  std::size_t next_code_ = 0;
};

}  // namespace boardsim
