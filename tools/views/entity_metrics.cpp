// Entity metrics: a timeline sink that keeps, per entity, what the rules
// table's pieces say, and turns it into named metrics at the end.
#include "tools/views/entity_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <unordered_map>

#include "tools/support/percentile.hpp"

namespace svt {

namespace {

double as_double(const field_value& v) { return v.as_double(); }

uint64_t key_of(const field_value& v) {
  switch (v.type) {
    case value_type::unsigned_integer: return v.u;
    case value_type::signed_integer: return static_cast<uint64_t>(v.i);
    case value_type::real: {
      const double d = v.d == 0 ? 0.0 : v.d;
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      return bits;
    }
  }
  return 0;
}

std::string text_of(const field_value& v) {
  std::string out;
  append_field_value(out, v);
  return out;
}

// Labels in natural order: runs of digits compare by value ("stream 2" before "stream 10").
bool natural_less(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      std::string_view x = a.substr(i, ie - i), y = b.substr(j, je - j);
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

metric_quantiles quantiles_of(const std::vector<double>& sorted) {
  metric_quantiles q;
  q.min = sorted.front();
  q.max = sorted.back();
  q.p50 = *percentile_of_sorted(sorted, 50);
  q.p90 = *percentile_of_sorted(sorted, 90);
  q.p99 = *percentile_of_sorted(sorted, 99);
  double sum = 0;
  for (const double v : sorted) sum += v;
  q.mean = sum / static_cast<double>(sorted.size());
  return q;
}

// Whether the samples' sum is the same in any order: whole numbers whose
// magnitudes add up to at most 2^53 are summed exactly. No negative zero
// either, which compares equal to zero but prints apart from it, so that
// whichever of the equal values ends up first or last is the same.
bool sum_is_exact(const std::vector<double>& samples) {
  double magnitude = 0;
  for (const double v : samples) {
    if (!(v == std::floor(v)) || (v == 0 && std::signbit(v))) return false;
    magnitude += std::fabs(v);
  }
  return magnitude <= 9007199254740992.0;
}

// Puts in place, as a sort would, the values quantiles_of() reads: both
// ends and the two ranks around each quantile (percentile_of_sorted's),
// taken in rising order: each leaves the larger values after its rank, so
// the next one searches only those; a rank right after the last one placed
// is the least of the rest. A rank below `from` is one placed already
// (neighbouring quantiles share ranks in short lists).
void select_quantile_ranks(std::vector<double>& samples) {
  const std::size_t n = samples.size();
  const auto at = [&](std::size_t i) { return samples.begin() + static_cast<std::ptrdiff_t>(i); };
  std::size_t from = 0;
  const auto place = [&](std::size_t rank) {
    if (rank < from || rank >= n) return;
    if (rank == from) {
      std::iter_swap(at(rank), std::min_element(at(rank), samples.end()));
    } else {
      std::nth_element(at(from), at(rank), samples.end());
    }
    from = rank + 1;
  };
  place(0);
  for (const double p : {50.0, 90.0, 99.0}) {
    const auto below = static_cast<std::size_t>(std::floor(p / 100 * static_cast<double>(n - 1)));
    place(below);
    place(below + 1);
  }
  if (from < n) std::iter_swap(at(n - 1), std::max_element(at(from), samples.end()));
}

// A distribution metric from its samples (sorted here). Without
// `keep_samples` the metric keeps none, and the samples are only sorted when
// their sum depends on the order the mean adds them in.
metric distribution(std::string name, std::string unit, metric_direction d, std::vector<double> samples,
                    bool keep_samples = true) {
  metric m;
  m.name = std::move(name);
  m.unit = std::move(unit);
  m.direction = d;
  if (keep_samples || !sum_is_exact(samples)) {
    std::sort(samples.begin(), samples.end());
  } else if (!samples.empty()) {
    select_quantile_ranks(samples);
  }
  m.count = samples.size();
  if (!samples.empty()) {
    m.quantiles = quantiles_of(samples);
    m.value = m.quantiles->mean;
  }
  if (keep_samples) m.samples = std::move(samples);
  return m;
}

metric single(std::string name, std::string unit, metric_direction d, uint64_t count, double value) {
  metric m;
  m.name = std::move(name);
  m.unit = std::move(unit);
  m.direction = d;
  m.count = count;
  m.value = value;
  return m;
}

}  // namespace

const metric* entity_result::find(std::string_view name) const {
  for (const metric& m : metrics)
    if (m.name == name) return &m;
  return nullptr;
}

std::vector<std::string> entity_kinds() {
  std::vector<std::string> out;
  for (const std::string_view k : timeline_entity_kinds()) out.emplace_back(k);
  return out;
}

class entity_metrics_builder::collector final : public timeline_sink {
 public:
  explicit collector(const entity_metrics_options& options) : options_(options), also_(options.also) {}

