// The report's streaming pieces: the quantile sketch against exact
// quantiles, the widening time axis, the aggregates of hand-made traces, and
// a page that stays small and safe whatever the trace holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

#include "tests/tools/views/trace_fixture.hpp"
#include "tools/input/generate.hpp"
#include "tools/views/report.hpp"

namespace svt {
namespace {

using nlohmann::json;
using namespace svt::testing;

// For each distribution and for sizes 1, 7 and 20000, the same draws go into the sketch and into a
// vector. The test then checks the count, min and max exactly, and six quantiles within 1% of the
// sorted value. "with zeros" makes about a third of the draws zero, and "huge" stays within 1000
// of UINT64_MAX.
TEST(QuantileSketch, StaysWithinItsRelativeAccuracyOnVariedDistributions) {
  std::mt19937_64 rng(42);
  struct distribution {
    const char* name;
    std::function<uint64_t()> draw;
  } cases[] = {
      {"uniform", [&] { return std::uniform_int_distribution<uint64_t>(1, 1'000'000)(rng); }},
      {"log-uniform", [&] { return static_cast<uint64_t>(std::exp(std::uniform_real_distribution<>(0, 28)(rng))); }},
      {"constant", [] { return uint64_t{777}; }},
      {"with zeros", [&] { return rng() % 3 == 0 ? 0 : 1 + rng() % 5000; }},
      {"huge", [&] { return UINT64_MAX - rng() % 1000; }},
  };
  for (const auto& c : cases) {
    for (const std::size_t n : {1u, 7u, 20000u}) {
      quantile_sketch sketch;
      std::vector<uint64_t> values;
      for (std::size_t i = 0; i < n; ++i) {
        values.push_back(c.draw());
        sketch.add(values.back());
      }
      std::sort(values.begin(), values.end());
      EXPECT_EQ(sketch.count(), n);
      EXPECT_EQ(sketch.min(), values.front()) << c.name;
      EXPECT_EQ(sketch.max(), values.back()) << c.name;
      for (const double q : {0.0, 0.1, 0.5, 0.9, 0.99, 1.0}) {
        // The exact quantile is the sorted value at index floor(q·(n−1)): for n = 7 and q = 0.5
        // that is index 3; for n = 1 every q gives index 0.
        const double exact = static_cast<double>(values[static_cast<std::size_t>(q * static_cast<double>(n - 1))]);
        // The 1e-9 slack lets an exact value of 0 pass only if the sketch also gives about 0,
        // since 1% of zero allows nothing.
        EXPECT_NEAR(sketch.quantile(q), exact, 0.01 * exact + 1e-9) << c.name << " n=" << n << " q=" << q;
      }
      // The histogram's bin counts must add up to n, so binning loses no value, zeros and values
      // near UINT64_MAX included.
      uint64_t binned = 0;
      for (const auto& [k, count] : sketch.binary_histogram()) binned += count;
      EXPECT_EQ(binned, n) << c.name;
    }
  }
  // An empty sketch answers 0 for any quantile.
  EXPECT_EQ(quantile_sketch().quantile(0.5), 0);
}

TEST(BucketAxis, WideningKeepsEverySumAndSpreadsIntervalsByOverlap) {
  // Eight buckets of width 10 starting at 1000, so the axis first covers 1000..1079.
  bucket_axis axis(8, 10);
  std::vector<double> count, time;
  // Both attached vectors get merged when the axis widens, which is why the counts and times below
  // still add up after the width changes.
  axis.attach(count);
  axis.attach(time);
  axis.start(1000);
  // Times 1000, 1005, …, 1075 put two counts in each of buckets 0..7, with no widening.
  for (uint64_t ts = 1000; ts < 1080; ts += 5) ++count[axis.bucket(ts)];  // 16 in the first 80 units
  EXPECT_EQ(axis.width(), 10u);
  // The interval 1015..1045 is split by overlap: 5 in [1010,1020), 10 in each of the next two
  // buckets, and 5 in [1040,1050).
  axis.spread(time, 1015, 1045);  // 5 + 10 + 10 + 5
  EXPECT_EQ(time[1], 5);
  EXPECT_EQ(time[2], 10);
  EXPECT_EQ(time[4], 5);
  // The offset is 165. Width 20 would give bucket 8, past the last, so the axis doubles twice to
  // width 40, where 165 falls in bucket 4.
  ++count[axis.bucket(1000 + 165)];  // needs width 40: 10 -> 20 -> 40
  EXPECT_EQ(axis.width(), 40u);
  // At width 40, new bucket 0 merges old buckets 0..3 (8 counts), and new bucket 1 merges old
  // 4..7.
  EXPECT_EQ(count[0], 8);  // [0, 40)
  EXPECT_EQ(count[1], 8);
  EXPECT_EQ(count[4], 1);
  // The time moves with its buckets: old buckets 1..3 give 5+10+10 = 25 to new bucket 0, and old
  // bucket 4's 5 goes to new bucket 1.
  EXPECT_EQ(time[0], 25);  // 1015..1040
  EXPECT_EQ(time[1], 5);
  double all = 0;
  for (double v : count) all += v;
  EXPECT_EQ(all, 17);
  // The far end of the clock widens the axis without overflowing.
  const std::size_t b = axis.bucket(UINT64_MAX);
  EXPECT_LT(b, 8u);
  EXPECT_EQ(count[0], 17);
}

// A time's bucket is its offset over the width, whatever the width (a power
// of two or not) and wherever the time falls: on the last unit the axis
// reaches, one past it, or at the far end of the clock.
TEST(BucketAxis, ATimesBucketIsItsOffsetOverTheWidthAtEveryWidth) {
  // Starting widths include 1, the non-powers of two 3 and 10, 1024 and 2^40, so widening is
  // checked from each.
  for (const uint64_t initial : {uint64_t{1}, uint64_t{3}, uint64_t{10}, uint64_t{1024}, uint64_t{1} << 40}) {
    bucket_axis axis(6, initial);
    axis.start(500);
    // The offsets are: the last unit the first axis covers, one past it, past twice the span, a
    // large odd number, 2^50, and the one that puts 500 + offset exactly at UINT64_MAX.
    std::vector<uint64_t> offsets = {0, 5, 6 * initial - 1, 6 * initial, 12 * initial + 1, 1'000'000'007,
                                     uint64_t{1} << 50, UINT64_MAX - 500};
    for (const uint64_t offset : offsets) {
      const uint64_t before = axis.width();
      const std::size_t b = axis.bucket(500 + offset);
      EXPECT_EQ(b, offset / axis.width()) << initial << " " << offset;
      EXPECT_LT(b, axis.size()) << initial << " " << offset;
      // Widened to the narrowest width that holds the offset: half of it would not.
      if (axis.width() > before) {
        // The product uses 128 bits because width/2 times the size can pass 2^64 near the top of
        // the clock. An axis of half the width reaches only offsets below that product.
        EXPECT_TRUE(offset >= static_cast<unsigned __int128>(axis.width() / 2) * axis.size()) << initial << " " << offset;
      }
    }
  }
}

// Each walked event goes to the builder. A null field capture marks an event that did not decode,
// and its reason is passed along. finish() runs before data_json() is read back as JSON.
json report_of(const std::vector<uint8_t>& trace, report_options options = {}) {
  report_builder builder(options);
  walk_trace(trace, [&](name_info& name, const walk_event& ev, const field_capture* f, const std::string&) {
    builder.add(name, ev, f, f ? "" : "decode failed");
  });
  builder.finish();
  return json::parse(builder.data_json());
}

// On a miss it records a test failure and returns a shared null value, so the caller still gets a
// reference.
const json& find(const json& list, const char* key, const std::string& value) {
  for (const auto& item : list)
    if (item[key] == value) return item;
  static const json none;
  ADD_FAILURE() << "no " << key << " " << value;
  return none;
}

TEST(Report, AggregatesSpansStatesTrafficAndFailures) {
  const std::string p = "/pipeline/", s = "/stream_controller/";
  trace_builder t;
  // The change at time 0 ends state 0 immediately, so state 0 is held for 0 units.
  t.at(0, s + "state_changed", bytes{}.u32(0).u32(1));
  for (uint64_t i = 0; i < 100; ++i) {  // output held for 1..100 units
    // Span i starts at 1000i+10 and lasts i+1 units, giving durations 1..100.
    t.at(1000 * i + 10, p + "acquired_output", module(7, 1))
        .at(1000 * i + 10 + (i + 1), p + "released_output", module(7, 1).u32(0));
  }
  t.at(100'000, s + "state_changed", bytes{}.u32(1).u32(3))
      .at(110'000, "/stream_sockets/send_gather", transfer(5, 100))
      .at(120'000, "/stream_sockets/send_gather", transfer(5, 50, 11))
      .at(130'000, p + "acquire_output_failed", module(7, 1))
      .at(140'000, p + "acquired_output", bytes{}.u8(1))  // does not decode
      .at(150'000, p + "acquired_input", module(7, 2).u16(1).u32(0).u32(0));
  report_options o;
  o.buckets = 10;
  const json r = report_of(t.data(), o);
  // 207 events = 1 state change + 200 acquires and releases + 1 state change + 2 sends + 1 failed
  // acquire + 1 undecodable event + 1 input acquire.
  EXPECT_EQ(r["counts"]["events"], 207);
  EXPECT_EQ(r["duration"], 150'000);

  const json& held = find(r["spans"], "kind", "output held");
  // The acquire at 140000 does not decode, so it opens no span and the count stays at 100.
  EXPECT_EQ(held["count"], 100);
  EXPECT_EQ(held["max"], 100);
  EXPECT_EQ(held["min"], 1);
  // The quantiles come from the sketch, so they are checked only within a tolerance.
  EXPECT_NEAR(held["p50"].get<double>(), 50, 0.5);
  EXPECT_NEAR(held["p99"].get<double>(), 99, 1);
  ASSERT_EQ(held["slowest"].size(), 10u);
  // The slowest list keeps ten spans, longest first. The 100-unit span started at 99·1000+10 =
  // 99010, and the tenth is 91.
  EXPECT_EQ(held["slowest"][0]["dur"], 100);
  EXPECT_EQ(held["slowest"][0]["at"], 99'010);
  EXPECT_EQ(held["slowest"][9]["dur"], 91);
  // The input acquired at 150000 is never released, so it counts as a span with no end.
  EXPECT_EQ(find(r["spans"], "kind", "input held")["no_end"], 1);

  // State 0 held from the start of the trace, 1 until the change, 3 to the end.
  const json& controller = find(r["states"], "entity", "controller");
  std::map<std::string, double> held_for;
  // Each state's time is a per-bucket array, summed here into its total. For example, state 1
  // holds from 0 to 100000 and state 3 from 100000 to the trace end at 150000.
  for (std::size_t i = 0; i < controller["states"].size(); ++i) {
    double sum = 0;
    for (double v : controller["time"][i]) sum += v;
    held_for[controller["states"][i]] = sum;
  }
  EXPECT_EQ(held_for["0"], 0);
  EXPECT_EQ(held_for["1"], 100'000);
  EXPECT_EQ(held_for["3"], 50'000);

  const json& socket = find(r["traffic"], "entity", "socket 5 (0xabc)");
  // Both transfers' bytes count, 100 and 50, even though the second one carries a nonzero error
  // value.
  EXPECT_EQ(socket["total_sent"], 150);
  double sent = 0;
  for (double v : socket["sent"]) sent += v;
  EXPECT_EQ(sent, 150);

  const json& gather = find(r["stats"], "name", "/stream_sockets/send_gather");
  EXPECT_EQ(gather["count"], 2);
  EXPECT_EQ(gather["failures"], 1);
  const json& acquired = find(r["stats"], "name", "/pipeline/acquired_output");
  EXPECT_EQ(acquired["undecoded"], 1);
  // The undecodable acquire still counts as an event of its name: 100 plus 1.
  EXPECT_EQ(acquired["count"], 101);
  double failures = 0, decode_errors = 0;
  for (const auto& g : r["groups"])
    for (double v : g["failures"]) failures += v;
  for (double v : r["undecoded"]) decode_errors += v;
  // The two failures are the failed send and acquire_output_failed.
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(decode_errors, 1);
}

TEST(Report, PageIsBoundedAndNoTraceTextCanEscapeItsData) {
  const auto page_of = [](const std::vector<uint8_t>& trace) {
    report_builder builder(report_options{});
    walk_trace(trace, [&](name_info& name, const walk_event& ev, const field_capture* f, const std::string&) {
      builder.add(name, ev, f, f ? "" : "no descriptor");
    });
    builder.finish();
    return builder.html();
  };
  trace_writer small, large;
  generate_trace(small, 3000, 5);
  generate_trace(large, 60000, 5);
  const std::string a = page_of(small.bytes()), b = page_of(large.bytes());
  // A trace twenty times larger gives a page less than twice as large, because the page holds
  // aggregates, not events.
  EXPECT_LT(b.size(), a.size() * 2);  // the events do not show in the size
  EXPECT_LT(b.size(), 1'000'000u);

  trace_builder hostile;
  // The event name itself closes a script tag and opens a new one, to check that trace text is
  // escaped in the page.
  hostile.at(0, "/evil/</script><script>alert(1)</script>", bytes{}.u8(1));
  const std::string page = page_of(hostile.data());
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  const auto begin = page.find("<script id=\"report-data\" type=\"application/json\">");
  ASSERT_NE(begin, std::string::npos);
  // The data runs up to the first "</script>" after the block opens. This parses only if the name
  // was escaped, and the name must come back exactly as written.
  const auto from = page.find('>', begin) + 1;
  const json data = json::parse(page.substr(from, page.find("</script>", from) - from));
  EXPECT_EQ(data["stats"][0]["name"], "/evil/</script><script>alert(1)</script>");
  EXPECT_EQ(data["stats"][0]["undecoded"], 1);
}

// A trace of very many names (or groups) still makes a small page: past the
// bounds, names share one row that says how many it holds, and groups one group.
TEST(Report, ManyNamesShareOneRowAndManyGroupsOneGroup) {
  trace_builder many;
  constexpr int kNames = 7000;
  for (int i = 0; i < kNames; ++i)
    many.at(static_cast<uint64_t>(i) * 10, "/g" + std::to_string(i % 300) + "/n" + std::to_string(i), bytes{}.u8(1));
  const json r = report_of(many.data());
  const json& stats = r["stats"];
  ASSERT_LE(stats.size(), 5001u);
  uint64_t events = 0, folded = 0;
  for (const json& row : stats) {
    events += row["count"].get<uint64_t>();
    // Only the shared row carries "names", the number of names folded into it.
    if (row.contains("names")) folded = row["names"].get<uint64_t>();
  }
  EXPECT_EQ(events, static_cast<uint64_t>(kNames));  // every event is counted somewhere
  // Every other row holds one name, so the folded names plus those rows make all 7000.
  EXPECT_EQ(folded + stats.size() - 1, static_cast<uint64_t>(kNames));
  // Groups past the bound merge into one last group named "(other groups)".
  EXPECT_LE(r["groups"].size(), 65u);
  EXPECT_EQ(r["groups"].back()["name"], "(other groups)");
}

}  // namespace
}  // namespace svt
