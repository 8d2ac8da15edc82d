// The rule that marks a change between two traces as beyond noise.
#include "tools/views/compare.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "tools/support/percentile.hpp"
#include "tools/support/statistics.hpp"

namespace svt {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Every kind of metric: how it is formed and tested, and for the trace's own
// metrics which way is worse (docs/diff.md lists it).
constexpr metric_family kFamilies[] = {
    {"event rate", metric_form::ratio, metric_direction::neutral, "per_s", 1, true, true,
     "events of one type per second of the trace"},
    {"failure rate", metric_form::ratio, metric_direction::higher_is_worse, "per_s", 1, true, true,
     "events of one type that the timeline table marks as failures, per second"},
    {"failure share", metric_form::ratio, metric_direction::higher_is_worse, "percent", 100, false, true,
     "failures among the events of a type that fails only sometimes (an error field)"},
    {"span duration", metric_form::distribution, metric_direction::higher_is_worse, "ns", 1, false, true,
     "durations of the spans of one kind, over every entity"},
    {"entity samples", metric_form::distribution, metric_direction::neutral, "", 1, false, true,
     "an entity's samples: a module's holds, a stream's frame stages"},
    {"entity level", metric_form::distribution, metric_direction::neutral, "", 1, false, false,
     "the values an entity's level took (a send buffer's fill): shown, not tested, as each "
     "value follows from the one before"},
    {"entity rate", metric_form::ratio, metric_direction::neutral, "per_s", 1, true, true,
     "an entity's count per second: frames into the sink, drops, failures"},
    {"entity share", metric_form::ratio, metric_direction::neutral, "percent", 100, false, true,
     "an entity's count among its attempts: short transfers among those that asked for more"},
    {"entity figure", metric_form::shown, metric_direction::neutral, "", 1, false, false,
     "an entity's figure without a sampling model: bytes per second, time in a state, a share"},
};
// family_of indexes this table by the metric_kind value, so the rows must stay in the enum's
// order; the assert catches only a difference in count.
static_assert(std::size(kFamilies) == static_cast<std::size_t>(metric_kind::count_));

struct quantile_def {
  std::string_view name;
  double q;
};
// Each quantile yields one statistic per distribution metric, and the maximum adds one more, which
// is the size+1 that compare counts as tests.
constexpr quantile_def kQuantiles[] = {{"p50", 0.5}, {"p90", 0.9}, {"p99", 0.99}};

// Relative to the base's magnitude: base 200, now 250 gives 0.25; base -4, now -2 gives 0.5. A
// zero base gives 0 or an infinity, and an infinity is always beyond any threshold.
double relative_change(double base, double now) {
  if (std::isnan(base) || std::isnan(now)) return kNaN;
  if (base == 0) return now == 0 ? 0 : (now > 0 ? kInf : -kInf);
  return (now - base) / std::fabs(base);
}

// Worse, better or only changed, by the metric's direction.
verdict direction(metric_direction d, double relative) {
  switch (d) {
    case metric_direction::higher_is_worse: return relative > 0 ? verdict::worse : verdict::better;
    case metric_direction::lower_is_worse: return relative < 0 ? verdict::worse : verdict::better;
    case metric_direction::neutral: break;
  }
  return verdict::changed;
}

// NaN, from a side without data, never passes.
bool beyond_threshold(double relative, const compare_rule& rule) {
  return !std::isnan(relative) && std::fabs(relative) > rule.threshold;
}

// A count over an exposure on both sides: the score test of two Poisson
// rates under their pooled rate, each side's variance widened by its own
// dispersion, so that a trace whose counts come in bursts needs a larger
// difference.
void judge_ratio(const metric_family& f, const compared_metric* b, const compared_metric* n, double base_seconds,
                 double new_seconds, const compare_rule& rule, metric_change& c) {
  // Rates divide by seconds; shares divide by attempts.
  const bool per_second = f.over_time;
  const uint64_t k1 = b ? b->count : 0, k2 = n ? n->count : 0;
  // A side without the metric counts 0. For a rate it still has the trace's seconds as exposure,
  // so an event type that vanished or appeared can be tested; for a share it has no attempts and
  // ends as too_few.
  const double e1 = b ? b->exposure : (per_second ? base_seconds : 0);
  const double e2 = n ? n->exposure : (per_second ? new_seconds : 0);
  // Dispersion is floored at 1, so the variance is never taken as narrower than plain Poisson.
  const double phi1 = b ? std::max(1.0, b->dispersion) : 1, phi2 = n ? std::max(1.0, n->dispersion) : 1;
  c.statistic = per_second ? "rate" : "share";
  c.base_n = k1;
  c.new_n = k2;
  // scale turns a share into percent: 30 failures in 1000 attempts gives 3.
  c.base = e1 > 0 ? static_cast<double>(k1) / e1 * f.scale : kNaN;
  c.now = e2 > 0 ? static_cast<double>(k2) / e2 * f.scale : kNaN;
  c.relative = relative_change(c.base, c.now);
  c.base_low = c.base_high = c.new_low = c.new_high = kNaN;
  c.p_value = 1;
  if (!(e1 > 0) || !(e2 > 0)) {
    c.mark = verdict::too_few;
    return;
  }
  // Shares need min_samples attempts on each side; rates need only a positive exposure.
  if (!per_second && (e1 < static_cast<double>(rule.min_samples) || e2 < static_cast<double>(rule.min_samples))) {
    c.mark = verdict::too_few;
    return;
  }
  // With no counts on either side there is nothing to test, and the mark stays as proto set it.
  if (k1 + k2 == 0) return;
  const double r1 = static_cast<double>(k1) / e1, r2 = static_cast<double>(k2) / e2;
  const double pooled = static_cast<double>(k1 + k2) / (e1 + e2);
  // Example: 100 events in 10 s against 150 in 10 s gives r1 10, r2 15 and pooled 12.5, so z = 5 /
  // sqrt(12.5 * 0.2), about 3.16.
  const double z = (r2 - r1) / std::sqrt(pooled * (phi1 / e1 + phi2 / e2));
  c.p_value = normal_two_sided(z);
  // Significance alone is not enough: the relative change must also exceed the rule's threshold.
  if (c.p_value < 1 - rule.confidence && beyond_threshold(c.relative, rule)) c.mark = direction(c.direction, c.relative);
}

// Ranks are 1-based. A rank off either end becomes an infinity, so an interval that runs past the
// samples is unbounded on that side and cannot separate from the other.
double at_rank(const std::vector<double>& sorted, uint64_t rank) {
  if (rank == 0) return -kInf;
  if (rank > sorted.size()) return kInf;
  return sorted[rank - 1];
}

// Samples on both sides: quantiles by their order-statistic intervals (the
// change counts only when the two intervals do not overlap), the maximum by
// how many samples of one side exceed every sample of the other.
void judge_distribution(const metric_family& f, const compared_metric* b, const compared_metric* n,
                        const compare_rule& rule, std::vector<metric_change>& out, const metric_change& proto) {
  // samples are taken as sorted ascending: percentile_of_sorted, back() as the maximum, and
  // upper_bound all depend on it.
  static const std::vector<double> none;
  const std::vector<double>& s1 = b ? b->samples : none;
  const std::vector<double>& s2 = n ? n->samples : none;
  // At least one sample per side is needed even when min_samples is 0.
  const bool enough = s1.size() >= std::max<uint64_t>(rule.min_samples, 1) &&
                      s2.size() >= std::max<uint64_t>(rule.min_samples, 1);
  for (const quantile_def& q : kQuantiles) {
    metric_change c = proto;
    c.statistic = q.name;
    c.base_n = s1.size();
    c.new_n = s2.size();
    c.base = percentile_of_sorted(s1, q.q * 100).value_or(kNaN);
    c.now = percentile_of_sorted(s2, q.q * 100).value_or(kNaN);
    c.relative = relative_change(c.base, c.now);
    // Quantiles are judged by interval overlap, not by a p-value.
    c.p_value = kNaN;
    c.base_low = c.base_high = c.new_low = c.new_high = kNaN;
    if (!s1.empty()) {
      const rank_interval r = quantile_ranks(s1.size(), q.q, rule.confidence);
      c.base_low = at_rank(s1, r.low);
      c.base_high = at_rank(s1, r.high);
    }
    if (!s2.empty()) {
      const rank_interval r = quantile_ranks(s2.size(), q.q, rule.confidence);
      c.new_low = at_rank(s2, r.low);
      c.new_high = at_rank(s2, r.high);
    }
    if (!enough) {
      c.mark = verdict::too_few;
    } else if (f.tested && (c.new_low > c.base_high || c.new_high < c.base_low) &&
               beyond_threshold(c.relative, rule)) {
      c.mark = direction(c.direction, c.relative);
    }
    out.push_back(std::move(c));
  }
  metric_change c = proto;
  c.statistic = "max";
  c.base_n = s1.size();
  c.new_n = s2.size();
  c.base = s1.empty() ? kNaN : s1.back();
  c.now = s2.empty() ? kNaN : s2.back();
  c.relative = relative_change(c.base, c.now);
  c.base_low = c.base_high = c.new_low = c.new_high = kNaN;
  c.p_value = 1;
  if (!enough) {
    c.mark = verdict::too_few;
  } else if (f.tested) {
    // Of the side with the larger maximum, the samples above the other's.
    const bool up = c.now > c.base;
    const std::vector<double>& high = up ? s2 : s1;
    const double other_max = up ? c.base : c.now;
    // upper_bound counts only samples strictly above: for s2 {1, 5, 9, 11, 12} against a base
    // maximum of 10, above is 2.
    const auto above = static_cast<uint64_t>(high.end() - std::upper_bound(high.begin(), high.end(), other_max));
    c.p_value = exceedance_probability(above, high.size(), (up ? s1 : s2).size());
    if (c.p_value < 1 - rule.confidence && beyond_threshold(c.relative, rule)) c.mark = direction(c.direction, c.relative);
  }
  out.push_back(std::move(c));
}

// worse first, then better, then changed; same and too_few share the last rank.
int mark_order(verdict v) {
  switch (v) {
    case verdict::worse: return 0;
    case verdict::better: return 1;
    case verdict::changed: return 2;
    default: return 3;
  }
}

}  // namespace

