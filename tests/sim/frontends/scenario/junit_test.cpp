// The JUnit writer's escaping: whatever bytes a scenario's name, a step or the console carries,
// the report is XML that parses. Each byte that is not part of a character XML carries becomes
// one U+FFFD.
#include "frontends/scenario/junit.h"

#include <gtest/gtest.h>

#include <string>

namespace boardsim::scenario {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

TEST(JunitXml, TextIsEscapedIntoCharactersXmlCarries) {
  const std::pair<std::string, std::string> cases[] = {
      {"a & <b> \"c\"", "a &amp; &lt;b&gt; &quot;c&quot;"},
      {"tab\tline\n", "tab\tline\n"},
      {std::string("nul\0bell\a", 9), "nul?bell?"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},  // kept as they are
      {"\xEF\xBF\xBE", kReplacement + kReplacement + kReplacement},  // U+FFFE, a non-character
      {"\xEF\xBF\xBFx", kReplacement + kReplacement + kReplacement + "x"},  // U+FFFF
      {"\xFF", kReplacement},                           // never in UTF-8
      {"\x80", kReplacement},                           // a stray continuation byte
      {"\xC3(", kReplacement + "("},                    // a lead byte without its continuation
      {"\xC0\xAF", kReplacement + kReplacement},        // an overlong '/'
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // a surrogate
      {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},  // past U+10FFFF
      {"\xE2\x82", kReplacement + kReplacement},        // cut off at the end
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(xml_escape(text), escaped) << text;
}

}  // namespace
}  // namespace boardsim::scenario
