// The trace-event writer: timeline pieces as trace-event JSON.
#include "tools/views/trace_event_writer.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <deque>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tools/support/decimal.hpp"
#include "tools/support/json_text.hpp"
#include "tools/views/dump_line.hpp"

namespace svt {

namespace {

std::string_view unit_name(uint64_t ns_per_unit) {
  switch (ns_per_unit) {
    case 1: return "ns";
    case 1000: return "us";
    case 1000000: return "ms";
    case 1000000000: return "s";
    default: return "?";
  }
}


// A piece's fixed text as --args full writes it ("\", \"ph\": \"X\""), as a
// template argument: layouts<S> holds it as it stands and without the space
// after each ':' and ',' (the lean layout), both made at compile time, so the
// full layout stays the text it has always been. The texts hold no string
// value with ": " or ", " in it.
template <std::size_t N>
struct spaced_text {
  char text[N];
  consteval spaced_text(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <spaced_text S>
struct layouts {
  static constexpr std::string_view full = S.view();
  static constexpr auto compact_text = [] {
    std::array<char, sizeof S.text> out{};
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < sizeof S.text; ++i)
      if (S.text[i] != ' ' || i == 0 || (S.text[i - 1] != ':' && S.text[i - 1] != ',')) out[n++] = S.text[i];
    return std::pair{out, n};
  }();
  static constexpr std::string_view compact{compact_text.first.data(), compact_text.second};
};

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
      if (parent.has_child) out += ',';
      parent.has_child = true;
      if (!steps[i].index) {
        out += '"';
        out += steps[i].text;
        out += "\":";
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

void append_compact_json(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out.resize(at + text.size());
  char* w = out.data() + at;
  const char* p = text.data();
  const char* const end = p + text.size();
  bool quoted = false;
  while (p < end) {
#if defined(__SSE2__)
    // Sixteen characters at a time up to the next one that needs a look:
    // one at or below a space (JSON's whitespace is the only such text
    // outside strings), a quote or a backslash. The output never runs ahead
    // of the input, so each store stays inside the room made above.
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(' ')), v);
      const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
      const __m128i escape = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
      const auto look = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, escape))));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      if (look == 0) {
        p += 16;
        w += 16;
        continue;
      }
      const int k = __builtin_ctz(look);
      p += k;
      w += k;
      break;
    }
    if (p == end) break;
#endif
    const char c = *p++;
    if (c == '"') {
      quoted = !quoted;
      *w++ = c;
    } else if (c == '\\') {  // its second character is never a closing quote
      *w++ = c;
      if (p < end) *w++ = *p++;
    } else if (quoted || static_cast<unsigned char>(c) > ' ') {
      *w++ = c;
    }
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
}

// The most a time takes as write_microseconds writes it: 26 digits of
// microseconds (2^64 units of a second each), the point and three more.
constexpr std::size_t kMaxMicroseconds = 30;

// Writes a time as exact decimal microseconds at `p` (room for
// kMaxMicroseconds) and returns the end. `trim`: without the fraction's
// trailing zeros ("3.2", not "3.200").
char* write_microseconds(char* p, uint64_t units, uint64_t ns_per_unit, bool trim) {
  // ".NNN" for the nanoseconds past the whole microseconds, nothing for none.
  const auto write_fraction = [&](unsigned fraction) {
    if (fraction == 0) return p;
    const char digits[4] = {'.', static_cast<char>('0' + fraction / 100), static_cast<char>('0' + fraction / 10 % 10),
                            static_cast<char>('0' + fraction % 10)};
    const std::size_t n = !trim || fraction % 10 != 0 ? 4 : fraction % 100 != 0 ? 3 : 2;
    std::memcpy(p, digits, sizeof digits);  // one fixed-size move; only n count
    return p + n;
  };
  // Nearly every time fits 64 bits in nanoseconds: divided there, not as 128 bits.
  if (uint64_t ns; !__builtin_mul_overflow(units, ns_per_unit, &ns)) {
    p = write_decimal(p, ns / 1000);
    return write_fraction(static_cast<unsigned>(ns % 1000));
  }
  const unsigned __int128 ns = static_cast<unsigned __int128>(units) * ns_per_unit;
  unsigned __int128 us = ns / 1000;
  if (us <= UINT64_MAX) {
    p = write_decimal(p, static_cast<uint64_t>(us));
  } else {
    char digits[40];
    char* d = digits + sizeof digits;
    do {
      *--d = static_cast<char>('0' + static_cast<unsigned>(us % 10));
      us /= 10;
    } while (us != 0);
    const auto n = static_cast<std::size_t>(digits + sizeof digits - d);
    std::memcpy(p, d, n);
    p += n;
  }
  return write_fraction(static_cast<unsigned>(ns % 1000));
}

