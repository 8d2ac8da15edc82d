// The one walk that every trace command runs: libraries, input, logger,
// selection, lazy decoding, progress, and the end-of-walk verdict.
//
// A command opens a walk, takes the selected events one by one with next(),
// asks for what it needs of each (its interned name, the decoded record, its
// fields) and ends with finish(). Decoding is lazy and happens at most once
// per event; the record lives until the next call to next(). A command that
// can use several threads asks parallel() and, if so, runs for_each_chunk():
// each worker sees its events through a walk_view of its own, and the command
// takes the chunks back in trace order; what the walk reports is the same.
//
// Owns:       the libraries, the trace input, the logger and the walker; the
//             interned names, which stay valid for the whole walk.
// Invariants: events are seen in file order; an event is seen only if the
//             filter accepts its name, time and --where; the walk's fault (if
//             any) is reported exactly once, by finish(), after all output
//             before it.
// Threads:    the walk is used from one thread; for_each_chunk() runs the
//             commands' chunk bodies on its workers, one body per worker.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/host/host.hpp"
#include "tools/record/record_fields.hpp"
#include "tools/support/output.hpp"
#include "tools/walk/filter.hpp"
#include "tools/walk/parallel.hpp"
#include "tools/walk/where.hpp"

namespace svt {

struct walk_options {
  std::string trace;                   // a path, or "-" for standard input
  // Further traces, merged with `trace` into one timeline by timestamp (ties
  // keep this order). Each keeps its own id assignments and libraries'
  // state, and a fault in one ends only its part. Such a walk runs on one
  // thread.
  std::vector<std::string> more_traces;
  // Nanoseconds added to the timestamps of the trace at the same place in
  // [trace, more_traces...] (recorders whose clocks disagree); missing: 0.
  std::vector<int64_t> shifts;
  // Traces still being written are read as they grow, until a stop signal or
  // idle_exit (see follow_options). Such a walk runs on one thread, and a
  // command that writes as it goes flushes each event.
  follow_options follow;
  std::vector<std::string> libraries;  // empty: the default pair
  std::string output = "-";            // where the command writes (for the progress rule)
  bool progress = true;
  bool strict = false;                 // decode failures make the exit status 3
  bool keep_going = false;             // skip damaged stretches of the trace instead of stopping
  unsigned jobs = 1;                   // threads; 0: the available cores
  std::size_t chunk_bytes = 0;         // of a parallel walk; 0: the engine's default
  std::optional<uint64_t> writer_wait_ms;  // a FIFO trace: how long to wait for a writer; none: no limit
  // Set by a signal handler of a command that takes signals over (load): ends
  // a wait for the trace's bytes (trace_stream::stop_when).
  const volatile std::sig_atomic_t* interrupted = nullptr;
  event_filter filter;
};

// What every command knows about one event name, interned by its text.
struct name_info {
  // The name, NUL-terminated (text.data() is a C string): the walk's pooled
  // copy, valid as long as the walk. Empty for an id that was never assigned.
  std::string_view text;
  std::string group;  // "pipeline" for "/pipeline/acquired_output"
  bool known = true;  // false: the id was never assigned
  bool accepted = true;
  std::size_t slot = SIZE_MAX;  // free for the command (a row, a track)
  std::size_t table_slot = SIZE_MAX;  // free for a load, whose timeline mapper takes `slot`
  std::size_t row_slot = SIZE_MAX;    // free for a tally's rows (the report's, the export's), beside the mapper's `slot`
  // for_each_decoded's wants_fields answer for this name, asked once per
  // walk: `wanted` holds for the call numbered `wanted_in` (0: never asked).
  uint64_t wanted_in = 0;
  bool wanted = false;

  // The name as a JSON value (a string, or null), and as tables and messages
  // show it (terminal-safe; "(unknown id)"). A name of up to kKeptForm bytes
  // keeps its forms, made on first use. A longer one's form is made again on
  // each call, into a buffer of the calling thread's that the next call for
  // a long name reuses: use the view at once. So a trace of many long names
  // holds their text once, not once per form.
  static constexpr std::size_t kKeptForm = 256;
  std::string_view json() const;
  std::string_view display() const;

