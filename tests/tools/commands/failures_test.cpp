// --failures: the selection every trace-reading command takes, derived from
// the timeline rules, against the failures that `export --chrome` marks in the
// same congested session, on one thread and on two.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/svtrace_run.hpp"
#include "tools/input/generate.hpp"
#include "tools/input/trace_file.hpp"

namespace {

using nlohmann::json;
using svt::testing::result;

// (event name, ts) of an event; the export's ts is relative microseconds.
using mark = std::pair<std::string, int64_t>;

class Failures : public svt::testing::svtrace_test {
 protected:
  void SetUp() override {
    svtrace_test::SetUp();
    trace_ = path("c.svt");
    ASSERT_EQ(run({"generate", "-o", trace_, "--scenario", "congested", "--duration", "9s"}).code, 0);
    const result exported = run({"export", "--chrome", "--args", "full", "--absolute", trace_});
    ASSERT_EQ(exported.code, 0) << exported.err;
    const json doc = json::parse(exported.out);
    for (const json& e : doc["traceEvents"]) {
      if (e["ph"] != "i" || !e["args"].value("failure", false)) continue;
      marked_.emplace_back(e["args"]["event"], std::llround(e["ts"].get<double>() * 1000));
    }
    std::sort(marked_.begin(), marked_.end());
  }

