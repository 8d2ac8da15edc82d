// svtrace diff BASE NEW: the metrics of two traces side by side, with the
// changes beyond noise marked (tools/views/compare.hpp, docs/diff.md).
#include "tools/commands/cli.hpp"
#include "tools/commands/engine_options.hpp"
#include "tools/views/compare.hpp"
#include "tools/views/trace_metrics.hpp"
#include "tools/walk/walk.hpp"

namespace svt {

namespace {

// --time-unit scales the traces' timestamps to nanoseconds through time_unit_value; "ns" is taken
// when it is absent.
constexpr option_def kDiffOptions[] = {
    {"json", 0, nullptr, "one JSON object instead of a table"},
    {"time-unit", 0, "UNIT", "unit of the traces' timestamps: ns (default), us, ms, s", false, "ns|us|ms|s"},
};

int run(const parsed_args& args) {
  const auto& operands = args.operands();
  if (operands.size() != 2) throw usage_error{"diff takes two traces: BASE NEW"};
  // One "-" is allowed, because standard input can feed just one of the two walks.
  if (operands[0] == "-" && operands[1] == "-") throw usage_error{"standard input (-) can be read once"};
  // The comparison options are read before any trace is opened, so a bad --threshold fails without
  // reading anything.
  const compare_rule rule = compare_rule_of(args);
  trace_metrics_options options;
  options.ns_per_unit = time_unit_value(args.last("time-unit") ? *args.last("time-unit") : "ns", "--time-unit");
  options.timeline.warn = [](const std::string& text) { report("warning: " + text); };
  // Only NEW gets this walk, which owns -o and its output checks; BASE is walked apart by
  // walk_metrics, which writes nothing.
  walk now(single_walk_options_of(args, operands[1]));
  // The walk compares -o with NEW only, so BASE is checked against it here.
  if (is_same_file(operands[0], now.options().output)) {
    report("will not write " + now.options().output + ": it is the trace being read");
    return kUsage;
  }
  output out;  // created before the walks, written after them
  // The output is created before either walk, so an -o that cannot be created is refused before
  // any trace is read.
  if (int code = now.open(out); code != kOk) return code;
  metric_set base_metrics;
  const int base_code = walk_metrics(args, operands[0], options, base_metrics);
  // Only a usage failure of BASE stops the command. A bad-input code goes on with the metrics read
  // before the fault, and is merged into the exit code later.
  if (base_code == kUsage) {
    out.abandon();
    return base_code;
  }
  // The source is set only now, because walk_metrics sets BASE's source on its own copy of
  // options.
  options.source = operands[1];
  trace_metrics new_metrics(options);
  gather_metrics(now, new_metrics);
  const comparison c = compare(base_metrics, new_metrics.metrics(), rule);
  out.text() = args.has("json") ? comparison_json(c) : comparison_text(c);
  const int code = worse_exit_code(base_code, finish_output(out, now));
  // kRegression replaces kOk only; any other failure code takes precedence over a regression.
  if (code == kOk && args.has("fail-on-regression") && c.worse > 0) return kRegression;
  return code;
}

}  // namespace

extern const command_def diff_command{
    "diff", "BASE NEW", "two traces side by side: rates, failures, span durations, with changes beyond noise marked",
    "Compares two traces of the streaming system, for example of last night's build and of today's: per "
    "event type the rate (events per second) and the failure rate, per span kind and per entity "
    "(a module's input and output holds, a stream's frames) the durations at p50, p90, p99 and the "
    "maximum, paired by the same table as export --chrome. A change is marked (worse, better, or "
    "changed where neither way is worse) only when it is larger than --threshold percent AND beyond "
    "the noise of the samples at --confidence: a quantile when the two traces' distribution-free "
    "confidence intervals of it (from order statistics) do not overlap; the maximum when enough "
    "samples of one trace exceed every sample of the other; a rate or share by a Poisson test "
    "widened by how bursty the counts are over each trace's time; and durations and shares need "
    "--min-samples on both sides. So two traces of the same scenario come out with nothing marked. "
    "Marked rows come first. docs/diff.md explains the rule. With --fail-on-regression the exit "
    "status is 4 when anything is marked worse (and nothing else failed), to guard a CI.",
    {groups::output, groups::filters, groups::decoding, groups::threads, groups::input, groups::libraries,
     groups::comparison, {"diff", kDiffOptions}},
    &run};

}  // namespace svt