// A piece's text written in place: room for at most `bound` bytes is made
// at the end of `t` once, the piece is written through a cursor, and `t`
// is cut back to what was written. One size check per piece instead of one
// per appended part, which made up most of a short piece's cost.
class piece_text {
 public:
  piece_text(std::string& t, std::size_t bound) : t_(t) {
    const std::size_t at = t.size();
    t.resize(at + bound);
    p = t.data() + at;
  }
  ~piece_text() {
    assert(p <= t_.data() + t_.size() && "a piece outgrew its bound");
    t_.resize(static_cast<std::size_t>(p - t_.data()));
  }
  piece_text(const piece_text&) = delete;
  piece_text& operator=(const piece_text&) = delete;

  void put(std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  void put(char c) { *p++ = c; }

  char* p;

 private:
  std::string& t_;
};

void append_microseconds(std::string& out, uint64_t units, uint64_t ns_per_unit, bool trim = false) {
  char text[kMaxMicroseconds];
  out.append(text, write_microseconds(text, units, ns_per_unit, trim));
}

class chrome_exporter::writer : public timeline_sink {
 public:
  writer(output& out, chrome_options options) : out_(out), options_(std::move(options)) {
    // Viewers honour displayTimeUnit only near the start of the file: it
    // comes before the events, however many there are.
    put<"{\"displayTimeUnit\": \"ns\",\n\"traceEvents\": [\n">(out_.text());
  }

  void attach(const timeline_mapper* mapper) { mapper_ = mapper; }

  void process(uint32_t pid, std::string_view name, uint32_t sort_index) override {
    put_metadata<"process_name", "name">({pid, 0}, name);
    put_metadata<"process_sort_index", "sort_index">({pid, 0}, sort_index);
  }

  void thread(track_ref track, std::string_view name, uint32_t sort_index) override {
    put_metadata<"thread_name", "name">(track, name);
    put_metadata<"thread_sort_index", "sort_index">(track, sort_index);
    if (options_.lean_args) {
      if (thread_names_.size() <= track.tid) thread_names_.resize(track.tid + 1);
      thread_names_[track.tid] = name;
    }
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
    put<"{\"name\": \"">(t);
    t += p.title;
    if (!complete) t += p.status == span_status::no_end ? std::string_view(" (no end)") : std::string_view(" (no start)");
    t += '"';
    const uint64_t at = complete || p.status == span_status::no_end ? p.begin.ts : p.end.ts;
    const uint64_t dur = p.end.ts - p.begin.ts;
    const bool lean = options_.lean_args;
    // Lean args open "args" with its first member: a span with none has no
    // "args" at all.
    if (complete) {
      put_head<'X'>(t, p.group_json, at, p.track, &dur, !lean);
    } else {
      put_head<'i'>(t, p.group_json, at, p.track, nullptr, !lean);
    }
    // Lean args leave out what the span's thread is named after: its entity,
    // and on a span's own thread its kind ("socket 12 (0x...): send buffer").
    // The kind is left out also where the span's name says it.
    const thread_says says = lean ? what_thread_says(p) : thread_says{};
    bool first_arg = true;
    const auto next = [&] {  // what comes before each member: the separator, or the opening
      if (!first_arg) {
        put<", ">(t);
      } else if (lean) {
        t += ",\"args\":{";
      }
      first_arg = false;
    };
    if (!options_.lean_args || (p.kind != p.title && !says.kind)) {
      next();
      put<"\"kind\": \"">(t);
      t += p.kind;
      t += '"';
    }
    if (!says.entity) {
      next();
      put<"\"entity\": \"">(t);
      t += p.entity;
      t += '"';
    }
    if (p.state) {
      next();
      put<"\"state\": ">(t);
      append_field_value(t, *p.state);
    }
    if (!complete) {
      next();
      put<"\"unmatched\": ">(t);
      if (p.status == span_status::no_end) {
        put<"\"start without an end\", \"reason\": \"">(t);
      } else {
        put<"\"end without a start\", \"reason\": \"">(t);
      }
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
      if (lean) {
        put_lean_record(t, next, p, says.entity && !p.shared_entity, true);
      } else {
        next();
        put_record_key(t, is_window, true);
        put_event(t, p.first, p.begin);
      }
    }
    if (p.status != span_status::no_end) {
      if (lean) {
        put_lean_record(t, next, p, says.entity && !p.shared_entity, false);
      } else {
        next();
        put_record_key(t, is_window, false);
        put_event(t, p.last, p.end);
      }
    }
    if (is_window) {
      next();
      put<"\"updates\": ">(t);
      append_number(t, p.updates);
    }
    if (failed_end) {
      next();
      put<"\"failure\": true">(t);
    }
    t += first_arg ? std::string_view("}") : std::string_view("}}");  // the piece, after its args if any
  }

