// Field predicates over decoded events: the `--where EXPR` filter.
//
//   EXPR  := OR
//   OR    := AND ('||' AND)*
//   AND   := NOT ('&&' NOT)*
//   NOT   := '!' NOT | '(' OR ')' | TEST
//   TEST  := VALUE [('==' | '!=' | '<' | '<=' | '>' | '>=') VALUE]
//          | 'name' ('~' | '!~') STRING
//   VALUE := NUMBER | STRING | PATH
//
// PATH names a field of the decoded record as dump prints it under "data":
// "module.module_index", "frames.count", "buffers.sizes[0]"; a path may leave
// out leading keys when what is left names one field of the event type
// ("module_index", "sizes[0]"). An array without an index ("sizes") means any
// of its elements. "ts", "name" and "id" are the event's own; "data.PATH" is
// always a record field. NUMBER is decimal, 0x hex or a float ("-1", "0x1f",
// "2.5e3"); STRING is quoted with ' or " (backslash escapes the next byte).
// A test alone ("is_keyframe") means "!= 0". Globs are fnmatch(3) patterns.
//
// Logic is three-valued: a test on a field the event does not have is
// unknown, "!unknown" is unknown, "unknown || true" is true, and an event
// matches only when the whole expression is true. So an event without the
// field never matches a test on it, and "name ~ '/tcp*' || sizes[0] > 9"
// still reaches both kinds of event.
//
// Compile once: the expression is parsed, checked against the shapes of the
// selected event types and then specialised per event name on first sight:
// tests on the name become constants, paths become indexes into the record's
// value list, constant parts fold away. An event whose program folds to a
// constant is decided without decoding; otherwise its record is printed into a
// value_capture (values only, no text) and the program runs over the values.
//
// Owns:       the parsed expression and every program made from it.
// Invariants: parsing and every walk over the expression are bounded by
//             kMaxDepth nesting levels; evaluation is a loop over a flat program.
// Threads:    one filter per thread (it caches programs as the walk goes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/record/record_fields.hpp"
#include "tools/record/record_values.hpp"
#include "tools/record/shape.hpp"

namespace svt {

struct walk_event;
class trace_walker;

// A fault in the expression: the byte offset it points at and what is wrong.
struct where_error {
  std::size_t offset = 0;
  std::string message;
};

// "--where: MESSAGE (column N)\n  EXPR\n  ^" with the caret under the column.
std::string describe_where_error(std::string_view expression, const where_error& error);

class where_filter {
 public:
  static constexpr int kMaxDepth = 64;  // nested '(' and '!'

  // Names of the event types the other filters let through (--name, --exclude);
  // null means all.
  using name_selection = std::function<bool(std::string_view name)>;

  // Parses and checks `expression`; null with `error` set when it does not
  // parse, uses a value wrongly, or names a field that no selected event type
  // in `shapes` has (or names one ambiguously).
  static std::unique_ptr<where_filter> compile(std::string_view expression,
                                               std::span<const event_shape> shapes,
                                               const name_selection& selected, where_error& error);
  ~where_filter();
  where_filter(const where_filter&) = delete;
  where_filter& operator=(const where_filter&) = delete;

  enum class verdict : uint8_t { no, yes, needs_record };
  // Decides from the event's name, ts and id when the record cannot change
  // the answer; otherwise asks for the record.
  verdict check(const walk_event& event);
  // The answer for an event that check() asked about; `record` is its decoded
  // record, or null when it did not decode (its fields are then missing).
  bool check_record(const walk_event& event, const void* record);

  // Both steps, decoding through `walker` when needed. A record decoded here
  // is handed back in `record` (else null) for the caller to use and release.
  bool matches(trace_walker& walker, const walk_event& event, void*& record);

  // What the expression compiled with but may not mean as written (a float
  // literal with more digits than a 64-bit float holds), for the user.
  const std::vector<std::string>& warnings() const { return warnings_; }

  // Forgets the programs found by name pointer: the walker that lent those
  // names is gone, and a later name may be lent at the same address.
  void forget_name_pointers() { by_pointer_.clear(); }

  struct program;
  struct node;

 private:
  where_filter();
  program& program_for(const walk_event& event);
  program& compile_for(std::string_view name, const event_shape* shape, bool known_name);

  std::vector<node> nodes_;
  int root_ = -1;
  std::vector<event_shape> shapes_;  // shapes met during the walk are added here
  std::unordered_map<std::string, std::unique_ptr<program>> by_name_;
  std::unordered_map<const char*, program*> by_pointer_;
  std::unique_ptr<program> unnamed_;  // events whose id was never assigned
  std::vector<std::string> warnings_;
  value_capture values_;
  field_capture fields_;
  std::vector<uint8_t> stack_;
};

}  // namespace svt