std::string_view worse_name(metric_direction d) {
  switch (d) {
    case metric_direction::higher_is_worse: return "higher";
    case metric_direction::lower_is_worse: return "lower";
    case metric_direction::neutral: return "neither";
  }
  // Reached only for a value outside the enumerators, which yields an empty name.
  return {};
}

std::string_view name_of(verdict v) {
  switch (v) {
    case verdict::same: return "same";
    case verdict::worse: return "worse";
    case verdict::better: return "better";
    case verdict::changed: return "changed";
    case verdict::too_few: return "too few";
  }
  return {};
}

std::span<const metric_family> metric_families() { return kFamilies; }

const metric_family& family_of(metric_kind kind) { return kFamilies[static_cast<std::size_t>(kind)]; }

comparison compare(const metric_set& base, const metric_set& now, const compare_rule& rule) {
  comparison out;
  out.base_source = base.source;
  out.new_source = now.source;
  out.base_events = base.events;
  out.new_events = now.events;
  out.base_seconds = base.seconds;
  out.new_seconds = now.seconds;
  out.rule = rule;
  // Both lists are in (kind, group, subject) order: walk them as a merge.
  const auto key = [](const compared_metric& m) { return std::tie(m.kind, m.group, m.subject); };
  std::vector<std::pair<const compared_metric*, const compared_metric*>> pairs;
  std::size_t i = 0, j = 0;
  // Each step takes the smaller key from either list, or both when equal: base A, C with new A, B
  // gives (A, A), (none, B), (C, none). Every pair has at least one side.
  while (i < base.metrics.size() || j < now.metrics.size()) {
    const compared_metric* b = i < base.metrics.size() ? &base.metrics[i] : nullptr;
    const compared_metric* n = j < now.metrics.size() ? &now.metrics[j] : nullptr;
    if (b && n && key(*b) < key(*n)) n = nullptr;
    else if (b && n && key(*n) < key(*b)) b = nullptr;
    if (b) ++i;
    if (n) ++j;
    pairs.emplace_back(b, n);
  }
  // Many statistics are tested at once: each is tested at the confidence
  // that keeps the chance of marking any noise at all within the rule's
  // (Bonferroni), so that two traces of one scenario come out clean.
  uint64_t tests = 0;
  for (const auto& [b, n] : pairs) {
    const metric_family& f = family_of((b ? b : n)->kind);
    if (f.form == metric_form::ratio) {
      // A ratio adds one test when any count is nonzero; a tested distribution with enough samples
      // on both sides adds all its quantiles plus the maximum.
      tests += (b ? b->count : 0) + (n ? n->count : 0) > 0;
    } else if (f.form == metric_form::distribution && f.tested && b && n && b->samples.size() >= rule.min_samples &&
               n->samples.size() >= rule.min_samples) {
      tests += std::size(kQuantiles) + 1;
    }
  }
  compare_rule each = rule;
  // Example: confidence 0.95 over 50 tests gives 1 - 0.05/50 = 0.999 per test, so a statistic
  // needs p < 0.001. Zero tests is treated as one.
  each.confidence = 1 - (1 - rule.confidence) / static_cast<double>(std::max<uint64_t>(tests, 1));
  for (const auto& [b, n] : pairs) {
    // When both sides exist, direction, unit, group and subject come from the base.
    const compared_metric& m = b ? *b : *n;
    const metric_family& f = family_of(m.kind);
    metric_change proto;
    proto.kind = m.kind;
    proto.direction = m.direction;
    proto.unit = m.unit;
    proto.group = m.group;
    proto.subject = m.subject;
    switch (f.form) {
      case metric_form::ratio:
        judge_ratio(f, b, n, base.seconds, now.seconds, each, proto);
        out.changes.push_back(std::move(proto));
        break;
      case metric_form::distribution: judge_distribution(f, b, n, each, out.changes, proto); break;
      // Shown figures carry values only and are never marked.
      case metric_form::shown:
        proto.statistic = "value";
        proto.base = b ? b->value : kNaN;
        proto.now = n ? n->value : kNaN;
        proto.relative = relative_change(proto.base, proto.now);
        proto.base_low = proto.base_high = proto.new_low = proto.new_high = proto.p_value = kNaN;
        out.changes.push_back(std::move(proto));
        break;
    }
  }
  out.tests = tests;
  // stable_sort keeps the merge order within each mark.
  std::stable_sort(out.changes.begin(), out.changes.end(), [](const metric_change& a, const metric_change& b) {
    return mark_order(a.mark) < mark_order(b.mark);
  });
  for (const metric_change& c : out.changes) {
    out.worse += c.mark == verdict::worse;
    out.better += c.mark == verdict::better;
    out.changed += c.mark == verdict::changed;
  }
  return out;
}

}  // namespace svt