  void instant(const instant_piece& p) override {
    // Lean args leave out the event's name where the instant's name and
    // process spell it: a decoded event of a known name.
    if (options_.lean_args && p.decode_error.empty() && !p.event.name.empty()) return put_lean_instant(p);
    std::string& t = start();
    put<"{\"name\": ">(t);
    t += p.title_json;
    put_head<'i'>(t, p.group_json, p.at.ts, p.track);
    put<"\"event\": ">(t);
    t += p.event.name_json;
    if (p.decode_error.empty()) {
      put<", \"data\": ">(t);
      put_record(t, p.event);
    } else {
      append_undecoded(out_, *p.event.walked, p.decode_error);
    }
    if (p.failure) put<", \"failure\": true">(t);
    put_trace_ts(t, p.at);
    t += "}}";
  }

  void counter(const counter_piece& p) override {
    if (options_.lean_args) {
      if (moves_track(p)) put_lean_counter(p);
      return;
    }
    std::string& t = start();
    put<"{\"name\": \"">(t);
    t += p.name;
    t += '"';
    put_head<'C'>(t, p.group_json, p.at.ts, p.track);  // no tid in lean args: see put_head
    t += '"';
    t += counter_key(*p.rule);
    put<"\": ">(t);
    append_field_value(t, p.value);
    t += "}}";
  }

  // {"name":NAME,"ph":"C","ts":T,"pid":P,"args":{KEY:VALUE}}: the lean
  // layout of the counter above, written in place.
  void put_lean_counter(const counter_piece& p) {
    const std::string_view key = counter_key(*p.rule);
    // The separator, the name, the head, the key and value, the closing:
    // 17 bytes besides.
    piece_text w(out_.text(), 2 + p.name.size() + key.size() + kMaxHead + kMaxFieldValue + 32);
    if (!first_) w.put(",\n");
    first_ = false;
    w.put("{\"name\":\"");
    w.put(p.name);
    w.put('"');
    w.p = write_lean_head<'C'>(w.p, p.at.ts, p.track, nullptr, true);
    w.put('"');
    w.put(key);
    w.put("\":");
    w.p = write_field_value(w.p, p.value);
    w.put("}}");
  }

  void finish(const timeline_counts& c) {
    std::string& t = out_.text();
    put<"\n],\n\"otherData\": {\"source\": ">(t);
    append_json_string(t, options_.source);
    put<", \"time_unit\": \"">(t);
    t += unit_name(options_.ns_per_unit);
    put<"\", \"timestamps\": \"">(t);
    t += options_.absolute ? "absolute" : "microseconds since the first event";
    put<"\", \"first_event_ts\": ">(t);
    append_number(t, mapper_ && mapper_->started() ? mapper_->origin() : 0);
    put<", \"events\": ">(t);
    append_number(t, c.events);
    put<", \"spans\": ">(t);
    append_number(t, c.spans);
    put<", \"instants\": ">(t);
    append_number(t, c.instants);
    put<", \"counter_points\": ">(t);
    append_number(t, c.counters);
    put<", \"starts_without_end\": ">(t);
    append_number(t, c.unmatched_starts);
    put<", \"ends_without_start\": ">(t);
    append_number(t, c.unmatched_ends);
    put<", \"given_up_open_spans\": ">(t);
    append_number(t, c.evicted);
    put<", \"events_placed_later\": ">(t);
    append_number(t, c.clamped);
    t += "}}\n";
  }