  void set_mapper(const timeline_mapper* mapper) { mapper_ = mapper; }

  void process(uint32_t pid, std::string_view name, uint32_t sort) override {
    if (pid >= processes_.size()) processes_.resize(pid + 1);
    processes_[pid] = std::string(name);
    if (also_) also_->process(pid, name, sort);
  }
  void thread(track_ref track, std::string_view name, uint32_t sort) override {
    if (also_) also_->thread(track, name, sort);
  }
  void instant(const instant_piece& p) override {
    if (also_) also_->instant(p);
  }

  void event(const walk_event& ev, std::string_view group, bool decoded, bool failure) override {
    failure_now_ = failure;
    if (also_) also_->event(ev, group, decoded, failure);
  }

  void span(const span_piece& p) override {
    take_span(p);
    if (also_) also_->span(p);
  }
  void counter(const counter_piece& p) override {
    take_counter(p);
    if (also_) also_->counter(p);
  }
  void failure(const failure_piece& p) override {
    take_failure(p);
    if (also_) also_->failure(p);
  }
  void step(const step_piece& p) override {
    take_step(p);
    if (also_) also_->step(p);
  }

 private:
  void take_span(const span_piece& p) {
    if (p.entity_index == kNoEntity || p.rule == nullptr) return;
    book& b = entity(p.entity_index, *p.rule, p.entity, p.group, p.track.pid);
    const rule_action action = p.rule->action;
    const uint64_t rank = rank_of(*p.rule);
    if (action == rule_action::transition) {
      // The time in a state: from its change to the next one; the last state
      // lasts until the end of the walk, and a first change whose earlier
      // state the record names says the walk began in it.
      uint64_t from = p.begin.ts, to = p.end.ts;
      if (p.status == span_status::no_end) to = std::max(mapper_->latest(), from);
      if (p.status == span_status::no_start) {
        if (!p.state) return;
        from = mapper_->origin();
      }
      state_book& s = b.states[p.kind];
      s.rank = std::min(s.rank, rank);
      // States in the order of their values; named by the title without its "state ".
      std::string_view title = p.title;
      if (title.rfind("state ", 0) == 0) title.remove_prefix(6);
      state_time& t = s.by_value[{p.state ? as_double(*p.state) : 0.0, std::string(title)}];
      t.ns += to >= from ? to - from : 0;
      ++t.spans;
      return;
    }
    if (action == rule_action::window) {
      if (p.status != span_status::complete) return;
      window_book& w = b.windows[p.kind];
      w.rank = std::min(w.rank, rank);
      w.durations.push_back(ns(p.end.ts - p.begin.ts));
      return;
    }
    kind_book& k = book_of(b.kinds, b.kinds_seen, p.kind);
    k.rank = std::min(k.rank, rank);
    if (p.status == span_status::complete) k.durations.push_back(ns(p.end.ts - p.begin.ts));
    // Ends, by outcome: a complete span's closing rule, or an end without a start.
    const timeline_rule* closing = p.status == span_status::complete ? p.closing
                                   : p.status == span_status::no_start ? p.rule : nullptr;
    if (closing == nullptr) return;
    ++k.ends;
    if (closing->outcome.empty()) return;
    outcome_book& o = book_of(k.outcomes, k.outcomes_seen, closing->outcome);
    o.loss = closing->loss;
    o.rank = std::min(o.rank, rank_of(*closing));
    if (o.count > 0 && p.end.ts >= o.last && p.end.ts - o.last > o.gap) {
      o.gap = p.end.ts - o.last;
      o.gap_at = o.last;
    }
    ++o.count;
    o.last = p.end.ts;
  }

