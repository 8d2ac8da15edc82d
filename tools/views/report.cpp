#include "tools/views/report.hpp"

#include "tools/views/report_entities.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <unordered_map>

#include "tools/support/json_writer.hpp"
#include "tools/views/report_assets.inc"  // kReportScript, kReportStyle: generated from tools/views/report_assets/

namespace svt {

// ---- quantile_sketch ----------------------------------------------------------------

quantile_sketch::quantile_sketch(double relative_accuracy)
    : gamma_((1 + relative_accuracy) / (1 - relative_accuracy)), log_gamma_(std::log(gamma_)) {
  // Enough buckets for every 64-bit value: index_of(UINT64_MAX) is the last.
  buckets_.assign(static_cast<std::size_t>(std::ceil(std::log(18446744073709551616.0) / log_gamma_)) + 3, 0);
}

std::size_t quantile_sketch::index_of(uint64_t value) const {
  if (value == 0) return 0;
  // Bucket i >= 1 holds (g^(i-2), g^(i-1)]; value 1 is in bucket 1.
  const double i = std::ceil(std::log(static_cast<double>(value)) / log_gamma_);
  return std::min(static_cast<std::size_t>(std::max(0.0, i)) + 1, buckets_.size() - 1);
}

double quantile_sketch::value_of(std::size_t index) const {
  if (index == 0) return 0;
  // The point of (g^(i-2), g^(i-1)] at relative distance a from both ends.
  return 2 * std::pow(gamma_, static_cast<double>(index) - 1) / (gamma_ + 1);
}

void quantile_sketch::add(uint64_t value) {
  ++buckets_[index_of(value)];
  ++count_;
  min_ = std::min(min_, value);
  max_ = std::max(max_, value);
  sum_ += static_cast<double>(value);
}

double quantile_sketch::quantile(double q) const {
  if (count_ == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  const auto rank = static_cast<uint64_t>(q * static_cast<double>(count_ - 1));
  if (rank == 0) return static_cast<double>(min_);
  if (rank == count_ - 1) return static_cast<double>(max_);
  uint64_t seen = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    seen += buckets_[i];
    if (seen > rank) {
      return std::clamp(value_of(i), static_cast<double>(min_), static_cast<double>(max_));
    }
  }
  return static_cast<double>(max_);
}

std::map<int, uint64_t> quantile_sketch::binary_histogram() const {
  std::map<int, uint64_t> out;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    if (buckets_[i] == 0) continue;
    const double v = value_of(i);
    out[v < 1 ? -1 : static_cast<int>(std::floor(std::log2(v)))] += buckets_[i];
  }
  return out;
}

// ---- bucket_axis --------------------------------------------------------------------

bucket_axis::bucket_axis(std::size_t buckets, uint64_t initial_width)
    : size_(std::max<std::size_t>(buckets, 2) & ~std::size_t{1}), width_(std::max<uint64_t>(initial_width, 1)) {
  set_reach();
}

void bucket_axis::set_reach() {
  const unsigned __int128 reach = static_cast<unsigned __int128>(width_) * size_;
  reach_ = reach > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(reach);
  shift_ = (width_ & (width_ - 1)) == 0 ? std::countr_zero(width_) : -1;
}

void bucket_axis::attach(std::vector<double>& series) {
  series.assign(size_, 0);
  series_.push_back(&series);
}

std::size_t bucket_axis::bucket(uint64_t ts) {
  const uint64_t offset = ts - origin_;
  if (offset >= reach_) widen(offset);
  return static_cast<std::size_t>(shift_ >= 0 ? offset >> shift_ : offset / width_);
}

void bucket_axis::widen(uint64_t offset) {
  while (static_cast<unsigned __int128>(width_) * size_ <= offset) {
    for (std::vector<double>* s : series_) {
      for (std::size_t i = 0; i < size_ / 2; ++i) (*s)[i] = (*s)[2 * i] + (*s)[2 * i + 1];
      std::fill(s->begin() + static_cast<std::ptrdiff_t>(size_ / 2), s->end(), 0.0);
    }
    width_ *= 2;
  }
  set_reach();
}

