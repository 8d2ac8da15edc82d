// The timeline mapper: event names by the walk's slot, and one handler per
// rule action over the entity and span books (timeline_books.hpp).
#include "tools/views/timeline.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <unordered_map>

#include "tools/host/names.hpp"
#include "tools/support/decimal.hpp"
#include "tools/support/json_text.hpp"
#include "tools/views/timeline_books.hpp"

namespace svt {

namespace {

uint64_t key_bits(const field_value& v) {
  switch (v.type) {
    case value_type::unsigned_integer: return v.u;
    case value_type::signed_integer: return static_cast<uint64_t>(v.i);
    case value_type::real: {
      const double d = v.d == 0 ? 0.0 : v.d;  // -0 and 0 are one key
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      return bits;
    }
  }
  return 0;
}

// The running sum of a total counter, saturating rather than wrapping.
void add_to_total(field_value& t, const field_value& v) {
  if (t.type == value_type::unsigned_integer && v.type == value_type::unsigned_integer) {
    t.u = v.u > UINT64_MAX - t.u ? UINT64_MAX : t.u + v.u;
  } else if (t.type != value_type::real && v.type != value_type::real &&
             !(t.type == value_type::unsigned_integer && t.u > INT64_MAX)) {
    const int64_t a = t.type == value_type::unsigned_integer ? static_cast<int64_t>(t.u) : t.i;
    const int64_t b = v.type == value_type::unsigned_integer
                          ? static_cast<int64_t>(std::min<uint64_t>(v.u, INT64_MAX)) : v.i;
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) sum = b < 0 ? INT64_MIN : INT64_MAX;
    t = field_value::of_signed(sum);
  } else {
    t = field_value::of_real(t.as_double() + v.as_double());
  }
}

// The index of the pattern's kind among the entity kinds: patterns that
// share a kind name share it, so entities are told apart by a number, not a text.
uint16_t entity_kind_of(const entity_pattern& pattern) {
  const auto kinds = timeline_entity_kinds();
  return static_cast<uint16_t>(std::find(kinds.begin(), kinds.end(), pattern.kind) - kinds.begin());
}

}  // namespace

char* write_field_value(char* p, const field_value& v) {
  switch (v.type) {
    case value_type::unsigned_integer: return write_decimal(p, v.u);
    case value_type::signed_integer: return write_decimal(p, v.i);
    case value_type::real:
      if (!std::isfinite(v.d)) {
        std::memcpy(p, "null", 4);
        return p + 4;
      }
      return std::to_chars(p, p + kMaxFieldValue, v.d).ptr;
  }
  return p;
}

void append_field_value(std::string& out, const field_value& v) {
  char text[kMaxFieldValue];
  out.append(text, write_field_value(text, v));
}

bool failure_rule_holds(const timeline_rule& rule, const field_value* value) {
  if (rule.action != rule_action::failure) return false;
  if (rule.field.empty()) return true;
  return value != nullptr && key_bits(*value) != 0;
}

bool timeline_may_fail(std::string_view event_name) {
  for (const timeline_rule& r : timeline_rules_for(event_name))
    if (r.action == rule_action::failure) return true;
  return false;
}

bool timeline_failure(std::string_view event_name, const field_capture& fields) {
  for (const timeline_rule& r : timeline_rules_for(event_name)) {
    if (r.action != rule_action::failure) continue;
    const field_value* value = nullptr;
    for (const field& f : fields.fields())
      if (!r.field.empty() && f.path == r.field) {
        value = &f.value;
        break;
      }
    if (failure_rule_holds(r, value)) return true;
  }
  return false;
}

void append_state_title(std::string& out, const timeline_rule& rule, const field_value& state,
                        const value_names* names) {
  out += "state ";
  const bool whole = state.type == value_type::signed_integer ||
                     (state.type == value_type::unsigned_integer && state.u <= INT64_MAX);
  if (names != nullptr && whole) {
    const int64_t v = state.type == value_type::signed_integer ? state.i : static_cast<int64_t>(state.u);
    if (const std::string* name = names->find(rule.event, rule.field, v)) {
      out += *name;
      return;
    }
  }
  append_field_value(out, state);
}