 private:
  mutable std::string json_, display_;
};

// Prints to stderr as "svtrace: TEXT", clearing a progress line first.
void report(const std::string& text);

// One selected event as a command sees it: in the serial walk, and in each
// worker of a parallel one (each its own view, names and decoding). Decoding
// is lazy and happens at most once per event; the record lives until the
// view moves on.
class walk_view {
 public:
  walk_view(const walk_view&) = delete;
  walk_view& operator=(const walk_view&) = delete;

  const walk_event& event() const { return event_; }
  // The event's name, interned by its text for as long as the view lives.
  name_info& name() { return *name_; }
  // The decoded record (null when it does not decode), decoded on first use.
  void* record();
  decode_outcome outcome() { record(); return outcome_; }
  // Prints the record through `printer`; false when it does not decode.
  bool print(const sv_event_printer& printer);
  // The record's typed fields, captured on first use; null when it does not decode.
  const field_capture* fields();
  // The fields if something has captured them for this event already, else
  // null: a command that needs only the values can then skip a second print.
  const field_capture* captured_fields() const { return captured_ ? &capture_ : nullptr; }

 protected:
  friend class walk;
  walk_view();
  ~walk_view();

  // Makes `event` of `walker` current when the selection takes it: its name,
  // then --where (decoding when the expression needs the record). The time
  // window is the caller's.
  bool select(trace_walker& walker, const walk_event& event);
  void release_record();
  name_info& intern(const char* name);
  // Forgets the name pointers seen so far (their walker is gone).
  void forget_name_pointers();

  event_filter filter_;
  std::unique_ptr<where_filter> where_;
  uint64_t selected_ = 0;
  uint64_t failures_[5] = {};  // by decode_outcome, of the records the command looked at

 private:
  void decode();

  trace_walker* event_walker_ = nullptr;  // the walker the current event is from
  walk_event event_;
  name_info* name_ = nullptr;
  void* record_ = nullptr;
  decode_outcome outcome_ = decode_outcome::not_tried;
  field_capture capture_;
  bool captured_ = false;
  bool counted_ = false;  // outcome_ is in failures_: records decoded only for --where are not

  // Names by text; a small cache by pointer in front, since most events
  // repeat the pointer of the previous event of their id.
  // By the name's text, which the entry itself holds (one copy of each name).
  std::unordered_map<std::string_view, std::unique_ptr<name_info>> names_;
  struct pointer_slot {
    const char* name = nullptr;
    name_info* info = nullptr;
  };
  std::vector<pointer_slot> by_pointer_;
  name_info* unknown_ = nullptr;
};

// What a command does with the selected events of one chunk of a parallel
// walk, on a worker thread: each worker has its own body.
class chunk_body {
 public:
  virtual ~chunk_body() = default;
  virtual void begin(render_block& /*out*/) {}
  virtual void event(walk_view& view, render_block& out) = 0;
  virtual void end(render_block& /*out*/) {}
};
// A body that only renders events, as `render` does.
template <class Render> std::unique_ptr<chunk_body> body_of(Render render) {
  struct each final : chunk_body {
    explicit each(Render r) : render(std::move(r)) {}
    void event(walk_view& view, render_block& out) override { render(view, out); }
    Render render;
  };
  return std::make_unique<each>(std::move(render));
}

class walk : public walk_view {
 public:
  explicit walk(walk_options options);
  ~walk();
  walk(const walk&) = delete;
  walk& operator=(const walk&) = delete;

  // Loads the libraries, compiles --where against their event types (a bad
  // expression throws usage_error, before the trace is read) and opens the
  // trace; kOk or the exit code of what failed, already reported.
  int open();
  // Opens the command's output (options().output), refusing the trace itself
  // as output; kOk or kUsage, already reported.
  int open_output(output& out);
  // Opens the output first, so that one that cannot be created is refused
  // before the trace is read or waited for, then the walk as open() does. The
  // output is abandoned when the walk cannot be opened.
  int open(output& out);

