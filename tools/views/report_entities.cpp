// The report's per-entity sections: charts per stream, and the entity metrics.
#include "tools/views/report_entities.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <vector>

#include "tools/views/entity_metrics_output.hpp"
#include "tools/views/report.hpp"

namespace svt {

// Series per stream over the report's time axis. What each chart is follows
// from the table's rules, as the metrics do: ends by outcome (a rate), total
// counters (a rate), windows (time inside), and the durations of begin/end
// spans (a mean per bucket, by their end).
class report_entities::panels final : public timeline_sink {
 public:
  explicit panels(const report_entities_options& options) : options_(options), axis_(options.buckets) {}

  void set_mapper(const timeline_mapper* m) { mapper_ = m; }

  void process(uint32_t, std::string_view, uint32_t) override {}
  void thread(track_ref, std::string_view, uint32_t) override {}
  void instant(const instant_piece&) override {}
  void event(const walk_event&, std::string_view, bool, bool) override {
    if (!started_) {
      started_ = true;
      axis_.start(mapper_->latest());
    }
  }

  void span(const span_piece& p) override {
    if (p.rule == nullptr || p.status == span_status::no_end) return;
    panel* e = panel_of(p.entity_index, *p.rule, p.entity, p.group);
    if (e == nullptr) return;
    if (p.rule->action == rule_action::window) {
      line* s = e->known({p.kind.data(), nullptr, 3});
      if (s == nullptr) s = &series_of(*e, {p.kind.data(), nullptr, 3}, std::string(p.kind), "share", 3);
      axis_.spread(s->values, p.begin.ts, p.end.ts);
      return;
    }
    if (p.rule->action != rule_action::begin && p.rule->action != rule_action::end) return;
    const std::size_t b = axis_.bucket(p.end.ts);
    if (p.status == span_status::complete) {
      line* s = e->known({p.kind.data(), nullptr, 4});
      if (s == nullptr) s = &series_of(*e, {p.kind.data(), nullptr, 4}, std::string(p.kind) + " (mean)", "mean", 4);
      s->values[b] += static_cast<double>(p.end.ts - p.begin.ts);
      s->counts[b] += 1;
    }
    const timeline_rule* closing = p.status == span_status::complete ? p.closing : p.rule;
    if (closing != nullptr && !closing->outcome.empty()) {
      const int order = closing->loss ? 1 : 0;
      const series_key key{p.kind.data(), closing->outcome.data(), order};
      line* s = e->known(key);
      if (s == nullptr) s = &series_of(*e, key, std::string(p.kind) + ": " + std::string(closing->outcome), "rate", order);
      s->values[b] += 1;
    }
  }

  void counter(const counter_piece& p) override {
    if (p.rule == nullptr || p.rule->form != counter_form::total) return;
    panel* e = panel_of(p.entity_index, *p.rule, p.entity, p.group);
    if (e == nullptr) return;
    const series_key key{p.rule->name.data(), nullptr, 2};
    line* s = e->known(key);
    if (s == nullptr) s = &series_of(*e, key, std::string(p.rule->name), p.rule->unit == "bytes" ? "bitrate" : "rate", 2);
    s->values[axis_.bucket(p.at.ts)] += p.sample.as_double();
  }

  void finish() {
    if (started_) axis_.bucket(mapper_->latest());
  }

  void write_json(json_writer& w) const {
    w.key("axis").begin_object();
    w.key("width").value(axis_.width()).key("buckets").value(axis_.size());
    w.end_object();
    w.key("panels").begin_array();
    for (const auto& e : panels_) {
      // A panel is for a stream that delivers or receives: one with a rate to show.
      bool rates = false;
      for (const auto& s : e->series) rates |= s->how == "rate" || s->how == "bitrate";
      if (!rates) continue;
      w.begin_object();
      w.key("label").value(e->label).key("group").value(e->group);
      w.key("series").begin_array();
      std::vector<const line*> ordered;
      for (const auto& s : e->series) ordered.push_back(s.get());
      std::stable_sort(ordered.begin(), ordered.end(),
                       [](const line* a, const line* b) { return a->order < b->order; });
      for (const line* s : ordered) {
        w.begin_object();
        w.key("name").value(s->name).key("how").value(s->how);
        w.key("values").begin_array(json_writer::tight);
        for (const double v : s->values) w.number(v);
        w.end_array();
        if (s->how == "mean") {
          w.key("counts").begin_array(json_writer::tight);
          for (const double v : s->counts) w.number(v);
          w.end_array();
        }
        w.end_object();
      }
      w.end_array();
      w.end_object();
    }
    w.end_array();
    w.key("panels_omitted").value(omitted_);
  }

 private:
  struct line {
    std::string name, how;  // how: rate (per second), bitrate (bytes, as bit/s), share (time), mean (sum / count)
    int order = 0;
    std::vector<double> values, counts;
  };
  // What a series is found by after its first piece: where the texts its
  // name is made of lie (the rules table's span kinds, outcomes and counter
  // names, which stay put), and its order. The texts decide when the places
  // do not: series_of() names the series.
  struct series_key {
    const char* a;
    const char* b;
    int order;
    bool operator==(const series_key&) const = default;
  };
  struct panel {
    std::string label, group;
    std::vector<std::unique_ptr<line>> series;
    std::vector<std::pair<series_key, line*>> keys;
    line* known(const series_key& key) const {
      for (const auto& [k, s] : keys)
        if (k == key) return s;
      return nullptr;
    }
  };