namespace {

// find_field's search, out of line: the field at the hint by its text,
// then every field.
[[gnu::noinline]] const field* search_field(std::span<const field> fs, std::string_view path,
                                           timeline_readings::field_hint& hint, bool lasting) {
  if (hint.at >= 0 && static_cast<std::size_t>(hint.at) < fs.size() && fs[hint.at].path == path) {
    hint.path = lasting ? fs[hint.at].path.data() : nullptr;
    return &fs[hint.at];
  }
  for (std::size_t i = 0; i < fs.size() && i < 32767; ++i) {
    if (fs[i].path == path) {
      hint = {static_cast<int16_t>(i), lasting ? fs[i].path.data() : nullptr};
      return &fs[i];
    }
  }
  return nullptr;
}
// The first field whose path is `path` (within the first 32767), trying
// `hint` first; `hint` becomes where it was found. `lasting`: the fields'
// paths are the capture tree's texts (field_capture::texts_last), owned by
// the hints' book: a path at the address the hint kept is its path, which
// most readings find (a layout seen before).
inline const field* find_field(std::span<const field> fs, std::string_view path,
                               timeline_readings::field_hint& hint, bool lasting) {
  if (lasting && hint.at >= 0 && static_cast<std::size_t>(hint.at) < fs.size() &&
      fs[hint.at].path.data() == hint.path && fs[hint.at].path.size() == path.size())
    return &fs[hint.at];
  return search_field(fs, path, hint, lasting);
}

}  // namespace

void timeline_readings::read(std::span<const timeline_rule> rules, const field_capture& fields, hint_book& hints,
                             rule_reading* out) {
  const std::span<const timeline_rule> table = timeline_rules();
  const bool lasting = fields.texts_last();
  // Addresses kept of another capture's texts tell nothing of these.
  if (hints.rules.size() != table.size() || (lasting && hints.owner != fields.paths_owner())) {
    hints.rules.assign(table.size(), field_hints{});
    if (lasting) hints.owner = fields.paths_owner();
  }
  const std::span<const field> fs = fields.fields();
  // A name's rules are a run of the table's (timeline_rules_for): their
  // hints are at the run's place. Rules from elsewhere (none are) keep none.
  const std::less<const timeline_rule*> before;  // a total order, also for pointers elsewhere
  const bool listed = !rules.empty() && !before(rules.data(), table.data()) &&
                      !before(table.data() + table.size(), rules.data() + rules.size());
  field_hints* h = listed ? hints.rules.data() + (rules.data() - table.data()) : nullptr;
  // The record's layout, where its paths are the tree's texts: its last
  // field's path belongs to one node of the capture's tree, which fixes
  // every piece, and so every field, before it.
  const char* const layout = lasting && !fs.empty() ? fs.back().path.data() : nullptr;
  for (const timeline_rule& r : rules) {
    if (!listed) {
      hints.spare = {};
      h = &hints.spare;
    }
    rule_reading& d = *out++;
    if (layout == nullptr || h->layout != layout) {
      // Another layout than last time: where its fields lie, looked for
      // (by the hints) and kept for the records of this layout.
      const auto place = [&](std::string_view path, field_hint& hint) -> int16_t {
        const field* f = path.empty() ? nullptr : find_field(fs, path, hint, lasting);
        return f == nullptr ? -1 : static_cast<int16_t>(f - fs.data());
      };
      h->keys_named = 0;
      for (; h->keys_named < 2 && !r.entity->keys[h->keys_named].empty(); ++h->keys_named)
        h->found[h->keys_named] = place(r.entity->keys[h->keys_named], h->keys[h->keys_named]);
      h->found[2] = place(r.field, h->field);
      h->found[3] = place(r.other, h->other);
      h->found[4] = place(r.asked, h->asked);
      // find_field looks at the first 32767 fields only: a place past that
      // is never kept.
      h->layout = fs.size() <= 32767 ? layout : nullptr;
    }
    // Neither the rule nor its entity is read here: their lines stay cold.
    // Member by member: the values are written only where the record has them.
    d.keys[0] = d.keys[1] = 0;
    d.key_count = 0;
    d.keyed = true;
    for (std::size_t i = 0; i < h->keys_named; ++i) {
      if (h->found[i] < 0) {
        d.keyed = false;
        break;
      }
      d.keys[d.key_count++] = key_bits(fs[h->found[i]].value);
    }
    if (!d.keyed) d.keys[0] = d.keys[1] = d.key_count = 0;
    if ((d.has_field = h->found[2] >= 0)) d.field = fs[h->found[2]].value;
    if ((d.has_other = h->found[3] >= 0)) d.other = fs[h->found[3]].value;
    if ((d.has_asked = h->found[4] >= 0)) d.asked = fs[h->found[4]].value;
    if (listed) ++h;
  }
}