  // Runs `body` for each selected event while `out` (if any) takes writes:
  // stops at the first failed write; an event that cannot be handled for lack
  // of memory is taken back from the output and becomes the walk's fault,
  // with its file and offset.
  template <class Body> void for_each(output* out, Body&& body) {
    while ((out == nullptr || !out->failed()) && next()) {
      if (out != nullptr) out->mark();
      try {
        body();
      } catch (const std::bad_alloc&) {
        out_of_memory(out);
        return;
      }
      if (out != nullptr && !out->maybe_flush()) return;
    }
  }

  // True when the walk runs on several threads (--jobs above 1).
  bool parallel() const { return jobs_ > 1; }
  // The walk on parallel() threads: each worker runs its own body (from
  // `make_body`, called on that worker) over the selected events of a chunk,
  // and `consume` takes the chunks in trace order on this thread; false from
  // it, or a failed write to `out`, stops the walk. Selection, the decode
  // summary, the libraries' messages and the walk's fault are exactly the
  // serial walk's; a chunk that cannot be handled for lack of memory becomes
  // the walk's fault, with nothing of it consumed.
  // `text_is_output`: the consumer writes each block's text to `out` as it
  // stands (dump), so what this thread renders itself (an event too large to
  // copy into a chunk, the one-thread tail) may go to `out` as it is rendered.
  void for_each_chunk(output* out, const std::function<std::unique_ptr<chunk_body>()>& make_body,
                      const std::function<bool(rendered_chunk& chunk)>& consume,
                      bool text_is_output = false);
  // One event as the commands that lay events out in trace order take it
  // (export, report): decoded once, its fields captured, its text printed.
  struct decoded_event {
    const walk_event* event;  // `name` is this walk's interned text
    name_info* name;          // this walk's (its slot is the command's)
    decode_outcome outcome;
    // Null when the record did not decode or `wants_fields` said no.
    const field_capture* fields;
    std::string_view text;  // the record as its library prints it, when asked for
    bool compact = false;   // `text` is without whitespace between tokens (decoded_options::compact)
    // `text` was left to the body to render from `fields` (decoded_options::text_later).
    bool text_later = false;
  };
  // What a command sums of each event by the event alone, whatever came
  // before it (counts per name, ...): on parallel() threads each chunk's
  // events are added to a tally of the chunk's on the thread that decodes
  // them (with their fields, and their text when decoded_options::text asks
  // for it, valid only during add), and the command takes the tally on this
  // thread before the chunk's events reach its body. The names a tally is
  // given are the decoding thread's: name_for() gives this walk's for them.
  class event_tally {
   public:
    virtual ~event_tally() = default;
    // Before a chunk's first event. `trace_start`: first_timestamp().
    virtual void clear() = 0;
    virtual void add(const decoded_event& event, uint64_t trace_start) = 0;
  };
  struct decoded_options {
    bool text = false;
    // With `text`: a record the capture renders comes compact (no
    // whitespace between tokens; decoded_event::compact says so), for a
    // command that would compact it anyway. The others stay as printed.
    bool compact = false;
    // With `text`, on a walk of one thread: a record whose fields were
    // captured, and which the capture can render (field_capture::renders),
    // comes without its text (decoded_event::text_later), for a
    // body that renders from the capture only what it shows (an export
    // whose spans show a few of their records' values). Threads of a
    // parallel walk render every text as before: the body's thread has no
    // capture to render from, only the fields.
    bool text_later = false;
    // Whether an event of this name needs its fields (others are only
    // decoded); null: all do. Called on every walking thread: it must be
    // safe to, and decide by the name alone.
    std::function<bool(const char* name)> wants_fields;
    // Both or neither; only a parallel() walk uses them. `make_tally` is
    // called on the walking threads (one tally per chunk in flight), and
    // `take_tally` on this thread with each chunk's, before its events.
    std::function<std::unique_ptr<event_tally>()> make_tally;
    std::function<void(event_tally& tally)> take_tally;
    // False: on parallel() threads the fields stay where they are captured,
    // for a tally that takes what the body needs of them; the body is then
    // handed a capture without fields (an event's `fields` is still null
    // exactly when it would be). Copying them for this thread is a tenth of
    // a report's work.
    bool ship_fields = true;
  };
  // Runs `body` on this thread for each selected event in trace order, on
  // parallel() threads when there are several: they decode, capture and
  // print, and this thread only runs the body. A failed write to `out` stops
  // the walk.
  void for_each_decoded(output* out, const decoded_options& options,
                        const std::function<void(const decoded_event& event)>& body);