  std::vector<mark> dumped(const std::vector<std::string>& options, std::string* text = nullptr) const {
    std::vector<std::string> args = {"dump"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(trace_);
    const result r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    if (text != nullptr) *text = r.out;
    std::vector<mark> v;
    for (const std::string& line : r.lines()) {
      const json e = json::parse(line);
      v.emplace_back(e["name"], e["ts"].get<int64_t>());
    }
    std::sort(v.begin(), v.end());
    return v;
  }

  std::string trace_;
  std::vector<mark> marked_;
};

TEST_F(Failures, DumpSelectsExactlyWhatTheExportMarksOnAnyNumberOfThreads) {
  // Failed acquisitions and frames (always failures) and transfers with an
  // error (by their field), all in this session.
  ASSERT_GT(marked_.size(), 100u);
  const auto has = [&](const std::string& name) {
    return std::any_of(marked_.begin(), marked_.end(), [&](const mark& m) { return m.first == name; });
  };
  EXPECT_TRUE(has("/pipeline/acquire_output_failed"));
  EXPECT_TRUE(has("/stream_sockets/send_gather"));
  std::string one, two;
  EXPECT_EQ(dumped({"--failures", "-j", "1"}, &one), marked_);
  EXPECT_EQ(dumped({"--failures", "-j", "2", "--chunk-bytes", "40000"}, &two), marked_);
  EXPECT_EQ(one, two);

  // With the other selections: each narrows the same set.
  const int64_t first = 1000000000;  // the simulator's first event
  struct narrowed {
    std::vector<std::string> options;
    std::function<bool(const mark&)> keeps;
  };
  const narrowed cases[] = {
      {{"--name", "/pipeline/*"}, [](const mark& m) { return m.first.rfind("/pipeline/", 0) == 0; }},
      {{"--exclude", "/stream_sockets/*"}, [](const mark& m) { return m.first.rfind("/stream_sockets/", 0) != 0; }},
      {{"--from", "5s", "--to", "+500ms"},
       [&](const mark& m) { return m.second >= first + 5000000000 && m.second <= first + 5500000000; }},
      {{"--where", "transferred_bytes == 0"},
       [](const mark& m) { return m.first == "/stream_sockets/send_gather" || m.first == "/stream_sockets/recv_scatter"; }},
  };
  for (const narrowed& c : cases) {
    std::vector<mark> expected;
    std::copy_if(marked_.begin(), marked_.end(), std::back_inserter(expected), c.keeps);
    std::vector<std::string> options = {"--failures", "-j", "2"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    EXPECT_EQ(dumped(options), expected) << c.options.front();
    EXPECT_FALSE(expected.empty()) << c.options.front();
  }
}

TEST_F(Failures, EveryCommandThatReadsATraceTakesIt) {
  const result stats = run({"stats", "--json", "--failures", trace_});
  ASSERT_EQ(stats.code, 0) << stats.err;
  EXPECT_EQ(json::parse(stats.out)["total"]["count"], marked_.size());

  const result exported = run({"export", "--chrome", "--args", "full", "--failures", trace_});
  ASSERT_EQ(exported.code, 0) << exported.err;
  EXPECT_EQ(json::parse(exported.out)["otherData"]["events"], marked_.size());

  ASSERT_EQ(run({"load", "-o", path("f.db"), "--failures", trace_}).code, 0);
  const result loaded = run({"query", "--format", "csv", path("f.db"),
                             "SELECT count(*), sum(failure) FROM events"});
  EXPECT_EQ(loaded.out, "count(*),sum(failure)\r\n" + std::to_string(marked_.size()) + "," +
                            std::to_string(marked_.size()) + "\r\n");
  const result on_the_fly = run({"query", "--format", "csv", "--failures", trace_, "SELECT count(*) FROM events"});
  EXPECT_EQ(on_the_fly.out, "count(*)\r\n" + std::to_string(marked_.size()) + "\r\n");

  // A database holds what was selected when it was loaded.
  const result refused = run({"query", "--failures", path("f.db"), "SELECT 1"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("--failures applies to a trace"), std::string::npos) << refused.err;
}

// Every event type with random values (errors, exceptions and results both
// zero and not), and records that do not decode under names that always
// fail: those are no failure, for the selection as for the export.
TEST_F(Failures, RandomRecordsAndRecordsThatDoNotDecodeAgreeWithTheExport) {
  svt::trace_writer w;
  svt::generate_trace(w, 20000, 5);
  w.assign(900, "/pipeline/acquire_output_failed");
  w.event(900, 9000000000, std::vector<uint8_t>{1});  // too short for its record
  w.assign(901, "/media_track/frame_failed");
  w.event(901, 9000000001, std::vector<uint8_t>{});
  trace_ = path("mix.svt");
  svt::testing::spit(trace_, std::string(w.bytes().begin(), w.bytes().end()));
  const result exported = run({"export", "--chrome", "--args", "full", "--absolute", trace_});
  ASSERT_EQ(exported.code, 0) << exported.err;
  std::vector<mark> expected;
  const json doc = json::parse(exported.out);
  for (const json& e : doc["traceEvents"])
    if (e["ph"] == "i" && e["args"].value("failure", false))
      expected.emplace_back(e["args"]["event"], std::llround(e["ts"].get<double>() * 1000));
  std::sort(expected.begin(), expected.end());
  ASSERT_GT(expected.size(), 100u);
  std::string one, two;
  const std::vector<mark> selected = dumped({"--failures", "-j", "1"}, &one);
  EXPECT_EQ(selected, expected);
  EXPECT_EQ(dumped({"--failures", "-j", "2", "--chunk-bytes", "30000"}, &two), expected);
  EXPECT_EQ(one, two);
  // Field tests decided both ways: some events of each name are failures, not all.
  for (const char* name : {"/stream_sockets/send_gather", "/stream_sockets/connection_socket_is_ready",
                           "/stream_flow/on_track_frame"}) {
    const auto failed = std::count_if(selected.begin(), selected.end(), [&](const mark& m) { return m.first == name; });
    EXPECT_GT(failed, 0) << name;
    EXPECT_LT(static_cast<std::size_t>(failed), dumped({"--name", name}).size()) << name;
  }
  // The two records that do not decode are in the trace, and not selected.
  const std::vector<mark> undecoded = dumped({"--from", "9000000000"});
  EXPECT_NE(std::find(undecoded.begin(), undecoded.end(), mark("/pipeline/acquire_output_failed", 9000000000)),
            undecoded.end());
  EXPECT_EQ(std::count_if(selected.begin(), selected.end(),
                          [](const mark& m) { return m.second == 9000000000 || m.second == 9000000001; }),
            0);
}

}  // namespace
