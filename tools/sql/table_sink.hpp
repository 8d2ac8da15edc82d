// Where a trace's rows go when it is loaded into tables: the interface every
// SQL backend implements, driven by the one loop of table_load.hpp.
//
// The driver walks a trace and hands the sink, in this order:
//   begin_file                      once, after the walk is open
//   derived_table                   once per derived table (schema.hpp's
//                                   derived_tables()): its index for this file
//   per selected event, in trace order:
//     derived_row                   rows of derived tables the event completes
//                                   (a span it closes, a counter it moves)
//     record_table                  at the first decoded record of a name in
//                                   this file: which of the sink's tables
//                                   holds records of that name
//     record_row                    when the event decoded: its row in that
//                                   table, or why it has none
//     event_row                     always: the events row, carrying that why
//   derived_row                     rows the end of the trace completes
//   end_file                        after the last event: the trace is whole
//   abort                           instead of end_file, on any failure
//
// Tables are the sink's: it names them by schema.hpp's rule, creates them as
// it sees fit and gives the driver an index per table. Tables of other kinds
// (derived from the walk rather than one per event type) join the same way:
// a table_schema declared to the sink, an index back, rows by that index.
//
// Failures: a call that returns false has set `error` and the driver stops;
// it then calls abort() and nothing more. So it does when a call throws
// (out of memory), before the exception leaves the driver: abort() must
// stop whatever still reads the walk's memory (a writer thread). A fault in
// the trace is not a failure: end_file() sees it through the walk and
// records it.
//
// Threads: the driver calls a sink from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tools/record/record_fields.hpp"
#include "tools/sql/schema.hpp"
#include "tools/walk/walk.hpp"

namespace svt {

// One selected event as its events row holds it.
struct event_entry {
  uint64_t seq = 0;                   // position in its trace, selected or not
  const walk_event* event = nullptr;  // ts, id, size, payload
  const name_info* name = nullptr;    // interned by the walk: valid until it ends
  const char* error = nullptr;  // why it has no record row (static text); null when it has one
  bool failure = false;         // a failure by the timeline rules
};

// One value of a derived table's row, in its column's order: null, a number
// (converted to the column's type), or text the sink copies before the call
// returns.
struct table_cell {
  enum class kind : uint8_t { null, number, text } is = kind::null;
  field_value number;
  std::string_view text;

  static table_cell none() { return {}; }
  static table_cell of(field_value v) { return {kind::number, v, {}}; }
  static table_cell of_unsigned(uint64_t v) { return of(field_value::of_unsigned(v)); }
  static table_cell of_text(std::string_view t) { return {kind::text, {}, t}; }
};

class table_sink {
 public:
  // record_table()'s answer for a name whose records have no table here.
  static constexpr std::size_t kNoTable = SIZE_MAX - 1;

  virtual ~table_sink() = default;

  // Starts the trace `w` walks (opened, no event taken yet).
  virtual bool begin_file(walk& w, std::string& error) = 0;
  // Which table holds the records of `event`'s name: an index of the
  // sink's, or kNoTable. Asked once per name and file, at its first decoded
  // record, which the sink may read to shape a table for a type it has not
  // seen; the answer holds for the rest of the file.
  virtual bool record_table(walk_view& event, std::size_t& table, std::string& error) = 0;
  // The row of `event`'s decoded record in `table` (possibly kNoTable). When
  // the record gets no row, `problem` says why, for its events row: static
  // text, since a sink may hold the pointer until end_file().
  virtual bool record_row(std::size_t table, walk_view& event, uint64_t seq, const char*& problem,
                          std::string& error) = 0;
  virtual bool event_row(const event_entry& row, std::string& error) = 0;
  // The sink's index for derived table `table` (one of derived_tables(),
  // whose columns the sink has created it with), for this file.
  virtual bool derived_table(const table_schema& table, std::size_t& index, std::string& error) = 0;
  // One row of a derived table: a cell per column of its schema, in order
  // (the sink adds the file's id before them).
  virtual bool derived_row(std::size_t table, std::span<const table_cell> row, std::string& error) = 0;
  // Asked every few thousand events: false when the sink has failed on its
  // own (a sender thread, a server), `error` saying how.
  virtual bool healthy(std::string& /*error*/) { return true; }
  // Ends the trace: the walk has ended (its fault, if any, in w.fault());
  // `events` were handed to event_row().
  virtual bool end_file(walk& w, uint64_t events, std::string& error) = 0;
  // Takes back what the file being loaded wrote, as far as the sink can.
  virtual void abort() = 0;
};

}  // namespace svt
