/*
 * Takes the percentile at rank p/100 * (n - 1), interpolating between the two order statistics
 * around it; percentile finds them by partial selection, percentile_of_sorted by indexing.
 */
#include "tools/support/percentile.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace svt {

namespace {

double rank_of(std::size_t n, double p) { return p / 100 * static_cast<double>(n - 1); }

}  // namespace

std::optional<double> percentile(std::span<double> v, double p) {
  if (v.empty()) return std::nullopt;
  const double rank = rank_of(v.size(), p);
  const auto below = static_cast<std::size_t>(std::floor(rank));
  // After this v[below] is what a full sort would put there and nothing later is smaller, so the
  // next order statistic is the least of the rest; n = 5, p = 90 gives rank 3.6, below 3 and low +
  // 0.6 * (high - low).
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(below), v.end());
  const double low = v[below];
  if (below + 1 >= v.size() || !(rank > static_cast<double>(below))) return low;
  const double high = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(below) + 1, v.end());
  return low + (high - low) * (rank - static_cast<double>(below));
}

std::optional<double> percentile_of_sorted(std::span<const double> v, double p) {
  if (v.empty()) return std::nullopt;
  const double rank = rank_of(v.size(), p);
  const auto below = static_cast<std::size_t>(std::floor(rank));
  const double low = v[below];
  if (below + 1 >= v.size() || !(rank > static_cast<double>(below))) return low;
  return low + (v[below + 1] - low) * (rank - static_cast<double>(below));
}

}  // namespace svt
