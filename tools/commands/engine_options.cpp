/*
 * Turns the parsed command line into what a walk takes: walk options, the event filter, the
 * comparison rule and times in nanoseconds, each refusal a usage_error naming the option.
 * without_selection reads the groups every walking command shares, and filter_of always runs after
 * it, so the selection is read last; the multi-trace and single-trace builders add -j,
 * --chunk-bytes and, for merged traces, --offset in between. parse_time_bound turns "1.5s"-style
 * text into exact integer nanoseconds. default_jobs reads /proc/loadavg and hands the numbers to
 * jobs_for_load.
 */
#include "tools/commands/engine_options.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include "tools/views/timeline.hpp"
#include "tools/walk/parallel.hpp"

namespace svt {

namespace {

// A suffix must match exactly ("sec" or "S" is refused); the largest, "min", is 60,000,000,000 ns
// and fits in 64 bits.
struct unit {
  const char* suffix;
  uint64_t nanoseconds;
};
constexpr unit kUnits[] = {{"ns", 1}, {"us", 1000}, {"ms", 1000000}, {"s", 1000000000},
                           {"min", 60000000000}};

// Declared [[noreturn]] so the parser can call it as the failing branch and go on as if the text
// were good.
[[noreturn]] void bad_time(const char* option, const std::string& text) {
  throw usage_error{std::string(option) + " takes raw ticks (1000192352) or a time since the first event " +
                    "with a unit (1.5s, 250ms, 20us, 100ns, 2min), not '" + text + "'"};
}

unsigned jobs_value(const std::string& text) {
  const uint64_t jobs = unsigned_value(text, "--jobs");
  // Zero and anything above 64 are refused, so a walk never gets zero threads.
  if (jobs == 0 || jobs > 64) throw usage_error{"--jobs must be from 1 to 64"};
  return static_cast<unsigned>(jobs);
}

// The shared groups but the selection, which is read last so that a command
// line with several mistakes names the same one whichever command reads it.
walk_options without_selection(const parsed_args& args, std::string trace) {
  walk_options o;
  o.trace = std::move(trace);
  o.libraries = args.all("library");
  if (const auto* out = args.last("output")) o.output = *out;
  o.progress = !args.has("no-progress");
  o.strict = args.has("strict");
  o.follow.enabled = args.has("follow");
  if (const auto* idle = args.last("idle-exit")) {
    // --idle-exit is checked only after --follow is read, so the two can come in any order on the
    // command line.
    if (!o.follow.enabled) throw usage_error{"--idle-exit is for --follow"};
    const time_bound b = parse_time_bound(*idle, "--idle-exit", false);
    // Raw ticks are refused because they have no unit, and zero because it would end the walk at
    // once; "5s" gives 5,000,000,000.
    if (b.origin == time_bound::base::ticks || b.value == 0)
      throw usage_error{"--idle-exit needs a duration with a unit (5s), not '" + *idle + "'"};
    o.follow.idle_exit_ns = b.value;
  }
  if (const auto* wait = args.last("timeout")) o.writer_wait_ms = milliseconds_value(*wait, "--timeout");
  o.keep_going = args.has("keep-going");
  return o;
}

}  // namespace

// For "250ms" the digits give "250" and the suffix "ms", so the value is 250 × 1,000,000 with
// origin first_event; "+250ms" is the same number with origin after_from.
time_bound parse_time_bound(const std::string& text, const char* option, bool allow_plus) {
  time_bound bound;
  bound.text = text;
  std::string_view rest(text);
  if (!rest.empty() && rest.front() == '+') {
    if (!allow_plus) bad_time(option, text);
    bound.origin = time_bound::base::after_from;
    rest.remove_prefix(1);
  }
  std::size_t digits = 0;
  // Dots count as digits here, so "1.2.3s" becomes the number "1.2.3" and is refused further down,
  // when a second dot turns up in the fraction.
  while (digits < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[digits])) || rest[digits] == '.'))
    ++digits;
  const std::string_view number = rest.substr(0, digits), suffix = rest.substr(digits);
  if (number.empty()) bad_time(option, text);
  if (suffix.empty()) {
    if (bound.origin == time_bound::base::after_from) bad_time(option, text);  // "+5": a unit is needed
    // A dot stops from_chars early, and the end-pointer check then refuses it: raw ticks such as
    // "1.5" are never fractional.
    const auto r = std::from_chars(number.data(), number.data() + number.size(), bound.value);
    if (r.ec != std::errc() || r.ptr != number.data() + number.size()) bad_time(option, text);
    return bound;
  }
  const unit* u = nullptr;
  for (const unit& candidate : kUnits)
    if (suffix == candidate.suffix) u = &candidate;
  if (u == nullptr) bad_time(option, text);
  // An origin of after_from set by '+' is kept; only a bare unit time counts from the first event.
  if (bound.origin == time_bound::base::ticks) bound.origin = time_bound::base::first_event;
  // Whole and fractional parts apart, so "1.5s" is exactly 1,500,000,000 ns.
  const std::size_t dot = number.find('.');
  const std::string_view whole = number.substr(0, dot);
  uint64_t w = 0;
  if (!whole.empty()) {
    const auto r = std::from_chars(whole.data(), whole.data() + whole.size(), w);
    if (r.ec != std::errc() || r.ptr != whole.data() + whole.size()) bad_time(option, text);
  }
  // Checked before multiplying, so a huge "2min" count is refused instead of wrapping.
  if (w > UINT64_MAX / u->nanoseconds) bad_time(option, text);
  bound.value = w * u->nanoseconds;
  if (dot != std::string_view::npos) {
    const std::string_view fraction = number.substr(dot + 1);
    // ".5s" is taken as 0.5 s, but "." alone with a unit, or a fraction holding a second dot, is
    // refused.
    if (fraction.find('.') != std::string_view::npos || (whole.empty() && fraction.empty()))
      bad_time(option, text);
    uint64_t scale = u->nanoseconds;
    for (const char c : fraction) {
      scale /= 10;
      // Each fraction digit is worth a tenth of the last one: in "1.5s", 5 × 100,000,000 is added.
      // Once the scale reaches zero (at the first digit for "ns"), only zeros may follow, so
      // "1.0ns" passes and "1.5ns" is refused.
      if (scale == 0) {
        if (c != '0') throw usage_error{std::string(option) + " is finer than a nanosecond: '" + text + "'"};
        continue;
      }
      bound.value += static_cast<uint64_t>(c - '0') * scale;
    }
  }
  return bound;
}event_filter filter_of(const parsed_args& args) {
  std::string where;
  if (const auto* v = args.last("where")) {
    // An expression of only whitespace is refused here, before the filter is built.
    if (v->find_first_not_of(" \t\r\n") == std::string::npos)
      throw usage_error{"--where needs an expression, e.g. --where 'frames.count > 2'"};
    where = *v;
  }
  std::optional<time_bound> from, to;
  // Only --to takes "+DURATION", which counts from --from; --from itself must be absolute or from
  // the first event.
  if (const auto* v = args.last("from")) from = parse_time_bound(*v, "--from", false);
  if (const auto* v = args.last("to")) to = parse_time_bound(*v, "--to", true);
  event_filter filter(args.all("name"), args.all("exclude"), std::move(where), std::move(from), std::move(to));
  // Without --failures the filter keeps whatever field test it has by default.
  if (args.has("failures")) {
    // The timeline's own test, so that --failures selects what export and
    // report mark and load flags.
    filter.set_field_test(field_test{
        [](std::string_view name) { return timeline_may_fail(name); },
        [](std::string_view name, const field_capture& fields) { return timeline_failure(name, fields); }});
  }
  return filter;
}

