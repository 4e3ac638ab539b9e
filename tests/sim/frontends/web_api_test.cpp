// The browser front end's request rules and its frame ring, without a server.
#include <gtest/gtest.h>

#include <string>

#include "frontends/web/frame_ring.h"
#include "frontends/web/web_api.h"

namespace boardsim::web {
namespace {

TEST(WebApiTest, HostMustBeLocalhostOrAnAddressLiteral) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:8080", true}, {"localhost:8080", true}, {"localhost", true}, {"[::1]:8080", true},
      {"[::1]", true},          {"192.168.1.20:80", true},
      {"", false},                  // HTTP/1.0 with no Host: nothing to compare an Origin with
      {"evil.example:8080", false},  // a name that may resolve here (DNS rebinding)
      {"127.0.0.1.evil.example", false}, {"127.0.0.256:80", false}, {"1.2.3:80", false},
      {"127.0.0.1:", false},        {"127.0.0.1:80x", false}, {"[::1:80", false},
      {"localhost.:80", false},
  };
  for (const auto& [host, allowed] : cases) EXPECT_EQ(host_allowed(host), allowed) << host;
}

TEST(WebApiTest, OriginMustBeThePagesOwn) {
  EXPECT_TRUE(origin_allowed("", "127.0.0.1:8080"));  // not a browser
  EXPECT_TRUE(origin_allowed("http://127.0.0.1:8080", "127.0.0.1:8080"));
  EXPECT_FALSE(origin_allowed("http://localhost:8080", "127.0.0.1:8080"));
  EXPECT_FALSE(origin_allowed("http://127.0.0.1:8081", "127.0.0.1:8080"));
  EXPECT_FALSE(origin_allowed("https://127.0.0.1:8080", "127.0.0.1:8080"));
  EXPECT_FALSE(origin_allowed("null", "127.0.0.1:8080"));
}

TEST(WebApiTest, ConsoleTextIsBytes) {
  EXPECT_EQ(parse_console(R"({"text": "ab\r"})"), "ab\r");
  EXPECT_EQ(parse_console(R"({"text": "\u00ff\u0000"})"), std::string("\xff\0", 2));
  // U+0100 is the first code point that does not fit in a byte.
  EXPECT_THROW(parse_console(R"({"text": "\u0100"})"), ApiError);
}

TEST(WebApiTest, AinTakesAChannelOfTheTwelveAndItsVolts) {
  EXPECT_EQ(parse_ain(R"({"channel": 11, "volts": 3.3})"), (std::pair<int, double>{11, 3.3}));
  EXPECT_EQ(parse_ain(R"({"channel": 0, "volts": 0})"), (std::pair<int, double>{0, 0.0}));
  for (const char* bad : {R"({"channel": 12, "volts": 1})", R"({"channel": -1, "volts": 1})",
                          R"({"channel": 1.5, "volts": 1})", R"({"channel": "1", "volts": 1})",
                          R"({"channel": 1, "volts": 4})"}) {
    // Caught by hand because EXPECT_THROW cannot look at the status; ADD_FAILURE lets the
    // remaining bodies run.
    try {
      parse_ain(bad);
      ADD_FAILURE() << bad;
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), 422) << bad;
    }
  }
  EXPECT_THROW(parse_ain(R"({"volts": 1})"), ApiError);
}

TEST(WebApiTest, DieTemperatureTakesTheJunctionRange) {
  EXPECT_EQ(parse_die_temperature(R"({"celsius": -40})"), -40.0);
  EXPECT_EQ(parse_die_temperature(R"({"celsius": 125})"), 125.0);
  // A number outside -40 to 125 gives 422, while a value of the wrong type or a missing key gives
  // 400.
  const std::pair<const char*, int> cases[] = {{R"({"celsius": 125.01})", 422}, {R"({"celsius": -40.5})", 422},
                                               {R"({"celsius": "hot"})", 400}, {R"({"kelvin": 300})", 400}};
  for (const auto& [bad, status] : cases) {
    try {
      parse_die_temperature(bad);
      ADD_FAILURE() << bad;
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), status) << bad;
    }
  }
}

TEST(WebApiTest, VoltsAtTheEndsOfTheRangeAreTaken) {
  EXPECT_EQ(parse_ain0(R"({"volts": 0})"), 0.0);
  // Keys the request does not use are ignored, and the upper limit itself is accepted.
  EXPECT_EQ(parse_ain0(R"({"volts": 3.3, "other": 1})"), 3.3);
  try {
    parse_ain0(R"({"volts": 3.3000001})");
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 422);
  }
}

// JSON is read as strictly as the command line: a key twice, or a number no double holds (also
// one that would underflow to 0), is refused rather than read one way or another.
TEST(WebApiTest, BodiesWithDuplicateKeysOrNumbersOutOfRangeAreRefused) {
  // Read as a double, 1e-400 would become 0, which is a valid voltage, so the range check alone
  // would let it through. 1e999 is already refused as JSON, hence the other message. The last body
  // shows that duplicates count even inside a key that is otherwise ignored.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"volts": 1.0, "volts": 2.0})", "given twice"},
      {R"({"volts": 1e-400})", "out of range"},
      {R"({"volts": -1e-400})", "out of range"},
      {R"({"volts": 1e999})", "not JSON"},
      {R"({"volts": 1.0, "x": {"a": 1, "a": 2}})", "given twice"},
  };
  for (const auto& [body, reason] : cases) {
    try {
      parse_ain0(body);
      ADD_FAILURE() << body;
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), 400) << body;
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << body << ": " << e.what();
    }
  }
  // The same key in sibling objects is no duplicate; a number written with an exponent is one.
  EXPECT_EQ(parse_ain0(R"({"a": {"k": 1}, "b": {"k": 1}, "volts": 12e-1})"), 1.2);
}

TEST(FrameRingTest, AReaderThatFallsBehindSkipsToTheOldestKeptFrame) {
  // Ten frames numbered 0 to 9 go into four places, so 6 to 9 remain. A reader asking for 0 has
  // missed six and continues at 10.
  FrameRing ring(4);
  for (int i = 0; i < 10; ++i) ring.publish(std::to_string(i));
  const FrameRing::Batch late = ring.read_from(0, std::chrono::milliseconds(0));
  EXPECT_EQ(late.dropped, 6u);
  EXPECT_EQ(late.frames, (std::vector<std::string>{"6", "7", "8", "9"}));
  EXPECT_EQ(late.next, 10u);
  // Frame 8 is still kept, so a reader starting there has lost nothing.
  const FrameRing::Batch current = ring.read_from(8, std::chrono::milliseconds(0));
  EXPECT_EQ(current.dropped, 0u);
  EXPECT_EQ(current.frames, (std::vector<std::string>{"8", "9"}));
  // Frame 10 is not published yet: the read gives up after its timeout with an empty batch.
  EXPECT_TRUE(ring.read_from(10, std::chrono::milliseconds(1)).frames.empty());
  ring.close();
  EXPECT_TRUE(ring.read_from(10, std::chrono::seconds(10)).closed);  // without waiting
}

}  // namespace
}  // namespace boardsim::web