 private:
  // Fixed text in the layout of the args mode: as it stands with full args,
  // without the space after ':' and ',' with lean args.
  template <spaced_text S>
  void put(std::string& t) const {
    t += options_.lean_args ? layouts<S>::compact : layouts<S>::full;
  }
  std::string& start() {
    std::string& t = out_.text();
    if (!first_) t += ",\n";
    first_ = false;
    return t;
  }
  // {"name": NAME, "ph": "M", "pid": P, "tid": T, "args": {KEY: VALUE}}.
  // Not inlined: g++ 12 at -O3 takes the constant tid 0 of a process for an
  // overlapping copy in append_number (a false -Wrestrict).
  template <spaced_text Name, spaced_text Key, class Value>
  [[gnu::noinline]] void put_metadata(track_ref track, const Value& value) {
    std::string& t = start();
    put<"{\"name\": \"">(t);
    t += Name.view();
    put<"\", \"ph\": \"M\"">(t);
    put_track(t, track);
    put<", \"args\": {\"">(t);
    t += Key.view();
    put<"\": ">(t);
    if constexpr (std::is_same_v<Value, std::string_view>) {
      append_json_string(t, value);
    } else {
      append_number(t, value);
    }
    t += "}}";
  }
  // A piece's header after its name, up to the opening of its args (unless
  // `open_args` is false): the category, phase, time, a span's duration, and
  // track. Lean args leave out the category, which names the same event
  // group as the process does, an instant's scope: thread, the format's
  // default, and a counter's thread: viewers draw a counter per process and
  // name, whatever its tid; and their times leave out the fraction's
  // trailing zeros.
  template <char Phase>
  void put_head(std::string& t, std::string_view group_json, uint64_t ts, track_ref track,
                const uint64_t* dur = nullptr, bool open_args = true) {
    static_assert(Phase == 'X' || Phase == 'i' || Phase == 'C');
    if (options_.lean_args) {
      char text[kMaxHead];
      t.append(text, write_lean_head<Phase>(text, ts, track, dur, open_args));
      return;
    }
    t += ", \"cat\": ";
    t += group_json;
    t += Phase == 'X'   ? ", \"ph\": \"X\", \"ts\": "
         : Phase == 'i' ? ", \"ph\": \"i\", \"s\": \"t\", \"ts\": "
                        : ", \"ph\": \"C\", \"ts\": ";
    append_microseconds(t, ts - origin(), options_.ns_per_unit);
    if (dur != nullptr) {
      put<", \"dur\": ">(t);
      append_microseconds(t, *dur, options_.ns_per_unit);
    }
    put_track(t, track);
    if (open_args) put<", \"args\": {">(t);
  }
  // The lean layout of put_head, written at `p` (room for kMaxHead): fixed
  // texts and numbers only.
  static constexpr std::size_t kMaxHead = 2 * kMaxMicroseconds + 80;
  template <char Phase>
  char* write_lean_head(char* p, uint64_t ts, track_ref track, const uint64_t* dur, bool open_args) const {
    constexpr std::string_view head = Phase == 'X'   ? ",\"ph\":\"X\",\"ts\":"
                                      : Phase == 'i' ? ",\"ph\":\"i\",\"ts\":"
                                                     : ",\"ph\":\"C\",\"ts\":";
    constexpr std::string_view dur_key = ",\"dur\":", pid_key = ",\"pid\":", tid_key = ",\"tid\":",
                               args = ",\"args\":{";
    static_assert(head.size() + dur_key.size() + pid_key.size() + 10 + tid_key.size() + 10 + args.size() <= 80);
    const auto put_text = [&p](std::string_view s) {
      std::memcpy(p, s.data(), s.size());
      p += s.size();
    };
    put_text(head);
    p = write_microseconds(p, ts - origin(), options_.ns_per_unit, true);
    if (dur != nullptr) {
      put_text(dur_key);
      p = write_microseconds(p, *dur, options_.ns_per_unit, true);
    }
    put_text(pid_key);
    p = write_decimal(p, uint64_t{track.pid});
    if (Phase != 'C') {
      put_text(tid_key);
      p = write_decimal(p, uint64_t{track.tid});
    }
    if (open_args) put_text(args);
    return p;
  }
  // A counter's key in its args: the rule's unit, else the field's own name.
  static std::string_view counter_key(const timeline_rule& rule) {
    std::string_view key = rule.unit;
    if (key.empty()) {
      key = rule.field;
      if (const auto dot = key.rfind('.'); dot != std::string_view::npos) key.remove_prefix(dot + 1);
    }
    return key;
  }
  // What times are written relative to: the first event's, unless absolute.
  uint64_t origin() const { return options_.absolute || mapper_ == nullptr ? 0 : mapper_->origin(); }
  void put_track(std::string& t, track_ref track) const {
    put<", \"pid\": ">(t);
    append_number(t, track.pid);
    put<", \"tid\": ">(t);
    append_number(t, track.tid);
  }
  // The key of a span's opening record ("begin", a window's "first") or of
  // its closing one ("end", "last").
  void put_record_key(std::string& t, bool window, bool opening) const {
    if (opening) {
      if (window) {
        put<"\"first\": ">(t);
      } else {
        put<"\"begin\": ">(t);
      }
    } else if (window) {
      put<"\"last\": ">(t);
    } else {
      put<"\"end\": ">(t);
    }
  }
  // An event's own timestamp where it was placed later than it is.
  void put_trace_ts(std::string& t, const moment& at) const {
    if (!at.clamped()) return;
    put<", \"trace_ts\": ">(t);
    append_number(t, at.raw);
  }
  // A record whole: as the library printed it, or compact with lean args
  // (as it comes when the walk rendered it so).
  void put_record(std::string& t, const event_view& record) const {
    if (record.compact) {
      t += record.data;
    } else if (options_.lean_args) {
      append_compact_json(t, record.data);
    } else {
      t += record.data;
    }
  }

  // What the name of a span's thread spells: the entity on its own thread
  // ("socket 12 (0x7f3c2a002040)", or "other sockets" past the entity
  // bound), the entity and the kind on a span kind's lane
  // ("module 3 of 0x55d04e200000: output held #2").
  struct thread_says {
    bool entity = false, kind = false;
  };
  thread_says what_thread_says(const span_piece& p) const {
    if (p.track.tid >= thread_names_.size()) return {};
    std::string_view name = thread_names_[p.track.tid];
    if (!name.starts_with(p.entity)) return {};
    name.remove_prefix(p.entity.size());
    if (name.empty()) return {true, false};
    if (!name.starts_with(": ")) return {};
    name.remove_prefix(2);
    if (!name.starts_with(p.kind)) return {};
    name.remove_prefix(p.kind.size());
    return {true, name.empty() || name.starts_with(" #")};
  }