  void take_counter(const counter_piece& p) {
    if (p.entity_index == kNoEntity || p.rule == nullptr) return;
    book& b = entity(p.entity_index, *p.rule, p.entity, p.group, p.track.pid);
    // Rules that move one counter line (a level set by several events) are one metric.
    counter_book& c = counter_of(b, *p.rule);
    if (c.rule == nullptr) c.rule = p.rule;
    c.rank = std::min(c.rank, rank_of(*p.rule));
    ++c.count;
    if (p.rule->form == counter_form::total) {
      c.sum += as_double(p.sample);
      if (p.asked && !failure_now_) {
        ++c.asked;
        if (as_double(p.sample) < as_double(*p.asked)) ++c.short_ones;
      }
      return;
    }
    const double v = as_double(p.value);
    if (c.samples.empty()) {
      c.first = p.at.ts;
    } else {
      c.weighted += c.last_value * static_cast<double>(p.at.ts - c.last);
    }
    c.samples.push_back(v);
    c.last = p.at.ts;
    c.last_value = v;
  }

  void take_failure(const failure_piece& p) {
    if (p.entity_index == kNoEntity || p.rule == nullptr) return;
    book& b = entity(p.entity_index, *p.rule, p.entity, p.group, p.pid);
    ++b.failures;
    failure_book& f = b.failed[std::string(p.title)];
    f.rank = std::min(f.rank, rank_of(*p.rule));
    ++f.count;
  }

  void take_step(const step_piece& p) {
    if (p.entity_index == kNoEntity || p.rule == nullptr) return;
    book& b = entity(p.entity_index, *p.rule, p.entity, p.group, p.pid);
    const auto steps = timeline_journey_steps();
    const std::size_t index = step_of(*p.rule);
    if (index >= steps.size()) return;
    journey_book& j = b.journey;
    j.seen = true;
    const uint64_t key = key_of(p.key);
    auto it = j.in_flight.find(key);
    if (it == j.in_flight.end()) {
      if (j.in_flight.size() >= options_.max_frames_in_flight && !j.age.empty()) {
        // The frame that started first is given up, so memory stays bounded
        // when a trace loses the last steps of many frames.
        const auto oldest = j.in_flight.find(j.age.front());
        tell_frame(b, oldest->second, "given up", false);
        j.in_flight.erase(oldest);
        j.age.pop_front();
        ++j.given_up;
      }
      j.age.push_back(key);
      frame f;
      f.key = text_of(p.key);
      f.value = p.key;
      f.at.assign(steps.size(), std::nullopt);
      f.age = std::prev(j.age.end());
      it = j.in_flight.emplace(key, std::move(f)).first;
    }
    frame& f = it->second;
    if (!f.at[index]) f.at[index] = p.at.ts;
    if (p.rule->outcome.empty()) return;
    tell_frame(b, f, p.rule->outcome, true);
    finish_frame(j, f, p.rule->outcome);
    j.age.erase(f.age);
    j.in_flight.erase(it);
  }


 public:
  // The frames still in flight at the end of the walk, oldest first, to the
  // frames hook; the journey keeps counting them as unfinished.
  void unfinished_frames() const {
    if (!options_.frames) return;
    for (const book& b : books_) {
      if (!b.used) continue;
      for (const uint64_t key : b.journey.age) tell_frame(b, b.journey.in_flight.at(key), "unfinished", false);
    }
  }

  entity_metrics_result result() {
    entity_metrics_result r;
    r.origin = mapper_->origin();
    r.duration = (mapper_->latest() - mapper_->origin()) * options_.ns_per_unit;
    r.kinds = entity_kinds();
    r.timeline = mapper_->counts();
    for (book& b : books_) {
      if (!b.used) continue;
      r.entities.push_back(result_of(b, static_cast<double>(r.duration)));
    }
    const auto kinds = timeline_entity_kinds();
    const auto kind_rank = [&](const std::string& k) { return std::find(kinds.begin(), kinds.end(), k) - kinds.begin(); };
    std::stable_sort(r.entities.begin(), r.entities.end(), [&](const entity_result& a, const entity_result& b) {
      if (a.kind != b.kind) return kind_rank(a.kind) < kind_rank(b.kind);
      if (a.process != b.process) return natural_less(a.process, b.process);
      return natural_less(a.label, b.label);
    });
    return r;
  }