  // This walk's name for `name`, a name of a worker's view.
  name_info& name_for(const name_info& name) {
    return intern(name.known ? name.text.data() : nullptr);
  }

  // The next selected event; false at the end, on a fault or after stop().
  bool next();

  // Ends the walk early (the output failed): finish() reports no input fault.
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }
  // The fault that ended the walk, once next() has returned false: in the
  // trace, or after the entries of a text trace. Reported by finish().
  std::optional<input_error> fault() const;
  // Position of the current event among all events of the trace, selected
  // or not: 0 for the first (serial walks).
  uint64_t event_index() const { return walked_ - 1; }
  // Traces walked: 1, or more for a merged walk.
  std::size_t trace_count() const { return parts_.size(); }
  // The trace the current event came from, as a JSON string, and its place
  // among the traces given (serial walks).
  const std::string& trace_json() const { return parts_[current_]->json; }
  std::size_t trace_index() const { return current_; }
  // Reports the input's fault and the decode summary; the exit code of the
  // walk: kBadInput, kDecodeFailures (strict) or kOk.
  int finish();

  const walk_options& options() const { return options_; }
  uint64_t events_selected() const { return selected_; }
  // The timestamp of the trace's first event, selected or not: on a
  // parallel() walk, set before any chunk with events reaches a worker.
  uint64_t first_timestamp() const { return first_timestamp_; }
  uint64_t input_size() const;

 private:
  class worker;
  void start_window(uint64_t first_timestamp);
  void out_of_memory(output* out);

  walk_options options_;
  unsigned jobs_ = 1;
  std::vector<std::unique_ptr<trace_library>> libraries_;
  std::vector<trace_library*> bound_;
  std::vector<event_shape> shapes_;  // for --where, compiled again by each worker
  // One trace of the walk: its input and its walker (iterators of its own),
  // and for a merged walk its next event, read ahead.
  struct part {
    std::string path;
    std::string json;  // the path as a JSON string
    int64_t shift = 0;
    trace_stream input;
    std::unique_ptr<trace_walker> walker;
    walk_event head;
    bool has_head = false;
    bool ended = false;  // its walker said there is no more (the end, or a fault)
  };
  bool next_merged(walk_event& ev);

  // Every walker's names, those of a parallel walk's chunks too: the views'
  // name_info::text points here. Declared before the parts, whose walkers
  // lend from it.
  name_pool names_pool_;
  std::vector<std::unique_ptr<part>> parts_;
  std::size_t current_ = 0;  // the part of the current event
  // next_merged's heap of the parts' heads, earliest first (the first part
  // on a tie): (timestamp, part).
  std::vector<std::pair<uint64_t, std::size_t>> heads_;
  bool merging_ = false;  // the first call has stepped every part
  std::size_t speaking_ = 0;  // the part the sink labels messages with
  std::unique_ptr<log_sink> sink_;  // one for all parts, labelled with the part that speaks
  std::unique_ptr<class progress_meter> progress_;

  uint64_t walked_ = 0;
  uint64_t first_timestamp_ = 0;
  bool stopped_ = false;
  std::optional<input_error> fault_;  // one the walk itself met (memory, a worker)
  // Set on the calling thread before the first chunk reaches a worker.
  event_filter worker_filter_;
  std::mutex merge_mutex_;  // workers hand their matched --name patterns back
};

// Ends a command that writes `out`: flushes it, then finishes the walk. A
// failed write is reported once and gives kUsage, and a file output is left
// as it was. Otherwise the output is put in place (also after an input fault:
// what came before the fault is kept, as on standard output) and the walk's
// code is returned.
int finish_output(output& out, walk& w);

}  // namespace svt
