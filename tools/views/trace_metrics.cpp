#include "tools/views/trace_metrics.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <tuple>
#include <unordered_map>

#include "tools/views/report.hpp"  // bucket_axis

namespace svt {

namespace {

// Time buckets for the burstiness of counts: between half and all of them
// are in use at the end, enough to see how a count varies over the trace.
constexpr std::size_t kBuckets = 64;
// The metrics stay bounded whatever the trace names: past this many names
// the rest share one row.
constexpr std::size_t kMaxNames = 5000;

// How many times more the counts of full buckets vary than a Poisson count
// of their mean would (the index of dispersion), at least 1. Buckets after
// `full` are partial or unused.
double dispersion_of(const std::vector<double>& buckets, std::size_t full) {
  full = std::min(full, buckets.size());
  if (full < 4) return 1;
  double sum = 0;
  for (std::size_t i = 0; i < full; ++i) sum += buckets[i];
  const double mean = sum / static_cast<double>(full);
  if (mean <= 0) return 1;
  double squares = 0;
  for (std::size_t i = 0; i < full; ++i) squares += (buckets[i] - mean) * (buckets[i] - mean);
  return std::max(1.0, squares / static_cast<double>(full - 1) / mean);
}

// The trace's own metrics take their direction and unit from their family.
void set_kind(compared_metric& m, metric_kind kind) {
  const metric_family& f = family_of(kind);
  m.kind = kind;
  m.direction = f.direction;
  m.unit = f.unit;
}

}  // namespace

class trace_metrics::collector : public timeline_sink {
 public:
  explicit collector(trace_metrics_options o) : options_(std::move(o)), axis_(kBuckets) {}

  void attach(const timeline_mapper* m) { mapper_ = m; }

  void process(uint32_t, std::string_view, uint32_t) override {}
  void thread(track_ref, std::string_view, uint32_t) override {}
  void instant(const instant_piece&) override {}
  void counter(const counter_piece&) override {}

  void event(const walk_event& ev, std::string_view group, bool, bool failure) override {
    if (ev.name == nullptr) return;  // an id no library names has no type to compare
    const uint64_t now = mapper_->latest();
    if (!started_) {
      started_ = true;
      axis_.start(now);
    }
    ++events_;
    const std::size_t b = axis_.bucket(now);
    row& r = row_of(ev.name, group);
    ++r.count;
    ++(*r.counts)[b];
    if (failure) {
      ++r.failures;
      ++(*r.failure_counts)[b];
    }
  }

  void span(const span_piece& p) override {
    // Ends by outcome over time, for how bursty an entity's count of them
    // is (frames dropped come in runs): keyed as the entity metric names it.
    const timeline_rule* closing = p.status == span_status::complete ? p.closing
                                   : p.status == span_status::no_start ? p.rule : nullptr;
    if (closing != nullptr && !closing->outcome.empty() && started_) {
      key_.assign(p.group).append(1, '\n').append(p.entity).append(": ").append(p.kind).append(": ").append(
          closing->outcome);
      auto it = outcome_index_.find(key_);
      if (it == outcome_index_.end() && outcome_index_.size() < kMaxNames) {
        it = outcome_index_.emplace(key_, &series_.emplace_back()).first;
        axis_.attach(*it->second);
      }
      if (it != outcome_index_.end()) ++(*it->second)[axis_.bucket(p.end.ts)];
    }
    if (p.status != span_status::complete) return;
    key_.assign(p.kind).append(1, '\n').append(p.group);
    auto it = span_index_.find(key_);
    if (it == span_index_.end()) {
      it = span_index_.emplace(key_, spans_.size()).first;
      spans_.push_back(span_samples{std::string(p.kind), std::string(p.group), {}});
    }
    spans_[it->second].samples.push_back(static_cast<double>(p.end.ts - p.begin.ts) *
                                         static_cast<double>(options_.ns_per_unit));
  }