void bucket_axis::spread(std::vector<double>& series, uint64_t from, uint64_t to) {
  if (to <= from) return;
  bucket(to - 1);  // widen first, so both ends fit
  const std::size_t first = bucket(from), last = bucket(to - 1);
  for (std::size_t b = first; b <= last; ++b) {
    const uint64_t lo = std::max(from - origin_, b * width_);
    const uint64_t hi = std::min(to - origin_, (b + 1) * width_);
    series[b] += static_cast<double>(hi - lo);
  }
}

// ---- The tally of a chunk --------------------------------------------------------------

namespace {

// What the aggregator counts of each event by the event alone, summed over
// a chunk where it is decoded: per name its count, bytes, failures and
// undecoded events, and their series in runs by time.
//
// An event's time on the page is the latest time seen up to it (the mapper
// clamps times to be monotone), which depends on the chunks before: here it
// is the chunk's own running latest `at`, no earlier than the trace's start,
// and the aggregator takes max(its latest before the chunk, at). A run
// holds events whose `at` fell into one bucket of the chunk's own axis,
// which has the aggregator's origin (the trace's start) and bucket count;
// the aggregator's axis is never narrower at the end, and its buckets are
// unions of these, so a run lies in one of its buckets, clamped or not (a
// run's events are clamped to one time only up to the run's last).
class report_tally final : public walk::event_tally {
 public:
  struct run {
    uint64_t at = 0;  // of the run's first event
    uint64_t events = 0, failures = 0, undecoded = 0;
  };
  struct name_tally {
    const name_info* info = nullptr;  // the walking thread's
    std::span<const timeline_rule> rules;  // of its name
    uint64_t count = 0, bytes = 0, failures = 0, undecoded = 0, first = 0, last = 0;
    bool may_fail = false, fails_unread = false;  // a failure rule; one that reads no field
    std::vector<run> runs;
  };

  explicit report_tally(std::size_t buckets) : buckets_(buckets), axis_(buckets) {}

  void clear() override {
    names_.clear();
    readings_.clear();
    any_ = false;
  }

  void add(const walk::decoded_event& e, uint64_t trace_start) override {
    const uint64_t ts = e.event->timestamp;
    if (!any_) {
      any_ = true;
      start_ = trace_start;
      first_ = latest_ = ts;
      axis_ = bucket_axis(buckets_);
      axis_.start(start_);
    }
    latest_ = std::max(latest_, ts);
    const uint64_t at = std::max(start_, latest_);
    const std::size_t bucket = axis_.bucket(at);  // widens the chunk's axis
    name_tally& n = name_of(*e.name);
    readings_.add(n.rules, e.fields);
    const std::size_t event = readings_.events() - 1;
    if (n.count++ == 0) n.first = at;
    n.last = at;
    n.bytes += e.event->size;
    // As the mapper decides: an event that did not decode is no failure;
    // one decoded without its fields read, by the rules that read none.
    const bool decoded = e.outcome == decode_outcome::decoded;
    const bool failure = decoded && n.may_fail &&
                         (e.fields != nullptr ? timeline_failure(n.rules, readings_.of(event)) : n.fails_unread);
    if (n.runs.empty() || axis_.bucket(n.runs.back().at) != bucket) n.runs.push_back(run{at});
    run& r = n.runs.back();
    ++r.events;
    if (failure) {
      ++n.failures;
      ++r.failures;
    }
    if (!decoded) {
      ++n.undecoded;
      ++r.undecoded;
    }
  }

  bool empty() const { return !any_; }
  uint64_t start() const { return start_; }   // the trace's
  uint64_t first() const { return first_; }   // timestamp of the chunk's first event
  uint64_t latest() const { return latest_; } // the chunk's latest timestamp
  // In the order of their first event in the chunk.
  const std::vector<name_tally>& names() const { return names_; }
  // One per event added, in order.
  const timeline_readings& readings() const { return readings_; }