bool timeline_failure(std::span<const timeline_rule> rules, std::span<const rule_reading> readings) {
  for (std::size_t i = 0; i < rules.size() && i < readings.size(); ++i) {
    const rule_reading& d = readings[i];
    if (failure_rule_holds(rules[i], d.has_field ? &d.field : nullptr)) return true;
  }
  return false;
}

void timeline_readings::clear() { first_.assign(1, 0); }

void timeline_readings::add(std::span<const timeline_rule> rules, const field_capture* fields) {
  std::size_t end = first_.back();
  if (fields != nullptr && !rules.empty()) {
    // The storage of earlier chunks is reused: read() writes every reading.
    if (readings_.size() < end + rules.size()) readings_.resize(end + rules.size());
    read(rules, *fields, hints_, readings_.data() + end);
    end += rules.size();
  }
  first_.push_back(static_cast<uint32_t>(end));
}

struct timeline_mapper::impl {
  // A rule of one event name.
  struct compiled {
    const timeline_rule* rule;
    uint16_t kind;  // span rules: index into timeline_span_kinds()
    uint16_t entity_kind;  // index into timeline_entity_kinds(): entities are told apart by it
  };
  // What the mapper keeps per event name, at the name's slot.
  struct name_entry : timeline_name {
    const name_info* info = nullptr;  // whose slot points here
    std::vector<compiled> rules;
    std::span<const timeline_rule> table;  // the rules, as the table has them
    uint32_t pid = 0;
    bool spans = false;  // some rule opens or closes spans
    bool may_fail = false;  // some rule is a failure rule
  };

  // One event on its way through the handlers.
  struct event_at {
    name_entry& name;
    moment at;
    event_view view;  // its data is the record's text (the event has fields)
    bool represented = false;  // a span's begin or end stands for it: no instant
    bool failure_told = false;
  };
  struct target;
  // Applies rule `r`, which read `d` of the event's record, to the event
  // about `entity`; `t` is resolved for span rules.
  using handler = void (impl::*)(event_at& ev, const compiled& r, const rule_reading& d, uint32_t entity,
                                 target& t);

  timeline_mapper& self;
  timeline_env env;
  entity_book entities;
  span_book spans;
  std::deque<name_entry> names;  // by slot; a deque, as open spans point at entries
  std::vector<name_entry*> by_slot;  // the same, by slot without the deque's indexing
  // The same, by the walk's name: for a name whose slot another mapper set
  // (two mappers over one walk's names take turns with each name's slot).
  std::unordered_map<const name_info*, std::size_t> by_info;
  uint32_t file = 0;             // of several merged traces, the one events come from
  std::string file_label;
  bool own_processes = false;    // each trace in processes of its own
  record_leaves leaves;  // of the event being added (event_view::leaves)
  // Its record's text, or its values' (value_leaves), rendered here when the
  // walk left that to the mapper (record_text::later).
  text_block rendered{std::size_t{4} << 10};
  // Readings of the events whose readings were not handed in, and where
  // their fields were found last.
  std::vector<rule_reading> own_readings;
  timeline_readings::hint_book hints;

  explicit impl(timeline_mapper& m)
      : self(m), env{m.sink_, m.options_, m.counts_}, entities(env), spans(env, entities) {}

  name_entry& entry_for(name_info& info) {
    if (info.slot < by_slot.size() && by_slot[info.slot]->info == &info) return *by_slot[info.slot];
    // A slot set by another user of the names (another mapper): find our
    // entry by its name rather than make one at every switch. A name seen
    // for the first time has no slot and skips the search.
    if (info.slot != SIZE_MAX) {
      if (const auto it = by_info.find(&info); it != by_info.end()) {
        info.slot = it->second;
        return names[it->second];
      }
    }
    // The three grow together, or none does. by_slot by doubling, as a push
    // would: room for exactly one more copied it at every new name,
    // quadratic in a trace that binds many.
    if (by_slot.size() == by_slot.capacity()) by_slot.reserve(std::max<std::size_t>(16, 2 * by_slot.capacity()));
    by_info.insert_or_assign(&info, names.size());
    try {
      names.emplace_back();
    } catch (...) {
      by_info.erase(&info);
      throw;
    }
    name_entry& e = names.back();
    by_slot.push_back(&e);
    info.slot = names.size() - 1;
    e.info = &info;
    if (!info.known) {
      e.group = "unknown";
      e.title = "(unknown id)";
      e.name_json = "null";
      e.group_json = "\"unknown\"";
      e.title_json = "\"(unknown id)\"";
      return e;
    }
    e.name = info.text;
    e.group = name_group(e.name.c_str());
    const auto slash = e.name.rfind('/');
    e.title = slash == std::string::npos || slash + 1 == e.name.size() ? e.name : e.name.substr(slash + 1);
    append_json_string(e.name_json, e.name);
    append_json_string(e.group_json, e.group);
    append_json_string(e.title_json, e.title);
    e.table = timeline_rules_for(e.name);
    for (const timeline_rule& r : e.table) {
      e.rules.push_back(compiled{&r, opens_or_closes(r.action) ? span_kind_of(r) : uint16_t{0},
                                 entity_kind_of(*r.entity)});
      e.spans |= opens_or_closes(r.action);
      e.may_fail |= r.action == rule_action::failure;
    }
    return e;
  }

