// The rule that marks a change between two traces, on metric sets made by
// hand: noise stays unmarked however many metrics are compared, a real shift
// is marked the way its direction says, and the threshold, the minimum
// samples and burstiness hold marks back where they should.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tools/views/compare.hpp"

namespace svt {
namespace {

// Exponential samples (mean `mean`, shifted by `floor`), sorted: the long
// right tail durations have. The engine's output is fixed by the standard.
std::vector<double> samples(std::mt19937_64& rng, std::size_t n, double mean, double floor = 0) {
  std::vector<double> v(n);
  for (double& x : v) {
    // The top 53 bits plus one put u in (0, 1], so log never sees zero; u = 1 gives exactly floor.
    const double u = static_cast<double>((rng() >> 11) + 1) * 0x1p-53;
    // Inverse transform: floor minus mean times log(u) is exponential with the given mean, shifted
    // up by floor.
    x = floor - mean * std::log(u);
  }
  // Sorted order lets tests take the largest samples from the back, as the p99 case does.
  std::sort(v.begin(), v.end());
  return v;
}

// Every distribution here is in group "pipeline" with unit "ns"; the direction defaults to higher
// is worse.
compared_metric distribution(std::string subject, std::vector<double> s,
                             metric_direction d = metric_direction::higher_is_worse) {
  compared_metric m;
  m.kind = metric_kind::entity_distribution;
  m.direction = d;
  m.unit = "ns";
  m.group = "pipeline";
  m.subject = std::move(subject);
  m.samples = std::move(s);
  return m;
}

// Direction and unit come from the kind's family, so only count, exposure and dispersion vary per
// case; a dispersion of 1 is the steady case, and the bursty case passes 200.
compared_metric ratio(metric_kind kind, std::string subject, uint64_t count, double exposure, double dispersion = 1) {
  compared_metric m;
  m.kind = kind;
  m.direction = family_of(kind).direction;
  m.unit = family_of(kind).unit;
  m.group = "stream_sockets";
  m.subject = std::move(subject);
  m.count = count;
  m.exposure = exposure;
  m.dispersion = dispersion;
  return m;
}

// The metrics are sorted by kind, group and subject, so each set is in that order whatever order a
// test lists them in.
metric_set set_of(std::vector<compared_metric> metrics) {
  metric_set s;
  s.source = "t.svt";
  s.seconds = 20;
  std::sort(metrics.begin(), metrics.end(), [](const compared_metric& a, const compared_metric& b) {
    return std::tie(a.kind, a.group, a.subject) < std::tie(b.kind, b.group, b.subject);
  });
  s.metrics = std::move(metrics);
  return s;
}

// Returns null when no row matches; the shift test asserts non-null before using the row.
const metric_change* find(const comparison& c, std::string_view subject, std::string_view statistic) {
  for (const metric_change& m : c.changes)
    if (m.subject == subject && m.statistic == statistic) return &m;
  return nullptr;
}

TEST(Compare, NoiseStaysUnmarkedAcrossManyMetrics) {
  // Two hundred metrics of one distribution on both sides: some of the 800
  // statistics would pass a single 99 % test by chance; none may be marked.
  std::mt19937_64 rng(7);
  std::vector<compared_metric> a, b;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "module " + std::to_string(i) + ": input held";
    // Sizes run from 40 to 2030, so both small and large samples face the same rule; 200 metrics
    // with four statistics each make the 800 tests checked below.
    const std::size_t n = 40 + static_cast<std::size_t>(i) * 10;
    a.push_back(distribution(name, samples(rng, n, 1e6, 2e5)));
    b.push_back(distribution(name, samples(rng, n, 1e6, 2e5)));
  }
  const comparison c = compare(set_of(a), set_of(b), compare_rule{});
  EXPECT_EQ(c.worse + c.better + c.changed, 0u);
  EXPECT_EQ(c.tests, 800u);
}

TEST(Compare, AShiftIsMarkedByItsDirection) {
  struct shift_case {
    metric_direction direction;
    double factor;
    verdict expected;
  };
  const shift_case cases[] = {
      {metric_direction::higher_is_worse, 1.5, verdict::worse},
      {metric_direction::higher_is_worse, 0.6, verdict::better},
      {metric_direction::lower_is_worse, 0.6, verdict::worse},
      {metric_direction::lower_is_worse, 1.5, verdict::better},
      {metric_direction::neutral, 1.5, verdict::changed},
      {metric_direction::higher_is_worse, 1.1, verdict::same},  // within the 20 % threshold
  };
  for (const auto& k : cases) {
    std::mt19937_64 rng(11);
    // The generator is reseeded for each case, so every case scales the same draw; base and now
    // are still independent samples of one distribution.
    std::vector<double> base = samples(rng, 2000, 1e6, 1e6), now = samples(rng, 2000, 1e6, 1e6);
    for (double& x : now) x *= k.factor;
    const comparison c = compare(set_of({distribution("m", base, k.direction)}),
                                 set_of({distribution("m", now, k.direction)}), compare_rule{});
    for (const char* stat : {"p50", "p90"}) {
      const metric_change* m = find(c, "m", stat);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->mark, k.expected) << stat << " x" << k.factor;
      // relative is the fraction by which the statistic moved, so a factor of 1.5 gives about 0.5.
      EXPECT_NEAR(m->relative, k.factor - 1, 0.1) << stat;
      EXPECT_LE(m->base_low, m->base) << stat;
      EXPECT_GE(m->base_high, m->base) << stat;
    }
  }
}

