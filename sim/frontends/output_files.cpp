/*
 * Guards the simulator's output files against clobbering an input, each other or a previous good
 * result. check_distinct_files compares the paths; an OutputFile then writes to a temporary
 * neighbour, and commit renames it over the target, while destruction without commit removes it.
 * Errors are thrown as FileError with the option's name and a printable form of the path.
 */
#include "frontends/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontends/stop_signal.h"

namespace boardsim {
namespace {

std::string error_text(int error) { return std::strerror(error); }

// The directory part resolved (it must exist for an output to be created there), the last
// component kept: "a/../b.json" and "./b.json" resolve alike.
std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  // An existing path resolves whole, links included. For a missing file only the directory is
  // resolved: a new `./b.json` in /w gives /w/b.json. If the directory is missing too, the path is
  // returned as written.
  if (::realpath(path.c_str(), buffer)) return buffer;
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (::realpath(dir.c_str(), buffer)) return std::string(buffer) + "/" + name;
  return path;
}

}  // namespace

void ensure_standard_descriptors() {
  // A closed descriptor 0, 1 or 2 would be handed to the next file opened, and messages for stderr
  // could then land in it. Going upwards ensures the lower ones are already taken.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is this one.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  const bool a_exists = ::stat(a.c_str(), &sa) == 0, b_exists = ::stat(b.c_str(), &sb) == 0;
  // Device and inode together identify a file, so hard links and symbolic links to it are
  // recognised under different names.
  if (a_exists && b_exists) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (a_exists != b_exists) return false;
  return resolved(a) == resolved(b);
}

void check_distinct_files(const std::vector<std::pair<std::string, std::string>>& inputs,
                          const std::vector<std::pair<std::string, std::string>>& outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto& [option, path] = outputs[i];
    struct stat st {};
    // Devices such as /dev/null may take several outputs; none can be an input.
    const bool shared_ok = ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    for (const auto& [in_option, in_path] : inputs)
      if (same_file(path, in_path))
        throw FileError(option + " " + shown(path) + ": is the " + in_option + " input; refusing to overwrite it");
    // Placed after the input check, so a device is still refused as an output when it is also an
    // input.
    if (shared_ok) continue;
    // Looking only at earlier outputs compares each pair once.
    for (std::size_t j = 0; j < i; ++j)
      if (same_file(path, outputs[j].second))
        throw FileError(option + " " + shown(path) + ": same file as " + outputs[j].first);
  }
}

OutputFile::OutputFile(std::string option, std::string path)
    : option_(std::move(option)), path_(std::move(path)), write_path_(path_) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw FileError(option_ + " " + shown(path_) + ": is a directory");
    if (!S_ISREG(st.st_mode)) {
      // Written in place; opened now so that a path that cannot be written fails before the run.
      const int fd = ::open(path_.c_str(), O_WRONLY);
      if (fd < 0) throw FileError(option_ + ": cannot write " + shown(path_) + ": " + error_text(errno));
      ::close(fd);
      // Leaves write_path_ equal to path_ and creates no temporary file, so there is nothing to
      // rename or remove later.
      return;
    }
  }
  const auto slash = path_.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  // The temporary file sits in the target's own directory because rename() cannot cross file
  // systems. For out/stats.json it is out/.stats.json.boardsim- plus six characters that mkstemp
  // fills in.
  std::string temp = dir + "." + name + ".boardsim-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw FileError(option_ + ": cannot write " + shown(path_) + ": " + error_text(errno));
  // The permissions a plain create would give, not mkstemp's 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  ::close(fd);
  write_path_ = temp;
  temporary_ = true;
  remember_temporary_file(write_path_.c_str());
}

OutputFile::~OutputFile() {
  if (!temporary_) return;
  forget_temporary_file(write_path_.c_str());
  ::unlink(write_path_.c_str());
}

void OutputFile::commit() {
  if (!temporary_) return;
  // rename() replaces the old file in one step, so a reader sees the old or the new content. On
  // failure fail() throws while temporary_ is still true, and the destructor removes the file.
  if (::rename(write_path_.c_str(), path_.c_str()) != 0) fail(errno);
  forget_temporary_file(write_path_.c_str());
  temporary_ = false;
}

void OutputFile::fail(int error) const {
  throw FileError(option_ + ": cannot write " + shown(path_) + (error != 0 ? ": " + error_text(error) : ": write failed"));
}

std::string shown(const std::string& token) {
  constexpr std::size_t kShown = 64;
  // Cut before escaping, so the limit counts input bytes: a 100-byte token shows its first 64
  // followed by "... (100 bytes)".
  std::string out = escaped(token.substr(0, kShown));
  if (token.size() > kShown) out += "... (" + std::to_string(token.size()) + " bytes)";
  return out;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up are copied unchanged and UTF-8 stays readable. An
    // escape byte becomes \x1b and cannot steer the terminal.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace boardsim
