/*
 * Parses --from and --to into time bounds, and --name, --exclude and --where into an event_filter.
 * The filter matches event names against shell-style glob patterns using fnmatch. When no time
 * bound is given, from() starts the filter at once; otherwise start(first) turns relative bounds
 * into absolute ticks once the first timestamp is known. accepts_name records which include
 * patterns matched, merge_matches combines those records across filters, and hints() suggests
 * whole-path forms for plain names that matched nothing.
 */
#include "tools/filter.hpp"

#include <fnmatch.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace svt {

namespace {

struct unit {
  const char* suffix;
  uint64_t nanoseconds;
};
// Each suffix maps to its length in nanoseconds, and the suffix must match exactly, so "m" or
// "sec" is refused.
constexpr unit kUnits[] = {{"ns", 1}, {"us", 1000}, {"ms", 1000000}, {"s", 1000000000},
                           {"min", 60000000000}};

bool has_wildcard(const std::string& pattern) {
  return pattern.find_first_of("*?[") != std::string::npos;
}

[[noreturn]] void bad_time(const char* option, const std::string& text) {
  throw usage_error{std::string(option) + " takes raw ticks (1000192352) or a time since the first event " +
                    "with a unit (1.5s, 250ms, 20us, 100ns, 2min), not '" + text + "'"};
}

}  // namespace

// Bare digits are raw ticks, for example 1000192352. A number with a unit is a time since the
// first event. A leading '+', accepted only when allow_plus is set, makes the time count from the
// resolved --from.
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
  while (digits < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[digits])) || rest[digits] == '.'))
    ++digits;
  const std::string_view number = rest.substr(0, digits), suffix = rest.substr(digits);
  if (number.empty()) bad_time(option, text);
  if (suffix.empty()) {
    // A bare number after '+' has no unit, so it is refused; for example, "+5" must be written
    // "+5ms".
    if (bound.origin == time_bound::base::after_from) bad_time(option, text);  // "+5": a unit is needed
    const auto r = std::from_chars(number.data(), number.data() + number.size(), bound.value);
    if (r.ec != std::errc() || r.ptr != number.data() + number.size()) bad_time(option, text);
    return bound;
  }
  const unit* u = nullptr;
  for (const unit& candidate : kUnits)
    if (suffix == candidate.suffix) u = &candidate;
  if (u == nullptr) bad_time(option, text);
  if (bound.origin == time_bound::base::ticks) bound.origin = time_bound::base::first_event;
  // Whole and fractional parts apart, so "1.5s" is exactly 1,500,000,000 ns.
  const std::size_t dot = number.find('.');
  const std::string_view whole = number.substr(0, dot);
  uint64_t w = 0;
  if (!whole.empty()) {
    const auto r = std::from_chars(whole.data(), whole.data() + whole.size(), w);
    if (r.ec != std::errc() || r.ptr != whole.data() + whole.size()) bad_time(option, text);
  }
  // Refuses a whole part whose product with the unit would overflow 64 bits.
  if (w > UINT64_MAX / u->nanoseconds) bad_time(option, text);
  bound.value = w * u->nanoseconds;
  if (dot != std::string_view::npos) {
    const std::string_view fraction = number.substr(dot + 1);
    // Refuses a second dot, and also a number that is only ".".
    if (fraction.find('.') != std::string_view::npos || (whole.empty() && fraction.empty()))
      bad_time(option, text);
    // Each fractional digit adds digit times one tenth of the previous scale. For "1.5s", the
    // whole part gives 1,000,000,000, then '5' adds 5 × 100,000,000, for a total of 1,500,000,000.
    // For "ns" the scale reaches 0 at the first fractional digit, so only zeros may follow.
    uint64_t scale = u->nanoseconds;
    for (const char c : fraction) {
      scale /= 10;
      if (scale == 0) {
        if (c != '0') throw usage_error{std::string(option) + " is finer than a nanosecond: '" + text + "'"};
        continue;
      }
      bound.value += static_cast<uint64_t>(c - '0') * scale;
    }
  }
  return bound;
}