 private:
  // The name's entry, through its row_slot (the walking thread's names are
  // this tally's alone), checked to be of this chunk.
  name_tally& name_of(name_info& info) {
    if (info.row_slot < names_.size() && names_[info.row_slot].info == &info) return names_[info.row_slot];
    info.row_slot = names_.size();
    name_tally& n = names_.emplace_back();
    n.info = &info;
    if (info.known) {
      n.rules = timeline_rules_for(info.text);
      for (const timeline_rule& r : n.rules) {
        if (r.action != rule_action::failure) continue;
        n.may_fail = true;
        n.fails_unread |= r.field.empty();
      }
    }
    return n;
  }

  std::size_t buckets_;
  bucket_axis axis_;
  bool any_ = false;
  uint64_t start_ = 0, first_ = 0, latest_ = 0;
  std::vector<name_tally> names_;
  timeline_readings readings_;
};

}  // namespace

// ---- The aggregator -------------------------------------------------------------------

class report_builder::aggregator : public timeline_sink {
 public:
  explicit aggregator(report_options o) : options_(std::move(o)), axis_(options_.buckets) {
    axis_.attach(undecoded_);
  }

  void attach(const timeline_mapper* m) { mapper_ = m; }
  // The walk's name of the event the mapper is about to tell event() of.
  void next_name(name_info& name) { name_ = &name; }

  void process(uint32_t, std::string_view, uint32_t) override {}
  void thread(track_ref, std::string_view, uint32_t) override {}
  void instant(const instant_piece&) override {}

  // Counts a chunk's events from its tally, before the mapper sees them;
  // event() then leaves them be. Not when the trace's first event was not
  // the first one walked (a selection): the axis starts at the latter, and
  // the tally's buckets are not its own. `w`: the walk, for its names.
  void take(const report_tally& t, walk& w) {
    tallied_ = false;
    if (t.empty() || (started_ ? axis_.origin() : t.first()) != t.start()) return;
    tallied_ = true;
    const uint64_t before = started_ ? mapper_->latest() : t.start();  // each event's time is at least this
    if (!started_) {
      started_ = true;
      axis_.start(t.start());
    }
    axis_.bucket(std::max(before, t.latest()));  // widened once for the chunk
    for (const report_tally::name_tally& n : t.names()) {
      name_info& info = w.name_for(*n.info);
      row& r = row_of(&info, info.known ? info.text.data() : nullptr, info.group);
      if (r.count == 0) r.first = std::max(before, n.first);
      r.last = std::max({r.last, before, n.last});
      r.count += n.count;
      r.bytes += n.bytes;
      r.failures += n.failures;
      r.undecoded += n.undecoded;
      group_series& g = *groups_[r.group];
      for (const report_tally::run& run : n.runs) {
        const std::size_t b = axis_.bucket(std::max(before, run.at));
        g.events[b] += static_cast<double>(run.events);
        g.failures[b] += static_cast<double>(run.failures);
        undecoded_[b] += static_cast<double>(run.undecoded);
      }
    }
  }

  void event(const walk_event& ev, std::string_view group, bool decoded, bool failure) override {
    if (tallied_) return;  // counted by take()
    const uint64_t now = mapper_->latest();
    if (!started_) {
      started_ = true;
      axis_.start(now);
    }
    const std::size_t b = axis_.bucket(now);
    row& r = row_of(name_, ev.name, group);
    ++r.count;
    r.bytes += ev.size;
    if (r.count == 1) r.first = now;
    r.last = now;
    group_series& g = *groups_[r.group];
    ++g.events[b];
    if (failure) {
      ++r.failures;
      ++g.failures[b];
    }
    if (!decoded) {
      ++r.undecoded;
      ++undecoded_[b];
    }
  }

