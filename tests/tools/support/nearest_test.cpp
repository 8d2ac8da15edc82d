// "Did you mean": distances, the cut-off for long words, and the phrasing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/support/nearest.hpp"

namespace svt {
namespace {

TEST(Nearest, DistanceCountsEditsAndSwapsAndStopsPastItsLimit) {
  struct distance_case {
    const char* a;
    const char* b;
    std::size_t limit, expected;
  };
  const distance_case cases[] = {
      {"dump", "dump", 3, 0},   {"dupm", "dump", 3, 1},   {"dum", "dump", 3, 1},
      {"dumpp", "dump", 3, 1},  {"dimp", "dump", 3, 1},   {"", "dump", 9, 4},
      {"stats", "export", 9, 6}, {"abcdef", "badcfe", 9, 3},
      // Past the limit: limit + 1, found without filling the whole table.
      {"a", "bbbbbbbbbbbbbbbbbbbb", 2, 3}, {"xxxxxxxxxxxxxxxx", "yyyyyyyyyyyyyyyy", 2, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(edit_distance(c.a, c.b, c.limit), c.expected) << c.a << " " << c.b;
}

TEST(Nearest, SuggestsOnlyWordsCloseEnough) {
  const std::vector<std::string> commands{"dump", "stats", "export", "report", "convert", "generate", "load", "query"};
  EXPECT_EQ(nearest_words("dupm", commands), std::vector<std::string>{"dump"});
  EXPECT_EQ(nearest_words("repotr", commands), std::vector<std::string>{"report"});
  EXPECT_EQ(nearest_words("gen", commands), std::vector<std::string>{"generate"});  // a beginning
  EXPECT_TRUE(nearest_words("frobnicate", commands).empty());
  EXPECT_TRUE(nearest_words("dump", commands).empty());  // the word itself is no suggestion
  EXPECT_EQ(nearest_words("loat", {"load", "loan"}), (std::vector<std::string>{"load", "loan"}));
  EXPECT_EQ(did_you_mean({}), "");
  EXPECT_EQ(did_you_mean({"dump"}), " (did you mean 'dump'?)");
  EXPECT_EQ(did_you_mean({"a", "b", "c"}), " (did you mean 'a', 'b' or 'c'?)");
}

}  // namespace
}  // namespace svt
