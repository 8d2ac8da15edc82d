// The names file: what it names, and that anything else is refused with the
// place of the fault.
#include <gtest/gtest.h>

#include <string>

#include "tools/support/status.hpp"
#include "tools/support/value_names.hpp"

namespace svt {
namespace {

// Each outer key is an event path and a field path joined by a dot; the second key shows that the
// event ends at its first dot and the field may hold more dots. Inner keys are whole numbers
// written as text, up to the largest int64.
TEST(ValueNames, NamesValuesOfOneEventAndField) {
  // The source name is passed so that errors can be prefixed with it, as the refusal test checks
  // for its own name.
  const value_names n = value_names::parse(
      "{\"/stream_controller/state_changed.new_state\": {\"0\": \"idle\", \"-1\": \"\\u00e9tat \\ud83d\\ude00\"},\n"
      " \"/a/b.timing.kind\": {\"9223372036854775807\": \"max\"}}",
      "n.json");
  ASSERT_NE(n.find("/stream_controller/state_changed", "new_state", 0), nullptr);
  EXPECT_EQ(*n.find("/stream_controller/state_changed", "new_state", 0), "idle");
  // The JSON escapes come back as UTF-8 bytes: two for the accented letter and four for the
  // surrogate pair, which is joined into one character.
  EXPECT_EQ(*n.find("/stream_controller/state_changed", "new_state", -1), "\xc3\xa9tat \xf0\x9f\x98\x80");
  EXPECT_EQ(*n.find("/a/b", "timing.kind", INT64_MAX), "max");  // the field path keeps its dots
  EXPECT_EQ(n.find("/stream_controller/state_changed", "old_state", 0), nullptr);
  // A known field with a value that has no name finds nothing, just as an unknown field does.
  EXPECT_EQ(n.find("/stream_controller/state_changed", "new_state", 1), nullptr);
  // Splitting the same key at another point finds nothing, so a lookup is not just the two parts
  // run together.
  EXPECT_EQ(n.find("/stream_controller/state", "changed.new_state", 0), nullptr);
  // entries() counts value and name pairs, not keys: two under the first key plus one under the
  // second.
  EXPECT_EQ(n.entries().size(), 3u);
  // Blanks around an empty object are accepted and give an empty table.
  EXPECT_TRUE(value_names::parse(" {} ", "empty.json").empty());
}

TEST(ValueNames, RefusesAnythingElseWithItsPlace) {
  struct bad {
    std::string text, where, why;
  };
  const bad cases[] = {
      {"", "line 1, column 1 (byte 0)", "expected '{'"},
      {"[]", "line 1, column 1 (byte 0)", "expected '{'"},
      {"{\"/a/b.f\": {\"1\": \"x\"}", "line 1, column 22 (byte 21)", "expected ',' or '}'"},
      {"{\"/a/b.f\": {\"1\": \"x\"}} {}", "byte 23", "more after the object"},
      {"{\n  \"a.b\": {\"1\": \"x\"}}", "line 2, column 3 (byte 4)", "not \"/GROUP/EVENT.FIELD\""},
      {"{\"/a/b\": {\"1\": \"x\"}}", "byte 1", "not \"/GROUP/EVENT.FIELD\""},
      {"{\"/a/b.\": {\"1\": \"x\"}}", "byte 1", "not \"/GROUP/EVENT.FIELD\""},
      {"{\"/a/b.f\": {}}", "byte 11", "no values named"},
      {"{\"/a/b.f\": {\"1\": \"x\"}, \"/a/b.f\": {\"2\": \"y\"}}", "byte 23", "a second time"},
      {"{\"/a/b.f\": {\"1\": \"x\", \"1\": \"y\"}}", "byte 22", "the value 1 a second time"},
      {"{\"/a/b.f\": {\"01\": \"x\"}}", "byte 12", "not a whole number"},
      {"{\"/a/b.f\": {\"1.5\": \"x\"}}", "byte 12", "not a whole number"},
      {"{\"/a/b.f\": {\"-0\": \"x\"}}", "byte 12", "not a whole number"},
      {"{\"/a/b.f\": {\"9223372036854775808\": \"x\"}}", "byte 12", "not a whole number"},
      {"{\"/a/b.f\": {\"1\": 2}}", "byte 17", "expected a name"},
      {"{\"/a/b.f\": {\"1\": \"\"}}", "byte 17", "an empty name"},
      {"{\"/a/b.f\": {\"1\": \"a\\\"b\"}}", "byte 17", "quote or backslash"},
      {"{\"/a/b.f\": {\"1\": \"a\\nb\"}}", "byte 17", "control character"},
      {"{\"/a/b.f\": {\"1\": \"a\tb\"}}", "byte 19", "control character inside a string"},
      {"{\"/a/b.f\": {\"1\": \"" + std::string(65, 'x') + "\"}}", "byte 17", "longer than 64 bytes"},
      {"{\"/a/b.f\": {\"1\": \"\xc3\"}}", "byte 18", "not UTF-8"},
      {"{\"/a/b.f\": {\"1\": \"\xed\xa0\x80\"}}", "byte 18", "not UTF-8"},
      {"{\"/a/b.f\": {\"1\": \"\\ud800\"}}", "byte 18", "half a surrogate pair"},
      {"{\"/a/b.f\": {\"1\": \"\\x\"}}", "byte 18", "unknown escape"},
      {"{\"/a/b.f\": {\"1\": \"x", "byte 17", "does not end"},
  };
  for (const bad& c : cases) {
    try {
      value_names::parse(c.text, "names.json");
      // ADD_FAILURE records the failure without leaving the loop, so the later cases still run.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const usage_error& e) {
      // rfind from position 0 only matches at the start, so the message must begin with the source
      // name and ": ".
      EXPECT_EQ(e.message.rfind("names.json: ", 0), 0u) << e.message;
      EXPECT_NE(e.message.find(c.where), std::string::npos) << c.text << " -> " << e.message;
      EXPECT_NE(e.message.find(c.why), std::string::npos) << c.text << " -> " << e.message;
    }
  }
}

}  // namespace
}  // namespace svt