  // How bursty the ends of `subject` ("entity: kind: outcome") are, or the
  // failures of the event titled as in "entity: failures: TITLE"; 1 when not known.
  double entity_dispersion(const std::string& group, const std::string& subject) const {
    if (!started_) return 1;
    const std::size_t full = axis_.bucket(mapper_->latest());
    if (const auto it = outcome_index_.find(group + '\n' + subject); it != outcome_index_.end())
      return dispersion_of(*it->second, full);
    const auto at = subject.find(": failures: ");
    if (at == std::string::npos) return 1;
    const std::string title = subject.substr(at + 12);
    for (const row& r : rows_) {
      if (r.group == group && r.name.size() > title.size() && r.name.ends_with("/" + title))
        return dispersion_of(*r.failure_counts, full);
    }
    return 1;
  }

  metric_set take() {
    metric_set set;
    set.source = options_.source;
    set.events = events_;
    set.seconds = started_ ? static_cast<double>(mapper_->latest() - axis_.origin()) *
                                 static_cast<double>(options_.ns_per_unit) / 1e9
                           : 0;
    // Buckets before the one the last event fell into are whole.
    const std::size_t full = started_ ? axis_.bucket(mapper_->latest()) : 0;
    for (const row& r : rows_) {
      compared_metric m;
      m.group = r.group;
      m.subject = r.name;
      set_kind(m, metric_kind::event_rate);
      m.count = r.count;
      m.exposure = set.seconds;
      m.dispersion = dispersion_of(*r.counts, full);
      set.metrics.push_back(m);
      if (!r.fails) continue;
      set_kind(m, metric_kind::failure_rate);
      m.count = r.failures;
      m.dispersion = dispersion_of(*r.failure_counts, full);
      set.metrics.push_back(m);
      if (!r.sometimes) continue;
      set_kind(m, metric_kind::failure_share);
      m.exposure = static_cast<double>(r.count);
      set.metrics.push_back(m);
    }
    for (span_samples& k : spans_) {
      compared_metric m;
      set_kind(m, metric_kind::span_duration);
      m.group = k.group;
      m.subject = k.kind;
      m.samples = std::move(k.samples);
      std::sort(m.samples.begin(), m.samples.end());
      set.metrics.push_back(std::move(m));
    }
    spans_.clear();
    span_index_.clear();
    return set;
  }

 private:
  struct row {
    std::string name, group;
    bool fails = false;      // the table marks some events of this type as failures
    bool sometimes = false;  // ... by a field's value, so not every one
    uint64_t count = 0, failures = 0;
    std::vector<double>* counts = nullptr;
    std::vector<double>* failure_counts = nullptr;
  };

  row& row_of(const char* name, std::string_view group) {
    if (auto it = by_pointer_.find(name); it != by_pointer_.end()) return rows_[it->second];
    std::string text = name;
    auto it = by_text_.find(text);
    if (it == by_text_.end()) {
      if (rows_.size() >= kMaxNames) {
        text = "(other names)";
        it = by_text_.find(text);
      }
    }
    if (it == by_text_.end()) {
      it = by_text_.emplace(text, rows_.size()).first;
      row r;
      r.name = text;
      r.group = rows_.size() >= kMaxNames ? std::string() : std::string(group);
      for (const timeline_rule& rule : timeline_rules_for(text)) {
        if (rule.action != rule_action::failure) continue;
        r.fails = true;
        r.sometimes |= !rule.field.empty();
      }
      r.counts = &series_.emplace_back();
      axis_.attach(*r.counts);
      r.failure_counts = &series_.emplace_back();
      axis_.attach(*r.failure_counts);
      rows_.push_back(std::move(r));
    }
    by_pointer_.emplace(name, it->second);
    return rows_[it->second];
  }

