// The statistics behind percentile() and the comparison of two traces:
// against values worked out by hand (or with exact sums) for small cases, and
// against what must hold for large ones.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tools/support/statistics.hpp"

namespace svt {
namespace {

TEST(Statistics, BinomialTailsAreExactForSmallAndSoundForLargeCounts) {
  EXPECT_NEAR(binomial_cdf(2, 10, 0.3), 0.3827827864, 1e-10);
  EXPECT_NEAR(binomial_cdf(7, 10, 0.3), 0.9984096136, 1e-10);  // summed from the upper tail
  EXPECT_EQ(binomial_cdf(-1, 10, 0.3), 0);
  EXPECT_EQ(binomial_cdf(10, 10, 0.3), 1);
  EXPECT_EQ(binomial_cdf(3, 10, 0), 1);
  EXPECT_EQ(binomial_cdf(9, 10, 1), 0);
  // Ten million trials: the middle is a half, five deviations out nothing.
  const uint64_t n = 10'000'000;
  EXPECT_NEAR(binomial_cdf(5'000'000, n, 0.5), 0.5, 1e-3);
  EXPECT_LT(binomial_cdf(5'000'000 - 5 * 1582, n, 0.5), 1e-6);
  EXPECT_GT(binomial_cdf(5'000'000 + 5 * 1582, n, 0.5), 1 - 1e-6);
}

TEST(Statistics, QuantileIntervalsAreTheTightestThatCover) {
  struct ranks_case {
    uint64_t n;
    double p, confidence;
    uint64_t low, high;
  };
  // Worked out with exact binomial sums; (20, median, 95 %) is the textbook X(6)..X(15).
  const ranks_case cases[] = {
      {20, 0.5, 0.95, 6, 15},      {30, 0.5, 0.99, 8, 23},  {100, 0.9, 0.99, 82, 98},
      {1000, 0.99, 0.99, 981, 998}, {10, 0.99, 0.99, 9, 11}, // too few for p99: no bound above
      {5, 0.5, 0.95, 0, 6},                                  // nor for a median of five
  };
  for (const auto& c : cases) {
    const rank_interval r = quantile_ranks(c.n, c.p, c.confidence);
    EXPECT_EQ(r.low, c.low) << c.n << " " << c.p;
    EXPECT_EQ(r.high, c.high) << c.n << " " << c.p;
  }
  // Large samples: the interval covers as asked and is a few deviations wide.
  const rank_interval big = quantile_ranks(1'000'000, 0.5, 0.999);
  const double coverage = binomial_cdf(static_cast<int64_t>(big.high) - 1, 1'000'000, 0.5) -
                          binomial_cdf(static_cast<int64_t>(big.low) - 1, 1'000'000, 0.5);
  EXPECT_GE(coverage, 0.999);
  EXPECT_LT(big.high - big.low, 2 * 4 * 500);
}

TEST(Statistics, ExceedanceCountsAreUnlikelyByChance) {
  EXPECT_DOUBLE_EQ(exceedance_probability(0, 10, 10), 1);
  EXPECT_DOUBLE_EQ(exceedance_probability(3, 10, 10), 720.0 / 6840.0);
  EXPECT_DOUBLE_EQ(exceedance_probability(11, 10, 10), 0);
  EXPECT_DOUBLE_EQ(exceedance_probability(5, 5, 0), 1);  // nothing on the other side to exceed
  // Equal samples: about one half per sample above the other's maximum.
  EXPECT_NEAR(exceedance_probability(7, 100'000, 100'000), std::pow(0.5, 7), 1e-4);
}

TEST(Statistics, NormalTailsAreTwoSided) {
  EXPECT_NEAR(normal_two_sided(1.959963985), 0.05, 1e-9);
  EXPECT_NEAR(normal_two_sided(-2.575829304), 0.01, 1e-9);
  EXPECT_DOUBLE_EQ(normal_two_sided(0), 1);
}

}  // namespace
}  // namespace svt