  void span(const span_piece& p) override {
    span_stats& s = stats_of(p.kind);
    const bool state = p.rule != nullptr && p.rule->action == rule_action::transition;
    switch (p.status) {
      case span_status::complete: {
        const uint64_t dur = p.end.ts - p.begin.ts;
        s.sketch.add(dur);
        if (s.slowest.size() < options_.slowest || dur > s.slowest.back().dur) {
          slow entry{dur, p.begin.ts, std::string(p.entity) + " (" + std::string(p.group) + ")",
                     std::string(p.title)};
          s.slowest.insert(std::upper_bound(s.slowest.begin(), s.slowest.end(), entry,
                                            [](const slow& a, const slow& b) { return a.dur > b.dur; }),
                           std::move(entry));
          if (s.slowest.size() > options_.slowest) s.slowest.pop_back();
        }
        if (state && p.state) add_state(p, *p.state, p.begin.ts, p.end.ts);
        break;
      }
      case span_status::no_end:
        ++s.no_end;
        // A state without a later change lasts as far as the trace is known.
        if (state && p.state) add_state(p, *p.state, p.begin.ts, mapper_->latest());
        break;
      case span_status::no_start:
        ++s.no_start;
        // The state before the first change held from the start of the trace.
        if (state && p.state) add_state(p, *p.state, axis_.origin(), p.end.ts);
        break;
    }
  }

  void counter(const counter_piece& p) override {
    if (!p.rule->traffic) return;
    const uint64_t total = p.value.type == value_type::unsigned_integer ? p.value.u
                           : p.value.type == value_type::signed_integer ? static_cast<uint64_t>(std::max<int64_t>(p.value.i, 0))
                                                                         : static_cast<uint64_t>(std::max(p.value.d, 0.0));
    const traffic_line& line = traffic_line_of(p);
    uint64_t& last = *line.last;
    const uint64_t delta = total >= last ? total - last : 0;
    last = total;
    traffic_entity& t = traffic_[line.traffic];
    (line.sent ? *t.sent : *t.received)[axis_.bucket(p.at.ts)] += static_cast<double>(delta);
    (line.sent ? t.total_sent : t.total_received) += delta;
  }

  std::string json(const timeline_counts& counts) const;

 private:
  struct row {
    std::string name;  // empty: unknown id
    std::size_t group = 0;
    uint64_t count = 0, bytes = 0, failures = 0, undecoded = 0, first = 0, last = 0;
  };
  struct group_series {
    std::string name;
    std::vector<double> events, failures;
  };
  struct slow {
    uint64_t dur, at;
    std::string entity, title;
  };
  struct span_stats {
    std::string kind;
    quantile_sketch sketch;
    uint64_t no_end = 0, no_start = 0;
    std::vector<slow> slowest;  // longest first
  };
  struct state_entity {
    std::string group, entity, kind;
    std::vector<std::string> states;  // the last one may be "other"
    std::deque<std::vector<double>> time;
  };
  struct traffic_entity {
    std::string group, entity;
    std::vector<double>* sent = nullptr;
    std::vector<double>* received = nullptr;
    uint64_t total_sent = 0, total_received = 0;
  };

  std::vector<double>& new_series() {
    std::vector<double>& s = series_store_.emplace_back();
    axis_.attach(s);
    return s;
  }

  // The page stays small whatever the trace holds: past kMaxRows names the
  // rest share one row, and past kMaxGroups groups the rest share one group
  // (its series cost a bucket array each).
  static constexpr std::size_t kMaxRows = 5000, kMaxGroups = 64;

  // The group's index; past kMaxGroups (or with `other`) the shared one.
  std::size_t group_of(std::string_view group, bool other = false) {
    if (!other) {
      if (auto it = group_index_.find(std::string(group)); it != group_index_.end()) return it->second;
      other = groups_.size() >= kMaxGroups;
    }
    const std::string key = other ? std::string("\0other", 6) : std::string(group);
    auto [g, fresh] = group_index_.try_emplace(key, groups_.size());
    if (fresh) {
      auto series = std::make_unique<group_series>();
      series->name = other ? "(other groups)" : std::string(group);
      axis_.attach(series->events);
      axis_.attach(series->failures);
      groups_.push_back(std::move(series));
    }
    return g->second;
  }

