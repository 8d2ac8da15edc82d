// svtrace generate end to end: its options reach the simulation or the
// uniform mix unchanged, the text form is the same trace, and options that
// cannot apply are refused before anything is written.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/svtrace_run.hpp"
#include "tools/input/generate.hpp"
#include "tools/input/simulate.hpp"
#include "tools/input/trace_file.hpp"

namespace {

using svt::testing::result;
using svt::testing::slurp;

// Copies the writer's bytes into a string so they compare directly with the file contents that
// slurp returns.
std::string bytes_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class GenerateCommand : public svt::testing::svtrace_test {};

// Each case runs generate with its flags and compares the file byte for byte with a trace built
// in-process from the options those flags should set, so a dropped or misread option shows as a
// byte difference.
TEST_F(GenerateCommand, OptionsReachTheGeneratorUnchanged) {
  svt::simulation_options stall;
  stall.kind = svt::scenario::stall;
  stall.streams = 2;
  stall.seed = 9;
  // Zero here matches the case that gives only --duration; the "-n700" case copies these options
  // and sets 700 on top.
  stall.max_events = 0;
  // Both "1.5s" and "1500ms" must come out as this same nanosecond count.
  stall.duration_ns = 1'500'000'000;
  svt::simulation_options both = stall;
  both.max_events = 700;
  svt::simulation_options slow;
  slow.max_events = 4000;
  slow.slow_module = 1;
  // The plain "--slow-module 1" form leaves slow_factor at its default, while "2:0.75" must set
  // both the module and the factor.
  svt::simulation_options faster = slow;
  faster.slow_module = 2;
  faster.slow_factor = 0.75;
  struct case_ {
    std::vector<std::string> args;
    std::function<void(svt::trace_writer&)> expected;
  };
  const case_ cases[] = {
      {{}, [](svt::trace_writer& w) { svt::simulate_trace(w, {}); }},
      {{"--scenario", "stall", "--streams", "2", "--seed", "9", "--duration", "1.5s"},
       [&](svt::trace_writer& w) { svt::simulate_trace(w, stall); }},
      {{"--scenario=stall", "--streams=2", "--seed=9", "--duration=1500ms", "-n700"},
       [&](svt::trace_writer& w) { svt::simulate_trace(w, both); }},
      {{"--mix", "uniform", "-n", "300", "--seed", "5"}, [](svt::trace_writer& w) { svt::generate_trace(w, 300, 5); }},
      {{"--slow-module", "1", "-n", "4000"}, [&](svt::trace_writer& w) { svt::simulate_trace(w, slow); }},
      {{"--slow-module=2:0.75", "-n", "4000"}, [&](svt::trace_writer& w) { svt::simulate_trace(w, faster); }},
  };
  for (const auto& c : cases) {
    // The case's flags are appended after "-o", so every case writes to the same t.svt,
    // overwritten each run.
    std::vector<std::string> args{"generate", "-o", path("t.svt")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const result r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    svt::trace_writer w;
    c.expected(w);
    // args.back() names the case in the failure text; for the empty case it is the output path.
    EXPECT_EQ(slurp(path("t.svt")), bytes_of(w.bytes())) << args.back();
  }
  // The text form is the same trace.
  ASSERT_EQ(run({"generate", "--scenario", "congested", "-n", "3000", "--text", "-o", path("t.jsonl")}).code, 0);
  // Round trip: the JSONL from --text is converted back to binary, which must equal the binary
  // trace that the same options give.
  ASSERT_EQ(run({"convert", path("t.jsonl"), "-o", path("back.svt")}).code, 0);
  svt::simulation_options congested;
  congested.kind = svt::scenario::congested;
  congested.max_events = 3000;
  svt::trace_writer w;
  svt::simulate_trace(w, congested);
  EXPECT_EQ(slurp(path("back.svt")), bytes_of(w.bytes()));
}

TEST_F(GenerateCommand, TheBundledSampleIsWhatItsCommandWrites) {
  // README and docs/simulator.md say how examples/sample.svt was made: a
  // change to the simulation that moves existing options' bytes shows here.
  ASSERT_EQ(run({"generate", "-n", "2000", "--seed", "2024", "-o", path("t.svt")}).code, 0);
  // Any change to the simulation that alters the bytes for these existing options fails here
  // against the bundled file.
  EXPECT_EQ(slurp(path("t.svt")), slurp(std::string(SVT_SOURCE_DIR) + "/examples/sample.svt"));
}

TEST_F(GenerateCommand, RefusesOptionsThatCannotApply) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--scenario", "gridlock"}, "--scenario takes steady, congested, stall, not 'gridlock'"},
      {{"--mix", "random"}, "--mix takes simulated or uniform, not 'random'"},
      {{"--streams", "0"}, "--streams must be from 1 to 16"},
      {{"--streams", "17"}, "--streams must be from 1 to 16"},
      {{"--duration", "0s"}, "--duration must be more than 0"},
      {{"--duration", "soon"}, "not 'soon'"},
      {{"--mix", "uniform", "--scenario", "stall"}, "--scenario belongs to the simulation"},
      {{"--mix", "uniform", "--duration", "2s"}, "--duration belongs to the simulation"},
      {{"--mix", "uniform", "--slow-module", "1"}, "--slow-module belongs to the simulation"},
      {{"--slow-module", "4"}, "a pipeline has modules 0 to 3"},
      {{"--slow-module", "one"}, "--slow-module takes an unsigned integer, not 'one'"},
      {{"--slow-module", "1:0"}, "with a factor above 0 and at most 1000 (1:1.5), not '1:0'"},
      {{"--slow-module", "1:fast"}, "not '1:fast'"},
      {{"--slow-module", "1:"}, "not '1:'"},
  };
  // Each refused case must exit 1, carry its message on stderr and leave no file; nothing in the
  // loop removes t.svt, so a file left by one case would also fail every later case.
  for (const auto& c : cases) {
    std::vector<std::string> args{"generate", "-o", path("t.svt")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const result r = run(args);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // good() is false when the file cannot be opened, as when generate never created it.
    EXPECT_FALSE(std::ifstream(path("t.svt")).good()) << "nothing written for " << c.message;
  }
}

}  // namespace