walk_options walk_options_of(const parsed_args& args, std::string trace) {
  walk_options o = without_selection(args, std::move(trace));
  o.filter = filter_of(args);
  return o;
}

// --offset TRACE=DURATION: the shift of each operand, in operand order.
std::vector<int64_t> shifts_of(const parsed_args& args, const std::vector<std::string>& traces) {
  std::vector<int64_t> shifts(traces.size(), 0);
  for (const std::string& given : args.all("offset")) {
    // rfind splits at the last '=', so a trace name may itself contain '='.
    const auto eq = given.rfind('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == given.size())
      throw usage_error{"--offset takes TRACE=DURATION (a.svt=-1.5ms), not '" + given + "'"};
    const std::string trace = given.substr(0, eq);
    std::string duration = given.substr(eq + 1);
    // The sign is stripped here because parse_time_bound accepts no '-'. For "a.svt=-1.5ms" the
    // trace is "a.svt" and the shift is -1,500,000.
    const bool negative = duration.front() == '-';
    if (negative || duration.front() == '+') duration.erase(0, 1);
    const time_bound b = parse_time_bound(duration, "--offset", false);
    // Raw ticks are refused, and so is any value above INT64_MAX, because it could not be negated
    // into an int64_t.
    if (b.origin == time_bound::base::ticks || b.value > uint64_t{INT64_MAX})
      throw usage_error{"--offset needs a duration with a unit (ns, us, ms, s, min), not '" +
                        given.substr(eq + 1) + "'"};
    // The name must match an operand exactly as typed; if the same trace is given twice, the first
    // match gets the shift. A later --offset for the same trace overwrites an earlier one.
    const auto at = std::find(traces.begin(), traces.end(), trace);
    if (at == traces.end()) throw usage_error{"--offset names " + trace + ", which is not a trace given"};
    const auto value = static_cast<int64_t>(b.value);
    shifts[static_cast<std::size_t>(at - traces.begin())] = negative ? -value : value;
  }
  return shifts;
}

unsigned jobs_for_load(unsigned cores, unsigned online, unsigned runnable, double load1) {
  if (cores <= 1) return 1;
  if (runnable == 0) return cores;  // not known: every core
  // Others that are running now and have been for the last minute (the
  // smaller of the two, so that neither a moment's blip nor a minute's
  // average that has since ended takes a core away)...
  const unsigned now = runnable - 1;  // the count includes the caller
  // Rounded to the nearest whole task, with a negative load clamped to zero.
  const auto lately = static_cast<unsigned>(std::max(0.0, load1) + 0.5);
  unsigned busy = std::min(now, lately);
  // ...on the cores this process may use, when it may not use them all.
  if (online > cores) busy = static_cast<unsigned>(uint64_t{busy} * cores / online);
  // For example, cores 8, online 8, runnable 4 and load1 2.6 give now 3 and lately 3, so 5 jobs;
  // the result is never below 1.
  return busy >= cores ? 1 : cores - busy;
}

unsigned default_jobs() {
  const unsigned cores = available_cores();
  if (cores <= 1) return 1;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  double load1 = 0;
  unsigned runnable = 0, tasks = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "re")) {
    // The format reads the one-minute load, skips the 5- and 15-minute loads, then reads
    // runnable/total. If the file is missing or has another shape, runnable stays 0 and every
    // usable core is used.
    if (std::fscanf(f, "%lf %*f %*f %u/%u", &load1, &runnable, &tasks) != 3) runnable = 0;
    std::fclose(f);
  }
  // If sysconf fails, every online core is taken to be usable.
  return jobs_for_load(cores, online > 0 ? static_cast<unsigned>(online) : cores, runnable, load1);
}

