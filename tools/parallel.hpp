// A walk of a binary trace by several threads, with output in trace order.
//
// The calling thread splits the trace into chunks at event boundaries in one
// cheap pass over the entry headers (the same entry_reader checks, so it finds
// the same fault at the same offset as a serial walk). For each chunk it keeps
// the id assignments in force at the chunk's start, as the raw assignment
// entries. A worker renders a chunk with iterators of its own (its own
// trace_walker) over a private copy: the file's header, those assignments,
// then the chunk's bytes, so its libraries bind every id exactly as a serial
// walk would at that point. Chunks come back to the calling thread in order;
// at most `in_flight` exist at once, so memory stays bounded.
//
// What a worker sees is what a serial walk sees: the same events with the same
// names, descriptors, records and file offsets, and the same library messages
// (captured per chunk and shown with the chunk, one line each, repeats across
// the libraries of one step dropped, as log_sink does). The output of a faulty
// trace is the output before the fault, then its one fault.
//
// Owns:       its threads, chunk copies and output blocks, for the duration of
//             walk_parallel(). Borrows the trace bytes and the libraries.
// Invariants: while it runs, each library's logger is the engine's (installed
//             at the start, the previous one restored at the end): no other
//             iterator of these libraries may be created meanwhile.
// Threads:    walk_parallel() blocks its caller; render runs on the workers
//             (each its own renderer, from make_renderer on that worker);
//             consume runs on the calling thread, in trace order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/host.hpp"
#include "tools/printer.hpp"

namespace svt {

// What a renderer writes one chunk into: its text (a text_block, with the
// worker's format_table set, ready for sink_write) and notes of its own, for
// whatever the consumer must settle in trace order (a command whose output
// depends on what came before, such as an id given at first sight, can note
// where in the text that goes). Both are cleared before each chunk.
struct render_block : text_block {
  using text_block::text_block;
  std::vector<uint64_t> notes;
};

// Renders one event into the chunk's block. `event.offset` is the file's.
using render_fn =
    std::function<void(const walk_event& event, trace_walker& walker, render_block& out)>;
// Called once on each worker thread: that worker's renderer with its own caches.
using renderer_factory = std::function<render_fn()>;

// One rendered chunk, handed to the caller in trace order.
struct rendered_chunk {
  uint64_t begin = 0, end = 0;  // the chunk's bytes in the file
  uint64_t events = 0;          // events walked in it
  std::string_view text;        // what render wrote
  std::span<const uint64_t> notes;  // and noted
  std::string_view log;         // the libraries' messages, lines as log_sink writes them
};
// False stops the walk (nothing after this chunk is consumed).
using chunk_consumer = std::function<bool(const rendered_chunk& chunk)>;

struct parallel_options {
  unsigned workers = 2;  // 1 to 64
  // Trace bytes per chunk (at least; a chunk also grows to four times the
  // assignments it must replay, so replaying stays a small share of the work).
  std::size_t chunk_bytes = std::size_t{256} << 10;
  // Chunks split and not yet consumed, at most; 0: workers + 2.
  unsigned in_flight = 0;
  // The trace's name in the library messages ("svtrace: FILE: LIBRARY: ...").
  std::string file;
  // Where the messages go, each chunk's before its text is consumed; null:
  // only rendered_chunk::log carries them.
  std::FILE* messages = stderr;
};

struct parallel_result {
  // The trace's fault (file offsets), after whose entries the walk ended.
  std::optional<input_error> error;
  // The walk itself could not go on (out of memory, a renderer threw): the
  // output consumed so far is whole, but the trace was not walked to its end.
  std::optional<std::string> failure;
  bool stopped = false;    // the consumer returned false
  uint64_t events = 0;     // events in the chunks consumed
  uint64_t messages = 0;   // library messages in the chunks consumed
};

// Walks `bytes` (a binary trace, header included) with one iterator per
// library per chunk on `options.workers` threads.
parallel_result walk_parallel(std::span<const uint8_t> bytes,
                              const std::vector<trace_library*>& libraries,
                              const parallel_options& options,
                              const renderer_factory& make_renderer,
                              const chunk_consumer& consume);

}  // namespace svt