 private:
  static constexpr uint64_t kLast = UINT64_MAX;

  struct outcome_book {
    uint64_t count = 0, last = 0, gap = 0, gap_at = 0;
    uint64_t rank = kLast;
    bool loss = false;
  };
  // A book of `books` by its name, found first among the names `seen` by
  // where their text lies: span kinds and outcomes are the rules table's
  // texts, so the same name comes at the same place (the map decides when
  // it does not, and its entries stay put).
  template <class Book>
  static Book& book_of(std::map<std::string_view, Book>& books, std::vector<std::pair<std::string_view, Book*>>& seen,
                       std::string_view name) {
    for (const auto& [text, found] : seen)
      if (text.data() == name.data() && text.size() == name.size()) return *found;
    Book& b = books[name];
    seen.emplace_back(name, &b);
    return b;
  }

  struct kind_book {
    uint64_t rank = kLast;
    std::vector<double> durations;
    uint64_t ends = 0;
    std::map<std::string_view, outcome_book> outcomes;
    std::vector<std::pair<std::string_view, outcome_book*>> outcomes_seen;
  };
  struct state_time {
    uint64_t ns = 0, spans = 0;
  };
  struct state_book {
    uint64_t rank = kLast;
    std::map<std::pair<double, std::string>, state_time> by_value;
  };
  struct window_book {
    uint64_t rank = kLast;
    std::vector<double> durations;
  };
  struct counter_book {
    const timeline_rule* rule = nullptr;  // the first that moved it: its form and unit
    uint64_t rank = kLast;
    uint64_t count = 0;
    double sum = 0;                     // totals: of the events' own values
    uint64_t asked = 0, short_ones = 0;  // totals with a requested size
    std::vector<double> samples;        // levels
    uint64_t first = 0, last = 0;
    double last_value = 0, weighted = 0;
  };
  struct failure_book {
    uint64_t rank = kLast;
    uint64_t count = 0;
  };
  struct frame {
    std::string key;
    field_value value;  // the key as the record gave it
    std::vector<std::optional<uint64_t>> at;  // absolute, by step
    std::list<uint64_t>::iterator age;
  };
  struct journey_book {
    bool seen = false;
    std::unordered_map<uint64_t, frame> in_flight;
    std::list<uint64_t> age;  // keys in flight, oldest first
    uint64_t followed = 0, partial = 0, given_up = 0;
    std::map<std::string, std::vector<double>, std::less<>> stages;  // "A -> B" -> ns
    // The samples of the stage from step a to step b at [a * steps + b], as
    // found in `stages` (whose entries stay put); empty until the first.
    std::vector<std::vector<double>*> stage_of;
    std::vector<double> totals;
    std::vector<journey_frame> slowest;  // slowest first
  };
  struct book {
    bool used = false;
    std::string_view kind;
    std::string label, group;
    uint32_t pid = 0;
    uint64_t failures = 0;
    std::map<std::string_view, kind_book> kinds;
    std::vector<std::pair<std::string_view, kind_book*>> kinds_seen;
    std::map<std::string_view, state_book> states;
    std::map<std::string_view, window_book> windows;
    std::map<std::string_view, counter_book> counters;
    // The counter line of each rule that moved one, as found in `counters`
    // (whose entries stay put): an entity has a few.
    std::vector<std::pair<const timeline_rule*, counter_book*>> counter_rules;
    std::map<std::string, failure_book> failed;
    journey_book journey;
  };

  static counter_book& counter_of(book& b, const timeline_rule& rule) {
    for (const auto& [r, c] : b.counter_rules)
      if (r == &rule) return *c;
    counter_book& c = b.counters[rule.name];
    b.counter_rules.emplace_back(&rule, &c);
    return c;
  }

  double ns(uint64_t ticks) const { return static_cast<double>(ticks) * static_cast<double>(options_.ns_per_unit); }