  // The leaves of an event's record: those the mapper kept (as the capture
  // told them) where it has them, else read from the record's text.
  static void members_of(const event_view& ev, record_reader& reader, std::vector<member>& out) {
    if (ev.leaves == nullptr) return reader.read(ev.data, out);
    out.clear();
    for (const record_leaf& l : ev.leaves->list) out.emplace_back(l.path, ev.data.substr(l.begin, l.size));
  }

  // {"event": NAME, "data": RECORD} with the record whole, or only the
  // members `kept` when given; without "event" when not `named`. Lean args
  // leave out "data" when a record has none of its members kept; a record
  // that is not there (no text) still writes "data": null.
  void put_event(std::string& t, const event_view& ev, const moment& at, const std::vector<member>* kept = nullptr,
                 bool named = true) {
    const bool lean_empty = options_.lean_args && kept != nullptr && kept->empty() && !ev.data.empty();
    if (named) {
      put<"{\"event\": ">(t);
      t += ev.name_json.empty() ? std::string_view("null") : ev.name_json;
      if (lean_empty) {
        put_trace_ts(t, at);
        t += "}";
        return;
      }
      put<", \"data\": ">(t);
    } else if (lean_empty) {  // then it has its own event time (put_lean_record)
      t += "{\"trace_ts\":";
      append_number(t, at.raw);
      t += "}";
      return;
    } else {
      t += "{\"data\":";  // only lean args leave the name out
    }
    if (ev.data.empty()) {
      t += "null";
    } else if (kept != nullptr) {
      append_nested(t, *kept, nesting_);
    } else {
      t += ev.data;
    }
    put_trace_ts(t, at);
    t += "}";
  }

  // A span's record in lean args, opening or closing (`opening`): the
  // members that identify the span (its rule's entity keys and field) and,
  // when the span has both records, those that both records have with
  // different values. The keys are the same in both records by the span's
  // key: the opening record carries them. Left out, as the file says them
  // elsewhere:
  //   - the keys the span's thread name spells (`thread_spells_entity`: the
  //     name starts with the entity's label, made of those key values;
  //     not the "other" entity shared past the bound, whose label spells
  //     none);
  //     only keys written as unsigned integers, the only ones a label spells
  //     exactly; the rule's own field stays;
  //   - the event's name where the table gives the span's kind only that
  //     event on this side (sole_events_of);
  //   - the record itself where that leaves nothing: no name, no member, no
  //     event time of its own.
  // `next` opens the member (separator or args opening).
  template <class Next>
  void put_lean_record(std::string& t, Next& next, const span_piece& p, bool thread_spells_entity, bool opening) {
    const event_view& ev = opening ? p.first : p.last;
    const moment& at = opening ? p.begin : p.end;
    const std::vector<member>& mine = opening ? opening_ : closing_;
    const std::vector<member>& other = opening ? closing_ : opening_;
    const bool paired = p.status == span_status::complete;
    const timeline_rule* rule = p.rule;
    // Which members are kept depends on their paths and the rule (a plan,
    // made once per layout of both records when the capture told their
    // leaves), and on the values.
    const member_plan* plan = plan_of(p, ev, opening ? p.last : p.first, mine, other, thread_spells_entity, opening);
    kept_.clear();
    for (std::size_t i = 0; i < mine.size(); ++i) {
      const member& m = mine[i];
      const member_plan& mp = plan[i];
      const int key = mp.key == 2 && !is_unsigned_integer(m.second) ? 1 : mp.key;
      bool keep;
      if (key != 0) {
        keep = key == 1 && (opening || !paired);
      } else if (!paired || mp.counterpart == kNoCounterpart) {
        keep = false;
      } else if (mp.counterpart != kSeveralCounterparts) {
        keep = other[mp.counterpart].second != m.second;
      } else {
        keep = std::any_of(other.begin(), other.end(),
                           [&](const member& o) { return o.first == m.first && o.second != m.second; });
      }
      if (keep) kept_.push_back(m);
    }
    std::string_view sole;
    if (rule != nullptr) sole = opening ? sole_events_of(*rule).opening : sole_events_of(*rule).closing;
    const bool named = sole.empty() || ev.name != sole;
    if (!named && kept_.empty() && !ev.data.empty() && !at.clamped()) return;
    next();
    put_record_key(t, p.rule != nullptr && p.rule->action == rule_action::window, opening);
    put_event(t, ev, at, &kept_, named);
  }

