// The command line's files on the host: outputs written beside their final path and put in place
// only when the run completes, so a failed run leaves a file it would have replaced untouched,
// checks that no output is an input or another output, and the standard descriptors.
//
// An output that exists and is not a regular file (a terminal, a pipe, /dev/null, /dev/full) is
// written directly: it cannot be replaced by a rename, nor should it be.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace boardsim {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens /dev/null on any of descriptors 0-2 that is closed, so that no file the program opens
// later becomes its stdin, stdout or stderr by accident.
void ensure_standard_descriptors();

// True when both paths name the same file: the same inode if both exist, else the same resolved
// path (symbolic links and ".." followed in the directory part).
bool same_file(const std::string& a, const std::string& b);

// Throws FileError if an output names an input or another output. Each entry: (option, path).
void check_distinct_files(const std::vector<std::pair<std::string, std::string>>& inputs,
                          const std::vector<std::pair<std::string, std::string>>& outputs);

class OutputFile {
 public:
  // Creates the temporary file (throws FileError naming the option and the path).
  OutputFile(std::string option, std::string path);
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Where the writer opens the output now: the temporary file, or the path itself.
  const std::string& write_path() const { return write_path_; }
  const std::string& path() const { return path_; }
  const std::string& option() const { return option_; }
  // Puts the written file in place; throws FileError.
  void commit();
  // Throws the error line for a failed write, naming the option, the path and errno's text (0:
  // not known).
  [[noreturn]] void fail(int error) const;

 private:
  std::string option_, path_, write_path_;
  bool temporary_ = false;
};

// Shortens a user-supplied token for a message: control bytes (a NUL included) escaped, at most
// about 80 bytes shown with the total length said.
std::string shown(const std::string& token);
// Control bytes escaped (\0, \xNN), so that a message stays one printable line.
std::string escaped(const std::string& text);

}  // namespace boardsim
