// svtrace generate: a deterministic trace, either a simulated streaming
// session (docs/simulator.md) or the uniform mix of all 39 event types with
// random payloads.
#include <charconv>
#include <functional>

#include "tools/commands/cli.hpp"
#include "tools/commands/engine_options.hpp"
#include "tools/input/generate.hpp"
#include "tools/input/simulate.hpp"
#include "tools/input/trace_text.hpp"
#include "tools/support/output.hpp"
#include "tools/walk/walk.hpp"

namespace svt {

namespace {

// The -n and --duration entries work together in generator_of: --duration alone clears the event
// bound so only the simulated time ends the trace, and -n given as well restores a bound, so
// whichever is reached first ends it.
constexpr option_def kGenerateOptions[] = {
    {"events", 'n', "N", "number of events (default 1000, or no bound with --duration)"},
    {"duration", 0, "TIME", "simulated time after the first event (10s, 1500ms); with -n, whichever "
                            "comes first ends the trace"},
    {"scenario", 0, "NAME", "steady (default), congested (a network episode from 4 s to 8 s) or stall "
                            "(stream 0 stops from 3 s to 4.5 s)", false, "steady|congested|stall"},
    {"streams", 0, "N", "streams in the session, 1 to 16 (default 3)"},
    {"mix", 0, "MIX", "simulated (default): a streaming session whose events follow from each other; "
                      "uniform: every event type with random payloads", false, "simulated|uniform"},
    {"seed", 0, "N", "seed (default 1); the same options and seed give the same bytes"},
    {"slow-module", 0, "INDEX[:FACTOR]", "multiply the hold times of pipeline module INDEX (0 "
                                         "depacketizer, 1 decoder, 2 converter, 3 renderer) of every "
                                         "stream by FACTOR (default 1.5): a slower build, to try "
                                         "diff on"},
    {"text", 0, nullptr, "write the text form"},
};

// Writes the trace the options ask for into `writer`.
using generator = std::function<void(trace_writer&)>;

// --slow-module INDEX[:FACTOR]: the factor is a plain decimal (1.5, 2, 0.8).
void slow_module_of(const std::string& text, simulation_options& o) {
  // The text before the first colon is the module index. Without a colon, substr(0, npos) takes
  // the whole text, and slow_factor keeps its default. For example, "2" slows module 2 by the
  // default factor, and "1:1.5" slows module 1 by 1.5.
  const auto colon = text.find(':');
  const std::string index = text.substr(0, colon);
  const uint64_t module = unsigned_value(index, "--slow-module");
  if (module >= kPipelineModules)
    throw usage_error{"--slow-module: a pipeline has modules 0 to " + std::to_string(kPipelineModules - 1)};
  o.slow_module = static_cast<unsigned>(module);
  if (colon == std::string::npos) return;
  const std::string factor = text.substr(colon + 1);
  double value = 0;
  // chars_format::fixed takes no exponent, so "1e3" stops at "1" and fails the end-of-text check,
  // as "1.5x" does. "2:" is caught by factor.empty(). !(value > 0) also refuses NaN, and value >
  // 1000 refuses infinity.
  const auto r = std::from_chars(factor.data(), factor.data() + factor.size(), value, std::chars_format::fixed);
  if (factor.empty() || r.ec != std::errc() || r.ptr != factor.data() + factor.size() || !(value > 0) ||
      value > 1000)
    throw usage_error{"--slow-module takes INDEX[:FACTOR] with a factor above 0 and at most 1000 (1:1.5), not '" +
                      text + "'"};
  // Assigned only after every check passes, so a refused factor leaves the options untouched
  // before the usage error unwinds.
  o.slow_factor = value;
}

generator generator_of(const parsed_args& args) {
  // Only the seed is shared by both mixes; the same seed and options must give the same bytes.
  const uint64_t seed = args.last("seed") ? unsigned_value(*args.last("seed"), "--seed") : 1;
  const std::string mix = args.last("mix") ? *args.last("mix") : "simulated";
  if (mix == "uniform") {
    // The simulation-only options are refused rather than ignored, so a uniform run never silently
    // drops them.
    for (const char* option : {"duration", "scenario", "streams", "slow-module"}) {
      if (args.has(option))
        throw usage_error{std::string("--") + option + " belongs to the simulation; --mix uniform takes only -n and --seed"};
    }
    // The uniform mix has no time bound, so its event count always falls back to 1000.
    const uint64_t events = args.last("events") ? unsigned_value(*args.last("events"), "--events") : 1000;
    return [=](trace_writer& w) { generate_trace(w, events, seed); };
  }
  if (mix != "simulated") throw usage_error{"--mix takes simulated or uniform, not '" + mix + "'"};
  simulation_options o;
  o.seed = seed;
  if (const auto* name = args.last("scenario")) {
    const auto s = scenario_named(*name);
    if (!s) throw usage_error{"--scenario takes " + std::string(scenario_names()) + ", not '" + *name + "'"};
    o.kind = *s;
  }
  if (const auto* n = args.last("streams")) {
    const uint64_t streams = unsigned_value(*n, "--streams");
    if (streams < 1 || streams > kMaxSimulatedStreams)
      throw usage_error{"--streams must be from 1 to " + std::to_string(kMaxSimulatedStreams)};
    o.streams = static_cast<unsigned>(streams);
  }
  // A zero bound is refused, and max_events is cleared so the duration alone ends the trace unless
  // -n follows.
  if (const auto* d = args.last("duration")) {
    const time_bound b = parse_time_bound(*d, "--duration", false);
    if (b.value == 0) throw usage_error{"--duration must be more than 0"};
    o.duration_ns = b.value;
    o.max_events = 0;
  }
  if (const auto* slow = args.last("slow-module")) slow_module_of(*slow, o);
  // -n is read after --duration on purpose: if it came first, a given -n would be cleared again by
  // the duration branch.
  if (const auto* n = args.last("events")) o.max_events = unsigned_value(*n, "--events");
  // This covers neither bound being set, including an explicit "-n 0" without --duration. For
  // example, "-n 0" ends with max_events = 1000, while "--duration 10s" alone keeps max_events = 0
  // and duration_ns = 10000000000.
  if (o.max_events == 0 && o.duration_ns == 0) o.max_events = 1000;
  // The lambda captures o by value, so the generator holds its own copy of the options.
  return [=](trace_writer& w) { simulate_trace(w, o); };
}

int run(const parsed_args& args) {
  if (!args.operands().empty()) throw usage_error{"generate takes no file argument; use -o OUT"};
  if (!args.last("output")) throw usage_error{"generate needs -o OUT"};
  const std::string& destination = *args.last("output");
  // Options are checked before the destination is opened, so a bad option never touches the output
  // file.
  const generator generate = generator_of(args);
  output out;
  if (std::string why; !out.open(destination, why)) {
    report(why);
    return kUsage;
  }
  if (args.has("text")) {
    // The whole binary trace is built in memory, then read back entry by entry and written as text
    // lines after the header. The loop ends at the first status that is not an entry, or as soon
    // as the output fails.
    trace_writer writer;  // the text form is for small traces: build it in memory
    generate(writer);
    out.text() += kTextHeaderLine;
    entry_reader reader(writer.bytes());
    for (entry e; reader.next(e) == entry_reader::status::entry && !out.failed();) {
      append_text_line(out, e);
      out.maybe_flush();
    }
  } else {
    // The binary form streams straight into the output; flush pushes the writer's last buffered
    // bytes.
    trace_writer writer(out);
    generate(writer);
    writer.flush();
  }
  // Flushing is skipped after a failure, and the failure is checked again afterwards because the
  // flush itself can fail.
  if (!out.failed()) out.flush();
  if (out.failed()) {
    report(out.failure_message());
    out.abandon();
    return kUsage;
  }
  // commit is the last step that can fail; the output is settled at its destination only when it
  // succeeds.
  if (std::string why; !out.commit(why)) {
    report(why);
    return kUsage;
  }
  return kOk;
}

}  // namespace

// Only the output group and the generation options are offered.
extern const command_def generate_command{
    "generate", "-o OUT", "a synthetic trace: a simulated streaming session, or every event type at random",
    "Writes a deterministic trace. By default it simulates one streaming session: tracks capture "
    "frames that are encoded, sent, received in fragments, passed through a pipeline of modules and "
    "pushed into the sink, with the controller and each stream as state machines; --scenario adds a "
    "network congestion or a stalled stream at fixed times (docs/simulator.md). --mix uniform writes "
    "the 39 event types instead, one of each first in the libraries' registration order, then a "
    "random mix with random keys and odd values.",
    {groups::output, {"generation", kGenerateOptions}},
    &run};

}  // namespace svt
