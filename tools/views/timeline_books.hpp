// The timeline mapper's two books (tools/views/timeline.hpp):
//
// - the entity book: processes (one per event group), their "events"
//   threads, the entities events are about (a module, a stream, a socket),
//   each entity's own thread and the threads of its span lanes, and its
//   counter lines;
// - the span book: the open spans by key, oldest first, and the lanes (one
//   thread per span kind and entity, more when spans of a kind overlap) they
//   are drawn on; it writes a span when it ends or is given up.
//
// Both announce threads and processes to the sink before their first use and
// count what they hand out in the mapper's timeline_counts.
//
// Owns:    the entity book its entities and thread ids; the span book the open
//          spans with their start's (and, for windows, last) record text.
//          Open spans point at the mapper's timeline_name entries, which
//          outlive them.
// Threads: one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/views/timeline.hpp"

namespace svt {

// What the mapper's books share: where pieces go, the bounds, the counts.
struct timeline_env {
  timeline_sink& sink;
  const timeline_options& options;
  timeline_counts& counts;
};

// An event name as the pieces show it.
struct timeline_name {
  std::string name;   // as the trace names it; empty: an id never assigned
  std::string group;
  std::string title;  // without the group
  std::string name_json, group_json, title_json;
};

uint64_t timeline_mix(uint64_t h, uint64_t v);

class entity_book {
 public:
  explicit entity_book(timeline_env env) : env_(env) {}

  // The process of an event group: made and announced on first use.
  uint32_t process(const std::string& group, std::string_view group_json);
  // The same for the trace `file` of several merged ones (1 and up; 0 is the
  // call above): its own process, named "LABEL: GROUP".
  uint32_t process(uint32_t file, std::string_view label, const std::string& group,
                   std::string_view group_json);
  // The "events" thread of process `pid`, for events of no entity.
  uint32_t group_thread(uint32_t pid);
  // The entity of `pattern` with key values `k` in process `pid`, made on first
  // use; past options.max_entities new ones share one per kind and process.
  // `kind` is the index of the pattern's kind in timeline_entity_kinds().
  uint32_t entity_of(uint32_t pid, uint16_t kind, const entity_pattern& pattern, const uint64_t (&k)[2]);
  // The entity's own thread (instants, counters), announced on first use.
  track_ref base_track(uint32_t index);
  // A new thread for lane `n` (from 0) of spans of `kind` on the entity.
  uint32_t lane_thread(uint32_t index, std::string_view kind, std::size_t n);

  // A counter line of the entity: its name and running total.
  struct counter_line {
    const timeline_rule* rule;
    std::string name;   // "socket 12 (0x7f3c2a002040): bytes sent"
    field_value total;
  };
  counter_line& counter(uint32_t index, const timeline_rule& rule);

  const std::string& label(uint32_t index) const { return entities_[index].label; }
  // Whether the entity is the one shared past the bound: its label spells
  // no key values.
  bool shared(uint32_t index) const { return entities_[index].shared; }
  uint32_t pid(uint32_t index) const { return entities_[index].pid; }
  std::string_view group_json(uint32_t index) const { return group_json_[entities_[index].pid]; }
  std::string_view group(uint32_t index) const { return groups_[entities_[index].pid]; }
  std::size_t size() const { return entities_.size(); }

 private:
  // An entity is its kind and key values within a process: patterns that
  // spell the keys differently but share the kind name one entity.
  struct entity_key {
    uint32_t pid;
    uint32_t kind;  // index in timeline_entity_kinds()
    uint64_t k[2];
    bool operator==(const entity_key&) const = default;
  };
  struct entity_hash {
    std::size_t operator()(const entity_key& e) const {
      return timeline_mix(timeline_mix(timeline_mix(e.pid, e.kind), e.k[0]), e.k[1]);
    }
  };
  struct entity {
    std::string label;
    uint32_t pid;
    uint32_t tid = 0;      // its own thread, made on first use
    uint32_t ordinal;
    uint32_t threads = 0;  // lanes made so far, for the sort order
    std::vector<counter_line> counters = {};
    bool shared = false;   // "other <kind>s", past max_entities
  };

  // The entities met lately, by their key's hash: most events are about a
  // few entities, found here without the map's division and chains. Holds
  // only keys that are in index_ (never those given the shared entity, whose
  // events are counted).
  struct recent {
    entity_key key;
    uint32_t index = UINT32_MAX;  // UINT32_MAX: empty
  };
  static constexpr std::size_t kRecentBits = 8;