  // What put_lean_record decides of a record's member by its path: whether
  // it is a key of the span's entity or its rule's own field (0: neither;
  // 1: one, written; 2: a key the thread's name spells, left out when its
  // value is an unsigned integer, the only one a label spells exactly),
  // and where the member of the same path lies in the span's other record:
  // both records mostly share one layout, so at its own position first.
  static constexpr int16_t kNoCounterpart = -1, kSeveralCounterparts = -2;
  struct member_plan {
    uint8_t key = 0;
    int16_t counterpart = kNoCounterpart;
  };
  member_plan plan_member(const std::vector<member>& mine, std::size_t i, const std::vector<member>& other,
                          const timeline_rule* rule, const bool (&spelled)[2]) const {
    const member& m = mine[i];
    member_plan plan;
    const std::string_view path = m.first;
    if (rule != nullptr && !path.empty()) {
      const bool own_field = !rule->field.empty() && path == rule->field &&
                             (rule->action == rule_action::begin || rule->action == rule_action::end ||
                              rule->action == rule_action::window);
      if (own_field) plan.key = 1;
      if (rule->entity != nullptr && !own_field) {
        for (std::size_t k = 0; k < 2 && plan.key == 0; ++k)
          if (path == rule->entity->keys[k]) plan.key = spelled[k] ? 2 : 1;
      }
    }
    if (i < other.size() && other[i].first == path) {
      plan.counterpart = i <= INT16_MAX ? static_cast<int16_t>(i) : kSeveralCounterparts;
    } else {
      for (std::size_t j = 0; j < other.size(); ++j) {
        if (other[j].first != path) continue;
        plan.counterpart = plan.counterpart == kNoCounterpart && j <= INT16_MAX ? static_cast<int16_t>(j)
                                                                               : kSeveralCounterparts;
      }
    }
    return plan;
  }
  // The plans of a span's record's members (`mine`, of `ev`; `other` of
  // `other_ev`), kept by the rule, the record's side, whether the span is
  // paired and its thread spells the entity, and the layouts of both
  // records where the capture told their leaves: a layout's last leaf's
  // path is the capture tree's own text, which fixes every path before it.
  // The kept owners keep those texts, so no other layout takes their
  // addresses. Without leaves, planned afresh each time.
  const member_plan* plan_of(const span_piece& p, const event_view& ev, const event_view& other_ev,
                             const std::vector<member>& mine, const std::vector<member>& other,
                             bool thread_spells_entity, bool opening) {
    const timeline_rule* rule = p.rule;
    const bool paired = p.status == span_status::complete;
    const auto make = [&](std::vector<member_plan>& into) {
      bool spelled[2] = {false, false};  // which keys the thread's name spells
      if (thread_spells_entity && rule != nullptr && rule->entity != nullptr)
        for (std::size_t k = 0; k < 2; ++k) spelled[k] = label_spells_key(*rule->entity, k);
      for (std::size_t i = 0; i < mine.size(); ++i) into.push_back(plan_member(mine, i, other, rule, spelled));
      return into.data();
    };
    const auto fresh = [&] {
      fresh_plan_.clear();
      return make(fresh_plan_);
    };
    const bool told = ev.leaves != nullptr && (other.empty() || other_ev.leaves != nullptr);
    if (!told || mine.size() > kMaxPlannedMembers || other.size() > kMaxPlannedMembers) return fresh();
    const plan_key key{rule, mine.empty() ? nullptr : mine.back().first.data(),
                       other.empty() ? nullptr : other.back().first.data(),
                       static_cast<uint16_t>(mine.size()), static_cast<uint16_t>(other.size()),
                       static_cast<uint8_t>(opening | paired << 1 | thread_spells_entity << 2)};
    // An open-addressed table (linear probing), at most half full.
    const std::size_t mask = plan_slots_.size() - 1;
    std::size_t i = plan_hash(key) & mask;
    for (; plan_slots_[i] != nullptr; i = (i + 1) & mask)
      if (plan_slots_[i]->key == key) return plan_slots_[i]->members.data();
    if (plans_.size() >= kMaxPlans) return fresh();
    // Made whole before it goes into the table: a failed allocation leaves
    // no plan short of members there.
    planned made{key, {}, {ev.leaves->owner, other_ev.leaves != nullptr ? other_ev.leaves->owner : nullptr}};
    make(made.members);
    plan_slots_[i] = &plans_.emplace_back(std::move(made));
    return plan_slots_[i]->members.data();
  }

