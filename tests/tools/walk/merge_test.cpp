// Several traces walked as one timeline: the real svtrace merges them by
// timestamp, each trace with its own ids and libraries' state, and a fault
// in one ends only that trace's part.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/svtrace_run.hpp"
#include "tools/input/generate.hpp"
#include "tools/input/trace_file.hpp"

namespace svt::testing {
namespace {

using nlohmann::json;

class Merge : public svtrace_test {
 protected:
  std::string generated(const std::string& name, uint64_t events, uint64_t seed) {
    trace_writer w;
    generate_trace(w, events, seed);
    spit(path(name), std::string(w.bytes().begin(), w.bytes().end()));
    return path(name);
  }
};

// The merge of several traces is their dumps, sorted by timestamp with
// ties in the order the traces were given, each line with its file: for
// three, and for forty, whose heads the merge keeps in a heap.
TEST_F(Merge, SeveralTracesGiveTheirDumpsSortedByTimeWithTheirFiles) {
  const std::vector<std::string> traces = {generated("a.svt", 700, 1), generated("b.svt", 500, 2),
                                           generated("c.svt", 900, 3)};
  const std::vector<std::string> forty = [&] {
    std::vector<std::string> made;
    for (int i = 0; i < 40; ++i)
      made.push_back(generated("m" + std::to_string(i) + ".svt", 30 + 7 * (i % 5), 10 + i % 13));
    return made;
  }();
  for (const auto* set : {&traces, &forty}) {
    struct line {
      uint64_t ts;
      std::size_t file;
      json value;
    };
    std::vector<line> expected;
    for (std::size_t f = 0; f < set->size(); ++f) {
      const result one = run({"dump", "-j", "1", (*set)[f]});
      ASSERT_EQ(one.code, 0) << one.err;
      for (const std::string& text : one.lines()) {
        json v = json::parse(text);
        EXPECT_FALSE(v.contains("file")) << "one trace: no file key";
        v["file"] = (*set)[f];
        expected.push_back({v["ts"].get<uint64_t>(), f, v});
      }
    }
    std::stable_sort(expected.begin(), expected.end(), [](const line& a, const line& b) { return a.ts < b.ts; });
    std::vector<std::string> args = {"dump"};
    args.insert(args.end(), set->begin(), set->end());
    const result merged = run(args);
    ASSERT_EQ(merged.code, 0) << merged.err;
    const auto lines = merged.lines();
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const json got = json::parse(lines[i]);
      ASSERT_EQ(got, expected[i].value) << set->size() << " traces, line " << i;
      // The key sits after the name, so a merged line reads like a single one.
      ASSERT_LT(lines[i].find("\"name\""), lines[i].find("\"file\"")) << lines[i];
    }
  }
  // A trace given twice interleaves with itself, the first copy first on every tie.
  const result twice = run({"dump", traces[1], traces[1]});
  ASSERT_EQ(twice.code, 0);
  const auto pairs = twice.lines();
  ASSERT_EQ(pairs.size(), 1000u);
  EXPECT_EQ(json::parse(pairs[0])["ts"], json::parse(pairs[1])["ts"]);
}

TEST_F(Merge, OffsetsShiftOneTraceAndAFaultEndsOnlyItsOwnPart) {
  const std::string a = generated("a.svt", 300, 4);
  std::string bytes = slurp(generated("b.svt", 300, 5));
  spit(path("cut.svt"), bytes.substr(0, bytes.size() / 2));  // ends inside an entry
  const result alone = run({"dump", "-j", "1", path("cut.svt")});
  ASSERT_EQ(alone.code, 2);
  const result merged = run({"dump", a, path("cut.svt")});
  EXPECT_EQ(merged.code, 2);  // as a fault in one trace gives
  EXPECT_EQ(merged.lines().size(), 300 + alone.lines().size()) << merged.err;
  EXPECT_NE(merged.err.find(path("cut.svt") + ": "), std::string::npos) << merged.err;

  // --offset moves every event of one trace, and the merge follows the moved clock.
  const result shifted = run({"dump", a, path("cut.svt"), "--offset", a + "=-1s", "--name", "/pipeline/*"});
  const auto lines = shifted.lines();
  ASSERT_FALSE(lines.empty());
  const json first = json::parse(lines.front());
  EXPECT_EQ(first["file"], a);
  const result plain = run({"dump", "-j", "1", a, "--name", "/pipeline/*"});
  EXPECT_EQ(json::parse(plain.lines().front())["ts"].get<uint64_t>() - 1000000000,
            first["ts"].get<uint64_t>());

  const struct {
    std::vector<std::string> args;
    const char* message;
  } refused[] = {
      {{"dump", a, "--offset", "x.svt=1ms"}, "not a trace given"},
      {{"dump", a, "--offset", a + "=5"}, "with a unit"},
      {{"dump", a, "--offset", a}, "TRACE=DURATION"},
      {{"dump", "-", "-"}, "read once"},
  };
  for (const auto& r : refused) {
    const result got = run(r.args);
    EXPECT_EQ(got.code, 1) << r.message;
    EXPECT_NE(got.err.find(r.message), std::string::npos) << got.err;
  }
}

// export gives each trace processes of its own, named after it, and lays out
// each trace's spans as an export of it alone would; --merge-processes shares them.
TEST_F(Merge, ExportGivesEachTraceItsOwnProcessesUnlessTheyAreMerged) {
  const std::string a = generated("a.svt", 2000, 6), b = generated("b.svt", 1500, 7);
  const auto phases = [](const json& doc, std::map<std::string, int>& count, std::set<std::string>& processes) {
    for (const json& e : doc["traceEvents"]) {
      count[e["ph"].get<std::string>()] += 1;
      if (e["name"] == "process_name") processes.insert(e["args"]["name"].get<std::string>());
    }
  };
  std::map<std::string, int> alone, merged;
  std::set<std::string> alone_processes, merged_processes, shared_processes;
  for (const std::string& trace : {a, b}) {
    std::set<std::string> names;
    phases(json::parse(run({"export", "--chrome", trace}).out), alone, names);
    for (const std::string& n : names) alone_processes.insert(trace + ": " + n);
  }
  const result both = run({"export", "--chrome", a, b});
  ASSERT_EQ(both.code, 0) << both.err;
  phases(json::parse(both.out), merged, merged_processes);
  EXPECT_EQ(merged, alone);  // spans, counters, instants and metadata: each trace's own
  EXPECT_EQ(merged_processes, alone_processes);
  std::map<std::string, int> unused;
  phases(json::parse(run({"export", "--chrome", "--merge-processes", a, b}).out), unused, shared_processes);
  EXPECT_LT(shared_processes.size(), merged_processes.size());
  for (const std::string& p : shared_processes) EXPECT_EQ(p.find(".svt"), std::string::npos) << p;
}

}  // namespace
}  // namespace svt::testing