  // The row of the name `info` (null: not known) interns, through its
  // row_slot: an index into slots_, checked to be this aggregator's.
  row& row_of(name_info* info, const char* name, std::string_view group) {
    if (info != nullptr && info->row_slot < slots_.size() && slots_[info->row_slot].info == info)
      return rows_[slots_[info->row_slot].row];
    row& r = row_of(name, group);
    if (info != nullptr) {
      info->row_slot = slots_.size();
      slots_.push_back(name_slot{info, static_cast<std::size_t>(&r - rows_.data())});
    }
    return r;
  }

  row& row_of(const char* name, std::string_view group) {
    if (auto it = row_by_pointer_.find(name); it != row_by_pointer_.end()) return rows_[it->second];
    const std::string text = name ? std::string(name) : std::string();
    const std::string key = name ? text : std::string("\0unknown", 8);
    auto it = row_by_text_.find(key);
    if (it == row_by_text_.end()) {
      if (rows_.size() >= kMaxRows) {  // one row for all the names past the bound
        if (other_row_ == SIZE_MAX) {
          other_row_ = rows_.size();
          rows_.push_back(row{"(other names)", group_of({}, true)});
        }
        ++other_names_;
        row_by_pointer_.emplace(name, other_row_);
        return rows_[other_row_];
      }
      it = row_by_text_.emplace(key, rows_.size()).first;
      rows_.push_back(row{text, group_of(group)});
    }
    row_by_pointer_.emplace(name, it->second);
    return rows_[it->second];
  }

  span_stats& stats_of(std::string_view kind) {
    // Spans of one kind come in runs: the last one's is tried first, by
    // where its text lies (the rules table's kinds stay put), then by text.
    if (last_span_ < spans_.size() && kind.data() == last_kind_.data() && kind.size() == last_kind_.size())
      return *spans_[last_span_];
    last_kind_ = kind;
    if (last_span_ < spans_.size() && spans_[last_span_]->kind == kind) return *spans_[last_span_];
    for (auto& s : spans_) {
      if (s->kind != kind) continue;
      last_span_ = static_cast<std::size_t>(&s - spans_.data());
      return *s;
    }
    last_span_ = spans_.size();
    auto& s = spans_.emplace_back(std::make_unique<span_stats>());
    s->kind = kind;
    return *s;
  }

  void add_state(const span_piece& p, const field_value& value, uint64_t from, uint64_t to) {
    std::string& key = key_;
    key.assign(p.group).append(1, '\n').append(p.entity).append(1, '\n').append(p.kind);
    auto it = state_index_.find(key);
    if (it == state_index_.end()) {
      if (states_.size() >= options_.max_state_entities) {
        ++states_omitted_;
        return;
      }
      it = state_index_.emplace(key, states_.size()).first;
      states_.push_back(std::make_unique<state_entity>(state_entity{std::string(p.group), std::string(p.entity),
                                                                    std::string(p.kind), {}, {}}));
    }
    state_entity& e = *states_[it->second];
    std::string name;
    // With --names, the state's word, as the mapper titled the span ("state playing").
    if (options_.timeline.names != nullptr && p.title.rfind("state ", 0) == 0) name = p.title.substr(6);
    if (name.empty()) switch (value.type) {
      case value_type::unsigned_integer: name = std::to_string(value.u); break;
      case value_type::signed_integer: name = std::to_string(value.i); break;
      case value_type::real: name = std::to_string(value.d); break;
    }
    std::size_t slot = std::find(e.states.begin(), e.states.end(), name) - e.states.begin();
    if (slot == e.states.size()) {
      if (e.states.size() + 1 >= options_.max_states) {
        slot = options_.max_states - 1;
        if (e.states.size() < options_.max_states) {
          e.states.push_back("other");
          axis_.attach(e.time.emplace_back());
        }
      } else {
        e.states.push_back(name);
        axis_.attach(e.time.emplace_back());
      }
    }
    axis_.spread(e.time[slot], from, to);
  }