  // ---- One handler per rule action ----------------------------------------------------

  // The span a span rule acts on: its key (the entity's key values, and the
  // field's value for begin and end), the rule's field, and the open span
  // with that key if there is one.
  struct target {
    span_key key;
    const field_value* value = nullptr;
    span_book::iterator open = nullptr;
  };
  // False when the rule's field is missing: the rule does not apply.
  bool span_target(const compiled& r, const rule_reading& d, target& t) {
    if (!r.rule->field.empty()) {
      if (!d.has_field) return false;
      t.value = &d.field;
    }
    t.key = span_key{r.kind, d.key_count, {d.keys[0], d.keys[1], 0}, file};
    const rule_action act = r.rule->action;
    if (t.value != nullptr && (act == rule_action::begin || act == rule_action::end))
      t.key.v[t.key.n++] = key_bits(*t.value);
    t.open = spans.find(t.key);
    return true;
  }

  // Ends the target's span at this event, or says that it has no start.
  void end_span(event_at& ev, const compiled& r, uint32_t entity, const target& t, std::string_view no_start,
                std::optional<field_value> state) {
    if (spans.found(t.open)) {
      spans.close(t.open, span_status::complete, ev.at, ev.view, {}, r.rule);
    } else {
      std::optional<field_value> key;
      if (r.rule->action == rule_action::end && t.value != nullptr) key = *t.value;
      spans.unmatched_end(*r.rule, r.kind, ev.name, entity, ev.at, ev.view, no_start, state, key);
    }
  }

  void on_begin(event_at& ev, const compiled& r, const rule_reading&, uint32_t entity, target& t) {
    ev.represented = true;
    if (spans.found(t.open)) spans.close(t.open, span_status::no_end, ev.at, {}, "started again before it ended");
    spans.open(t.key, *r.rule, r.kind, ev.name, entity, ev.at, ev.view,
               t.value ? *t.value : field_value{}, t.value != nullptr);
  }

  void on_end(event_at& ev, const compiled& r, const rule_reading&, uint32_t entity, target& t) {
    ev.represented = true;
    end_span(ev, r, entity, t, "no start before it in the trace", std::nullopt);
  }

  void on_transition(event_at& ev, const compiled& r, const rule_reading& d, uint32_t entity, target& t) {
    ev.represented = true;
    std::optional<field_value> left;  // the state before, when the record says
    if (!spans.found(t.open) && d.has_other) left = d.other;
    end_span(ev, r, entity, t, "no earlier state change in the trace", left);
    spans.open(t.key, *r.rule, r.kind, ev.name, entity, ev.at, ev.view, *t.value);
  }

  // A window keeps only its first and last record, so each of its events is
  // an instant as well (not represented).
  void on_window(event_at& ev, const compiled& r, const rule_reading&, uint32_t entity, target& t) {
    if (spans.found(t.open) && key_bits(t.open->value) == key_bits(*t.value)) {
      spans.extend(*t.open, ev.name, ev.at, ev.view);
      return;
    }
    if (spans.found(t.open)) spans.close_window(t.open);
    spans.open(t.key, *r.rule, r.kind, ev.name, entity, ev.at, ev.view, *t.value);
  }