  static uint64_t rank_of(const timeline_rule& r) { return static_cast<uint64_t>(&r - timeline_rules().data()); }

  // The index of the rule's step in timeline_journey_steps(); past its end
  // when the rule has none.
  std::size_t step_of(const timeline_rule& rule) {
    const auto steps = timeline_journey_steps();
    const auto rank = static_cast<std::size_t>(rank_of(rule));
    if (rank >= timeline_rules().size())  // not the table's: looked up each time
      return static_cast<std::size_t>(std::find(steps.begin(), steps.end(), rule.step) - steps.begin());
    if (step_by_rank_.empty()) {
      const auto rules = timeline_rules();
      for (const timeline_rule& r : rules)
        step_by_rank_.push_back(
            static_cast<uint16_t>(std::find(steps.begin(), steps.end(), r.step) - steps.begin()));
    }
    return step_by_rank_[rank];
  }

  book& entity(uint32_t index, const timeline_rule& rule, std::string_view label, std::string_view group,
               uint32_t pid) {
    if (index >= book_at_.size()) {
      books_.resize(std::max<std::size_t>(books_.size(), index + 1));
      book_at_.reserve(books_.size());
      while (book_at_.size() < books_.size()) book_at_.push_back(&books_[book_at_.size()]);
    }
    book& b = *book_at_[index];
    if (!b.used) {
      b.used = true;
      b.kind = rule.entity->kind;
      b.label = std::string(label);
      b.group = std::string(group);
      b.pid = pid;
    }
    return b;
  }

  // To the frames hook: a frame leaving its journey, `finished` by a last step.
  void tell_frame(const book& b, const frame& f, std::string_view outcome, bool finished) const {
    if (!options_.frames) return;
    journey_row row;
    row.entity = b.label;
    row.group = b.group;
    row.frame = &f.value;
    row.steps = f.at;
    row.outcome = outcome;
    row.finished = finished;
    options_.frames(row);
  }

  void finish_frame(journey_book& j, frame& f, std::string_view outcome) {
    const auto steps = timeline_journey_steps();
    // Times between consecutive steps seen, in step order.
    std::optional<std::size_t> previous;
    for (std::size_t i = 0; i < f.at.size(); ++i) {
      if (!f.at[i]) continue;
      if (previous) {
        // A stage is named and found in `stages` once, then by its steps.
        if (j.stage_of.empty()) j.stage_of.assign(steps.size() * steps.size(), nullptr);
        std::vector<double>*& samples = j.stage_of[*previous * steps.size() + i];
        if (samples == nullptr) {
          std::string& name = stage_name_;
          name.assign("journey: ").append(steps[*previous]).append(" -> ").append(steps[i]);
          auto stage = j.stages.find(name);
          if (stage == j.stages.end()) stage = j.stages.emplace(name, std::vector<double>()).first;
          samples = &stage->second;
        }
        samples->push_back(ns(*f.at[i] - *f.at[*previous]));
      }
      previous = i;
    }
    if (!f.at[0]) {
      ++j.partial;
      return;
    }
    ++j.followed;
    const uint64_t begin = *f.at[0];
    uint64_t end = begin;
    for (const auto& t : f.at)
      if (t) end = std::max(end, *t);
    j.totals.push_back(ns(end - begin));
    if (j.slowest.size() >= options_.slowest && (options_.slowest == 0 || j.slowest.back().total >= end - begin))
      return;
    journey_frame s;
    s.frame = f.key;
    s.begin = begin;  // absolute ticks here; made relative, in ns, in the result
    s.total = (end - begin) * options_.ns_per_unit;
    s.outcome = std::string(outcome);
    for (const auto& t : f.at)
      s.steps.push_back(t ? std::optional<uint64_t>((*t - begin) * options_.ns_per_unit) : std::nullopt);
    // Slowest first; of equal totals, the earlier frame first.
    const auto at = std::upper_bound(j.slowest.begin(), j.slowest.end(), s.total,
                                     [](uint64_t total, const journey_frame& x) { return total > x.total; });
    j.slowest.insert(at, std::move(s));
    if (j.slowest.size() > options_.slowest) j.slowest.pop_back();
  }

