/*
 * Decides which trace events a command sees by matching names against fnmatch include and exclude
 * patterns, checking timestamps against a window fixed once the first event's tick is known, and
 * applying an optional field test. While names are tested it records which include patterns
 * matched and, for plain patterns, the closest name seen. Copies used by parallel workers fold
 * that record back in through merge_matches, and hints() turns it into messages once the walk is
 * done.
 */
#include "tools/walk/filter.hpp"

#include <fnmatch.h>

#include <cstring>

#include "tools/support/json_text.hpp"
#include "tools/support/nearest.hpp"

namespace svt {

namespace {

// Only a pattern with none of these glob characters gets near-name tracking and a "matched no
// event name" hint.
bool has_wildcard(const std::string& pattern) {
  return pattern.find_first_of("*?[") != std::string::npos;
}

}  // namespace

event_filter::event_filter(std::vector<std::string> include, std::vector<std::string> exclude,
                           std::string where, std::optional<time_bound> from, std::optional<time_bound> to)
    : include_(std::move(include)),
      exclude_(std::move(exclude)),
      where_(std::move(where)),
      include_matched_(include_.size(), false),
      include_near_(include_.size()),
      from_bound_(std::move(from)),
      to_bound_(std::move(to)) {
  // Bounds of the same origin can be compared before any event is read.
  if (from_bound_ && to_bound_ && from_bound_->origin == to_bound_->origin && from_bound_->value > to_bound_->value)
    throw usage_error{"empty time window: --from " + from_bound_->text + " is after --to " + to_bound_->text};
  // With no bounds, the defaults from_ = 0 and to_ = UINT64_MAX already admit every tick, so
  // start() has nothing to resolve.
  if (!from_bound_ && !to_bound_) started_ = true;
}

void event_filter::start(uint64_t first) {
  if (started_) return;
  started_ = true;
  const auto resolve = [&](const time_bound& b, uint64_t after_from) -> uint64_t {
    const uint64_t origin = b.origin == time_bound::base::ticks          ? 0
                            : b.origin == time_bound::base::first_event ? first
                                                                         : after_from;
    // Saturates instead of wrapping: origin 10 with value UINT64_MAX - 5 gives UINT64_MAX, not 4.
    return b.value > UINT64_MAX - origin ? UINT64_MAX : origin + b.value;
  };
  from_ = from_bound_ ? resolve(*from_bound_, 0) : 0;
  // A --to of base after_from counts from the resolved --from, or from the first event without
  // one. With the first event at 1000, --from 500 of base first_event gives 1500, and --to 200 of
  // base after_from gives 1700.
  to_ = to_bound_ ? resolve(*to_bound_, from_bound_ ? from_ : first) : UINT64_MAX;
  // Mixed origins can only be compared here, after resolution; the constructor caught the
  // same-origin case.
  if (from_ > to_)
    throw usage_error{"empty time window: --from " + from_bound_->text + " is tick " +
                      std::to_string(from_) + ", after --to " + to_bound_->text + " at tick " +
                      std::to_string(to_) + " (the first event is at tick " + std::to_string(first) + ")"};
}

bool event_filter::accepts_name(const char* name) {
  if (name == nullptr) return include_.empty() && !has_field_test();
  bool included = include_.empty();
  for (std::size_t i = 0; i < include_.size(); ++i) {
    // Every pattern is tried, with no early exit, so each one that matches gets marked for
    // hints().
    if (::fnmatch(include_[i].c_str(), name, 0) == 0) {
      include_matched_[i] = true;
      included = true;
    } else if (!include_matched_[i] && !has_wildcard(include_[i])) {
      // Each distinct name comes here once per view: cheap enough to keep
      // the nearest one for a "did you mean".
      const std::size_t limit = slip_limit(include_[i]);
      note_near(i, edit_distance(include_[i], name, limit), name);
    }
  }
  if (!included) return false;
  for (const std::string& pattern : exclude_)
    if (::fnmatch(pattern.c_str(), name, 0) == 0) return false;
  // The field test's name check runs last, only for names that passed both pattern lists.
  return !has_field_test() || field_test_.by_name(name);
}

bool event_filter::selects_name(std::string_view name) const {
  // fnmatch needs a null-terminated string, hence the copy; nothing is recorded, so this works on
  // a const filter.
  const std::string text(name);
  bool included = include_.empty();
  for (const std::string& pattern : include_)
    if (::fnmatch(pattern.c_str(), text.c_str(), 0) == 0) included = true;
  if (!included) return false;
  for (const std::string& pattern : exclude_)
    if (::fnmatch(pattern.c_str(), text.c_str(), 0) == 0) return false;
  return !has_field_test() || field_test_.by_name(name);
}

void event_filter::note_near(std::size_t i, std::size_t distance, std::string_view name) {
  near_name& best = include_near_[i];
  // Candidates beyond the slip limit are dropped, so a recorded distance always stays within it.
  if (distance > slip_limit(include_[i])) return;
  // The same choice whatever order the names come in (workers of a parallel walk).
  if (distance < best.distance || (distance == best.distance && name < best.name)) {
    best.distance = distance;
    best.name = std::string(name);
  }
}

void event_filter::merge_matches(const event_filter& other) {
  // Bounded by both sizes, so a filter built with different patterns cannot index past either
  // vector.
  for (std::size_t i = 0; i < include_matched_.size() && i < other.include_matched_.size(); ++i) {
    if (other.include_matched_[i]) include_matched_[i] = true;
    // SIZE_MAX marks a pattern for which the other copy recorded no near name.
    if (other.include_near_[i].distance != SIZE_MAX)
      note_near(i, other.include_near_[i].distance, other.include_near_[i].name);
  }
  if (other.seen_ && (!seen_ || other.latest_ > latest_)) latest_ = other.latest_;
  seen_ = seen_ || other.seen_;
}

std::vector<std::string> event_filter::hints() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < include_.size(); ++i) {
    // Patterns that matched, and glob patterns, get no hint.
    if (include_matched_[i] || has_wildcard(include_[i])) continue;
    const std::string& p = include_[i];
    std::string hint = "--name '" + p + "' matched no event name";
    if (include_near_[i].distance != SIZE_MAX) {
      std::string near;
      append_display_safe(near, include_near_[i].name);
      hint += did_you_mean({near});
    } else if (!p.empty()) {
      const std::string stem = p.front() == '/' ? p : "/" + p;
      hint += "; names are whole paths, e.g. --name '" + stem + (stem.back() == '/' ? "*'" : "/*'") +
              " or --name '*" + p + "*'";
    }
    out.push_back(std::move(hint));
  }
  // Needs seen_: with no timestamps, latest_ stays 0 and would falsely fall below any positive
  // from_.
  if (from_bound_ && seen_ && latest_ < from_) {
    out.push_back("--from " + from_bound_->text + " is tick " + std::to_string(from_) +
                  ", after the trace's last event (tick " + std::to_string(latest_) +
                  "): no event selected");
  }
  return out;
}

}  // namespace svt
