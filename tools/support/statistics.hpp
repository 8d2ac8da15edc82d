// The tests that decide whether a change between two traces is beyond noise
// (docs/diff.md says why these): binomial tails, distribution-free intervals
// of a quantile from order statistics (the quantile itself is
// tools/support/percentile.hpp), and the exceedance count of a maximum.
//
// Everything here is a pure function of its arguments: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace svt {

// P(X <= k) for X ~ Binomial(n, p); 0 for k < 0, 1 for k >= n.
double binomial_cdf(int64_t k, uint64_t n, double p);

// The two-sided tail probability of a standard normal deviate: P(|Z| >= |z|).
double normal_two_sided(double z);

// A distribution-free confidence interval of the p-th quantile of n samples
// from their order statistics: with probability at least `confidence` the
// true quantile lies between the sorted samples of rank `low` and `high`
// (1-based). low == 0: no bound below; high == n + 1: no bound above (too
// few samples for this quantile at this confidence).
struct rank_interval {
  uint64_t low = 0, high = 0;
};
rank_interval quantile_ranks(uint64_t n, double p, double confidence);

// Of two samples of sizes `n_this` and `n_other` from one distribution, the
// probability that `k` or more of this sample exceed every value of the
// other (Rosenbaum's exceedance count): C(n_this, k) / C(n_this + n_other, k).
double exceedance_probability(uint64_t k, uint64_t n_this, uint64_t n_other);

}  // namespace svt