// -j (default: default_jobs()) and --chunk-bytes.
static void parallel_options_of(const parsed_args& args, walk_options& o) {
  o.jobs = args.last("jobs") ? jobs_value(*args.last("jobs")) : default_jobs();
  if (const auto* bytes = args.last("chunk-bytes")) {
    o.chunk_bytes = unsigned_value(*bytes, "--chunk-bytes");
    // A --chunk-bytes of zero is refused; without the option the walk's own default stays.
    if (o.chunk_bytes == 0) throw usage_error{"--chunk-bytes must be at least 1"};
  }
}

walk_options single_walk_options_of(const parsed_args& args, std::string trace) {
  walk_options o = without_selection(args, std::move(trace));
  parallel_options_of(args, o);
  o.filter = filter_of(args);
  return o;
}

// A percentage given as a plain decimal (20, 2.5) from `low` up to `high`.
static double percent_value(const std::string& text, const char* option, double low, double high, bool high_included) {
  double value = 0;
  // The fixed format refuses exponents ("1e2"); the negated comparisons also refuse NaN. For
  // example, --threshold 20 becomes 0.2, and --confidence may not reach 100.
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || !(value >= low) ||
      !(high_included ? value <= high : value < high)) {
    char range[96];
    std::snprintf(range, sizeof range, "from %g to %s%g", low, high_included ? "" : "below ", high);
    throw usage_error{std::string(option) + " takes a percentage " + range + ", not '" + text + "'"};
  }
  return value;
}

