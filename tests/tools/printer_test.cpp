// The fast printer against vsnprintf, and the JSON helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "tools/json_text.hpp"
#include "tools/printer.hpp"

namespace svt {
namespace {

// Writes one format and its arguments through both fast_write and baseline_write, each into its
// own string, so a single comparison at the end covers every call made through it.
template <class... A> void both(std::string& fast, std::string& baseline, const char* format, A... args) {
  fast_write(&fast, format, args...);
  baseline_write(&baseline, format, args...);
}

TEST(FastPrinter, MatchesVsnprintfForEveryFieldFormat) {
  std::string fast, baseline;
  // Out-of-range arguments test narrowing: under vsnprintf "%hhu" prints 256 as 0 and -1 as 255,
  // and "%hu" prints 65536 as 0, so the fast printer must keep only the low bits too.
  for (int v : {0, 1, 127, 128, 255, 256, -1}) both(fast, baseline, "%hhu", v);
  for (int v : {0, 65535, 65536, -1}) both(fast, baseline, "%hu", v);
  for (unsigned v : {0u, 42u, 4294967295u}) both(fast, baseline, "%u", v);
  for (unsigned long long v : {0ull, 18446744073709551615ull}) both(fast, baseline, "%llu", v);
  // Both ends of each signed range, including the minimum, whose magnitude has no positive value
  // in the same type.
  for (int v : {0, -1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()})
    both(fast, baseline, "%i", v);
  for (long long v : {0ll, -1ll, std::numeric_limits<long long>::min()}) both(fast, baseline, "%lli", v);
  // These values sit where %g switches notation: 123456.0 prints "123456" but 1234567.0 prints
  // "1.23457e+06", 0.0001 stays fixed while 1e-5 becomes "1e-05", 999999.5 rounds up to "1e+06",
  // and -0.0 prints "-0".
  for (double v : {0.0, -0.0, 2.5, 0.04, 1.5e6, 123456.0, 1234567.0, 1e-5, 0.0001, 1e300, -3.25e-300,
                   4.9e-324, 100000.0, 999999.5, 0.1 + 0.2})
    both(fast, baseline, "%g", v);
  both(fast, baseline, "\"key\": ");
  both(fast, baseline, "{");
  // A width and a %s are outside the fast formats; "%5u" of 7 gives "    7", and the output must
  // still match.
  both(fast, baseline, "%5u|%s", 7u, "other formats go through vsnprintf");
  both(fast, baseline, "100%% literal");
  EXPECT_EQ(fast, baseline);
}

TEST(FastPrinter, WritesNullForNonFiniteDoublesSoTheLineStaysJson) {
  // Both writers are taken by pointer, so they share one signature; each must turn every infinity
  // and NaN, of either sign, into null.
  for (auto* write : {&fast_write, &baseline_write}) {
    std::string out;
    write(&out, "%g", std::numeric_limits<double>::infinity());
    write(&out, ",");
    write(&out, "%g", -std::numeric_limits<double>::infinity());
    write(&out, ",");
    write(&out, "%g", std::nan(""));
    write(&out, ",");
    write(&out, "%g", -std::nan(""));
    write(&out, ",");
    write(&out, "%g", 2.5);
    EXPECT_EQ(out, "null,null,null,null,2.5") << (write == &fast_write ? "fast" : "baseline");
  }
}

TEST(JsonText, EscapesAnythingIntoValidJsonAndKeepsUtf8) {
  const std::string cases[] = {
      "/pipeline/acquired_output", "quote \" backslash \\ tab \t nl \n", std::string("\x01\x1f", 2),
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5",  // valid UTF-8 stays as it is
      "\xff\xfe", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"};  // not UTF-8
  for (const std::string& text : cases) {
    std::string out;
    append_json_string(out, text);
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(out)) << out;
    if (is_valid_utf8(text)) {
      EXPECT_EQ(parsed.get<std::string>(), text);
    } else {
      EXPECT_NE(out.find("\\u00"), std::string::npos) << out;
    }
  }
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
}

// What may reach a terminal from a file: nothing that moves the cursor, starts
// an escape sequence, ends a line or reorders text; everything else as it is.
TEST(JsonText, DisplaySafeTextCannotDriveTheTerminal) {
  struct display_case {
    std::string in, out;
  };
  // Controls, DEL, C1 bytes, the override mark and invalid bytes become \xNN text; the backslash
  // is doubled so a real "\x1b" in the input can't be mistaken for an escaped byte.
  const display_case cases[] = {
      {"/pipeline/acquired_output", "/pipeline/acquired_output"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"\x1b[2J\x07", "\\x1b[2J\\x07"},
      {"a\nsvtrace: fake\r", "a\\x0asvtrace: fake\\x0d"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"\x7f", "\\x7f"},
      {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},           // C1 CSI, well-formed UTF-8
      {"\x9b" "31m", "\\x9b31m"},                      // C1 CSI as a raw byte
      {"a\xe2\x80\xae" "b", "a\\xe2\\x80\\xae" "b"},        // right-to-left override
      {"back\\slash", "back\\\\slash"},
      {"\xff\xc0\xaf", "\\xff\\xc0\\xaf"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_display_safe(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  std::string quoted;
  // The input is 1001 bytes: the first 10 are kept and 991 reported, so the escape byte past the
  // cap never appears.
  append_display_quote(quoted, std::string(1000, 'x') + "\x1b", 10);
  EXPECT_EQ(quoted, "xxxxxxxxxx... (991 more bytes)");
  std::string capped;
  // The input is 6 bytes; cutting at 3 would split the two-byte é, so only "ab" is kept and the
  // other 4 bytes are counted.
  append_capped(capped, "ab\xc3\xa9" "cd", 3);  // never cuts a UTF-8 sequence
  EXPECT_EQ(capped, "ab... (4 more bytes)");
}

}  // namespace
}  // namespace svt
