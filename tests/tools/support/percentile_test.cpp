// The one percentile definition (linear between the nearest ranks, as
// numpy's default): known values, and the sorted and unsorted forms agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tools/support/percentile.hpp"

namespace svt {
namespace {

TEST(Percentile, InterpolatesBetweenTheNearestRanks) {
  struct example {
    std::vector<double> values;
    double p, expected;
  };
  // Expected values as numpy.percentile(values, p) gives them.
  const example examples[] = {
      {{4, 1, 3, 2}, 50, 2.5},     {{4, 1, 3, 2}, 90, 3.7},   {{4, 1, 3, 2}, 0, 1},
      {{4, 1, 3, 2}, 100, 4},      {{7}, 99, 7},               {{1, 1, 1, 9}, 75, 3},
      {{-5, 5}, 25, -2.5},         {{10, 20, 30}, 99, 29.8},   {{2, 2, 2}, 37.5, 2},
      {{5, 5, 5, 9}, 50, 5},       {{10, 0}, 25, 2.5},
  };
  for (const example& e : examples) {
    std::vector<double> v = e.values;
    EXPECT_NEAR(*percentile(v, e.p), e.expected, 1e-12) << e.p;
    std::sort(v.begin(), v.end());
    EXPECT_NEAR(*percentile_of_sorted(v, e.p), e.expected, 1e-12) << e.p;
  }
  std::vector<double> none;
  EXPECT_FALSE(percentile(none, 50));
  EXPECT_FALSE(percentile_of_sorted(none, 50));
}

TEST(Percentile, SortedAndUnsortedFormsAgree) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<double> v(1 + random() % 300);
    for (double& x : v) x = static_cast<double>(random() % 1000);  // many ties
    std::vector<double> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    for (const double p : {0.0, 1.0, 33.3, 50.0, 90.0, 99.0, 99.9, 100.0}) {
      std::vector<double> copy = v;
      EXPECT_DOUBLE_EQ(*percentile(copy, p), *percentile_of_sorted(sorted, p)) << round << " " << p;
    }
  }
}

}  // namespace
}  // namespace svt