  timeline_env env_;
  std::vector<recent> recent_ = std::vector<recent>(std::size_t{1} << kRecentBits);
  std::unordered_map<std::string, uint32_t> pids_;     // group (or "FILE\0group") -> pid
  std::vector<std::string> groups_{std::string()};      // by pid
  std::vector<std::string> group_json_{std::string()};  // by pid
  std::unordered_map<uint32_t, uint32_t> group_threads_;  // pid -> tid of its "events" thread
  std::unordered_map<entity_key, uint32_t, entity_hash> index_;
  std::vector<entity> entities_;
  uint32_t next_tid_ = 1;
  bool warned_ = false;
};

// What tells one open span from another: its kind, the entity's key values
// and, for begin and end, the field's value; and of several merged traces,
// the trace (a span never starts in one recording and ends in another).
struct span_key {
  uint16_t kind;
  uint8_t n;
  uint64_t v[3];
  uint32_t trace = 0;
  bool operator==(const span_key&) const = default;
};

class span_book {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct open_span {
    const timeline_rule* rule;  // the rule that opened it
    const timeline_name* first_name;
    const timeline_name* last_name;  // windows: the event that extended it last
    uint32_t entity;
    uint16_t kind;
    uint16_t lane;
    uint32_t tid;
    moment begin, last;
    uint64_t updates = 1;
    field_value value;  // windows: the window's value; transitions: the state; begin: the key field's
    bool keyed = false; // begin: `value` is the key field's
    uint64_t first_seq = 0, last_seq = 0;  // of the events at `begin` and `last`
    std::string first_data = {}, last_data = {};
    // The records' leaves (event_view::leaves); without an owner when the
    // mapper had none.
    record_leaves first_leaves = {}, last_leaves = {};
    span_key key = {};
    // Its place in the book's storage, and its neighbours in the order the
    // open spans opened (kNone at either end).
    uint32_t slot = kNone, older = kNone, newer = kNone;
  };
  // An open span, or null: valid until the next open() or close().
  using iterator = open_span*;

  span_book(timeline_env env, entity_book& entities) : env_(env), entities_(entities) {}

  iterator find(const span_key& key);
  static bool found(iterator it) { return it != nullptr; }

  // Opens a span of `rule` at `at` by the event `record`, first giving up
  // the oldest open span past options.max_open_spans and the oldest of its
  // kind on the entity past options.max_lanes. The record's text (and
  // leaves) are kept when options.keep_records.
  void open(const span_key& key, const timeline_rule& rule, uint16_t kind, const timeline_name& name,
            uint32_t entity, const moment& at, const event_view& record, field_value value, bool keyed = false);
  // Writes the span as finished (complete, ending at `end` with `last`, by
  // rule `closing` when one closed it) or given up (no_end, at its start),
  // and forgets it.
  void close(iterator it, span_status status, const moment& end, const event_view& last, std::string_view reason,
             const timeline_rule* closing = nullptr);
  // A window's next event with the same value.
  void extend(open_span& s, const timeline_name& name, const moment& at, const event_view& record);
  // Closes a window at its last event.
  void close_window(iterator it);
  // Writes an end that has no open start: an instant on the entity's thread
  // that says so; `state` is the state a transition leaves, when known.
  void unmatched_end(const timeline_rule& rule, uint16_t kind, const timeline_name& name, uint32_t entity,
                     const moment& at, const event_view& ev, std::string_view reason,
                     std::optional<field_value> state, std::optional<field_value> key = std::nullopt);
  // Closes windows at their last event and gives up every other open span.
  void finish();

 private:
  struct lane {
    uint32_t tid;
    bool busy;
    uint64_t opened;    // order in which its span opened
    span_key occupant;  // of the open span on it, while busy
  };
  struct lane_set {
    uint16_t kind;
    std::vector<lane> lanes;
  };

  // Record storage of spans that ended, for spans that open: their texts
  // and leaves keep their buffers, so opening a span seldom allocates.
  struct spare_record {
    std::string data;
    std::vector<record_leaf> leaves;
  };
  void keep_record(const event_view& record, std::string& data, record_leaves& leaves);
  static const record_leaves* leaves_of(const record_leaves& kept) { return kept.owner ? &kept : nullptr; }
  void recycle(std::string& data, record_leaves& leaves);

  lane_set& lanes_of(uint32_t entity, uint16_t kind);
  std::pair<uint16_t, uint32_t> take_lane(uint32_t entity, uint16_t kind, const span_key& key);
  void make_room(uint32_t entity, uint16_t kind, const moment& at);
  std::string_view title_of(const open_span& s);

  // The open spans by key: an open-addressed table of slots (linear
  // probing, no tombstones: a removal shifts the entries after it back), at
  // most half full. Each entry carries part of its key's hash, so that a
  // probe seldom reads a span that is not the one sought.
  struct bucket {
    uint32_t slot = kNone;  // kNone: empty
    uint32_t tag = 0;       // the top half of the key's hash: its home too
  };
  static uint32_t tag_of(const span_key& s) {
    uint64_t h = timeline_mix(s.kind, s.n + (uint64_t{s.trace} << 8));
    for (uint8_t i = 0; i < s.n; ++i) h = timeline_mix(h, s.v[i]);
    return static_cast<uint32_t>(h >> 32);
  }
  std::size_t home_of(uint32_t tag) const { return tag >> shift_; }
  void grow();
  void forget(open_span& s);

  timeline_env env_;
  entity_book& entities_;
  // Every span opened so far that is still open, and the storage of those
  // that ended (free_), reused first: a deque, as open spans stay put.
  std::deque<open_span> slots_;
  std::vector<uint32_t> free_;
  std::vector<bucket> table_ = std::vector<bucket>(64);
  unsigned shift_ = 32 - 6;  // home_of(): the tag's top log2(table_.size()) bits
  std::size_t open_ = 0;
  uint32_t oldest_ = kNone, newest_ = kNone;  // the open spans, in the order they opened
  std::vector<std::vector<lane_set>> lanes_;   // by entity
  uint64_t opened_ = 0;
  bool warned_spans_ = false, warned_lanes_ = false;
  std::string title_;
  std::vector<spare_record> spare_;
};

}  // namespace svt
