// The command line, turned into what the engine takes. Every command that
// walks a trace builds its walk options here, so an option shared by several
// commands is read in one place and the engine never sees a flag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/commands/cli.hpp"
#include "tools/support/value_names.hpp"
#include "tools/views/compare.hpp"
#include "tools/views/trace_metrics.hpp"
#include "tools/walk/walk.hpp"

namespace svt {

// The selection options: --name, --exclude, --from, --to, --where and
// --failures (the timeline rules' failure test). Throws usage_error.
event_filter filter_of(const parsed_args& args);

// What any walk of `trace` takes from the shared groups: --library, -o,
// --no-progress, --strict and the selection. One thread; a command whose
// --jobs means something else (load) keeps it that way.
walk_options walk_options_of(const parsed_args& args, std::string trace);

// The same for a command whose operands are traces merged into one timeline
// and that runs on several threads: -j (default: default_jobs()),
// --chunk-bytes and --offset too.
walk_options walk_options_of(const parsed_args& args);

// The threads a walk gets without -j: the cores this process may run on,
// less those other processes keep busy. A second thread pays for itself only
// on a core nobody else wants: where the others already fill it, a thread
// of ours shares a core with its own caller or waits behind a busy one, and
// the walk ends later than on one thread (docs/performance.md, busy machine).
unsigned default_jobs();
// The rule of default_jobs(): `cores` usable of `online`; `runnable` tasks
// running or ready now, the caller included, and `load1` the last minute's
// average, as /proc/loadavg gives them (runnable 0: not known).
unsigned jobs_for_load(unsigned cores, unsigned online, unsigned runnable, double load1);

// One trace of a command that walks several apart (diff): the shared groups
// and -j/--chunk-bytes, as walk_options_of(args) takes them.
walk_options single_walk_options_of(const parsed_args& args, std::string trace);

// Whether writing `output` would overwrite the file `trace` (for a command
// that reads a trace apart from its walk's own, whose walk checks it).
bool is_same_file(const std::string& trace, const std::string& output);

// The metrics of a trace walked on its own (a baseline): the shared groups
// as single_walk_options_of takes them, but never followed (it is a finished
// recording). The walk's code (its fault already reported); `out` holds
// what was read before a fault.
int walk_metrics(const parsed_args& args, const std::string& trace, trace_metrics_options options,
                 metric_set& out);

// The comparison group: --threshold, --confidence, --min-samples. Throws
// usage_error.
compare_rule compare_rule_of(const parsed_args& args);

// Parses "1000192352" (raw ticks), "1.5s", "250ms", "2min" (a time since the
// first event) and "+250ms" (after --from; only when `allow_plus`).
time_bound parse_time_bound(const std::string& text, const char* option, bool allow_plus);

// The names file of --names, read and checked; none without the option.
// Throws usage_error naming the file and the place of a fault.
std::optional<value_names> names_of(const parsed_args& args);

// Nanoseconds per unit for "ns", "us", "ms", "s"; throws usage_error naming
// `option` for anything else.
uint64_t time_unit_value(const std::string& unit, const char* option);

}  // namespace svt
