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
std::string xml_escape(const std::string& text);

}  // namespace boardsim::scenario