  trace_metrics_options options_;
  mutable bucket_axis axis_;  // bucket() of a time already seen does not change it
  const timeline_mapper* mapper_ = nullptr;
  bool started_ = false;
  uint64_t events_ = 0;
  std::deque<std::vector<double>> series_;  // the buckets keep pointers into it
  std::vector<row> rows_;
  std::unordered_map<const char*, std::size_t> by_pointer_;
  std::unordered_map<std::string, std::size_t> by_text_;
  struct span_samples {
    std::string kind, group;
    std::vector<double> samples;
  };
  std::vector<span_samples> spans_;
  std::unordered_map<std::string, std::size_t> span_index_;  // "kind\ngroup"
  std::string key_;
  std::unordered_map<std::string, std::vector<double>*> outcome_index_;  // "group\nentity: kind: outcome"
};

namespace {

// An entity's metric as a comparison takes it: samples are compared as a
// distribution, counts per second and counts among attempts as ratios, and
// any other figure is shown only.
void add_entity_metric(metric_set& set, const entity_result& e, const metric& m,
                       const std::function<double(const std::string&, const std::string&)>& dispersion) {
  compared_metric c;
  c.group = e.process;
  c.subject = e.label + ": " + m.name;
  c.direction = m.direction;
  c.unit = m.unit;
  if (!m.samples.empty()) {
    c.kind = m.direction == metric_direction::neutral ? metric_kind::entity_levels : metric_kind::entity_distribution;
    c.samples = m.samples;
  } else if (m.unit == "per_s" || m.unit == "events") {
    c.kind = metric_kind::entity_rate;
    c.unit = "per_s";
    c.count = m.count;
    c.exposure = set.seconds;
    c.dispersion = dispersion(c.group, c.subject);
  } else if (m.unit == "transfers" && m.value) {
    c.kind = metric_kind::entity_share;
    c.unit = "percent";
    c.count = static_cast<uint64_t>(*m.value);
    c.exposure = static_cast<double>(m.count);
  } else if (m.value) {
    c.kind = metric_kind::entity_figure;
    c.value = *m.value;
  } else {
    return;  // no samples and no figure: nothing to put side by side
  }
  set.metrics.push_back(std::move(c));
}

}  // namespace

trace_metrics::trace_metrics(trace_metrics_options options) {
  entity_metrics_options e;
  e.ns_per_unit = options.ns_per_unit;
  e.timeline = options.timeline;
  entities_ = std::make_unique<entity_metrics_builder>(e);
  options.timeline.keep_records = false;
  options.timeline.all_counters = false;
  // Both mappers meet the same bounds on the same events: one warns.
  options.timeline.warn = nullptr;
  collector_ = std::make_unique<collector>(options);
  mapper_ = std::make_unique<timeline_mapper>(*collector_, options.timeline);
  collector_->attach(mapper_.get());
}

trace_metrics::~trace_metrics() = default;

bool trace_metrics::reads_fields(const char* name) { return entity_metrics_builder::reads_fields(name); }

void trace_metrics::add(name_info& name, const walk_event& ev, const field_capture* fields,
                        std::string_view decode_error) {
  mapper_->add(name, ev, fields, {}, decode_error);
  entities_->add(name, ev, fields, decode_error);
}

void trace_metrics::finish() {
  mapper_->finish();
  entities_->finish();
}

metric_set trace_metrics::metrics() {
  metric_set set = collector_->take();
  const entity_metrics_result result = entities_->take_result();
  for (const entity_result& e : result.entities)
    for (const metric& m : e.metrics)
      add_entity_metric(set, e, m, [this](const std::string& group, const std::string& subject) {
        return collector_->entity_dispersion(group, subject);
      });
  std::sort(set.metrics.begin(), set.metrics.end(), [](const compared_metric& a, const compared_metric& b) {
    return std::tie(a.kind, a.group, a.subject) < std::tie(b.kind, b.group, b.subject);
  });
  return set;
}

void gather_metrics(walk& w, trace_metrics& m) {
  walk::decoded_options decoding;
  decoding.wants_fields = &trace_metrics::reads_fields;
  w.for_each_decoded(nullptr, decoding, [&](const walk::decoded_event& e) {
    const bool decoded = e.outcome == decode_outcome::decoded;
    m.add(*e.name, *e.event, e.fields, decoded ? std::string_view{} : std::string_view(outcome_text(e.outcome)));
  });
  m.finish();
}

}  // namespace svt