bool is_same_file(const std::string& trace, const std::string& output) {
  // "-" is never the same file as anything. If a path does not exist yet, equivalent sets the
  // error, so a new output counts as different.
  if (output == "-" || trace == "-") return false;
  std::error_code error;
  return std::filesystem::equivalent(trace, output, error) && !error;
}

int walk_metrics(const parsed_args& args, const std::string& trace, trace_metrics_options options,
                 metric_set& out) {
  walk_options o = single_walk_options_of(args, trace);
  // Following is switched off whatever the command line says, so the walk ends at the end of the
  // baseline file.
  o.follow = {};
  walk w(std::move(o));
  if (int code = w.open(); code != kOk) return code;
  options.source = trace;
  trace_metrics metrics(std::move(options));
  gather_metrics(w, metrics);
  // The metrics are copied out even when the walk failed, so the caller still gets what was read
  // before the fault.
  const int code = w.finish();
  out = metrics.metrics();
  return code;
}

compare_rule compare_rule_of(const parsed_args& args) {
  compare_rule rule;
  if (const auto* t = args.last("threshold")) rule.threshold = percent_value(*t, "--threshold", 0, 1000, true) / 100;
  if (const auto* c = args.last("confidence"))
    rule.confidence = percent_value(*c, "--confidence", 50, 100, false) / 100;
  if (const auto* n = args.last("min-samples")) {
    rule.min_samples = unsigned_value(*n, "--min-samples");
    if (rule.min_samples == 0) throw usage_error{"--min-samples must be at least 1"};
  }
  return rule;
}

walk_options walk_options_of(const parsed_args& args) {
  const auto& operands = args.operands();
  if (operands.empty()) throw usage_error{"missing the trace file (use - for standard input)"};
  // Only one operand may be "-", because standard input can be read once.
  if (std::count(operands.begin(), operands.end(), "-") > 1)
    throw usage_error{"standard input (-) can be read once"};
  walk_options o = without_selection(args, operands.front());
  o.more_traces.assign(operands.begin() + 1, operands.end());
  // Shifts come in operand order, index 0 being the first trace, which is why the operands are
  // passed whole here.
  o.shifts = shifts_of(args, operands);

  parallel_options_of(args, o);
  o.filter = filter_of(args);
  return o;
}

uint64_t time_unit_value(const std::string& unit, const char* option) {
  if (unit == "ns") return 1;
  if (unit == "us") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  // Unlike parse_time_bound, this takes the bare unit name, and "min" is not among them.
  throw usage_error{std::string(option) + " must be ns, us, ms or s, not '" + unit + "'"};
}

std::optional<value_names> names_of(const parsed_args& args) {
  const std::string* path = args.last("names");
  if (path == nullptr) return std::nullopt;
  return value_names::load(*path);
}

}  // namespace svt
