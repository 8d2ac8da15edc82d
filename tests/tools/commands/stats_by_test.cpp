// stats --by on simulated sessions whose episodes are known (docs/simulator.md):
// the metrics must show them where they are, and only there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/svtrace_run.hpp"

namespace {

using nlohmann::json;
using svt::testing::result;
using svt::testing::spit;

// The fixture's run and path come from svtrace_test; the two helpers below check the exit status
// with EXPECT rather than ASSERT, so a failed step is reported and the test goes on.
class StatsBy : public svt::testing::svtrace_test {
 protected:
  // Writes the scenario to path(scenario + ".svt") and returns that path even when generate fails,
  // so the caller then sees a second failure on the missing trace.
  std::string generate(const std::string& scenario, const std::string& duration) const {
    const std::string out = path(scenario + ".svt");
    const result r = run({"generate", "--scenario", scenario, "--duration", duration, "-o", out});
    EXPECT_EQ(r.code, 0) << r.err;
    return out;
  }
  // Demands exit 0 and a silent stderr before parsing stdout; output that is not JSON makes
  // json::parse throw, which gtest reports as a failure of the test.
  json metrics(const std::vector<std::string>& args) const {
    const result r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return json::parse(r.out);
  }
};

// The first entity whose label and group both match; nullptr when none does, which callers turn
// into an ASSERT.
const json* entity(const json& doc, const std::string& label, const std::string& group) {
  for (const json& e : doc["metrics"]["entities"])
    if (e["label"] == label && e["group"] == group) return &e;
  return nullptr;
}
// Returns nullptr rather than failing, so tests can require that a metric is absent, as for the
// stalled state on healthy streams.
const json* metric(const json& e, const std::string& name) {
  for (const json& m : e["metrics"])
    if (m["name"] == name) return &m;
  return nullptr;
}
// A missing metric or a null value is a non-fatal failure naming the entity, and yields 0 so the
// comparison that follows still runs.
double value(const json& e, const std::string& name) {
  const json* m = metric(e, name);
  if (m == nullptr || m->at("value").is_null()) {
    ADD_FAILURE() << e["label"] << ": no " << name;
    return 0;
  }
  return m->at("value").get<double>();
}

// Stream 0 stops capturing from 3 s to 4.5 s: nothing reaches its sink for
// more than 1.2 s from about 3.2 s, it stalls and buffers again; the other
// streams go on.
TEST_F(StatsBy, TheStalledStreamShowsItsGapStallAndBuffering) {
  const std::string trace = generate("stall", "7s");
  const json doc = metrics({"stats", "--by", "stream", "--json", "--names",
                            std::string(SVT_SOURCE_DIR) + "/examples/simulator-names.json", trace});
  EXPECT_EQ(doc["by"], "stream");
  for (const json& e : doc["metrics"]["entities"]) EXPECT_EQ(e["kind"], "stream");
  // Streams 0 to 2 are checked alike; only stream 0 is expected to show the episode.
  for (int s = 0; s < 3; ++s) {
    const json* e = entity(doc, "stream " + std::to_string(s), "stream_controller");
    ASSERT_NE(e, nullptr) << s;
    const json* gap = metric(*e, "frame decoded: into sink gap");
    ASSERT_NE(gap, nullptr) << s;
    const double fps = value(*e, "frame decoded: into sink");
    if (s == 0) {
      // Gap values and at_ns are in nanoseconds: at least 1.2 s long, starting between 3.0 s and
      // 3.4 s.
      EXPECT_GE(gap->at("value").get<double>(), 1.2e9);
      EXPECT_NEAR(gap->at("at_ns").get<double>(), 3.2e9, 0.2e9);
      EXPECT_GT(value(*e, "stream state: stalled"), 0.5e9);
      EXPECT_GT(value(*e, "buffering %"), 10);
      EXPECT_LT(fps, 27);  // 30 frames/s less 1.5 s of them
    } else {
      // Healthy streams must keep every gap under 0.3 s, never report the stalled state, and
      // buffer under 6 %.
      EXPECT_LT(gap->at("value").get<double>(), 0.3e9) << s;
      EXPECT_EQ(metric(*e, "stream state: stalled"), nullptr) << s;
      EXPECT_LT(value(*e, "buffering %"), 6) << s;
    }
    // Every frame decoded is followed to its end, its stages add up.
    ASSERT_TRUE(e->contains("journey")) << s;
    const json& j = (*e)["journey"];
    EXPECT_GT(j["followed"].get<int>(), 50) << s;
    EXPECT_EQ(j["given_up"], 0) << s;
    for (const json& f : j["slowest"]) {
      // For each slowest frame, the latest non-null step timestamp must equal total_ns; with steps
      // 1e6, null, 4e6 that is 4e6.
      uint64_t last = 0;
      for (const json& t : f["steps_ns"])
        if (!t.is_null()) last = std::max<uint64_t>(last, t.get<uint64_t>());
      EXPECT_EQ(last, f["total_ns"].get<uint64_t>()) << s;
    }
  }
  // The controller degrades while stream 0 is stalled.
  const json controller = metrics({"stats", "--by", "controller", "--json", "--names",
                                   std::string(SVT_SOURCE_DIR) + "/examples/simulator-names.json", trace});
  const json* c = entity(controller, "controller", "stream_controller");
  ASSERT_NE(c, nullptr);
  EXPECT_GT(value(*c, "controller state: degraded"), 0.5e9);
}

// Congestion: sends fail with EAGAIN and move less than asked; a steady
// session has neither.
TEST_F(StatsBy, CongestionShowsAsSocketErrorsAndShortTransfers) {
  struct expectation {
    std::string scenario;
    bool troubled;
  };
  // Each scenario runs for 9 s; troubled says whether send failures and short sends must appear on
  // every sender.
  for (const expectation& x : {expectation{"congested", true}, expectation{"steady", false}}) {
    const json doc = metrics({"stats", "--by", "socket", "--json", generate(x.scenario, "9s")});
    int senders = 0;
    for (const json& e : doc["metrics"]["entities"]) {
      const json* sent = metric(e, "bytes sent: short");
      // Only entities reporting short sends count as senders; the others are skipped.
      if (sent == nullptr) continue;
      ++senders;
      // No send_gather metric counts as zero failures instead of a failure from value().
      const double errors = metric(e, "failures: send_gather") ? value(e, "failures: send_gather") : 0;
      EXPECT_EQ(errors > 0, x.troubled) << x.scenario << " " << e["label"];
      EXPECT_EQ(value(e, "bytes sent: short") > 0, x.troubled) << x.scenario << " " << e["label"];
      EXPECT_GT(value(e, "bytes sent"), 0);
      ASSERT_NE(metric(e, "send buffer"), nullptr);
    }
    // Both scenarios must have exactly three senders.
    EXPECT_EQ(senders, 3) << x.scenario;
  }
}

TEST_F(StatsBy, RefusesWhatItCannotDo) {
  const std::string trace = generate("steady", "1s");
  // The nested object begins its key at byte 12, and the expected message gives that byte as
  // column 13.
  spit(path("bad.json"), "{\"/a/b.f\": {\"x\": \"y\"}}");
  struct refusal {
    std::vector<std::string> args;
    std::string says;
  };
  // Each says text is a fragment that must appear in stderr; the export case names a names file
  // that is never written.
  const refusal cases[] = {
      {{"stats", "--by", "nosuch", trace}, "stream"},
      {{"stats", "--slowest", "3", trace}, "--slowest needs --by"},
      {{"stats", "--by", "stream", "--max-frames-in-flight", "0", trace}, "at least 1"},
      {{"stats", "--by", "stream", "--names", path("bad.json"), trace}, "bad.json: line 1, column 13 (byte 12)"},
      {{"export", "--chrome", "--names", path("none.json"), trace}, "cannot read the names file"},
  };
  for (const refusal& c : cases) {
    const result r = run(c.args);
    // Every refusal exits 1 and writes nothing to stdout.
    EXPECT_EQ(r.code, 1) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.says;
  }
}

}  // namespace
