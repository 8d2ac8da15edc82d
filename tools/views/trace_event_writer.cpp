// The trace-event writer: timeline pieces as trace-event JSON.
#include "tools/views/trace_event_writer.hpp"

#include <algorithm>
#include <vector>

#include "tools/support/json_text.hpp"
#include "tools/views/dump_line.hpp"

namespace svt {

namespace {

void append_u128(std::string& out, unsigned __int128 v) {
  char text[48];
  char* p = text + sizeof text;
  do {
    *--p = static_cast<char>('0' + static_cast<unsigned>(v % 10));
    v /= 10;
  } while (v != 0);
  out.append(p, text + sizeof text);
}

std::string_view unit_name(uint64_t ns_per_unit) {
  switch (ns_per_unit) {
    case 1: return "ns";
    case 1000: return "us";
    case 1000000: return "ms";
    case 1000000000: return "s";
    default: return "?";
  }
}


using member = record_member;

// One step of a path: a member's key, or an array element's index.
struct step {
  std::string_view text;
  bool index;
  bool operator==(const step&) const = default;
};
void steps_of(std::string_view path, std::vector<step>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '[') {
      const std::size_t close = std::min(path.find(']', i), path.size());
      out.push_back({path.substr(i + 1, close - i - 1), true});
      i = close + 1;
    } else {
      const std::size_t end = std::min(path.find_first_of(".[", i), path.size());
      out.push_back({path.substr(i, end - i), false});
      i = end;
    }
    if (i < path.size() && path[i] == '.') ++i;
  }
}

// append_nested's working lists, kept by a caller that nests often so that
// their room is made once.
struct nesting {
  struct level {
    step at;
    bool array, has_child;
  };
  std::vector<level> open;
  std::vector<step> steps;
};

// Writes members in order as nested objects and arrays: consecutive members
// that share the start of their paths share its containers.
void append_nested(std::string& out, const std::vector<member>& members, nesting& scratch) {
  using level = nesting::level;
  std::vector<level>& open = scratch.open;
  std::vector<step>& steps = scratch.steps;
  open.assign(1, level{{}, false, false});  // the record itself
  out += '{';
  for (const auto& [path, value] : members) {
    steps_of(path, steps);
    if (steps.empty()) continue;
    const std::size_t m = steps.size();
    std::size_t k = 0;
    while (k + 1 < open.size() && k + 1 < m && open[k + 1].at == steps[k]) ++k;
    // A path that makes an element of an object, or a member of an array,
    // does not fit the containers the leaves before it made: left out.
    if (open[k].array != steps[k].index) continue;
    while (open.size() > k + 1) {
      out += open.back().array ? ']' : '}';
      open.pop_back();
    }
    for (std::size_t i = k; i < m; ++i) {
      level& parent = open.back();
      if (parent.has_child) out += ", ";
      parent.has_child = true;
      if (!steps[i].index) {
        out += '"';
        out += steps[i].text;
        out += "\": ";
      }
      if (i + 1 == m) {
        out += value;
      } else {
        const bool array = steps[i + 1].index;
        out += array ? '[' : '{';
        open.push_back({steps[i], array, false});
      }
    }
  }
  while (open.size() > 1) {
    out += open.back().array ? ']' : '}';
    open.pop_back();
  }
  out += '}';
}

}  // namespace

void append_nested_record(std::string& out, std::string_view record,
                          const std::function<bool(std::string_view path, std::string_view value)>& keep) {
  record_reader reader;
  std::vector<member> members;
  reader.read(record, members);
  if (keep) std::erase_if(members, [&](const member& m) { return !keep(m.first, m.second); });
  nesting scratch;
  append_nested(out, members, scratch);
}

void append_microseconds(std::string& out, uint64_t units, uint64_t ns_per_unit) {
  // ".NNN" for the nanoseconds past the whole microseconds, nothing for none.
  const auto append_fraction = [&](unsigned fraction) {
    if (fraction == 0) return;
    const char digits[4] = {'.', static_cast<char>('0' + fraction / 100), static_cast<char>('0' + fraction / 10 % 10),
                            static_cast<char>('0' + fraction % 10)};
    out.append(digits, 4);
  };
  // Nearly every time fits 64 bits in nanoseconds: divided there, not as 128 bits.
  if (uint64_t ns; !__builtin_mul_overflow(units, ns_per_unit, &ns)) {
    append_number(out, ns / 1000);
    return append_fraction(static_cast<unsigned>(ns % 1000));
  }
  const unsigned __int128 ns = static_cast<unsigned __int128>(units) * ns_per_unit;
  const unsigned __int128 us = ns / 1000;
  if (us <= UINT64_MAX) {
    append_number(out, static_cast<uint64_t>(us));
  } else {
    append_u128(out, us);
  }
  append_fraction(static_cast<unsigned>(ns % 1000));
}

