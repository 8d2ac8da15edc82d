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
#include "tools/input/payload.hpp"
#include "tools/input/trace_file.hpp"

namespace {

using nlohmann::json;
using svt::testing::result;

// (event name, ts) of an event; the export's ts is relative microseconds.
using mark = std::pair<std::string, int64_t>;

// The failures that an --absolute --args full export marks, sorted: the
// instants of events of their own, and the spans that a failing event closes
// (drawn as the span's end: at ts + dur, or at ts for an end without a start).
std::vector<mark> marked_in(const json& doc) {
  std::vector<mark> v;
  for (const json& e : doc["traceEvents"]) {
    if (!e.contains("args") || !e["args"].value("failure", false)) continue;
    const json& args = e["args"];
    if (args.contains("event")) {
      v.emplace_back(args["event"], std::llround(e["ts"].get<double>() * 1000));
    } else {
      const double at = e["ts"].get<double>() + (e["ph"] == "X" ? e["dur"].get<double>() : 0.0);
      v.emplace_back(args["end"]["event"], std::llround(at * 1000));
    }
  }
  std::sort(v.begin(), v.end());
  return v;
}

class Failures : public svt::testing::svtrace_test {
 protected:
  void SetUp() override {
    svtrace_test::SetUp();
    trace_ = path("c.svt");
    ASSERT_EQ(run({"generate", "-o", trace_, "--scenario", "congested", "--duration", "9s"}).code, 0);
    const result exported = run({"export", "--chrome", "--args", "full", "--absolute", trace_});
    ASSERT_EQ(exported.code, 0) << exported.err;
    marked_ = marked_in(json::parse(exported.out));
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
  const std::vector<mark> expected = marked_in(json::parse(exported.out));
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

// A failing event that closes a span (a frame's encoding with a nonzero
// result ends its span) is marked on the span it ends, and on the "(no start)"
// instant of one without a start, so that the export shows every failure the
// selection finds; spans ended by other events carry no mark.
TEST_F(Failures, SpansThatAFailingEventClosesAreMarked) {
  svt::trace_writer w;
  w.assign(1, "/stream_flow/encode");
  w.assign(2, "/stream_flow/on_encoder_frame");
  const auto encode = [&](uint64_t ts, int64_t encoder) {
    svt::payload p;
    p.u8(0).i32(7).u32(ts / 1000000).i32(encoder);
    w.event(1, ts, p.bytes());
  };
  const auto encoded = [&](uint64_t ts, int64_t result, int64_t encoder) {
    svt::payload p;
    p.u8(0).i32(result).i32(encoder);
    w.event(2, ts, p.bytes());
  };
  encode(1000000000, 100);
  encoded(1000500000, 0, 100);   // fine
  encode(1001000000, 101);
  encoded(1001700000, -1, 101);  // failed: its span is marked
  encoded(1002000000, 3, 555);   // failed, no start: the "(no start)" instant is marked
  encode(1003000000, 102);
  encoded(1003200000, 0, 102);   // fine
  trace_ = path("encoder.svt");
  svt::testing::spit(trace_, std::string(w.bytes().begin(), w.bytes().end()));

  const result exported = run({"export", "--chrome", "--args", "full", "--absolute", trace_});
  ASSERT_EQ(exported.code, 0) << exported.err;
  const json doc = json::parse(exported.out);
  const std::vector<mark> expected = {{"/stream_flow/on_encoder_frame", 1001700000},
                                      {"/stream_flow/on_encoder_frame", 1002000000}};
  EXPECT_EQ(marked_in(doc), expected);
  EXPECT_EQ(dumped({"--failures"}), expected);
  // (ph, failure) of each encoding drawn, in order: only the failed two marked.
  std::vector<std::pair<std::string, bool>> drawn;
  for (const json& e : doc["traceEvents"])
    if (e["name"].get<std::string>().rfind("encoding", 0) == 0)
      drawn.emplace_back(e["ph"], e["args"].value("failure", false));
  const std::vector<std::pair<std::string, bool>> want = {{"X", false}, {"X", true}, {"i", true}, {"X", false}};
  EXPECT_EQ(drawn, want);
}

}  // namespace