TEST(Compare, ThresholdMinimumSamplesAndIntervalsHoldMarksBack) {
  std::mt19937_64 rng(3);
  // 10 % on 200,000 samples is far beyond noise, but not beyond 20 %.
  std::vector<double> big = samples(rng, 200'000, 1e6, 1e6), bigger = big;
  for (double& x : bigger) x *= 1.1;
  compare_rule strict;
  EXPECT_EQ(compare(set_of({distribution("m", big)}), set_of({distribution("m", bigger)}), strict).worse, 0u);
  compare_rule loose;
  loose.threshold = 0.05;
  // At least two statistics must be marked once the threshold is lowered to 5 %.
  EXPECT_GE(compare(set_of({distribution("m", big)}), set_of({distribution("m", bigger)}), loose).worse, 2u);

  // Ten times longer, but only ten samples a side: too few.
  std::vector<double> few = samples(rng, 10, 1e6, 1e6), slow = few;
  for (double& x : slow) x *= 10;
  const comparison c = compare(set_of({distribution("m", few)}), set_of({distribution("m", slow)}), compare_rule{});
  EXPECT_EQ(c.worse, 0u);
  EXPECT_EQ(find(c, "m", "p50")->mark, verdict::too_few);
  compare_rule fewer;
  fewer.min_samples = 5;
  EXPECT_EQ(find(compare(set_of({distribution("m", few)}), set_of({distribution("m", slow)}), fewer), "m", "p50")->mark,
            verdict::worse);

  // p99 of 100 samples has no upper bound: a higher p99 cannot be told from noise.
  std::vector<double> hundred = samples(rng, 100, 1e6), tail = hundred;
  // Only the two largest samples are raised tenfold, so p99 and max move while the rest stay put.
  tail.back() *= 10;
  tail[tail.size() - 2] *= 10;
  const comparison t = compare(set_of({distribution("m", hundred)}), set_of({distribution("m", tail)}), compare_rule{});
  // With 100 samples the interval for p99 has no upper rank, so its upper bound is infinite and no
  // rise can be shown.
  EXPECT_TRUE(std::isinf(find(t, "m", "p99")->base_high));
  EXPECT_EQ(find(t, "m", "p99")->mark, verdict::same);
  EXPECT_EQ(find(t, "m", "max")->mark, verdict::same) << "two samples above the other's maximum prove nothing";
}

TEST(Compare, RatesAndSharesByTheirCountsAndBurstiness) {
  struct ratio_case {
    const char* what;
    compared_metric base, now;
    verdict expected;
  };
  // Only the counts differ between sides: a dispersion of 200 widens the noise until a 50 % rise
  // is no longer marked, three against six failures are too few to tell apart, and five or nine of
  // ten events are too few for a share.
  const ratio_case cases[] = {
      {"a steady rate 50 % up", ratio(metric_kind::event_rate, "e", 2000, 20), ratio(metric_kind::event_rate, "e", 3000, 20),
       verdict::changed},
      {"the same rate, counted in bursts", ratio(metric_kind::event_rate, "e", 2000, 20, 200),
       ratio(metric_kind::event_rate, "e", 3000, 20, 200), verdict::same},
      {"a few more of a rare event", ratio(metric_kind::failure_rate, "f", 3, 20), ratio(metric_kind::failure_rate, "f", 6, 20),
       verdict::same},
      {"failures where there were none", ratio(metric_kind::failure_rate, "f", 0, 20),
       ratio(metric_kind::failure_rate, "f", 40, 20), verdict::worse},
      {"twice the failure share", ratio(metric_kind::failure_share, "s", 100, 10000),
       ratio(metric_kind::failure_share, "s", 200, 10000), verdict::worse},
      {"a share of too few events", ratio(metric_kind::failure_share, "s", 5, 10), ratio(metric_kind::failure_share, "s", 9, 10),
       verdict::too_few},
  };
  for (const auto& k : cases) {
    const comparison c = compare(set_of({k.base}), set_of({k.now}), compare_rule{});
    ASSERT_EQ(c.changes.size(), 1u) << k.what;
    EXPECT_EQ(c.changes[0].mark, k.expected) << k.what;
  }
  // A type in one trace only counts nothing in the other.
  const comparison c = compare(set_of({}), set_of({ratio(metric_kind::failure_rate, "f", 40, 20)}), compare_rule{});
  ASSERT_EQ(c.changes.size(), 1u);
  EXPECT_EQ(c.changes[0].base, 0);
  EXPECT_EQ(c.changes[0].mark, verdict::worse);
}

TEST(Compare, OutputsListTheMarkedFirstAndEscapeNames) {
  std::mt19937_64 rng(5);
  // slow is base doubled, while the escaped name gets two independent draws of one distribution
  // and should stay unmarked.
  std::vector<double> base = samples(rng, 1000, 1e6, 1e6), slow = base, same = samples(rng, 1000, 1e6, 1e6);
  for (double& x : slow) x *= 2;
  const comparison c =
      compare(set_of({distribution("a <b> & \"c\"", samples(rng, 1000, 1e6, 1e6)), distribution("z slow", base)}),
              set_of({distribution("a <b> & \"c\"", same), distribution("z slow", slow)}), compare_rule{});
  ASSERT_GT(c.worse, 0u);
  EXPECT_EQ(c.changes.front().subject, "z slow") << "marked rows come first";

  const auto j = nlohmann::json::parse(comparison_json(c));
  EXPECT_EQ(j["marked"]["worse"], c.worse);
  uint64_t marked = 0;
  // before_unmarked turns false at the first unmarked row, so any marked row after it fails the
  // check.
  bool before_unmarked = true;
  for (const auto& row : j["changes"]) {
    if (row["marked"].get<bool>()) {
      EXPECT_TRUE(before_unmarked);
      EXPECT_EQ(row["subject"], "z slow");
      EXPECT_EQ(row["verdict"], "worse");
      EXPECT_EQ(row["worse_when"], "higher");
      ++marked;
    } else {
      before_unmarked = false;
    }
  }
  EXPECT_EQ(marked, c.worse);

  const std::string text = comparison_text(c);
  EXPECT_NE(text.find("marked: " + std::to_string(c.worse) + " worse, 0 better, 0 changed"), std::string::npos);
  const std::string html = comparison_html(c);
  // No raw "<b>" may appear, because the subject must come out escaped as the next line expects.
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_NE(html.find("a &lt;b&gt; &amp; &quot;c&quot;"), std::string::npos);
}

}  // namespace
}  // namespace svt