class chrome_exporter::writer : public timeline_sink {
 public:
  writer(output& out, chrome_options options) : out_(out), options_(std::move(options)) {
    // Viewers honour displayTimeUnit only near the start of the file: it
    // comes before the events, however many there are.
    out_.text() += "{\"displayTimeUnit\": \"ns\",\n\"traceEvents\": [\n";
  }

  void attach(const timeline_mapper* mapper) { mapper_ = mapper; }

  void process(uint32_t pid, std::string_view name, uint32_t sort_index) override {
    std::string& t = start();
    t += "{\"name\": \"process_name\", \"ph\": \"M\", \"pid\": ";
    append_number(t, pid);
    t += ", \"tid\": 0, \"args\": {\"name\": ";
    append_json_string(t, name);
    t += "}},\n{\"name\": \"process_sort_index\", \"ph\": \"M\", \"pid\": ";
    append_number(t, pid);
    t += ", \"tid\": 0, \"args\": {\"sort_index\": ";
    append_number(t, sort_index);
    t += "}}";
  }

  void thread(track_ref track, std::string_view name, uint32_t sort_index) override {
    std::string& t = start();
    t += "{\"name\": \"thread_name\", \"ph\": \"M\", \"pid\": ";
    append_number(t, track.pid);
    t += ", \"tid\": ";
    append_number(t, track.tid);
    t += ", \"args\": {\"name\": ";
    append_json_string(t, name);
    t += "}},\n{\"name\": \"thread_sort_index\", \"ph\": \"M\", \"pid\": ";
    append_number(t, track.pid);
    t += ", \"tid\": ";
    append_number(t, track.tid);
    t += ", \"args\": {\"sort_index\": ";
    append_number(t, sort_index);
    t += "}}";
  }

  // The event being mapped: a span it closes carries its failure.
  void event(const walk_event& ev, std::string_view, bool, bool failure) override {
    current_ = &ev;
    current_failed_ = failure;
  }

  void span(const span_piece& p) override {
    // A failing event that closes a span is drawn as the span's end, not as
    // an instant of its own: the span carries the mark instead. Windows
    // closed later and spans given up at the end keep no walked event.
    const bool failed_end = current_failed_ && p.status != span_status::no_end && p.last.walked != nullptr &&
                            p.last.walked == current_;
    std::string& t = start();
    const bool complete = p.status == span_status::complete;
    t += "{\"name\": \"";
    t += p.title;
    if (!complete) t += p.status == span_status::no_end ? " (no end)" : " (no start)";
    t += "\", \"cat\": ";
    t += p.group_json;
    t += complete ? ", \"ph\": \"X\", \"ts\": " : ", \"ph\": \"i\", \"s\": \"t\", \"ts\": ";
    put_ts(t, complete ? p.begin.ts : (p.status == span_status::no_end ? p.begin.ts : p.end.ts));
    if (complete) {
      t += ", \"dur\": ";
      append_microseconds(t, p.end.ts - p.begin.ts, options_.ns_per_unit);
    }
    put_track(t, p.track);
    t += ", \"args\": {";
    // Lean args leave out the kind where the name already says it.
    if (!options_.lean_args || p.kind != p.title) {
      t += "\"kind\": \"";
      t += p.kind;
      t += "\", ";
    }
    t += "\"entity\": \"";
    t += p.entity;
    t += '"';
    if (p.state) {
      t += ", \"state\": ";
      append_field_value(t, *p.state);
    }
    if (!complete) {
      t += ", \"unmatched\": ";
      t += p.status == span_status::no_end ? "\"start without an end\"" : "\"end without a start\"";
      t += ", \"reason\": \"";
      t += p.reason;
      t += '"';
    }
    const bool is_window = p.rule != nullptr && p.rule->action == rule_action::window;
    if (options_.lean_args) {
      // A record's leaves are taken only where they are written or
      // compared: an unmatched span writes one record and compares nothing.
      const bool paired = p.status == span_status::complete;
      opening_.clear();
      closing_.clear();
      if (p.status != span_status::no_start) members_of(p.first, reader_, opening_);
      if (p.status != span_status::no_end) {
        // A window of one report has one record for both ends.
        if (paired && p.last.data.data() == p.first.data.data() && p.last.data.size() == p.first.data.size())
          closing_ = opening_;
        else
          members_of(p.last, closing_reader_, closing_);
      }
    }
    if (p.status != span_status::no_start) {
      t += is_window ? ", \"first\": " : ", \"begin\": ";
      if (options_.lean_args) {
        put_lean_event(t, p.first, p.begin, p.rule, opening_, closing_, p.status == span_status::complete, true);
      } else {
        put_event(t, p.first, p.begin);
      }
    }
    if (p.status != span_status::no_end) {
      t += is_window ? ", \"last\": " : ", \"end\": ";
      if (options_.lean_args) {
        put_lean_event(t, p.last, p.end, p.rule, closing_, opening_, p.status == span_status::complete, false);
      } else {
        put_event(t, p.last, p.end);
      }
    }
    if (is_window) {
      t += ", \"updates\": ";
      append_number(t, p.updates);
    }
    if (failed_end) t += ", \"failure\": true";
    t += "}}";
  }