  void on_counter(event_at& ev, const compiled& r, const rule_reading& d, uint32_t entity, target&) {
    if (!d.has_field) return;
    entity_book::counter_line& line = entities.counter(entity, *r.rule);
    field_value v = d.field;
    const field_value sample = v;
    switch (r.rule->form) {
      case counter_form::level: break;
      case counter_form::total:
        add_to_total(line.total, v);
        v = line.total;
        break;
      case counter_form::per_ms: {
        if (!d.has_other || d.other.as_double() == 0) return;
        const double rate = v.as_double() / d.other.as_double() * r.rule->scale;
        if (!std::isfinite(rate)) return;
        v = field_value::of_real(rate);
        break;
      }
    }
    if (v.type == value_type::real && !std::isfinite(v.d)) return;
    counter_piece p;
    p.rule = r.rule;
    p.name = line.name;
    p.entity = entities.label(entity);
    p.group = entities.group(entity);
    p.group_json = entities.group_json(entity);
    p.track = entities.base_track(entity);
    p.at = ev.at;
    p.value = v;
    p.seq = ev.view.seq;
    p.entity_index = entity;
    p.sample = sample;
    if (d.has_asked) p.asked = d.asked;
    ++self.counts_.counters;
    self.sink_.counter(p);
  }

  // A failure by its entity; an event whose several failure rules agree is
  // told once, by the first.
  void told_failure(event_at& ev, const compiled& r, const rule_reading& d, uint32_t entity) {
    if (ev.failure_told) return;
    if (!r.rule->field.empty() && (!d.has_field || key_bits(d.field) == 0)) return;
    ev.failure_told = true;
    failure_piece p;
    p.rule = r.rule;
    p.entity_index = entity;
    p.entity = entities.label(entity);
    p.title = ev.name.title;
    p.pid = entities.pid(entity);
    p.group = entities.group(entity);
    p.at = ev.at;
    self.sink_.failure(p);
  }

  // A journey step: its key is the rule's field (a step always has one).
  void told_step(event_at& ev, const compiled& r, const rule_reading& d, uint32_t entity) {
    if (!d.has_field) return;
    step_piece p;
    p.rule = r.rule;
    p.entity_index = entity;
    p.entity = entities.label(entity);
    p.pid = entities.pid(entity);
    p.group = entities.group(entity);
    p.at = ev.at;
    p.key = d.field;
    self.sink_.step(p);
  }

  // Failures are told before the event's pieces (failed()); placing the
  // event on its entity is common to every rule.
  void on_failure(event_at&, const compiled&, const rule_reading&, uint32_t, target&) {}
  void on_place(event_at&, const compiled&, const rule_reading&, uint32_t, target&) {}

  static constexpr handler kHandlers[kRuleActions] = {
      &impl::on_begin,   &impl::on_end,     &impl::on_transition, &impl::on_window,
      &impl::on_counter, &impl::on_failure, &impl::on_place,
  };
  static_assert(static_cast<std::size_t>(rule_action::place) + 1 == kRuleActions);

  // Whether the event is a failure by its failure rules: by what they read
  // (`readings`) when the event has fields. Without fields (decoded, but
  // none read) only the rules that need none can say so; an event that did
  // not decode is no failure of the table's.
  static bool failed(const name_entry& name, bool has_fields, const rule_reading* readings, bool decoded) {
    if (!name.may_fail) return false;  // most names: their readings need not be looked at here
    if (has_fields) return timeline_failure(name.table, std::span<const rule_reading>(readings, name.rules.size()));
    return decoded && std::any_of(name.table.begin(), name.table.end(), [](const timeline_rule& r) {
             return r.action == rule_action::failure && r.field.empty();
           });
  }

  // The record's text from its capture, compact where the capture can
  // render it so, as the walk would have.
  void render_record(const field_capture& fields, event_view& view) {
    rendered.clear();
    render_captured(&fields, true, rendered, view.compact);
    if (rendered.failed()) throw std::bad_alloc();  // it could not grow
    view.data = rendered.view();
  }

