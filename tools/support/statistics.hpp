// The few statistics the tool computes, written once: the quantile of a list
// of numbers (what `percentile` in SQL and the comparison of two traces both
// report) and the distribution-free tests that decide whether a change
// between two traces is beyond noise (docs/diff.md says why these).
//
// Everything here is a pure function of its arguments: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace svt {

// The p-th quantile (0 <= p <= 1) of `values`, interpolated linearly between
// the two nearest ranks: rank p * (n - 1) of the sorted values, counted from
// 0 (numpy's default). Reorders `values`; NaN when it is empty.
double interpolated_quantile(std::span<double> values, double p);
// The same of values already sorted ascending; leaves them as they are.
double sorted_quantile(std::span<const double> sorted, double p);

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
