/*
 * Wraps one capstone handle: the constructor throws before storing anything if opening fails, so
 * the destructor runs just for a handle that did open.
 */
#include "core/thumb_disassembler.h"

#include <capstone/capstone.h>

#include <stdexcept>

namespace boardsim {

ThumbDisassembler::ThumbDisassembler() {
  csh handle = 0;
  if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &handle) != CS_ERR_OK)
    throw std::runtime_error("capstone: cannot open a Thumb decoder");
  cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  handle_ = handle;
}

ThumbDisassembler::~ThumbDisassembler() {
  csh handle = handle_;
  cs_close(&handle);
}

}  // namespace boardsim