  // A traffic counter's running total and its entity's traffic, by the
  // counter's name and the entity's group and label, which its entity and
  // rule fix: found by those once.
  struct traffic_line {
    const timeline_rule* rule;
    uint64_t* last;       // in last_totals_, whose entries stay put
    std::size_t traffic;  // in traffic_
    bool sent;            // bytes sent (the counter's name says so), else received
  };
  const traffic_line& traffic_line_of(const counter_piece& p) {
    if (p.entity_index != kNoEntity) {
      if (p.entity_index >= traffic_lines_.size()) traffic_lines_.resize(std::size_t{p.entity_index} + 1);
      for (const traffic_line& l : traffic_lines_[p.entity_index])
        if (l.rule == p.rule) return l;
    }
    auto at = last_totals_.find(p.name);
    if (at == last_totals_.end()) at = last_totals_.emplace(std::string(p.name), 0).first;
    const traffic_line line{p.rule, &at->second, traffic_of(p.group, p.entity),
                            p.rule->name.find("sent") != std::string_view::npos};
    if (p.entity_index == kNoEntity) {
      spare_line_ = line;
      return spare_line_;
    }
    return traffic_lines_[p.entity_index].emplace_back(line);
  }

  std::size_t traffic_of(std::string_view group, std::string_view entity) {
    std::string& key = key_;  // reused: most counters are of an entity seen before
    key.assign(group).append(1, '\n').append(entity);
    auto it = traffic_index_.find(key);
    if (it == traffic_index_.end()) {
      if (traffic_.size() >= options_.max_traffic_entities) {
        key = std::string(group) + "\nother";
        it = traffic_index_.find(key);
      }
      if (it == traffic_index_.end()) {
        it = traffic_index_.emplace(key, traffic_.size()).first;
        traffic_entity t{std::string(group),
                         traffic_.size() >= options_.max_traffic_entities ? std::string("other") : std::string(entity)};
        t.sent = &new_series();
        t.received = &new_series();
        traffic_.push_back(std::move(t));
      }
    }
    return it->second;
  }

  report_options options_;
  bucket_axis axis_;
  const timeline_mapper* mapper_ = nullptr;
  bool started_ = false;
  bool tallied_ = false;  // the events of the chunk under way were counted by take()
  std::deque<std::vector<double>> series_store_;
  std::vector<double> undecoded_;
  std::vector<row> rows_;
  std::size_t other_row_ = SIZE_MAX;  // the row of the names past kMaxRows
  uint64_t other_names_ = 0;
  std::unordered_map<const char*, std::size_t> row_by_pointer_;
  name_info* name_ = nullptr;  // see next_name()
  struct name_slot {
    const name_info* info;
    std::size_t row;
  };
  std::vector<name_slot> slots_;  // by name_info::row_slot
  std::unordered_map<std::string, std::size_t> row_by_text_;
  std::vector<std::unique_ptr<group_series>> groups_;
  std::unordered_map<std::string, std::size_t> group_index_;
  std::vector<std::unique_ptr<span_stats>> spans_;
  std::size_t last_span_ = SIZE_MAX;  // stats_of()'s latest answer
  std::string_view last_kind_;        // and the text it was asked for
  std::vector<std::unique_ptr<state_entity>> states_;
  std::unordered_map<std::string, std::size_t> state_index_;
  uint64_t states_omitted_ = 0;
  std::vector<traffic_entity> traffic_;
  std::unordered_map<std::string, std::size_t> traffic_index_;
  std::string key_;  // traffic_of()'s and add_state()'s, for the lookup
  // Looked up by the counter's name as the mapper lends it, without a copy.
  struct text_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, uint64_t, text_hash, std::equal_to<>> last_totals_;
  std::vector<std::vector<traffic_line>> traffic_lines_;  // by entity index
  traffic_line spare_line_{};
};