  void instant(const instant_piece& p) override {
    std::string& t = start();
    t += "{\"name\": ";
    t += p.title_json;
    t += ", \"cat\": ";
    t += p.group_json;
    t += ", \"ph\": \"i\", \"s\": \"t\", \"ts\": ";
    put_ts(t, p.at.ts);
    put_track(t, p.track);
    t += ", \"args\": {";
    // Lean args leave out the event's name where the instant's name and
    // category spell it: a decoded event of a known name.
    const bool named = !options_.lean_args || !p.decode_error.empty() || p.event.name.empty();
    if (named) {
      t += "\"event\": ";
      t += p.event.name_json;
    }
    if (p.decode_error.empty()) {
      t += named ? ", \"data\": " : "\"data\": ";
      t += p.event.data;
    } else {
      append_undecoded(out_, *p.event.walked, p.decode_error);
    }
    if (p.failure) t += ", \"failure\": true";
    if (p.at.clamped()) {
      t += ", \"trace_ts\": ";
      append_number(t, p.at.raw);
    }
    t += "}}";
  }

  void counter(const counter_piece& p) override {
    std::string& t = start();
    t += "{\"name\": \"";
    t += p.name;
    t += "\", \"cat\": ";
    t += p.group_json;
    t += ", \"ph\": \"C\", \"ts\": ";
    put_ts(t, p.at.ts);
    put_track(t, p.track);
    t += ", \"args\": {\"";
    std::string_view key = p.rule->unit;
    if (key.empty()) {  // the field's own name
      key = p.rule->field;
      if (const auto dot = key.rfind('.'); dot != std::string_view::npos) key.remove_prefix(dot + 1);
    }
    t += key;
    t += "\": ";
    append_field_value(t, p.value);
    t += "}}";
  }

  void finish(const timeline_counts& c) {
    std::string& t = out_.text();
    t += "\n],\n\"otherData\": {\"source\": ";
    append_json_string(t, options_.source);
    t += ", \"time_unit\": \"";
    t += unit_name(options_.ns_per_unit);
    t += "\", \"timestamps\": \"";
    t += options_.absolute ? "absolute" : "microseconds since the first event";
    t += "\", \"first_event_ts\": ";
    append_number(t, mapper_ && mapper_->started() ? mapper_->origin() : 0);
    t += ", \"events\": ";
    append_number(t, c.events);
    t += ", \"spans\": ";
    append_number(t, c.spans);
    t += ", \"instants\": ";
    append_number(t, c.instants);
    t += ", \"counter_points\": ";
    append_number(t, c.counters);
    t += ", \"starts_without_end\": ";
    append_number(t, c.unmatched_starts);
    t += ", \"ends_without_start\": ";
    append_number(t, c.unmatched_ends);
    t += ", \"given_up_open_spans\": ";
    append_number(t, c.evicted);
    t += ", \"events_placed_later\": ";
    append_number(t, c.clamped);
    t += "}}\n";
  }

