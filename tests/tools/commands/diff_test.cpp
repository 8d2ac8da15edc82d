// svtrace diff end to end on simulated sessions: two seeds of one scenario
// come out with nothing marked; one module made 50 % slower marks that
// module's holds and only what its holds are part of; the exit status guards
// a CI; the JSON is whole; and what cannot work is refused before anything
// is written.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/svtrace_run.hpp"

namespace {

using svt::testing::result;
using svt::testing::slurp;

class DiffCommand : public svt::testing::svtrace_test {
 protected:
  std::string generate(const std::string& name, const std::vector<std::string>& options,
                       const std::string& duration = "12s") {
    std::vector<std::string> args{"generate", "--duration", duration, "-o", path(name)};
    args.insert(args.end(), options.begin(), options.end());
    const result r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return path(name);
  }
  nlohmann::json diff_json(const std::string& base, const std::string& now) {
    const result r = run({"diff", "--json", "-j", "2", base, now});
    EXPECT_EQ(r.code, 0) << r.err;
    return nlohmann::json::parse(r.out);
  }
};

TEST_F(DiffCommand, TwoSeedsOfOneScenarioMarkNothing) {
  for (const char* scenario : {"steady", "congested"}) {
    const std::string a = generate("a.svt", {"--scenario", scenario, "--seed", "21"});
    const std::string b = generate("b.svt", {"--scenario", scenario, "--seed", "22"});
    const result r = run({"diff", "--fail-on-regression", a, b});
    EXPECT_EQ(r.code, 0) << scenario << "\n" << r.out.substr(0, 3000) << r.err;
    EXPECT_NE(r.out.find("marked: 0 worse, 0 better, 0 changed"), std::string::npos) << scenario;
  }
}

TEST_F(DiffCommand, ASlowerModuleMarksItsHoldsAndNothingUnrelated) {
  const std::string base = generate("base.svt", {"--seed", "21"});
  for (const std::string module : {"1", "2"}) {
    const std::string slow = generate("slow.svt", {"--seed", "21", "--slow-module", module});
    const nlohmann::json j = diff_json(base, slow);
    // What a module's holds are part of: the holds of every module of the
    // kind, and a frame's time in the pipeline (with the rest of its
    // journey, which it takes from the wait for the sink).
    const std::string own = "module " + module + " of ";
    const std::set<std::string> related_kinds{"input held", "output held", "frame in pipeline", "frame decoded"};
    std::set<std::string> marked;
    for (const auto& c : j["changes"]) {
      if (!c["marked"].get<bool>()) continue;
      const std::string subject = c["subject"];
      marked.insert(subject + " " + c["statistic"].get<std::string>());
      const bool is_related =
          subject.starts_with(own) || related_kinds.count(subject) != 0 ||
          (subject.starts_with("stream ") && (subject.ends_with(": frame in pipeline") ||
                                              subject.ends_with(": frame decoded") ||
                                              subject.find(": journey: ") != std::string::npos));
      EXPECT_TRUE(is_related) << "module " << module << " slower marks " << subject << " " << c["statistic"];
      if (subject.starts_with(own)) {
        EXPECT_EQ(c["verdict"], "worse") << subject;
      }
    }
    // The 30 frames/s pipelines have enough holds to show it at p50 and p90.
    for (const char* pipeline : {"0x55d04e200000", "0x55d04e201000"}) {
      for (const char* kind : {"input held", "output held"}) {
        for (const char* stat : {"p50", "p90"}) {
          const std::string row = own + pipeline + ": " + kind + " " + stat;
          EXPECT_EQ(marked.count(row), 1u) << row;
        }
      }
    }
    EXPECT_GT(j["marked"]["worse"].get<int>(), 0);
  }
}

TEST_F(DiffCommand, ExitStatusGuardsACi) {
  const std::string base = generate("base.svt", {"--seed", "3"}, "5s");
  const std::string slow = generate("slow.svt", {"--seed", "3", "--slow-module", "1:2"}, "5s");
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"diff", "--fail-on-regression", base, slow}, 4},
      {{"diff", base, slow}, 0},
      {{"diff", "--fail-on-regression", slow, base}, 0},  // the other way round it is better
      {{"diff", "--fail-on-regression", "--threshold", "150", base, slow}, 0},
  };
  for (const auto& c : cases) {
    const result r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1] << " " << c.args[2] << "\n" << r.err;
    EXPECT_NE(r.out.find("marked: "), std::string::npos);
  }
  // With -o the table is written whole, also when the status is 4.
  EXPECT_EQ(run({"diff", "--fail-on-regression", "-o", path("out.txt"), base, slow}).code, 4);
  EXPECT_NE(slurp(path("out.txt")).find("worse"), std::string::npos);
}

