/*
 * Builds a two-line version text, asking the linked unicorn and capstone libraries for their
 * numbers at run time.
 */
#include "frontends/version.h"

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

namespace boardsim {

std::string version_text(const std::string& program) {
  unsigned uc_major = 0, uc_minor = 0;
  uc_version(&uc_major, &uc_minor);
  int cs_major = 0, cs_minor = 0;
  cs_version(&cs_major, &cs_minor);
  // Both lines end in a newline; for "boardsim" the first begins "boardsim 0.9.0".
  return program + " " + kVersion + " (TM4C123GH6PM evaluation board simulator)\n" + "unicorn " +
         std::to_string(uc_major) + "." + std::to_string(uc_minor) + ", capstone " + std::to_string(cs_major) + "." +
         std::to_string(cs_minor) + "\n";
}

}  // namespace boardsim