  // An instant with lean args, of a decoded event of a known name (the
  // most common piece), written in place: its whole record as the args
  // themselves ({"name":TITLE,"ph":"i",...,"args":{"stream_index":1,...}},
  // then "failure" and "trace_ts" after it), or as "data" where its members
  // could be mistaken for the writer's own: a record that is not an object
  // of members, or whose text holds a key named as one of them (a cheap
  // look that may say so of a string's text as well: such a record keeps
  // the "data" around it).
  void put_lean_instant(const instant_piece& p) {
    std::string_view text = p.event.data;
    if (!p.event.compact) {
      compact_.clear();
      append_compact_json(compact_, text);
      text = compact_;
    }
    const bool members = text.size() > 2 && text.front() == '{' && text.back() == '}' && !names_a_writers_member(text);
    // The separator, the name, the head, the record, "failure" and
    // "trace_ts" with its 20 digits, and the closing: 66 bytes besides.
    piece_text w(out_.text(), 2 + p.title_json.size() + kMaxHead + text.size() + 96);
    if (!first_) w.put(",\n");
    first_ = false;
    w.put("{\"name\":");
    w.put(p.title_json);
    w.p = write_lean_head<'i'>(w.p, p.at.ts, p.track, nullptr, true);
    if (members) {
      w.put(text.substr(1, text.size() - 2));  // inside the args' own braces
    } else {
      w.put("\"data\":");
      w.put(text);
    }
    if (p.failure) w.put(",\"failure\":true");
    if (p.at.clamped()) {
      w.put(",\"trace_ts\":");
      w.p = write_decimal(w.p, p.at.raw);
    }
    w.put("}}");
  }
  // Whether compact JSON text has a key spelled as a member the writer puts
  // into an instant's args: "data", "event", "failure", "trace_ts", at any
  // depth. Inside a string a quote is escaped, so the text `"data":` there
  // has no quote before its colon: only keys match.
  static bool names_a_writers_member(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    const auto at_member = [end](const char* quote) {
      const std::string_view rest(quote + 1, static_cast<std::size_t>(end - quote - 1));
      switch (rest.empty() ? '\0' : rest.front()) {
        case 'd': return rest.starts_with("data\":");
        case 'e': return rest.starts_with("event\":");
        case 'f': return rest.starts_with("failure\":");
        case 't': return rest.starts_with("trace_ts\":");
        default: return false;
      }
    };
#if defined(__SSE2__)
    // Sixteen characters at a time: only a quote followed by the first
    // letter of one of the names needs a look (quotes alone are every few
    // characters of a record).
    while (end - p >= 17) {
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
      const __m128i letter = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(after, _mm_set1_epi8('d')), _mm_cmpeq_epi8(after, _mm_set1_epi8('e'))),
          _mm_or_si128(_mm_cmpeq_epi8(after, _mm_set1_epi8('f')), _mm_cmpeq_epi8(after, _mm_set1_epi8('t'))));
      auto look = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, _mm_set1_epi8('"')), letter)));
      for (; look != 0; look &= look - 1)
        if (at_member(p + __builtin_ctz(look))) return true;
      p += 16;
    }
