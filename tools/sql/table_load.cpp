#include "tools/sql/table_load.hpp"

#include "tools/sql/timeline_tables.hpp"

namespace svt {

namespace {

// An interrupt and the sink's health are looked at every this many events:
// often enough to stop within a blink, rarely enough to cost nothing.
constexpr uint64_t kPollEvents = 4096;

// name_info::table_slot while the name's table has not been asked for.
constexpr std::size_t kNotAsked = SIZE_MAX;
static_assert(table_sink::kNoTable != kNotAsked);

bool load_events(walk& w, table_sink& sink, const volatile std::sig_atomic_t* interrupted,
                 std::string& error) {
  const auto fail = [&] {
    w.stop();
    sink.abort();
    return false;
  };
  if (!sink.begin_file(w, error)) return fail();
  timeline_tables timeline(sink);
  if (!timeline.begin(error)) return fail();
  uint64_t events = 0;
  while (w.next()) {
    if (events++ % kPollEvents == 0) {
      if (interrupted != nullptr && *interrupted) {
        error = "interrupted";
        return fail();
      }
      if (!sink.healthy(error)) return fail();
    }
    event_entry row;
    row.seq = w.event_index();
    row.event = &w.event();
    name_info& name = w.name();
    row.name = &name;
    // The timeline first: the fields it captures (of events its rules
    // read) are there for the sink's record row too.
    if (!timeline.add(w, row.seq, row.failure, error)) return fail();
    if (w.record() == nullptr) {
      row.error = outcome_text(w.outcome());
    } else {
      // The slot is the walk's per-name room for the load; a fresh walk
      // per trace makes the answer hold for exactly one file.
      if (name.table_slot == kNotAsked && !sink.record_table(w, name.table_slot, error)) return fail();
      if (!sink.record_row(name.table_slot, w, row.seq, row.error, error)) return fail();
    }
    if (!sink.event_row(row, error)) return fail();
  }
  if (!timeline.finish(error)) return fail();
  if (!sink.end_file(w, events, error)) return fail();
  return true;
}

}  // namespace

bool load_trace(walk& w, table_sink& sink, const volatile std::sig_atomic_t* interrupted,
                std::string& error) {
  error.clear();
  try {
    return load_events(w, sink, interrupted, error);
  } catch (...) {
    // Out of memory, most likely. The sink may still be writing rows that
    // borrow the walk's names on a thread of its own: it stops before the
    // walk can be unwound.
    w.stop();
    sink.abort();
    throw;
  }
}

}  // namespace svt