TEST_F(DiffCommand, ReportAgainstABaselineListsTheMarkedChangesFirst) {
  const std::string base = generate("base.svt", {"--seed", "3"}, "5s");
  const std::string slow = generate("slow.svt", {"--seed", "3", "--slow-module", "1:2"}, "5s");
  const result r = run({"report", slow, "--baseline", base, "--fail-on-regression", "-o", path("r.html")});
  EXPECT_EQ(r.code, 4) << r.err;
  const std::string page = slurp(path("r.html"));
  const auto section = page.find("<section id=\"baseline\">");
  ASSERT_NE(section, std::string::npos);
  EXPECT_LT(section, page.find("<section id=\"summary\">")) << "the comparison comes first";
  const auto every = page.find("Every metric", section);
  const auto first_mark = page.find("<tr class=\"worse\"><td>worse</td>", section);
  EXPECT_LT(first_mark, every) << "marked rows are listed before the full table";
  EXPECT_NE(page.find("module 1 of 0x55d04e200000: input held", section), std::string::npos);
  // The rest of the page is the report as without a baseline.
  EXPECT_EQ(run({"report", slow, "-o", path("plain.html")}).code, 0);
  std::string without = page;
  without.erase(section, page.find("<section id=\"summary\">") - section);
  EXPECT_EQ(without, slurp(path("plain.html")));
}

// How many times `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(DiffCommand, EachTracesWarningsAndFaultAreToldOnce) {
  // The uniform mix opens more spans of a kind than an entity holds: one
  // warning per trace, though two mappers walk each.
  ASSERT_EQ(run({"generate", "--mix", "uniform", "-n", "3000", "-o", path("u.svt")}).code, 0);
  const result u = run({"diff", path("u.svt"), path("u.svt")});
  EXPECT_EQ(u.code, 0) << u.err;
  EXPECT_EQ(occurrences(u.err, "warning: more than 16 spans"), 2u) << u.err;

  // A cut trace: its fault once, with file and offset, and the comparison of
  // what was read is still written.
  const std::string full = generate("full.svt", {}, "1s");
  svt::testing::spit(path("cut.svt"), slurp(full).substr(0, 3000));
  const result cut = run({"diff", "-o", path("out.txt"), path("cut.svt"), full});
  EXPECT_EQ(cut.code, 2) << cut.err;
  EXPECT_EQ(occurrences(cut.err, "cut.svt: byte "), 1u) << cut.err;
  EXPECT_NE(slurp(path("out.txt")).find("marked: "), std::string::npos);
}

TEST_F(DiffCommand, RefusesWhatCannotWork) {
  const std::string a = generate("a.svt", {}, "1s");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"diff", a}, "diff takes two traces: BASE NEW"},
      {{"diff", "-", "-"}, "standard input (-) can be read once"},
      {{"diff", "--threshold", "-5", a, a}, "--threshold takes a percentage from 0 to 1000, not '-5'"},
      {{"diff", "--confidence", "100", a, a}, "--confidence takes a percentage from 50 to below 100, not '100'"},
      {{"diff", "--min-samples", "0", a, a}, "--min-samples must be at least 1"},
      {{"diff", "-o", a, path("missing.svt"), a}, "will not write " + a + ": it is the trace being read"},
      {{"diff", "-o", a, a, path("missing.svt")}, "will not write " + a + ": it is the trace being read"},
      {{"report", a, "-o", path("r.html"), "--threshold", "10"}, "--threshold is for --baseline"},
      {{"report", a, "--baseline", a, "-o", a}, "will not write " + a + ": it is the trace being read"},
  };
  const std::string before = slurp(a);
  for (const auto& c : cases) {
    const result r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(slurp(a), before) << "the trace is left as it was";
  }
  // A trace that cannot be read is named; nothing is written.
  const result r = run({"diff", "-o", path("out.txt"), a, path("missing.svt")});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("missing.svt"), std::string::npos) << r.err;
  EXPECT_FALSE(std::ifstream(path("out.txt")).good());
}

}  // namespace