#endif
    for (; p < end; ++p)
      if (*p == '"' && at_member(p)) return true;
    return false;
  }
  // Whether a counter point changes what its track draws: the first point
  // of the track, or a value other than the track's last. Viewers draw a
  // counter as steps that hold until the next point, so a point that
  // repeats the value draws nothing; lean args leave it out (the event that
  // made it keeps its instant and record). A track is a process and a name,
  // "entity: counter": an entity's label is its own within its process, so
  // the entity and the counter's name tell a track, also where several
  // rules move it (a buffer's push and pop).
  bool moves_track(const counter_piece& p) {
    if (p.entity_index == kNoEntity || p.rule == nullptr) return true;
    if (p.entity_index >= drawn_.size()) drawn_.resize(std::size_t{p.entity_index} + 1);
    for (drawn_value& d : drawn_[p.entity_index]) {
      // The table's names: most compare by their text's address.
      const std::string_view name = p.rule->name;
      if (d.counter.data() != name.data() ? d.counter != name : d.counter.size() != name.size()) continue;
      if (d.value.type == p.value.type && d.value.u == p.value.u) return false;
      d.value = p.value;
      return true;
    }
    drawn_[p.entity_index].push_back({p.rule->name, p.value});
    return true;
  }

  // Digits of an unsigned integer that fits 64 bits, as a label spells it.
  static bool is_unsigned_integer(std::string_view text) {
    return !text.empty() && text.size() <= 19 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  output& out_;
  chrome_options options_;
  record_reader reader_, closing_reader_;
  // put_lean_record's plans (plan_of), bounded: past the bound, or for
  // records of more members than a plan holds, each span is planned afresh.
  struct plan_key {
    const timeline_rule* rule;
    const char* mine_last;   // the last leaf's path of each record's layout
    const char* other_last;
    uint16_t mine_size, other_size;
    uint8_t flags;  // opening, paired, the thread spells the entity
    bool operator==(const plan_key&) const = default;
  };
  static std::size_t plan_hash(const plan_key& k) {
    const auto mix = [](uint64_t h, uint64_t v) {
      h = (h ^ v) * 0x9E3779B97F4A7C15ull;
      return h ^ (h >> 29);
    };
    uint64_t h = mix(reinterpret_cast<uintptr_t>(k.rule), reinterpret_cast<uintptr_t>(k.mine_last));
    h = mix(h, reinterpret_cast<uintptr_t>(k.other_last));
    return static_cast<std::size_t>(mix(h, uint64_t{k.mine_size} << 24 | uint64_t{k.other_size} << 8 | k.flags));
  }
  struct planned {
    plan_key key;
    std::vector<member_plan> members;
    std::shared_ptr<const void> owners[2];  // of the layouts' path texts
  };
  static constexpr std::size_t kMaxPlans = 4096, kMaxPlannedMembers = 4096;
  std::deque<planned> plans_;  // a deque: a plan stays put
  std::vector<const planned*> plan_slots_ = std::vector<const planned*>(2 * kMaxPlans);  // into plans_; null: free
  std::vector<member_plan> fresh_plan_;
  std::vector<member> opening_, closing_, kept_;
  std::string compact_;  // an instant's record made compact, when it did not come so
  std::vector<std::string> thread_names_;  // by tid, with lean args: what a span's thread spells
  // With lean args: the last value written on each counter track, by entity
  // and the counter's name (the rule's, from the table: it outlives us).
  struct drawn_value {
    std::string_view counter;
    field_value value;
  };
  std::vector<std::vector<drawn_value>> drawn_;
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

// What the timeline rules read of each event of a chunk, taken on the
// thread that decodes the chunk, and with lean args the leaves of the
// records of events that make spans (field_capture::leaves of the text the
// chunk holds), which the walk's thread would otherwise read from the text.
// A name's rules are found once per chunk (its name_info is the decoding
// thread's, and its row_slot this tally's).
class chrome_exporter::readings_tally final : public walk::event_tally {
 public:
  explicit readings_tally(bool leaves) : leaves_(leaves) {}

  // A tally goes with its chunk's block, which any thread may render next:
  // the owner of the paths is the capture's that rendered this chunk.
  void clear() override {
    readings_.clear();
    names_.clear();
    told_.clear();
    leaves_told_.list.clear();
    leaves_told_.owner.reset();
  }
  void add(const walk::decoded_event& e, uint64_t) override {
    const name_rules& n = rules_of(*e.name);
    readings_.add(n.rules, e.fields);
    told& t = told_.emplace_back();
    if (!leaves_ || !n.spans || e.fields == nullptr) return;
    // The leaves' paths are the capture's texts: told only under its owner
    // (a chunk has one; another capture's leaves are left to the reader).
    if (!leaves_told_.owner) leaves_told_.owner = e.fields->paths_owner();
    if (leaves_told_.owner != e.fields->paths_owner()) return;
    t.begin = static_cast<uint32_t>(leaves_told_.list.size());
    if (!e.fields->leaves(e.text, one_, e.compact)) return;
    leaves_told_.list.insert(leaves_told_.list.end(), one_.begin(), one_.end());
    t.count = static_cast<uint32_t>(one_.size());
    t.any = true;
  }
  const timeline_readings& readings() const { return readings_; }
  // The leaves of event `i` (from 0) into `out`; false where none were told.
  bool leaves_of(std::size_t i, record_leaves& out) const {
    if (i >= told_.size() || !told_[i].any) return false;
    const auto first = leaves_told_.list.begin() + told_[i].begin;
    out.list.assign(first, first + told_[i].count);
    out.owner = leaves_told_.owner;
    return true;
  }

 private:
  struct name_rules {
    const name_info* info = nullptr;
    std::span<const timeline_rule> rules;
    bool spans = false;  // some rule opens or closes spans
  };
  struct told {
    uint32_t begin = 0, count = 0;
    bool any = false;
  };
  const name_rules& rules_of(name_info& info) {
    if (info.row_slot < names_.size() && names_[info.row_slot].info == &info) return names_[info.row_slot];
    info.row_slot = names_.size();
    name_rules& n = names_.emplace_back();
    n.info = &info;
    if (info.known) n.rules = timeline_rules_for(info.text);
    n.spans = std::any_of(n.rules.begin(), n.rules.end(), [](const timeline_rule& r) { return opens_or_closes(r.action); });
    return n;
  }

  const bool leaves_;
  timeline_readings readings_;
  std::vector<name_rules> names_;
  std::vector<told> told_;         // one per event added
  record_leaves leaves_told_;      // all of the chunk's, in order
  std::vector<record_leaf> one_;   // of the event being added
};

chrome_exporter::chrome_exporter(output& out, chrome_options options)
    : lean_args_(options.lean_args),
      writer_(std::make_unique<writer>(out, options)),
      mapper_(std::make_unique<timeline_mapper>(*writer_, mapper_options(options))) {
  writer_->attach(mapper_.get());
}

chrome_exporter::~chrome_exporter() = default;

void chrome_exporter::add(name_info& name, const walk_event& ev, const field_capture* fields,
                          std::string_view data, std::string_view decode_error, record_text form) {
  std::span<const rule_reading> readings;
  const record_leaves* leaves = nullptr;
  if (tally_ != nullptr && next_reading_ < tally_->readings().events()) {
    readings = tally_->readings().of(next_reading_);
    if (tally_->leaves_of(next_reading_, leaves_)) leaves = &leaves_;
    ++next_reading_;
  }
  mapper_->add(name, ev, fields, data, decode_error, 0, form, readings, leaves);
}

std::unique_ptr<walk::event_tally> chrome_exporter::make_tally() const {
  return std::make_unique<readings_tally>(lean_args_);
}

void chrome_exporter::take_tally(const walk::event_tally& tally) {
  tally_ = &static_cast<const readings_tally&>(tally);
  next_reading_ = 0;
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