  void add(name_info& info, const walk_event& ev, const field_capture* fields, std::string_view data,
           std::string_view decode_error, uint64_t seq, record_text form, std::span<const rule_reading> given,
           const record_leaves* given_leaves) {
    name_entry& name = entry_for(info);
    // What the rules read of the record: handed in, or read here.
    const rule_reading* readings = nullptr;
    if (fields != nullptr) {
      if (given.size() == name.rules.size()) {
        readings = given.data();
      } else {
        if (own_readings.size() < name.rules.size()) own_readings.resize(name.rules.size());
        timeline_readings::read(name.table, *fields, hints, own_readings.data());
        readings = own_readings.data();
      }
    }
    if (name.pid == 0 && (file == 0 || !own_processes))
      name.pid = entities.process(name.group, name.group_json);
    const uint32_t pid = file == 0 || !own_processes
                             ? name.pid
                             : entities.process(file, file_label, name.group, name.group_json);
    const moment at{self.now_, ev.timestamp};
    event_view view{name.name, fields ? data : std::string_view{}, name.name_json, &ev, seq};
    view.compact = fields != nullptr && form == record_text::compact;
    // Left to the mapper, an event of spans whose records are read by their
    // leaves gets only its values rendered; the whole text is made where a
    // piece shows it (an instant), or where the values do not do.
    bool values_only = false;
    if (fields != nullptr && form == record_text::later) {
      values_only = name.spans && self.options_.record_leaves && fields->value_leaves(rendered, leaves.list) &&
                    rendered.size() != 0;  // no value: the record's text tells an empty record from none
      if (values_only) {
        view.data = rendered.view();
        leaves.owner = fields->paths_owner();
        view.leaves = &leaves;
      } else {
        render_record(*fields, view);
      }
    }
    if (fields != nullptr && !values_only && name.spans && self.options_.record_leaves) {
      if (given_leaves != nullptr) {
        view.leaves = given_leaves;
      } else if (fields->leaves(view.data, leaves.list, view.compact)) {
        leaves.owner = fields->paths_owner();
        view.leaves = &leaves;
      }
    }
    const bool decoded = fields != nullptr || decode_error.empty();
    const bool is_failure = failed(name, fields != nullptr, readings, decoded);
    self.sink_.event(ev, name.group, decoded, is_failure);

    std::optional<uint32_t> home;  // the entity whose thread gets the event's instant
    bool represented = false;
    if (fields != nullptr) {
      event_at e{name, at, view};
      for (std::size_t i = 0; i < name.rules.size(); ++i) {
        const compiled& r = name.rules[i];
        const rule_reading& d = readings[i];
        if (r.rule->action == rule_action::counter && !r.rule->traffic && !self.options_.all_counters) continue;
        if (!d.keyed) continue;
        const uint32_t entity = entities.entity_of(pid, r.entity_kind, *r.rule->entity, d.keys);
        if (!home) home = entity;
        if (r.rule->action == rule_action::failure && is_failure) told_failure(e, r, d, entity);
        if (!r.rule->step.empty()) told_step(e, r, d, entity);
        target t;
        if (opens_or_closes(r.rule->action) && !span_target(r, d, t)) continue;
        (this->*kHandlers[static_cast<std::size_t>(r.rule->action)])(e, r, d, entity, t);
      }
      represented = e.represented;
    }
    if (represented) return;
    if (values_only) {
      render_record(*fields, view);
      view.leaves = nullptr;  // an instant shows the text; its offsets are not these leaves'
    }
    instant_piece p;
    p.title = name.title;
    p.title_json = name.title_json;
    p.group = name.group;
    p.group_json = name.group_json;
    p.track = home ? entities.base_track(*home) : track_ref{pid, entities.group_thread(pid)};
    p.at = at;
    p.event = view;
    p.failure = is_failure;
    p.decode_error = fields == nullptr ? (decode_error.empty() ? "decode failed" : decode_error) : "";
    p.entity_index = home ? *home : kNoEntity;
    ++self.counts_.instants;
    self.sink_.instant(p);
  }
};

timeline_mapper::timeline_mapper(timeline_sink& sink, timeline_options options)
    : sink_(sink), options_(std::move(options)) {
  impl_ = std::make_unique<impl>(*this);
}

timeline_mapper::~timeline_mapper() = default;

void timeline_mapper::add(name_info& name, const walk_event& ev, const field_capture* fields, std::string_view data,
                          std::string_view decode_error, uint64_t seq, record_text form,
                          std::span<const rule_reading> readings, const record_leaves* leaves) {
  if (!started_) {
    started_ = true;
    origin_ = now_ = ev.timestamp;
  }
  if (ev.timestamp > now_) {
    now_ = ev.timestamp;
  } else if (ev.timestamp < now_) {
    ++counts_.clamped;
  }
  ++counts_.events;
  impl_->add(name, ev, fields, data, decode_error, seq, form, readings, leaves);
}

void timeline_mapper::set_file(uint32_t file, std::string label, bool own_processes) {
  impl_->file = file;
  impl_->file_label = std::move(label);
  impl_->own_processes = own_processes;
}

void timeline_mapper::finish() { impl_->spans.finish(); }

}  // namespace svt
