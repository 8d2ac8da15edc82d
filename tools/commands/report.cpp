// svtrace report: one self-contained HTML page about a trace (tools/report.hpp).
#include "tools/commands/cli.hpp"
#include "tools/commands/engine_options.hpp"
#include "tools/views/compare.hpp"
#include "tools/views/report.hpp"
#include "tools/views/trace_metrics.hpp"
#include "tools/walk/walk.hpp"

namespace svt {

namespace {

// These options belong to report only. The comparison options from groups::comparison take effect
// only together with --baseline, and run refuses them without it.
constexpr option_def kReportOptions[] = {
    {"time-unit", 0, "UNIT", "unit of the trace's timestamps: ns (default), us, ms, s", false,
     "ns|us|ms|s"},
    {"buckets", 0, "N", "time buckets of the charts (default 240, at most 2000)"},
    {"max-open-spans", 0, "N",
     "spans held open at once before the oldest is counted as a start without an end "
     "(default 100000)"},
    {"baseline", 0, "TRACE", "compare with this trace first (as svtrace diff TRACE does): a section "
                             "at the top lists the changes beyond noise (docs/diff.md)", false, "file"},
};

// Checks every option before any trace is read. Walks the baseline on its own first, then makes
// one decoded walk of this trace that feeds the report builder and, with a baseline, a
// trace_metrics for the comparison. The page is written once the walk is over.
int run(const parsed_args& args) {
  walk w(walk_options_of(args));
  // Without -o the output defaults to "-", and that default is refused. An explicit "-o -" is
  // allowed and writes the page to standard output.
  if (w.options().output == "-" && !args.has("output"))
    throw usage_error{"report needs -o FILE (or -o - for standard output)"};
  report_options options;
  options.ns_per_unit =
      time_unit_value(args.last("time-unit") ? *args.last("time-unit") : "ns", "--time-unit");
  if (const auto* n = args.last("buckets")) {
    options.buckets = unsigned_value(*n, "--buckets");
    // The bucket count must be from 2 to 2000; any value outside that range is refused as a usage
    // error.
    if (options.buckets < 2 || options.buckets > 2000) throw usage_error{"--buckets must be from 2 to 2000"};
  }
  if (const auto* n = args.last("max-open-spans")) {
    options.timeline.max_open_spans = unsigned_value(*n, "--max-open-spans");
    if (options.timeline.max_open_spans == 0) throw usage_error{"--max-open-spans must be at least 1"};
  }
  options.source = w.options().trace;
  options.timeline.warn = [](const std::string& text) { report("warning: " + text); };
  const std::optional<value_names> names = names_of(args);
  // The pointer refers to the local optional above, which outlives builder, because builder is
  // declared later in this same scope.
  options.timeline.names = names ? &*names : nullptr;
  const std::string* baseline = args.last("baseline");
  const compare_rule rule = compare_rule_of(args);
  // Each comparison option needs --baseline; without it, using any of them is a usage error.
  for (const char* option : {"threshold", "confidence", "min-samples", "fail-on-regression"}) {
    if (!baseline && args.has(option)) throw usage_error{std::string("--") + option + " is for --baseline"};
  }
  // Refused because writing the page to that path would overwrite the baseline trace before it is
  // read.
  if (baseline && is_same_file(*baseline, w.options().output)) {
    report("will not write " + w.options().output + ": it is the trace being read");
    return kUsage;
  }
  output out;  // created before the walk, written after it
  if (int code = w.open(out); code != kOk) return code;
  // The baseline first, walked on its own; this trace's metrics are taken
  // in the report's own walk.
  trace_metrics_options compared;
  compared.ns_per_unit = options.ns_per_unit;
  compared.timeline.warn = options.timeline.warn;
  metric_set base_metrics;
  int base_code = kOk;
  std::unique_ptr<trace_metrics> metrics;
  if (baseline) {
    base_code = walk_metrics(args, *baseline, compared, base_metrics);
    if (base_code == kUsage) {
      out.abandon();
      return base_code;
    }
    compared.source = w.options().trace;
    // This walk's bound warnings come from the report's own mapper, so metrics stays silent to
    // avoid giving each warning twice.
    compared.timeline.warn = nullptr;  // the report's own mapper warns of this walk's bounds
    metrics = std::make_unique<trace_metrics>(compared);
  }
  report_builder builder(options);
  walk::decoded_options decoding;
  decoding.wants_fields = baseline ? &trace_metrics::reads_fields : &report_builder::reads_fields;
  decoding.make_tally = [&builder] { return builder.make_tally(); };
  decoding.take_tally = [&](walk::event_tally& tally) { builder.take_tally(tally, w); };
  // The report's own mapper reads what its tally took of the fields; the
  // baseline's metrics read the fields themselves.
  decoding.ship_fields = baseline != nullptr;
  w.for_each_decoded(nullptr, decoding, [&](const walk::decoded_event& e) {
    const bool decoded = e.outcome == decode_outcome::decoded;
    // The error text is empty for an event that decoded; otherwise it is the outcome's text, and
    // the builder and metrics both get the same string.
    const std::string_view error = decoded ? std::string_view{} : std::string_view(outcome_text(e.outcome));
    builder.add(*e.name, *e.event, e.fields, error);
    if (metrics) metrics->add(*e.name, *e.event, e.fields, error);
  });
  builder.finish();
  uint64_t worse = 0;
  if (metrics) {
    metrics->finish();
    const comparison c = compare(base_metrics, metrics->metrics(), rule);
    worse = c.worse;
    builder.set_baseline_section(comparison_html(c));
  }
  // The page is written only after the walk, so a fault that finish() reports
  // comes after it, and a page is written for the events before the fault.
  out.text() = builder.html();
  const int code = worse_exit_code(base_code, finish_output(out, w));
  // The regression code replaces OK only when the walk and the output succeeded,
  // --fail-on-regression is given, and at least one change is worse.
  if (code == kOk && args.has("fail-on-regression") && worse > 0) return kRegression;
  return code;
}

}  // namespace

extern const command_def report_command{
    "report", "TRACE... -o FILE", "one self-contained HTML page: statistics, rates, span durations, states",
    "Writes one HTML file that needs no network to view: the statistics table (sortable), the event "
    "rate per group over the trace's time, span durations per kind (quantiles, histogram, the "
    "slowest spans) paired by the same table as export --chrome, failures and undecoded events over "
    "time, controller and stream states, and bytes per socket and connection; per stream its "
    "frames into the sink, drops, bitrate, buffering and latencies over time, the slowest frames' "
    "journey, hold-time quantiles per pipeline module and the busiest sockets with their errors "
    "(docs/metrics.md). Aggregates are computed while the trace streams by, so the page stays "
    "small for any trace. With --baseline TRACE, a section at the top compares this trace with "
    "that one as svtrace diff does, the changes beyond noise first.",
    {groups::output, groups::filters, groups::decoding, groups::threads, groups::input,
     groups::traces, groups::follow, groups::libraries, groups::names,
     {"report", kReportOptions}, groups::comparison},
    &run};

}  // namespace svt