std::string report_builder::aggregator::json(const timeline_counts& counts) const {
  std::string o;
  json_writer w(o);
  const uint64_t origin = axis_.origin();
  const uint64_t end = started_ ? mapper_->latest() : origin;
  const auto series = [&w](const std::vector<double>& s) {
    w.begin_array(json_writer::tight);
    for (const double v : s) w.number(v);
    w.end_array();
  };
  w.begin_object();
  w.key("source").value(options_.source);
  w.key("ns_per_unit").value(options_.ns_per_unit);
  w.key("first_ts").value(started_ ? mapper_->origin() : uint64_t{0});
  w.key("duration").value(end - origin);
  w.key("axis").begin_object();
  w.key("width").value(axis_.width());
  w.key("buckets").value(axis_.size());
  w.end_object();
  w.key("counts").begin_object();
  w.key("events").value(counts.events);
  w.key("spans").value(counts.spans);
  w.key("starts_without_end").value(counts.unmatched_starts);
  w.key("ends_without_start").value(counts.unmatched_ends);
  w.key("given_up_open_spans").value(counts.evicted);
  w.key("events_placed_later").value(counts.clamped);
  w.end_object();

  w.key("stats").begin_array();
  for (const row& r : rows_) {
    w.begin_object();
    w.key("name");
    if (r.name.empty()) w.null(); else w.value(r.name);  // empty: an id no library names
    w.key("group").value(groups_[r.group]->name);
    if (&r - rows_.data() == static_cast<std::ptrdiff_t>(other_row_)) w.key("names").value(other_names_);
    w.key("count").value(r.count);
    w.key("bytes").value(r.bytes);
    w.key("failures").value(r.failures);
    w.key("undecoded").value(r.undecoded);
    w.key("first").value(r.first - origin);
    w.key("last").value(r.last - origin);
    w.key("rate");
    if (r.count >= 2 && r.last > r.first) {
      w.number(static_cast<double>(r.count - 1) * 1e9 /
               (static_cast<double>(r.last - r.first) * static_cast<double>(options_.ns_per_unit)));
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();

  w.key("groups").begin_array();
  for (const auto& g : groups_) {
    w.begin_object().key("name").value(g->name);
    w.key("events");
    series(g->events);
    w.key("failures");
    series(g->failures);
    w.end_object();
  }
  w.end_array();
  w.key("undecoded");
  series(undecoded_);

  w.key("spans").begin_array();
  for (const auto& sp : spans_) {
    const span_stats& s = *sp;
    w.begin_object();
    w.key("kind").value(s.kind);
    w.key("count").value(s.sketch.count());
    for (const auto& [key, q] : {std::pair{"p50", 0.5}, std::pair{"p90", 0.9}, std::pair{"p99", 0.99}})
      w.key(key).number(s.sketch.quantile(q));
    w.key("min").value(s.sketch.count() ? s.sketch.min() : uint64_t{0});
    w.key("max").value(s.sketch.max());
    w.key("mean").number(s.sketch.mean());
    w.key("no_end").value(s.no_end);
    w.key("no_start").value(s.no_start);
    w.key("histogram").begin_array();
    for (const auto& [k, n] : s.sketch.binary_histogram()) w.begin_array().value(k).value(n).end_array();
    w.end_array();
    w.key("slowest").begin_array();
    for (const slow& x : s.slowest) {
      w.begin_object();
      w.key("dur").value(x.dur);
      w.key("at").value(x.at - origin);
      w.key("entity").value(x.entity);
      w.key("title").value(x.title);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();

  w.key("states").begin_array();
  for (const auto& st : states_) {
    const state_entity& e = *st;
    w.begin_object();
    w.key("group").value(e.group);
    w.key("entity").value(e.entity);
    w.key("kind").value(e.kind);
    w.key("states").begin_array();
    for (const std::string& name : e.states) w.value(name);
    w.end_array();
    w.key("time").begin_array();
    for (const auto& t : e.time) series(t);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("states_omitted").value(states_omitted_);

  w.key("traffic").begin_array();
  for (const traffic_entity& t : traffic_) {
    w.begin_object();
    w.key("group").value(t.group);
    w.key("entity").value(t.entity);
    w.key("total_sent").value(t.total_sent);
    w.key("total_received").value(t.total_received);
    w.key("sent");
    series(*t.sent);
    w.key("received");
    series(*t.received);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return o;
}

// ---- report_builder -------------------------------------------------------------------

report_builder::report_builder(report_options options) {
  options.timeline.keep_records = false;
  options.timeline.all_counters = false;
  buckets_ = options.buckets;
  aggregator_ = std::make_unique<aggregator>(options);
  report_entities_options e;
  e.buckets = options.buckets;
  e.ns_per_unit = options.ns_per_unit;
  e.names = options.timeline.names;
  e.timeline = options.timeline;
  e.also = aggregator_.get();
  entities_ = std::make_unique<report_entities>(std::move(e));
  mapper_ = &entities_->mapper();
  aggregator_->attach(mapper_);
}

report_builder::~report_builder() = default;

void report_builder::add(name_info& name, const walk_event& ev, const field_capture* fields,
                         std::string_view decode_error) {
  aggregator_->next_name(name);
  std::span<const rule_reading> readings;
  if (readings_ != nullptr && next_reading_ < readings_->events()) readings = readings_->of(next_reading_++);
  entities_->add(name, ev, fields, decode_error, readings);
}

std::unique_ptr<walk::event_tally> report_builder::make_tally() const {
  return std::make_unique<report_tally>(buckets_);
}

void report_builder::take_tally(walk::event_tally& tally, walk& w) {
  const auto& t = static_cast<const report_tally&>(tally);
  aggregator_->take(t, w);
  readings_ = &t.readings();
  next_reading_ = 0;
}

void report_builder::finish() { entities_->finish(); }

std::string report_builder::data_json() const {
  std::string data = aggregator_->json(mapper_->counts());
  // The sections per entity, as one more member of the same object.
  data.pop_back();  // its closing brace
  std::string more;
  json_writer w(more);
  entities_->write_json(w);
  return data + ", \"entities\": " + more + "}";
}

std::string report_builder::html() const {
  // '<' only occurs inside JSON strings here; escaped, no text can end the script element.
  std::string data;
  for (const char c : data_json()) {
    if (c == '<') data += "\\u003c"; else data += c;
  }
  std::string page;
  page.reserve(data.size() + 32768);
  page +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src "
      "'unsafe-inline'; style-src 'unsafe-inline'; img-src data:\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>svtrace report</title>\n<style>\n";
  page += kReportStyle;
  page +=
      "</style>\n</head>\n<body>\n"
      "<header><h1>svtrace report</h1><p id=\"source\"></p></header>\n"
      "<main>\n";
  page += baseline_html_;
  page +=
      "<section id=\"summary\"><h2>Summary</h2><div class=\"cards\"></div></section>\n"
      "<section id=\"streams\"><h2>Streams</h2><div class=\"body\"></div></section>\n"
      "<section id=\"stats\"><h2>Events</h2><div class=\"body\"></div></section>\n"
      "<section id=\"rates\"><h2>Event rate by group</h2><div class=\"chart\"></div></section>\n"
      "<section id=\"spans\"><h2>Span durations</h2><div class=\"body\"></div></section>\n"
      "<section id=\"failures\"><h2>Failures and undecoded events</h2><div class=\"chart\"></div></section>\n"
      "<section id=\"states\"><h2>Controller and stream states</h2><div class=\"body\"></div></section>\n"
      "<section id=\"traffic\"><h2>Bytes per socket and connection</h2><div class=\"body\"></div></section>\n"
      "<section id=\"journey\"><h2>Frame journey: the slowest frames</h2><div class=\"body\"></div></section>\n"
      "<section id=\"modules\"><h2>Pipeline modules: hold times</h2><div class=\"body\"></div></section>\n"
      "<section id=\"sockets\"><h2>Top sockets and connections</h2><div class=\"body\"></div></section>\n"
      "<noscript><p>The charts and tables are drawn by the page's own script.</p></noscript>\n"
      "</main>\n<script id=\"report-data\" type=\"application/json\">";
  page += data;
  page += "</script>\n<script>\n";
  page += kReportScript;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace svt
