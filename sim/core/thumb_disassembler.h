// One capstone disassembler for M-profile Thumb code with instruction details on, opened once and
// closed with its owner. The decoders of the core share this set-up; capstone's types stay out of
// their headers.
#pragma once

#include <cstddef>

namespace boardsim {

class ThumbDisassembler {
 public:
  ThumbDisassembler();  // throws std::runtime_error if capstone cannot open one
  ~ThumbDisassembler();
  ThumbDisassembler(const ThumbDisassembler&) = delete;
  ThumbDisassembler& operator=(const ThumbDisassembler&) = delete;

  std::size_t handle() const { return handle_; }  // capstone's csh

 private:
  std::size_t handle_ = 0;
};

}  // namespace boardsim
