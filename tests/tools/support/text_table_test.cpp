// The terminal table: columns sized by display width, alignment, no trailing
// blanks, and widths fixed by a sample so that long results stream.
#include <gtest/gtest.h>

#include "tools/support/text_table.hpp"

namespace svt {
namespace {

using align = text_table::align;

TEST(TextTable, SizesColumnsByDisplayWidthNotBytes) {
  EXPECT_EQ(display_width(""), 0u);
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("caf\xc3\xa9"), 4u);           // two bytes, one column
  EXPECT_EQ(display_width("\xe2\x82\xac\xf0\x9f\x8e\xa5"), 2u);  // three and four bytes

  std::string out;
  text_table t;
  t.row({{"NAME"}, {"N", align::right}}, out);
  t.row({{"caf\xc3\xa9 \xe2\x82\xac"}, {"1", align::right}}, out);
  t.row({{"plain"}, {"22", align::right}}, out);
  EXPECT_EQ(out, "");  // held until the widths are known
  t.finish(out);
  // The multibyte name takes six columns, like six ASCII letters: every line
  // ends in the same column.
  EXPECT_EQ(out,
            "NAME     N\n"
            "caf\xc3\xa9 \xe2\x82\xac   1\n"
            "plain   22\n");
}

TEST(TextTable, LeftCellsOfTheLastColumnAreNotPaddedAndRulesSpanEachColumn) {
  std::string out;
  text_table t;
  t.row({{"id"}, {"text"}}, out);
  t.rule(out);
  t.row({{"7", align::right}, {"a longer text"}}, out);
  t.row({{"1234", align::right}, {"x"}}, out);
  t.finish(out);
  EXPECT_EQ(out,
            "id    text\n"
            "----  -------------\n"
            "   7  a longer text\n"
            "1234  x\n");
}

TEST(TextTable, RowsAfterTheSampleKeepTheWidthsAndStreamAtOnce) {
  std::string out;
  text_table t(2);
  t.row({{"a"}, {"b"}}, out);
  EXPECT_EQ(out, "");
  t.row({{"ccc"}, {"d"}}, out);  // the sample is full: both rows are written
  EXPECT_EQ(out, "a    b\nccc  d\n");
  out.clear();
  t.row({{"e"}, {"f"}}, out);  // written at once, in the fixed widths
  t.row({{"wider than the sample"}, {"g"}}, out);  // pushes the rest of its line right
  t.row({{"h"}, {"i"}, {"a third cell"}}, out);    // more cells than the sample had
  t.finish(out);
  EXPECT_EQ(out,
            "e    f\n"
            "wider than the sample  g\n"
            "h    i  a third cell\n");
}

TEST(TextTable, WidthsGivenAheadWriteEachRowAtOnceAsTheSampleWould) {
  const std::vector<std::vector<text_table::cell>> rows = {
      {{"EVENT"}, {"N", align::right}}, {{"caf\xc3\xa9"}, {"10", align::right}}, {{"ab"}, {"7", align::right}}};
  std::string sampled;
  text_table t;
  for (const auto& r : rows) t.row(r, sampled);
  t.finish(sampled);
  std::string streamed;
  text_table fixed(std::vector<std::size_t>{5, 2});
  for (const auto& r : rows) {
    const std::size_t before = streamed.size();
    fixed.row(r, streamed);
    EXPECT_GT(streamed.size(), before);  // nothing held
  }
  fixed.finish(streamed);
  EXPECT_EQ(streamed, sampled);
}

}  // namespace
}  // namespace svt
