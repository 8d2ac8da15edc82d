#include "tools/walk/filter.hpp"

#include <fnmatch.h>

#include <cstring>

namespace svt {

namespace {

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
      from_spec_(std::move(from)),
      to_spec_(std::move(to)) {
  // Bounds of the same origin can be compared before any event is read.
  if (from_spec_ && to_spec_ && from_spec_->origin == to_spec_->origin && from_spec_->value > to_spec_->value)
    throw usage_error{"empty time window: --from " + from_spec_->text + " is after --to " + to_spec_->text};
  if (!from_spec_ && !to_spec_) started_ = true;
}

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
  if (name == nullptr) return include_.empty();
  bool included = include_.empty();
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

void event_filter::merge_matches(const event_filter& other) {
  for (std::size_t i = 0; i < include_matched_.size() && i < other.include_matched_.size(); ++i)
    if (other.include_matched_[i]) include_matched_[i] = true;
}

std::vector<std::string> event_filter::hints() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < include_.size(); ++i) {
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
