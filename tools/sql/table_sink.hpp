// Where a trace's rows go when it is loaded into tables: the interface every
// SQL backend implements, driven by the one loop of table_load.hpp.
//
// The driver walks a trace and hands the sink, in this order:
//   begin_file                      once, after the walk is open
//   per selected event, in trace order:
//     record_table                  at the first decoded record of a name in
//                                   this file: which of the sink's tables
//                                   holds records of that name
//     record_row                    when the event decoded: its row in that
//                                   table, or why it has none
//     event_row                     always: the events row, carrying that why
//   end_file                        after the last event: the trace is whole
//   abort                           instead of end_file, on any failure
//
// Tables are the sink's: it names them by schema.hpp's rule, creates them as
// it sees fit and gives the driver an index per table. Tables of other kinds
// (derived from the walk rather than one per event type) join the same way:
// a table_schema declared to the sink, an index back, rows by that index.
//
// Failures: a call that returns false has set `error` and the driver stops;
// it then calls abort() and nothing more. A fault in the trace is not a
// failure: end_file() sees it through the walk and records it.
//
// Threads: the driver calls a sink from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/walk/walk.hpp"

namespace svt {

// One selected event as its events row holds it.
struct event_entry {
  uint64_t seq = 0;                   // position in its trace, selected or not
  const walk_event* event = nullptr;  // ts, id, size, payload
  const name_info* name = nullptr;    // interned by the walk: valid until it ends
  const char* error = nullptr;  // why it has no record row (static text); null when it has one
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
