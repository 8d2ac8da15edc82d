#include "tools/support/statistics.hpp"

#include <cmath>

namespace svt {

double binomial_cdf(int64_t k, uint64_t n, double p) {
  if (k < 0) return 0;
  if (static_cast<uint64_t>(k) >= n) return 1;
  if (p <= 0) return 1;
  if (p >= 1) return 0;
  const double nd = static_cast<double>(n), q = 1 - p;
  const auto log_pmf = [&](double j) {
    return std::lgamma(nd + 1) - std::lgamma(j + 1) - std::lgamma(nd - j + 1) + j * std::log(p) +
           (nd - j) * std::log1p(-p);
  };
  // Sum the shorter tail, from k away from the mode, where the terms only
  // shrink: a few standard deviations of terms, whatever n is.
  const double kd = static_cast<double>(k);
  const bool lower = kd <= nd * p;
  double j = lower ? kd : kd + 1;
  double term = std::exp(log_pmf(j)), sum = 0;
  while (term > 0) {
    sum += term;
    if (term < sum * 1e-18) break;
    if (lower) {
      if (j <= 0) break;
      term *= j / (nd - j + 1) * (q / p);
      j -= 1;
    } else {
      if (j >= nd) break;
      term *= (nd - j) / (j + 1) * (p / q);
      j += 1;
    }
  }
  return lower ? std::min(sum, 1.0) : std::max(0.0, 1 - sum);
}

double normal_two_sided(double z) { return std::erfc(std::fabs(z) / std::sqrt(2.0)); }

rank_interval quantile_ranks(uint64_t n, double p, double confidence) {
  // B, the number of samples below the true quantile, is Binomial(n, p);
  // X(l) <= quantile <= X(u) holds when l <= B < u. Each end leaves out at
  // most (1 - confidence) / 2.
  const double tail = (1 - confidence) / 2;
  const auto cdf = [&](int64_t k) { return binomial_cdf(k, n, p); };
  const auto count = static_cast<int64_t>(n);
  int64_t lo = -1, hi = count;  // the largest k with cdf(k) <= tail
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    (cdf(mid) <= tail ? lo : hi) = mid;
  }
  rank_interval r;
  r.low = static_cast<uint64_t>(lo + 1);
  lo = -1, hi = count;  // the smallest k with cdf(k) >= 1 - tail
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    (cdf(mid) >= 1 - tail ? hi : lo) = mid;
  }
  r.high = static_cast<uint64_t>(hi + 1);
  return r;
}

double exceedance_probability(uint64_t k, uint64_t n_this, uint64_t n_other) {
  if (k > n_this) return 0;
  double p = 1;
  for (uint64_t i = 0; i < k && p > 1e-300; ++i)
    p *= static_cast<double>(n_this - i) / static_cast<double>(n_this + n_other - i);
  return p;
}

}  // namespace svt
