// The slow-path JSON writer: separators, escaping and number forms, checked
// against exact text (the documents it writes are compared byte for byte
// between builds) and against a parser.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <limits>
#include <nlohmann/json.hpp>

#include "tools/support/json_text.hpp"
#include "tools/support/json_writer.hpp"

namespace svt {
namespace {

TEST(JsonWriter, PlacesSeparatorsAndEscapesKeysAndStrings) {
  std::string out;
  json_writer w(out);
  w.begin_object();
  w.key("name").value("quote \" and \x01");
  w.key("empty").begin_object().end_object();
  w.key("list").begin_array().value(1).begin_array().end_array().null().value(true).end_array();
  w.key("tight").begin_array(json_writer::tight).number(1).number(2.5).number(-3).end_array();
  w.key("nested").begin_array().begin_object().key("k\n").value(uint64_t{18446744073709551615u}).end_object();
  w.begin_object().key("raw").raw("{\"a\": 1}").end_object().end_array();
  w.key("last").value(std::string_view("caf\xc3\xa9"));
  EXPECT_FALSE(w.complete());
  w.end_object();
  EXPECT_TRUE(w.complete());
  EXPECT_EQ(out,
            "{\"name\": \"quote \\\" and \\u0001\", \"empty\": {}, \"list\": [1, [], null, true], "
            "\"tight\": [1,2.5,-3], \"nested\": [{\"k\\u000a\": 18446744073709551615}, {\"raw\": {\"a\": 1}}], "
            "\"last\": \"caf\xc3\xa9\"}");
  const auto parsed = nlohmann::json::parse(out);
  EXPECT_EQ(parsed["nested"][0]["k\n"], 18446744073709551615u);
  EXPECT_EQ(parsed["name"], "quote \" and \x01");
}

TEST(JsonWriter, NumbersAreWholeOrSixDigitsAndNeverInfOrNan) {
  struct number_case {
    double v;
    const char* number;   // whole numbers as integers
    const char* general;  // always %.6g
  };
  const double inf = std::numeric_limits<double>::infinity();
  const number_case cases[] = {
      {0, "0", "0"},
      {-0.0, "0", "-0"},
      {2.5, "2.5", "2.5"},
      {1234567, "1234567", "1.23457e+06"},
      {-42, "-42", "-42"},
      {8.9e15, "8900000000000000", "8.9e+15"},
      {1e16, "1e+16", "1e+16"},  // past where doubles hold every integer
      {1.0 / 3, "0.333333", "0.333333"},
      {inf, "null", "null"},
      {-inf, "null", "null"},
      {std::nan(""), "null", "null"},
  };
  for (const auto& c : cases) {
    std::string a, b;
    json_writer(a).number(c.v);
    json_writer(b).general(c.v);
    EXPECT_EQ(a, c.number) << c.v;
    EXPECT_EQ(b, c.general) << c.v;
  }
}

// Names sort as their JSON texts do, compared without making those texts.
// The reference makes them; the pairs hit what makes the two orders differ
// from the raw bytes' (a space or '!' against the closing quote, escapes,
// bytes that are not UTF-8, sequences cut or completed by the first
// difference, a long common prefix).
TEST(JsonText, StringsCompareAsTheirJsonTextsWithoutMakingThem) {
  const auto json = [](std::string_view t) {
    std::string out;
    append_json_string(out, t);
    return out;
  };
  const auto check = [&](const std::string& a, const std::string& b) {
    EXPECT_EQ(json_string_less(a, b), json(a) < json(b)) << json(a) << " vs " << json(b);
    EXPECT_EQ(json_string_less(b, a), json(b) < json(a)) << json(b) << " vs " << json(a);
  };
  const std::string prefix(5000, 'n');
  const std::pair<std::string, std::string> pairs[] = {
      {"ab", "ab!"}, {"ab", "ab "}, {"ab", "abc"}, {"a\"b", "a#"}, {"a\\", "a]"},
      {"a\x01", "a\x1f"}, {"a\x01", "a"}, {"x\xc3\xa9", "x\xc3"}, {"x\xc3\xa9", "x\xc3" "A"},
      {"x\xe9", "x\xc3\xa9"}, {"\xe2\x82\xac", "\xe2\x82"}, {"\xf0\x9f\x8e\xa5", "\xf0\x9f\x8e"},
      {"\x80\x80\x80\x80" "a", "\x80\x80\x80\x80" "b"}, {"", "a"}, {"same", "same"},
      {prefix + "a", prefix + "b"}, {prefix, prefix + "!"}, {prefix + "\xc3\xa9", prefix + "\xc3\xa8"},
      {prefix + "\xc3", prefix + "\xc3\xa9" + prefix}};
  for (const auto& [a, b] : pairs) check(a, b);
  // Short random texts over the bytes that matter.
  const char alphabet[] = {'a', ' ', '!', '"', '\\', '\x01', '\x7f', '\xc3', '\xa9', '\xe2', '\x82',
                           '\xac', '\xf0', '\x9f', '\x80', '\xff', '\xed', '\xa0'};
  std::mt19937 random(21);
  const auto text = [&] {
    std::string t(random() % 9, 'a');
    for (char& c : t) c = alphabet[random() % sizeof alphabet];
    return t;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string a = text();
    // Often a shared stem, so that the difference falls inside a sequence.
    const std::string b = random() % 2 ? a.substr(0, random() % (a.size() + 1)) + text() : text();
    check(a, b);
  }
}

}  // namespace
}  // namespace svt