event_filter event_filter::from(const parsed_args& args) {
  event_filter f;
  f.include_ = args.all("name");
  f.exclude_ = args.all("exclude");
  if (const auto* v = args.last("where")) {
    if (v->find_first_not_of(" \t\r\n") == std::string::npos)
      throw usage_error{"--where needs an expression, e.g. --where 'frames.count > 2'"};
    f.where_ = *v;
  }
  f.include_matched_.assign(f.include_.size(), false);
  if (const auto* v = args.last("from")) f.from_spec_ = parse_time_bound(*v, "--from", false);
  if (const auto* v = args.last("to")) f.to_spec_ = parse_time_bound(*v, "--to", true);
  // Bounds of the same origin can be compared before any event is read.
  if (f.from_spec_ && f.to_spec_ && f.from_spec_->origin == f.to_spec_->origin &&
      f.from_spec_->value > f.to_spec_->value)
    throw usage_error{"empty time window: --from " + f.from_spec_->text + " is after --to " +
                      f.to_spec_->text};
  // Without bounds there is nothing to resolve, so start() has no work to do.
  if (!f.from_spec_ && !f.to_spec_) f.started_ = true;
  return f;
}

// Runs only once. A bound's origin can be 0 for raw ticks, first for a time since the first event,
// or after_from for a '+' bound, and sums saturate at UINT64_MAX. Example: first = 1000, --from
// 2ms gives 2,001,000, and --to +1ms gives 3,001,000. A '+' bound used without --from counts from
// first.
void event_filter::start(uint64_t first) {
  if (started_) return;
  started_ = true;
  const auto resolve = [&](const time_bound& b, uint64_t after_from) -> uint64_t {
    const uint64_t origin = b.origin == time_bound::base::ticks          ? 0
                            : b.origin == time_bound::base::first_event ? first
                                                                         : after_from;
    return b.value > UINT64_MAX - origin ? UINT64_MAX : origin + b.value;
  };
  from_ = from_spec_ ? resolve(*from_spec_, 0) : 0;
  to_ = to_spec_ ? resolve(*to_spec_, from_spec_ ? from_ : first) : UINT64_MAX;
  if (from_ > to_)
    throw usage_error{"empty time window: --from " + from_spec_->text + " is tick " +
                      std::to_string(from_) + ", after --to " + to_spec_->text + " at tick " +
                      std::to_string(to_) + " (the first event is at tick " + std::to_string(first) + ")"};
}

bool event_filter::accepts_name(const char* name) {
  // A null name, from an unknown id, passes only when no --name pattern is given.
  if (name == nullptr) return include_.empty();
  bool included = include_.empty();
  // Every include pattern is tried, without stopping at the first match, so that each matching
  // pattern is recorded for hints().
  for (std::size_t i = 0; i < include_.size(); ++i) {
    if (::fnmatch(include_[i].c_str(), name, 0) == 0) {
      include_matched_[i] = true;
      included = true;
    }
  }
  if (!included) return false;
  for (const std::string& pattern : exclude_)
    if (::fnmatch(pattern.c_str(), name, 0) == 0) return false;
  return true;
}

// Selects the same names as accepts_name but records no matches, which is why it can be const.
bool event_filter::selects_name(std::string_view name) const {
  const std::string text(name);
  bool included = include_.empty();
  for (const std::string& pattern : include_)
    if (::fnmatch(pattern.c_str(), text.c_str(), 0) == 0) included = true;
  if (!included) return false;
  for (const std::string& pattern : exclude_)
    if (::fnmatch(pattern.c_str(), text.c_str(), 0) == 0) return false;
  return true;
}

// Only the indices that both filters have are merged.
void event_filter::merge_matches(const event_filter& other) {
  for (std::size_t i = 0; i < include_matched_.size() && i < other.include_matched_.size(); ++i)
    if (other.include_matched_[i]) include_matched_[i] = true;
}

std::vector<std::string> event_filter::hints() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < include_.size(); ++i) {
    // Patterns that matched something, and patterns that contain wildcards, get no hint.
    if (include_matched_[i] || has_wildcard(include_[i])) continue;
    std::string hint = "--name '" + include_[i] + "' matched no event name; names are whole paths";
    const std::string& p = include_[i];
    const std::string stem = p.front() == '/' ? p : "/" + p;
    hint += ", e.g. --name '" + stem + (stem.back() == '/' ? "*'" : "/*'") + " or --name '*" + p + "*'";
    out.push_back(std::move(hint));
  }
  return out;
}

}  // namespace svt
