// Which events a command looks at: one definition of the selection options
// (--name, --exclude, --from, --to, --where) shared by every command that walks
// a trace. --where is kept here as text; the walk compiles it against the
// libraries' event types once they are loaded (tools/where.hpp).
//
// Times: a bare number is raw ticks, compared with the events' timestamps as
// they stand (the generator and the libraries' clock write nanoseconds). A
// number with a unit (ns, us, ms, s, min) is a time since the trace's first
// event. "+D" given to --to is a duration after --from (or after the first
// event). Bounds are inclusive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cli.hpp"

namespace svt {

// One bound as written on the command line.
struct time_bound {
  enum class base { ticks, first_event, after_from } origin = base::ticks;
  uint64_t value = 0;  // ticks, or nanoseconds after the origin
  std::string text;    // as given, for messages
};

// Parses "1000192352", "1.5s", "250ms", "+250ms" (plus only when allowed).
time_bound parse_time_bound(const std::string& text, const char* option, bool allow_plus);

class event_filter {
 public:
  event_filter() = default;
  // Reads the filter options of `args`; throws usage_error. An empty window
  // that is known before the trace is read is refused here.
  static event_filter from(const parsed_args& args);

  // Fixes the relative bounds once the first event's timestamp is known;
  // throws usage_error when the window is empty.
  void start(uint64_t first_timestamp);
  bool started() const { return started_; }
  bool accepts_time(uint64_t ts) const { return ts >= from_ && ts <= to_; }
  // Name patterns; null names (ids never assigned) pass only without --name.
  bool accepts_name(const char* name);
  // The same test without remembering which patterns matched (for checking
  // an expression against the event types the patterns let through).
  bool selects_name(std::string_view name) const;
  bool selects_all() const {
    return include_.empty() && exclude_.empty() && !from_spec_ && !to_spec_ && where_.empty();
  }
  // The --where expression, empty when none was given.
  const std::string& where() const { return where_; }

  // Hints for --name patterns without wildcards that matched no event name.
  std::vector<std::string> hints() const;
  // Takes in the patterns that matched in `other`, a copy of this filter used
  // elsewhere (a worker of a parallel walk).
  void merge_matches(const event_filter& other);

 private:
  std::vector<std::string> include_, exclude_;
  std::string where_;
  std::vector<bool> include_matched_;
  std::optional<time_bound> from_spec_, to_spec_;
  uint64_t from_ = 0, to_ = UINT64_MAX;
  bool started_ = false;
};

}  // namespace svt
