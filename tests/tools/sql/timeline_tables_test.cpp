// The spans and counters tables and the events' failure flag against what
// `export --chrome` draws of the same generated sessions: the same spans per
// kind (with their starts and durations), the same counter points, the same
// failures; and percentile() over the spans' durations against the exact
// value computed here.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/svtrace_run.hpp"

namespace {

using nlohmann::json;
using svt::testing::result;

// A time or duration of the export (decimal microseconds, at most three
// fraction digits) in nanoseconds.
int64_t ns_of(const json& us) { return std::llround(us.get<double>() * 1000); }

// What the export draws, in the form the tables hold it.
struct drawn {
  // kind -> (start since the first event, duration), ns; sorted.
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> spans;
  // (kind, "end" or "start") -> count of unmatched pieces.
  std::map<std::pair<std::string, std::string>, int64_t> unmatched;
  // (counter line name, time since the first event in ns, value); sorted.
  std::vector<std::tuple<std::string, int64_t, double>> counters;
  // (event name, time since the first event in ns); sorted.
  std::vector<std::pair<std::string, int64_t>> failures;
};

drawn read_export(const std::string& text) {
  const json doc = json::parse(text);
  drawn d;
  for (const json& e : doc["traceEvents"]) {
    const std::string ph = e["ph"];
    if (ph == "M") continue;
    const json& args = e["args"];
    if (ph == "X") {
      d.spans[args["kind"]].emplace_back(ns_of(e["ts"]), ns_of(e["dur"]));
    } else if (ph == "C") {
      EXPECT_EQ(args.size(), 1u) << e;
      d.counters.emplace_back(e["name"], ns_of(e["ts"]), args.begin()->get<double>());
    } else if (args.contains("unmatched")) {
      d.unmatched[{args["kind"], args["unmatched"] == "start without an end" ? "end" : "start"}]++;
    } else if (args.value("failure", false)) {
      d.failures.emplace_back(args["event"], ns_of(e["ts"]));
    }
  }
  for (auto& [kind, v] : d.spans) std::sort(v.begin(), v.end());
  std::sort(d.counters.begin(), d.counters.end());
  std::sort(d.failures.begin(), d.failures.end());
  return d;
}

// The exact percentile that the aggregate documents: linear between the two
// nearest ranks, rank p/100 * (n - 1) from 0.
double interpolated(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const double rank = p / 100 * static_cast<double>(v.size() - 1);
  const auto below = static_cast<std::size_t>(rank);
  if (below + 1 >= v.size()) return v.back();
  return v[below] + (v[below + 1] - v[below]) * (rank - static_cast<double>(below));
}

class TimelineTables : public svt::testing::svtrace_test {
 protected:
  std::vector<json> query(const std::string& db, const std::string& sql) const {
    const result r = run({"query", "--format", "jsonl", db, sql});
    EXPECT_EQ(r.code, 0) << sql << "\n" << r.err;
    std::vector<json> rows;
    for (const std::string& line : r.lines()) rows.push_back(json::parse(line));
    return rows;
  }
};

TEST_F(TimelineTables, SpansCountersAndFailuresAreWhatTheExportDraws) {
  struct scenario {
    const char* name;
    std::vector<std::string> generate;
  };
  const scenario scenarios[] = {
      {"steady", {"--duration", "6s"}},
      {"congested", {"--scenario", "congested", "--duration", "9s", "--seed", "3"}},
  };
  for (const scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    const std::string trace = path(std::string(s.name) + ".svt"), db = path(std::string(s.name) + ".db");
    std::vector<std::string> generate = {"generate", "-o", trace};
    generate.insert(generate.end(), s.generate.begin(), s.generate.end());
    ASSERT_EQ(run(generate).code, 0);
    const result exported = run({"export", "--chrome", "--args", "full", trace});
    ASSERT_EQ(exported.code, 0) << exported.err;
    const drawn expected = read_export(exported.out);
    ASSERT_FALSE(expected.spans.empty());
    ASSERT_FALSE(expected.counters.empty());
    ASSERT_FALSE(expected.failures.empty());
    const result loaded = run({"load", "-o", db, trace});
    ASSERT_EQ(loaded.code, 0) << loaded.err;
    const std::string origin = "(SELECT min(ts) FROM events)";

    // Spans per kind: the same starts and durations; unmatched ones by what is missing.
    drawn got;
    for (const json& r : query(db, "SELECT kind, start_ts - " + origin + " AS at, dur FROM spans WHERE missing IS NULL"))
      got.spans[r["kind"]].emplace_back(r["at"].get<int64_t>(), r["dur"].get<int64_t>());
    for (auto& [kind, v] : got.spans) std::sort(v.begin(), v.end());
    for (const json& r : query(db, "SELECT kind, missing, count(*) AS n FROM spans WHERE missing IS NOT NULL "
                                   "GROUP BY kind, missing"))
      got.unmatched[{r["kind"], r["missing"]}] = r["n"].get<int64_t>();
    EXPECT_EQ(got.spans, expected.spans);
    EXPECT_EQ(got.unmatched, expected.unmatched);

    // Counter points: the export's line name is the entity and the series.
    for (const json& r : query(db, "SELECT entity || ': ' || series AS line, ts - " + origin +
                                       " AS at, value FROM counters"))
      got.counters.emplace_back(r["line"], r["at"].get<int64_t>(), r["value"].get<double>());
    std::sort(got.counters.begin(), got.counters.end());
    EXPECT_EQ(got.counters.size(), expected.counters.size());
    EXPECT_TRUE(got.counters == expected.counters);

    // Failures: the flagged events are the export's failure instants.
    for (const json& r : query(db, "SELECT name, ts - " + origin + " AS at FROM events WHERE failure = 1"))
      got.failures.emplace_back(r["name"], r["at"].get<int64_t>());
    std::sort(got.failures.begin(), got.failures.end());
    EXPECT_EQ(got.failures, expected.failures);
    EXPECT_EQ(query(db, "SELECT count(*) AS n FROM events WHERE failure IS NULL")[0]["n"], 0);

    // The seq columns name the opening, closing and moving events.
    EXPECT_EQ(query(db, "SELECT count(*) AS n FROM spans s JOIN events e ON e.file_id = s.file_id AND "
                        "e.seq = s.start_seq WHERE e.ts != s.start_ts")[0]["n"], 0);
    EXPECT_EQ(query(db, "SELECT count(*) AS n FROM spans s JOIN events e ON e.file_id = s.file_id AND "
                        "e.seq = s.end_seq WHERE e.ts != s.end_ts")[0]["n"], 0);
    EXPECT_EQ(query(db, "SELECT count(*) AS n FROM spans WHERE (start_seq IS NULL) != (start_ts IS NULL) OR "
                        "(end_seq IS NULL) != (end_ts IS NULL) OR (dur IS NULL) != (missing IS NOT NULL)")[0]["n"], 0);
    EXPECT_EQ(query(db, "SELECT count(*) AS n FROM counters c LEFT JOIN events e ON e.file_id = c.file_id AND "
                        "e.seq = c.seq WHERE e.ts IS NOT c.ts")[0]["n"], 0);
    EXPECT_EQ(query(db, "SELECT count(*) AS n FROM spans WHERE kind = 'input held' AND "
                        "start_seq NOT IN (SELECT seq FROM events WHERE name = '/pipeline/acquired_input')")[0]["n"], 0);

    // percentile(dur, p) per kind: the value interpolated between the two nearest ranks.
    const auto rows = query(db, "SELECT kind, percentile(dur, 99) AS p99, median(dur) AS p50, count(dur) AS n "
                                "FROM spans GROUP BY kind");
    std::size_t kinds = 0;
    for (const json& r : rows) {
      if (r["n"] == 0) {  // only unmatched spans: no durations
        EXPECT_TRUE(r["p99"].is_null()) << r;
        continue;
      }
      ++kinds;
      const auto it = expected.spans.find(r["kind"]);
      ASSERT_NE(it, expected.spans.end()) << r;
      std::vector<double> durations;
      for (const auto& [at, dur] : it->second) durations.push_back(static_cast<double>(dur));
      EXPECT_EQ(r["n"].get<std::size_t>(), durations.size()) << r;
      EXPECT_DOUBLE_EQ(r["p99"].get<double>(), interpolated(durations, 99)) << r;
      EXPECT_DOUBLE_EQ(r["p50"].get<double>(), interpolated(durations, 50)) << r;
    }
    EXPECT_EQ(kinds, expected.spans.size());
  }
}

// The derived tables follow the selection, and a trace loaded again with
// --replace takes its spans and counters with it.
TEST_F(TimelineTables, SelectionAndReplaceApplyToTheDerivedRows) {
  const std::string trace = path("t.svt"), db = path("t.db");
  ASSERT_EQ(run({"generate", "-o", trace, "--duration", "3s"}).code, 0);
  ASSERT_EQ(run({"load", "-o", db, "--name", "/pipeline/*", trace}).code, 0);
  const auto kinds = query(db, "SELECT DISTINCT kind FROM spans ORDER BY kind");
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[0]["kind"], "input held");
  EXPECT_EQ(kinds[1]["kind"], "output held");
  const json before = query(db, "SELECT count(*) AS n FROM spans")[0];
  ASSERT_EQ(run({"load", "-o", db, "--replace", "--name", "/pipeline/*", trace}).code, 0);
  EXPECT_EQ(query(db, "SELECT count(*) AS n FROM spans")[0], before);
  EXPECT_EQ(query(db, "SELECT count(DISTINCT file_id) AS n FROM spans")[0]["n"], 1);
  // The trace on the fly, as query loads it.
  EXPECT_EQ(query(trace, "SELECT count(*) AS n FROM spans WHERE kind = 'input held'")[0],
            query(db, "SELECT count(*) AS n FROM spans WHERE kind = 'input held'")[0]);
}

