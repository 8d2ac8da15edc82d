// A figure formatted for people: the text printf writes, whole at any length.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tools/support/printf_text.hpp"

namespace svt {
namespace {

TEST(PrintfText, IsWhatPrintfWritesAtAnyLength) {
  struct example {
    const char* format;
    double value;
  };
  // Short figures; 63 and 64 characters, either side of the small buffer's
  // room; and a %f of a huge value (309 digits).
  const example examples[] = {
      {"%.3f s", 1.5}, {"%+.1f %%", -0.25}, {"%g", 20},      {"%.0f ns", 0},   {"%.6g", -1e-300},
      {"%.61f", 1},    {"%.62f", 1},        {"%.50f", 1e12}, {"%.0f", 1e308},
  };
  for (const example& e : examples) {
    const int n = std::snprintf(nullptr, 0, e.format, e.value);
    std::string expected(static_cast<std::size_t>(n), '\0');
    std::snprintf(expected.data(), expected.size() + 1, e.format, e.value);
    EXPECT_EQ(printf_text(e.format, e.value), expected) << e.format;
  }
  EXPECT_EQ(printf_text("%.0f", 1e308).size(), 309u);
  EXPECT_EQ(printf_text("%.2f/s", 29.971), "29.97/s");
}

}  // namespace
}  // namespace svt
