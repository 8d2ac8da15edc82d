// A walk of a trace by several threads, with results in trace order.
//
// The calling thread reads the trace once, from any entry source (a file, a
// pipe, the text form), and cuts it into chunks that end right after an
// event. A chunk is a small binary trace of its own: a header, the id
// assignments in force at its start, then its entries (copied as they lie in
// the input, or re-encoded from the text form), with the file offset of every
// entry kept beside it. A worker walks a chunk with iterators of its own, so
// its libraries bind every id exactly as a serial walk would at that point,
// and renders each event into the chunk's block. Chunks come back to the
// calling thread in trace order; at most `in_flight` exist at once, so memory
// stays bounded at any trace size.
//
// What a worker sees is what a serial walk sees: the same events with the same
// names, descriptors, records and file offsets. The libraries' messages are
// kept per chunk, as they were said, and handed to the caller's log_sink in
// trace order, one step (one entry) at a time, so the sink's rules (a message
// both libraries give shows once, floods are summarised) give the serial
// walk's lines. A fault of the trace ends the walk after every event before
// it, with the source's message and offset.
//
// Owns:       its threads, chunks and blocks, for the duration of
//             walk_parallel(). Borrows the source, the libraries and the sink.
// Invariants: while it runs, each library's logger is the engine's (installed
//             at the start, the previous one restored at the end): no other
//             iterator of these libraries may be created meanwhile, and what
//             iterators say when they are made is not repeated (the caller
//             made its own first and showed it).
// Threads:    walk_parallel() blocks its caller. `workers` threads render:
//             workers - 1 started for the walk, and the calling thread while
//             it waits for the next chunk to hand over; each has its own
//             renderer, made by the factory on that thread. The consumer, the
//             sink and the callbacks run on the calling thread.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/host/host.hpp"
#include "tools/record/printer.hpp"

namespace svt {

// What a renderer writes one chunk into: its text (a text_block, with the
// worker's format_table set, ready for sink_write), notes of its own for
// whatever the consumer must settle in trace order, and any state of the
// renderer's kind (counts, rows). Text and notes are cleared before each
// chunk; the state is the renderer's to reset in begin().
struct render_block : text_block {
  using text_block::text_block;
  std::vector<uint64_t> notes;
  std::any state;
  uint64_t tallies[6] = {};  // counts of whoever drives the renderer, set in end()
  // True when the entries an event's pointers borrow (payload) stay valid
  // until the consumer has taken the chunk: a worker's chunk holds its own
  // copy of them. False where they lie in the reader's window, which moves on
  // with the next entry (the calling thread's tail): a renderer that hands
  // payload bytes to the consumer must copy them then.
  bool entries_kept = true;
};

// One worker's renderer: begin, render for every event of the chunk, end.
class chunk_renderer {
 public:
  virtual ~chunk_renderer() = default;
  virtual void begin(render_block& /*out*/) {}
  // Renders one event into the chunk's block. `event.offset` is the file's.
  virtual void render(const walk_event& event, trace_walker& walker, render_block& out) = 0;
  virtual void end(render_block& /*out*/) {}
};
// Called once on each rendering thread: its renderer with its own caches.
using renderer_factory = std::function<std::unique_ptr<chunk_renderer>()>;

// A renderer that needs no begin or end: the function renders each event.
using render_fn =
    std::function<void(const walk_event& event, trace_walker& walker, render_block& out)>;
std::unique_ptr<chunk_renderer> render_each(render_fn render);

class chunk_messages;

// One rendered chunk, handed to the consumer in trace order.
struct rendered_chunk {
  uint64_t begin = 0, end = 0;  // the chunk's bytes in the input
  uint64_t events = 0;          // events walked in it
  render_block* block = nullptr;  // what the renderer wrote; the consumer may take its state
  std::string_view text() const { return block->view(); }
  std::span<const uint64_t> notes() const { return block->notes; }
  // Hands the sink what the libraries said up to and including the entry at
  // file offset `offset` (not said yet). A consumer that writes messages of
  // its own calls it before handling each event, so that its lines and the
  // libraries' interleave as in a serial walk; whatever is left is said when
  // the consumer returns.
  void say_through(uint64_t offset);
  chunk_messages* messages = nullptr;
};
// False stops the walk (nothing after this chunk is consumed).
using chunk_consumer = std::function<bool(rendered_chunk& chunk)>;

struct parallel_options {
  unsigned workers = 2;  // rendering threads, the calling one included: 1 to 64
  // Trace bytes per chunk (at least; a chunk also grows to four times the
  // assignments it must replay, up to 16 MiB, so replaying stays a small
  // share of the work).
  std::size_t chunk_bytes = std::size_t{256} << 10;
  // Chunks split and not yet consumed, at most (and 64 MiB of them once two
  // are out); 0: twice the workers.
  unsigned in_flight = 0;
  // Where the libraries' messages go, in trace order; null: nowhere.
  log_sink* sink = nullptr;
  // Where every walker of the walk (each chunk's, the tail's) interns the
  // names it lends, so that a name is held once however many chunks bind it,
  // and an event's name pointer stays valid as long as the pool, beyond its
  // chunk. Null: a pool of the walk's own, gone when it returns.
  name_pool* names = nullptr;
  // Where the text that the calling thread renders itself goes as it is
  // rendered, ahead of its chunk's hand-over: that of a chunk of one event
  // too large to copy (its payload borrowed from the reader's window), and of
  // the one-thread tail. For a consumer that writes the blocks' text as it
  // stands (dump), so that such an event's text is never held whole. Null:
  // the text waits in the block for the hand-over.
  text_block::flush_fn pass_text = nullptr;
  void* pass_context = nullptr;
  // Called with the timestamp of the trace's first event before any chunk
  // with events reaches a worker (a throw ends the walk and propagates).
  std::function<void(uint64_t timestamp)> first_event;
  // Called now and then with the input consumed and the events split so far.
  std::function<void(uint64_t position, uint64_t events)> progress;
};

struct parallel_result {
  // The trace's fault (file offsets), after whose events the walk ended.
  std::optional<input_error> error;
  // The walk itself could not go on (out of memory, a renderer threw): the
  // output consumed so far is whole, but the trace was not walked to its end.
  std::optional<std::string> failure;
  uint64_t failure_offset = 0;  // where the chunk that failed starts
  bool stopped = false;    // the consumer returned false
  uint64_t events = 0;     // events in the chunks consumed
};

// Walks what `source` has left (its header already read and checked) with
// one iterator per library per chunk on `options.workers` threads. Once the
// assignments in force pass 1 MiB, the calling thread walks the rest alone.
parallel_result walk_parallel(entry_source& source, const std::vector<trace_library*>& libraries,
                              const parallel_options& options, const renderer_factory& make_renderer,
                              const chunk_consumer& consume);

// The same over a binary trace in memory, header included.
parallel_result walk_parallel(std::span<const uint8_t> bytes,
                              const std::vector<trace_library*>& libraries,
                              const parallel_options& options, const renderer_factory& make_renderer,
                              const chunk_consumer& consume);

// Threads this process may run on (its CPU affinity), at least 1.
unsigned available_cores();

}  // namespace svt