  entity_result result_of(book& b, double duration) {
    entity_result e;
    e.kind = std::string(b.kind);
    e.group = b.group;
    e.process = b.pid < processes_.size() ? processes_[b.pid] : b.group;
    e.label = b.label;
    e.failures = b.failures;
    const double seconds = duration / 1e9;
    // Each group of metrics with the table position of the rule that made it.
    std::vector<std::pair<uint64_t, std::vector<metric>>> groups;

    for (auto& [kind, k] : b.kinds) {
      std::vector<metric> ms;
      ms.push_back(distribution(std::string(kind), "ns", metric_direction::higher_is_worse, std::move(k.durations),
                                  options_.keep_samples));
      std::vector<std::pair<uint64_t, std::string_view>> order;
      for (const auto& [name, o] : k.outcomes) order.emplace_back(o.rank, name);
      std::sort(order.begin(), order.end());
      for (const auto& [rank, name] : order) {
        const outcome_book& o = k.outcomes.at(name);
        const std::string base = std::string(kind) + ": " + std::string(name);
        const auto good = o.loss ? metric_direction::higher_is_worse : metric_direction::lower_is_worse;
        ms.push_back(single(base, "per_s", good, o.count, seconds > 0 ? static_cast<double>(o.count) / seconds : 0));
        ms.push_back(single(base + " %", "percent", good, o.count,
                            k.ends ? 100.0 * static_cast<double>(o.count) / static_cast<double>(k.ends) : 0));
        if (!o.loss && o.count > 1) {
          metric gap = single(base + " gap", "ns", metric_direction::higher_is_worse, o.count,
                              ns(o.gap));
          gap.at = (o.gap_at - mapper_->origin()) * options_.ns_per_unit;
          ms.push_back(std::move(gap));
        }
      }
      groups.emplace_back(k.rank, std::move(ms));
    }
    for (auto& [kind, s] : b.states) {
      std::vector<metric> ms;
      for (const auto& [state, t] : s.by_value) {
        const std::string base = std::string(kind) + ": " + state.second;
        ms.push_back(single(base, "ns", metric_direction::neutral, t.spans, ns(t.ns)));
        ms.push_back(single(base + " %", "percent", metric_direction::neutral, t.spans,
                            duration > 0 ? 100.0 * ns(t.ns) / duration : 0));
      }
      groups.emplace_back(s.rank, std::move(ms));
    }
    for (auto& [kind, w] : b.windows) {
      std::vector<metric> ms;
      double inside = 0;
      for (const double d : w.durations) inside += d;
      const uint64_t n = w.durations.size();
      metric m = distribution(std::string(kind), "ns", metric_direction::higher_is_worse, std::move(w.durations),
                              options_.keep_samples);
      m.value = inside;
      ms.push_back(std::move(m));
      ms.push_back(single(std::string(kind) + " %", "percent", metric_direction::higher_is_worse, n,
                          duration > 0 ? 100.0 * inside / duration : 0));
      groups.emplace_back(w.rank, std::move(ms));
    }
    for (auto& [counter_name, c] : b.counters) {
      const timeline_rule* rule = c.rule;
      std::vector<metric> ms;
      const std::string name(rule->name);
      const std::string unit(rule->unit);
      if (rule->form == counter_form::total) {
        ms.push_back(single(name, unit, metric_direction::neutral, c.count, c.sum));
        const bool bytes = rule->unit == "bytes";
        ms.push_back(single(name + "/s", bytes ? "bit_s" : unit.empty() ? "per_s" : unit + "_per_s", metric_direction::neutral, c.count,
                            seconds > 0 ? c.sum * (bytes ? 8 : 1) / seconds : 0));
        if (!rule->asked.empty()) {
          ms.push_back(single(name + ": short", "transfers", metric_direction::higher_is_worse, c.asked,
                              static_cast<double>(c.short_ones)));
          ms.push_back(single(name + ": short %", "percent", metric_direction::higher_is_worse, c.asked,
                              c.asked ? 100.0 * static_cast<double>(c.short_ones) / static_cast<double>(c.asked) : 0));
        }
      } else {
        // A level's mean weighs each value by how long it stood, up to the
        // last sample; a single sample is its own mean.
        const double span = static_cast<double>(c.last - c.first);
        const double mean = span > 0 ? c.weighted / span : c.samples.empty() ? 0 : c.samples.back();
        metric m = distribution(name, unit, metric_direction::neutral, std::move(c.samples), options_.keep_samples);
        m.value = mean;
        ms.push_back(std::move(m));
      }
      groups.emplace_back(c.rank, std::move(ms));
    }
    for (const auto& [title, f] : b.failed) {
      groups.emplace_back(f.rank, std::vector<metric>{single("failures: " + title, "events",
                                                             metric_direction::higher_is_worse, f.count,
                                                             static_cast<double>(f.count))});
    }
    std::stable_sort(groups.begin(), groups.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (auto& [rank, ms] : groups)
      for (metric& m : ms) e.metrics.push_back(std::move(m));

    journey_book& j = b.journey;
    if (j.seen) {
      const auto steps = timeline_journey_steps();
      entity_journey out;
      for (const std::string_view s : steps) out.steps.emplace_back(s);
      out.followed = j.followed;
      out.partial = j.partial;
      out.unfinished = j.in_flight.size();
      out.given_up = j.given_up;
      for (journey_frame& f : j.slowest) f.begin = (f.begin - mapper_->origin()) * options_.ns_per_unit;
      out.slowest = std::move(j.slowest);
      // Stages in step order: by the position of their first step, then their last.
      std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string>> order;
      for (const auto& [name, samples] : j.stages) {
        const auto arrow = name.find(" -> ");
        const std::string_view from = std::string_view(name).substr(9, arrow - 9);
        const std::string_view to = std::string_view(name).substr(arrow + 4);
        order.push_back({{static_cast<std::size_t>(std::find(steps.begin(), steps.end(), from) - steps.begin()),
                          static_cast<std::size_t>(std::find(steps.begin(), steps.end(), to) - steps.begin())},
                         name});
      }
      std::sort(order.begin(), order.end());
      for (const auto& [at, name] : order)
        e.metrics.push_back(distribution(name, "ns", metric_direction::higher_is_worse, std::move(j.stages[name]),
                                          options_.keep_samples));
      if (!j.totals.empty() || j.followed > 0)
        e.metrics.push_back(distribution("journey: total", "ns", metric_direction::higher_is_worse, std::move(j.totals),
                                          options_.keep_samples));
      e.journey = std::move(out);
    }
    return e;
  }

  const entity_metrics_options& options_;
  const timeline_mapper* mapper_ = nullptr;
  timeline_sink* also_ = nullptr;
  std::deque<book> books_;  // by entity; a deque, as books stay put
  std::vector<book*> book_at_;  // the same, by entity without the deque's indexing
  std::vector<std::string> processes_;
  bool failure_now_ = false;
  std::string stage_name_;  // finish_frame()'s, for the lookup
  std::vector<uint16_t> step_by_rank_;  // step_of()'s, by the rule's place in the table
};

entity_metrics_builder::entity_metrics_builder(entity_metrics_options options)
    : options_(std::move(options)) {
  collector_ = std::make_unique<collector>(options_);
  timeline_options t = options_.timeline;
  t.keep_records = false;
  t.all_counters = true;
  t.names = options_.names;
  mapper_ = std::make_unique<timeline_mapper>(*collector_, std::move(t));
  collector_->set_mapper(mapper_.get());
}

entity_metrics_builder::~entity_metrics_builder() = default;

void entity_metrics_builder::add(name_info& name, const walk_event& ev, const field_capture* fields,
                                 std::string_view decode_error, uint64_t seq,
                                 std::span<const rule_reading> readings) {
  mapper_->add(name, ev, fields, {}, decode_error, seq, record_text::printed, readings);
}

void entity_metrics_builder::set_file(uint32_t file, std::string label) {
  mapper_->set_file(file, std::move(label), true);
}

bool entity_metrics_builder::reads_fields(const char* name) {
  return name != nullptr && timeline_reads_fields(name, true);
}

void entity_metrics_builder::finish() {
  mapper_->finish();
  collector_->unfinished_frames();
}

entity_metrics_result entity_metrics_builder::take_result() { return collector_->result(); }

}  // namespace svt