 private:
  std::string& start() {
    std::string& t = out_.text();
    if (!first_) t += ",\n";
    first_ = false;
    return t;
  }
  void put_ts(std::string& t, uint64_t ts) {
    const uint64_t origin = options_.absolute || mapper_ == nullptr ? 0 : mapper_->origin();
    append_microseconds(t, ts - origin, options_.ns_per_unit);
  }
  static void put_track(std::string& t, track_ref track) {
    t += ", \"pid\": ";
    append_number(t, track.pid);
    t += ", \"tid\": ";
    append_number(t, track.tid);
  }
  // The leaves of an event's record: those the mapper kept (as the capture
  // told them) where it has them, else read from the record's text.
  static void members_of(const event_view& ev, record_reader& reader, std::vector<member>& out) {
    if (ev.leaves == nullptr) return reader.read(ev.data, out);
    out.clear();
    for (const record_leaf& l : ev.leaves->list) out.emplace_back(l.path, ev.data.substr(l.begin, l.size));
  }

  // {"event": NAME, "data": RECORD} with the record whole, or only the
  // members `kept` when given.
  void put_event(std::string& t, const event_view& ev, const moment& at, const std::vector<member>* kept = nullptr) {
    t += "{\"event\": ";
    t += ev.name_json.empty() ? std::string_view("null") : ev.name_json;
    t += ", \"data\": ";
    if (ev.data.empty()) {
      t += "null";
    } else if (kept != nullptr) {
      append_nested(t, *kept, nesting_);
    } else {
      t += ev.data;
    }
    if (at.clamped()) {
      t += ", \"trace_ts\": ";
      append_number(t, at.raw);
    }
    t += "}";
  }

  // A span's record in lean args: the members that identify the span (its
  // rule's entity keys and field) and, when the span has both records
  // (`paired`), those that both records have with different values. The
  // keys are the same in both records by the span's key: the opening
  // record (`opening`) carries them.
  void put_lean_event(std::string& t, const event_view& ev, const moment& at, const timeline_rule* rule,
                      const std::vector<member>& mine, const std::vector<member>& other, bool paired,
                      bool opening) {
    const auto is_key = [&](std::string_view path) {
      if (rule == nullptr) return false;
      if (rule->entity != nullptr && (path == rule->entity->keys[0] || path == rule->entity->keys[1]))
        return !path.empty();
      return !rule->field.empty() && path == rule->field &&
             (rule->action == rule_action::begin || rule->action == rule_action::end ||
              rule->action == rule_action::window);
    };
    // Both records of a span mostly share one layout, so a member's
    // counterpart is first looked for at its own position; a path names one
    // leaf of a record, so a counterpart found there is the only one.
    const auto changed = [&](std::size_t i, const member& m) {
      // Leaves the capture told have their paths in its tree: records of
      // one layout share the very texts.
      if (i < other.size() && (other[i].first.data() == m.first.data() ? other[i].first.size() == m.first.size()
                                                                         : other[i].first == m.first))
        return other[i].second != m.second;
      return std::any_of(other.begin(), other.end(),
                         [&](const member& o) { return o.first == m.first && o.second != m.second; });
    };
    kept_.clear();
    for (std::size_t i = 0; i < mine.size(); ++i) {
      const member& m = mine[i];
      const bool key = is_key(m.first);
      if (key ? opening || !paired : paired && changed(i, m)) kept_.push_back(m);
    }
    put_event(t, ev, at, &kept_);
  }

  output& out_;
  chrome_options options_;
  record_reader reader_, closing_reader_;
  std::vector<member> opening_, closing_, kept_;
  nesting nesting_;
  const timeline_mapper* mapper_ = nullptr;
  bool first_ = true;
  const walk_event* current_ = nullptr;  // the event the mapper is placing
  bool current_failed_ = false;          // whether the rules call it a failure
};

namespace {

// Lean args read spans' leaves: the mapper keeps them with the records.
timeline_options mapper_options(const chrome_options& options) {
  timeline_options t = options.timeline;
  t.record_leaves = options.lean_args;
  return t;
}

}  // namespace

chrome_exporter::chrome_exporter(output& out, chrome_options options)
    : writer_(std::make_unique<writer>(out, options)),
      mapper_(std::make_unique<timeline_mapper>(*writer_, mapper_options(options))) {
  writer_->attach(mapper_.get());
}

chrome_exporter::~chrome_exporter() = default;

void chrome_exporter::add(name_info& name, const walk_event& ev, const field_capture* fields,
                          std::string_view data, std::string_view decode_error) {
  mapper_->add(name, ev, fields, data, decode_error);
}

void chrome_exporter::set_file(uint32_t file, std::string label, bool own_processes) {
  mapper_->set_file(file, std::move(label), own_processes);
}

void chrome_exporter::finish() {
  mapper_->finish();
  writer_->finish(mapper_->counts());
}

const timeline_counts& chrome_exporter::counts() const { return mapper_->counts(); }

}  // namespace svt