// A database made before these tables existed: appending creates them, and
// its old events rows say that their failure flag is not known (null).
TEST_F(TimelineTables, AnEarlierDatabaseGainsTheTablesAndKeepsItsRows) {
  const std::string one = path("one.svt"), two = path("two.svt"), db = path("old.db");
  ASSERT_EQ(run({"generate", "-o", one, "--scenario", "congested", "--duration", "6s"}).code, 0);
  ASSERT_EQ(run({"generate", "-o", two, "--scenario", "congested", "--duration", "6s", "--seed", "2"}).code, 0);
  ASSERT_EQ(run({"load", "-o", db, one}).code, 0);
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(handle, "DROP TABLE spans; DROP TABLE counters; ALTER TABLE events DROP COLUMN failure;",
                         nullptr, nullptr, &message),
            SQLITE_OK)
      << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(handle);
  const result appended = run({"load", "-o", db, two});
  ASSERT_EQ(appended.code, 0) << appended.err;
  const auto rows = query(db, "SELECT file_id, count(*) AS n, count(failure) AS known, sum(failure) AS failures "
                              "FROM events GROUP BY file_id ORDER BY file_id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["known"], 0);
  EXPECT_EQ(rows[1]["known"], rows[1]["n"]);
  EXPECT_GT(rows[1]["failures"].get<int64_t>(), 0);
  EXPECT_EQ(query(db, "SELECT DISTINCT file_id FROM spans")[0]["file_id"], rows[1]["file_id"]);
  // A table of that name with other columns is not ours to write into.
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(handle, "DROP TABLE counters; CREATE TABLE counters (x INTEGER);", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(handle);
  const result refused = run({"load", "-o", db, path("one.svt"), "--replace"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("table counters has other columns"), std::string::npos) << refused.err;
}

// The frames table against the journey of `stats --by stream`: per stream the
// same counts of followed, partial, unfinished and given-up frames, and
// percentile() over the rows' totals and over one stage (two adjacent steps'
// times) equal to the quantiles stats prints.
TEST_F(TimelineTables, FramesAgreeWithTheJourneyOfStats) {
  const std::vector<std::string> scenarios[] = {{"--duration", "6s"}, {"--scenario", "stall", "--duration", "9s"}};
  for (const auto& options : scenarios) {
    SCOPED_TRACE(options.back());
    const std::string trace = path("f" + options.back() + ".svt"), db = path("f" + options.back() + ".db");
    std::vector<std::string> generate = {"generate", "-o", trace};
    generate.insert(generate.end(), options.begin(), options.end());
    ASSERT_EQ(run(generate).code, 0);
    const result loaded = run({"load", "-o", db, trace});
    ASSERT_EQ(loaded.code, 0) << loaded.err;
    const result stats = run({"stats", "--by", "stream", "--json", trace});
    ASSERT_EQ(stats.code, 0) << stats.err;
    std::size_t streams = 0;
    const json doc = json::parse(stats.out);
    for (const json& e : doc["metrics"]["entities"]) {
      if (!e.contains("journey")) continue;
      ++streams;
      const std::string label = e["label"], where = "entity = '" + label + "' AND event_group = '" +
                                                    e["group"].get<std::string>() + "'";
      SCOPED_TRACE(label);
      const json& j = e["journey"];
      const json counts = query(db,
          "SELECT sum(outcome NOT IN ('unfinished', 'given up') AND first_fragment_ts IS NOT NULL) AS followed, "
          "sum(outcome NOT IN ('unfinished', 'given up') AND first_fragment_ts IS NULL) AS partial, "
          "sum(outcome = 'unfinished') AS unfinished, sum(outcome = 'given up') AS given_up "
          "FROM frames WHERE " + where).at(0);
      for (const char* key : {"followed", "partial", "unfinished", "given_up"})
        EXPECT_EQ(counts[key].get<uint64_t>(), j[key].get<uint64_t>()) << key;
      ASSERT_GT(j["followed"].get<uint64_t>(), 0u);

      struct stage {
        const char* metric;
        std::string expression, rows;
      };
      const stage stages[] = {
          {"journey: total", "total", "total IS NOT NULL"},
          {"journey: first fragment -> pushed into pipeline", "pushed_into_pipeline_ts - first_fragment_ts",
           "pushed_into_pipeline_ts IS NOT NULL AND first_fragment_ts IS NOT NULL AND "
           "outcome NOT IN ('unfinished', 'given up')"},
      };
      for (const stage& st : stages) {
        SCOPED_TRACE(st.metric);
        const auto m = std::find_if(e["metrics"].begin(), e["metrics"].end(),
                                    [&](const json& x) { return x["name"] == st.metric; });
        ASSERT_NE(m, e["metrics"].end());
        const json got = query(db, "SELECT count(*) AS n, percentile(" + st.expression + ", 50) AS p50, percentile(" +
                                       st.expression + ", 90) AS p90, percentile(" + st.expression +
                                       ", 99) AS p99, max(" + st.expression + ") AS max FROM frames WHERE " + where +
                                       " AND " + st.rows).at(0);
        EXPECT_EQ(got["n"].get<uint64_t>(), (*m)["count"].get<uint64_t>());
        for (const char* q : {"p50", "p90", "p99", "max"})
          EXPECT_NEAR(got[q].get<double>(), (*m)[q].get<double>(), 1e-6 * std::max(1.0, (*m)[q].get<double>())) << q;
      }
      // The slowest frame of stats is a row with its total.
      ASSERT_FALSE(j["slowest"].empty());
      const json& slowest = j["slowest"][0];
      const json row = query(db, "SELECT count(*) AS n FROM frames WHERE " + where + " AND frame = " +
                                     slowest["frame"].get<std::string>() + " AND total = " +
                                     std::to_string(slowest["total_ns"].get<uint64_t>())).at(0);
      EXPECT_EQ(row["n"].get<int64_t>(), 1);
    }
    EXPECT_GT(streams, 0u);
  }
}

}  // namespace