  // Panels are for streams: the table's stream entities.
  panel* panel_of(uint32_t index, const timeline_rule& rule, std::string_view label, std::string_view group) {
    if (index == kNoEntity || rule.entity->kind != "stream") return nullptr;
    if (index >= by_entity_.size()) by_entity_.resize(std::size_t{index} + 1, nullptr);
    panel*& e = by_entity_[index];
    if (e == &omitted_panel_) return nullptr;
    if (e != nullptr) return e;
    if (panels_.size() >= options_.max_panels) {
      e = &omitted_panel_;  // counted once
      ++omitted_;
      return nullptr;
    }
    panels_.push_back(std::make_unique<panel>(panel{std::string(label), std::string(group), {}, {}}));
    e = panels_.back().get();
    return e;
  }

  line& series_of(panel& e, const series_key& key, const std::string& name, const char* how, int order) {
    line* found = nullptr;
    for (auto& s : e.series)
      if (s->name == name) {
        found = s.get();
        break;
      }
    if (found == nullptr) {
      auto s = std::make_unique<line>(line{name, how, order, {}, {}});
      axis_.attach(s->values);
      if (s->how == "mean") axis_.attach(s->counts);
      e.series.push_back(std::move(s));
      found = e.series.back().get();
    }
    e.keys.emplace_back(key, found);
    return *found;
  }

  const report_entities_options& options_;
  bucket_axis axis_;
  const timeline_mapper* mapper_ = nullptr;
  bool started_ = false;
  std::vector<std::unique_ptr<panel>> panels_;
  // The panel of each entity by its index; &omitted_panel_: a stream past
  // max_panels (counted in omitted_ when first met); null: not met yet.
  std::vector<panel*> by_entity_;
  panel omitted_panel_;
  uint64_t omitted_ = 0;
};

// Hands each piece to the charts, then to the report's aggregator.
class report_entities::tee final : public timeline_sink {
 public:
  tee(timeline_sink& a, timeline_sink& b) : a_(a), b_(b) {}
  void process(uint32_t pid, std::string_view name, uint32_t sort) override {
    a_.process(pid, name, sort);
    b_.process(pid, name, sort);
  }
  void thread(track_ref t, std::string_view name, uint32_t sort) override {
    a_.thread(t, name, sort);
    b_.thread(t, name, sort);
  }
  void span(const span_piece& p) override { a_.span(p); b_.span(p); }
  void instant(const instant_piece& p) override { a_.instant(p); b_.instant(p); }
  void counter(const counter_piece& p) override { a_.counter(p); b_.counter(p); }
  void event(const walk_event& ev, std::string_view group, bool decoded, bool failure) override {
    a_.event(ev, group, decoded, failure);
    b_.event(ev, group, decoded, failure);
  }
  void step(const step_piece& p) override { a_.step(p); b_.step(p); }
  void failure(const failure_piece& p) override { a_.failure(p); b_.failure(p); }

 private:
  timeline_sink& a_;
  timeline_sink& b_;
};

report_entities::report_entities(report_entities_options options) : options_(std::move(options)) {
  panels_ = std::make_unique<panels>(options_);
  entity_metrics_options m;
  m.ns_per_unit = options_.ns_per_unit;
  m.names = options_.names;
  m.timeline = options_.timeline;
  m.also = panels_.get();
  m.keep_samples = false;  // the page shows quantiles, never the samples
  if (options_.also != nullptr) {
    tee_ = std::make_unique<tee>(*panels_, *options_.also);
    m.also = tee_.get();
  }
  builder_ = std::make_unique<entity_metrics_builder>(std::move(m));
  panels_->set_mapper(&builder_->mapper());
}

report_entities::~report_entities() = default;

void report_entities::add(name_info& name, const walk_event& ev, const field_capture* fields,
                          std::string_view decode_error, std::span<const rule_reading> readings) {
  builder_->add(name, ev, fields, decode_error, 0, readings);
}

void report_entities::finish() {
  builder_->finish();
  panels_->finish();
  result_ = builder_->take_result();
  // The page keeps the busiest entities of each kind (by the samples and
  // events their metrics are made of), in the result's order.
  std::map<std::string, std::vector<std::pair<uint64_t, std::size_t>>> by_kind;
  for (std::size_t i = 0; i < result_.entities.size(); ++i) {
    uint64_t weight = 0;
    for (const metric& m : result_.entities[i].metrics) weight += m.count;
    by_kind[result_.entities[i].kind].push_back({weight, i});
  }
  std::vector<bool> keep(result_.entities.size(), false);
  for (auto& [kind, list] : by_kind) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < list.size() && i < options_.max_per_kind; ++i) keep[list[i].second] = true;
    if (list.size() > options_.max_per_kind) omitted_ += list.size() - options_.max_per_kind;
  }
  std::vector<entity_result> kept;
  for (std::size_t i = 0; i < result_.entities.size(); ++i) {
    if (!keep[i]) continue;
    result_.entities[i].metrics.shrink_to_fit();
    kept.push_back(std::move(result_.entities[i]));
  }
  result_.entities = std::move(kept);
}

void report_entities::write_json(json_writer& w) const {
  w.begin_object();
  panels_->write_json(w);
  w.key("entities_omitted").value(omitted_);
  w.key("metrics");
  write_entity_json(w, result_, {});
  w.end_object();
}

}  // namespace svt
