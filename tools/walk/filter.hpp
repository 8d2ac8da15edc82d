// Which events a command looks at: names, a time window and a --where
// expression, as the engine applies them. The options that fill it are read
// in tools/commands/engine_options.hpp; --where is kept here as text, and the
// walk compiles it against the libraries' event types once they are loaded
// (tools/walk/where.hpp).
//
// Times: a bound of base `ticks` is compared with the events' timestamps as
// they stand (the generator and the libraries' clock write nanoseconds); one
// of base `first_event` is a time since the trace's first event, and one of
// base `after_from` (only --to) a duration after --from (or after the first
// event). Bounds are inclusive.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/support/status.hpp"

namespace svt {

class field_capture;

// A selection that a command derives from a table above the walk (--failures
// from the timeline rules): `by_name` says once per event name whether its
// events may pass at all (ids never assigned never do); `holds` then decides
// each of those from its decoded fields. An event that does not decode never
// passes. Both are called from every walking thread: they must be safe to.
struct field_test {
  std::function<bool(std::string_view name)> by_name;
  std::function<bool(std::string_view name, const field_capture& fields)> holds;
};

// One bound as written on the command line.
struct time_bound {
  enum class base { ticks, first_event, after_from } origin = base::ticks;
  uint64_t value = 0;  // ticks, or nanoseconds after the origin
  std::string text;    // as given, for messages
};

class event_filter {
 public:
  event_filter() = default;
  // Selects events whose name matches one of `include` (all when empty) and
  // none of `exclude` (fnmatch patterns), inside [from, to], and for which
  // `where` holds (none when empty). Throws usage_error for a window that is
  // known to be empty before the trace is read.
  event_filter(std::vector<std::string> include, std::vector<std::string> exclude, std::string where,
               std::optional<time_bound> from, std::optional<time_bound> to);

  // Fixes the relative bounds once the first event's timestamp is known;
  // throws usage_error when the window is empty.
  void start(uint64_t first_timestamp);
  bool started() const { return started_; }
  // Also notes the latest timestamp seen, for the hint about a --from after
  // the trace's last event.
  bool accepts_time(uint64_t ts) {
    if (ts > latest_ || !seen_) latest_ = ts;
    seen_ = true;
    return ts >= from_ && ts <= to_;
  }
  // Name patterns; null names (ids never assigned) pass only without --name.
  bool accepts_name(const char* name);
  // The same test without remembering which patterns matched (for checking
  // an expression against the event types the patterns let through).
  bool selects_name(std::string_view name) const;
  bool selects_all() const {
    return include_.empty() && exclude_.empty() && !from_bound_ && !to_bound_ && where_.empty() &&
           !has_field_test();
  }
  // Adds a field test, applied after the names, the window and --where.
  void set_field_test(field_test test) { field_test_ = std::move(test); }
  bool has_field_test() const { return static_cast<bool>(field_test_.by_name); }
  // For an event whose name the test let through (accepts_name).
  bool field_test_holds(std::string_view name, const field_capture& fields) const {
    return !field_test_.holds || field_test_.holds(name, fields);
  }
  // The --where expression, empty when none was given.
  const std::string& where() const { return where_; }

  // Hints for --name patterns without wildcards that matched no event name
  // (with the nearest names seen), and for a --from after the last event.
  std::vector<std::string> hints() const;
  // Takes in the patterns that matched, the names near them and the latest
  // timestamp seen in `other`, a copy of this filter used elsewhere (a worker
  // of a parallel walk).
  void merge_matches(const event_filter& other);

 private:
  std::vector<std::string> include_, exclude_;
  std::string where_;
  field_test field_test_;
  std::vector<bool> include_matched_;
  // Per --name pattern: the nearest name seen so far and its distance.
  struct near_name {
    std::size_t distance = SIZE_MAX;
    std::string name;
  };
  std::vector<near_name> include_near_;
  void note_near(std::size_t i, std::size_t distance, std::string_view name);
  uint64_t latest_ = 0;
  bool seen_ = false;
  std::optional<time_bound> from_bound_, to_bound_;
  uint64_t from_ = 0, to_ = UINT64_MAX;
  bool started_ = false;
};

}  // namespace svt
