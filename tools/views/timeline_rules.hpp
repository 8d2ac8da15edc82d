// What each event of a trace means on a timeline: the one table of rules.
//
// Every reader of a trace's timeline meaning takes it from here: the mapper
// (tools/views/timeline.hpp) that pairs spans for the export and the report,
// docs/timeline.md (a test holds the page to this table), and tables that
// describe spans, counters and failures. Nothing else names events.
//
// A rule says what one event does to one entity: opens or closes a span,
// changes a state, extends a window, moves a counter, marks a failure, or only
// places the event's instant. An event may have several rules; they are
// adjacent in the table and applied in table order.
//
// Owns:    nothing: the table and its indexes are static and immutable.
// Threads: every function here is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace svt {

// Who an event is about: a kind of thing and the fields that tell one from
// another. The label pattern names it: {0} and {1} are the key values in
// decimal, {0x} and {1x} in hexadecimal.
struct entity_pattern {
  std::string_view kind;
  std::string_view label;
  std::array<std::string_view, 2> keys{};
};

enum class rule_action : uint8_t {
  begin,       // opens span `name` keyed by the entity's keys and `field`
  end,         // closes span `name` with the same key
  transition,  // closes the entity's span `name` and opens the next, titled by `field` ("state 3");
               // `other` is the state being left
  window,      // opens span `name`, keyed by the entity; an event with the same `field` value
               // extends it, another value closes it and opens the next
  counter,     // a counter line `name` of the entity with the value of `field`
  failure,     // the event is a failure: always, or when `field` is nonzero
  place,       // only says which entity the event's instant belongs to
};
inline constexpr std::size_t kRuleActions = 7;

// How a counter's value is formed from its field.
enum class counter_form : uint8_t {
  level,       // the value as it stands
  total,       // the running sum of the values, per entity
  per_ms,      // value / `other` (a duration in ms) * scale; no point when `other` is 0
};

struct timeline_rule {
  std::string_view event;
  rule_action action;
  const entity_pattern* entity;
  std::string_view name = {};
  std::string_view field = {};
  std::string_view other = {};
  counter_form form = counter_form::level;
  std::string_view unit = {};    // counters: the args key of the value ("bytes", "us")
  double scale = 1;
  bool traffic = false;          // counters: bytes moved by a socket or connection
  // End rules: how a span that this rule closes ended ("into sink",
  // "dropped"); `loss` when it ended without doing its work. Entity metrics
  // count ends per outcome.
  std::string_view outcome = {};
  bool loss = false;
  // A step of a frame's journey, keyed by the entity and the value of
  // `field`: the journey follows one key through the steps in table order; a
  // step on a rule with an outcome is a last one. A key's first step counts
  // once (later events with the same key, such as further fragments, do not
  // move it).
  std::string_view step = {};
  // Counters of transfers: the field with the size that was asked for; a
  // transfer below it (and no failure) is short.
  std::string_view asked = {};
};

// What an action means, as data: for tables and pages that list the rules.
struct rule_action_info {
  std::string_view name;     // "begin", "window", ...: as docs/timeline.md spells it
  std::string_view meaning;  // one sentence
  bool span = false;         // opens or closes spans (then the rule's `name` is a span kind)
};
const rule_action_info& info_of(rule_action action);
std::string_view name_of(counter_form form);  // "level", "total", "per ms"

// The table, in catalogue order.
std::span<const timeline_rule> timeline_rules();
// The rules of one event, in table order; empty for an event no rule names.
std::span<const timeline_rule> timeline_rules_for(std::string_view event_name);

// The span kinds (the `name` of every span rule), each once, in table order;
// a span rule's kind is its index here.
std::span<const std::string_view> timeline_span_kinds();
uint16_t span_kind_of(const timeline_rule& rule);

// The event that every record of one side of a span kind's spans comes
// from, where only one can: `opening` for the records that open its spans
// (begin, transition and window rules of the kind), `closing` for those that
// close them (end, transition, window); empty where the table gives that
// side several events. Such a record is told by the span's kind alone.
struct span_sides {
  std::string_view opening, closing;
};
// Of the kind of `span_rule` (a rule of this table that opens or closes
// spans); both empty for any other rule.
const span_sides& sole_events_of(const timeline_rule& span_rule);

// Whether an entity's label spells the value of its key `index` ({0}, {0x}).
constexpr bool label_spells_key(const entity_pattern& pattern, std::size_t index) {
  const char digit = static_cast<char>('0' + index);
  const std::string_view l = pattern.label;
  for (std::size_t i = 0; i + 2 < l.size(); ++i)
    if (l[i] == '{' && l[i + 1] == digit && (l[i + 2] == '}' || (l[i + 2] == 'x' && i + 3 < l.size() && l[i + 3] == '}')))
      return true;
  return false;
}

// Whether the action opens or closes spans (info_of(a).span, without the call).
constexpr bool opens_or_closes(rule_action a) {
  return a == rule_action::begin || a == rule_action::end || a == rule_action::transition ||
         a == rule_action::window;
}

// The journey's steps (the `step` of every rule that has one), each once, in table order.
std::span<const std::string_view> timeline_journey_steps();
// The entity kinds (entity_pattern::kind), each once, in table order.
std::span<const std::string_view> timeline_entity_kinds();

// Whether `rule` reads a field of its event's record. `all_counters` false:
// only traffic counters are drawn (the report), so the others read nothing.
bool reads_fields(const timeline_rule& rule, bool all_counters);
// Whether any rule of `event_name` reads a field of its records.
bool timeline_reads_fields(std::string_view event_name, bool all_counters);

}  // namespace svt
