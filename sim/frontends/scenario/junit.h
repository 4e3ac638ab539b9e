// JUnit XML as CI servers read it: <testsuites> around one <testsuite> of <testcase>s, each with
// at most one <failure> (a step failed) or <error> (the scenario could not run: a bad file or
// image), and the step lines as <system-out>.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace boardsim::scenario {

struct JunitCase {
  std::string name, classname;
  double seconds = 0;  // wall time
  struct Problem {
    std::string message, type, text;
  };
  std::optional<Problem> failure, error;
  std::string output;
};

std::string junit_xml(const std::string& suite, const std::vector<JunitCase>& cases);
// Text for an attribute or an element: markup escaped, control characters XML cannot carry as '?',
// bytes that are not UTF-8 and the non-characters U+FFFE/U+FFFF as U+FFFD, so the file always
// parses.
std::string xml_escape(const std::string& text);

}  // namespace boardsim::scenario
