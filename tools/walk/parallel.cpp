// The parallel walk: the split on the calling thread, the workers, and the
// hand-over in trace order (tools/parallel.hpp says what it promises).
#include "tools/walk/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <new>
#include <thread>
#include <unordered_map>

namespace svt {

namespace {

// More threads than this only add chunks in flight.
constexpr unsigned kMaxWorkers = 64;
// Trace bytes in flight (chunks split, not yet handed over) beyond which no
// more are split while two are out. A trace whose assignments in force are
// large makes every chunk carry them: this keeps its memory a small multiple
// of what a serial walk holds, not one per chunk in flight.
constexpr std::size_t kMaxBytesInFlight = std::size_t{64} << 20;
// Assignments in force beyond this many bytes (thousands of long names; a
// usual trace has a few kilobytes) would cost every chunk more to replay than
// to walk: the rest of such a trace is walked by the calling thread alone,
// from the chunk being split when they grow past it, which no worker walks.
// So no chunk carries more of them than this, and the names are held once,
// in the walk's pool, however many there are.
constexpr uint64_t kMaxReplayBytes = uint64_t{1} << 20;
// An event with a larger payload is not copied into a chunk: it makes a chunk
// of its own that borrows it from the reader's window (the split waits until
// that chunk is consumed), walked by the calling thread, whose text can go out
// as it is rendered. So such a payload is held once, in the window.
constexpr uint32_t kMaxCopiedEvent = uint32_t{1} << 20;

// What an iterator said, kept until its chunk is consumed.
struct said {
  uint64_t step = 0;  // the chunk's entry being walked when it was said (1: the first)
  uint64_t offset = 0;  // that entry's in the file
  std::size_t library = 0;
  int32_t severity = 0;
  int32_t line = 0;
  std::string tag, function, text;
};

struct chunk_job {
  uint64_t begin = 0, end = 0;
  // A binary trace of its own: header, the assignments in force at `begin`
  // (`prefix_entries` of them), then the chunk's entries.
  std::vector<uint8_t> bytes;
  std::size_t prefix_entries = 0;
  std::size_t entries_at = 0;  // where in `bytes` the chunk's own entries start
  // The file offset of each entry after the prefix, when the entries were
  // re-encoded (the text form); empty when they are the input's bytes as
  // they lie, so that an entry's offset follows from its place.
  std::vector<uint64_t> offsets;
  uint64_t entries = 0;  // after the prefix
  // An event too large to copy, after the prefix: its payload lies in the
  // reader's window, which stays put until this chunk is consumed.
  std::optional<entry> direct;
  std::unique_ptr<render_block> block;
  // Filled by the worker.
  std::vector<said> messages;
  uint64_t walked = 0;
  std::optional<std::string> failure;
  bool done = false;

  void reset() {
    bytes.clear();
    offsets.clear();
    entries = 0;
    direct.reset();
    messages.clear();
    walked = 0;
    failure.reset();
    done = false;
  }
};

// ---- Splitting ---------------------------------------------------------------

void append_header(std::vector<uint8_t>& out) {
  out.insert(out.end(), kMagic, kMagic + sizeof kMagic);
  for (const uint32_t v : {kVersion, kHeaderSize}) {
    uint8_t le[4];
    std::memcpy(le, &v, 4);
    out.insert(out.end(), le, le + 4);
  }
}

// Reads the entries once, ahead of the workers, and cuts them into chunks
// that end right after an event: every step of a serial walk (the entries up
// to and including one event) then lies within one chunk.
class splitter {
 public:
  splitter(entry_source& source, const parallel_options& options)
      : source_(source), options_(options) {}

  // The next chunk, of at least `min_bytes` of entries (less at the end);
  // false when the entries are exhausted or the fault was reached. When the
  // assignments in force grow past kMaxReplayBytes, the chunk ends after the
  // assignment that made them so and tail() becomes true: that chunk is the
  // head of the calling thread's walk of the rest (it need not end after an
  // event), and the split is over.
  //
  // An event larger than kMaxCopiedEvent ends the chunk before it; the next
  // chunk is that event alone (job.direct), and the split then waits until
  // resume() says that chunk was consumed.
  bool next(chunk_job& job, std::size_t min_bytes) {
    if (finished_ || waiting_) return false;
    append_header(job.bytes);
    for (const uint32_t id : order_) {
      const std::vector<uint8_t>& a = assigned_[id];
      job.bytes.insert(job.bytes.end(), a.begin(), a.end());
    }
    job.prefix_entries = order_.size();
    if (held_) return take_held(job);
    job.begin = source_.position();
    const std::size_t start = job.entries_at = job.bytes.size();
    // Replaying the assignments costs about as much as reading them: a chunk
    // at least four times their size keeps that below a fifth of the work,
    // up to a bound on the chunk (a trace with assignments in force of that
    // size spends more on replaying rather than more memory).
    const uint64_t target = std::max<uint64_t>(
        min_bytes, std::min<uint64_t>(4 * prefix_bytes_, kMaxBytesInFlight / 4));
    entry e;
    for (;;) {
      const auto status = source_.next(e);
      if (status != entry_source::status::entry) {
        if (status == entry_source::status::error) error_ = source_.error();
        finished_ = true;
        break;
      }
      if (e.kind == entry_kind::event && e.size > kMaxCopiedEvent) {
        ++events_;
        if (events_ == 1 && options_.first_event) options_.first_event(e.timestamp);
        held_ = e;
        break;
      }
      const std::size_t at = job.bytes.size(), noted = job.offsets.size();
      try {
        if (const auto raw = source_.raw(); !raw.empty()) {
          // A reader that skipped damaged bytes (--keep-going) leaves a gap:
          // from there on the chunk's entries carry their offsets.
          if (!job.offsets.empty() || e.offset != job.begin + (at - start)) {
            if (job.offsets.empty()) note_offsets(job, start, at);
            job.offsets.push_back(e.offset);
          }
          job.bytes.insert(job.bytes.end(), raw.begin(), raw.end());
        } else {
          append_entry(job.bytes, e);
          job.offsets.push_back(e.offset);
        }
        if (e.kind == entry_kind::id_assignment) remember(e.id, job.bytes.data() + at, job.bytes.size() - at);
      } catch (const std::bad_alloc&) {
        // The walk ends before this entry, as a serial walk's reader ends it:
        // the chunks before it go out, then the fault names the entry.
        job.bytes.resize(at);
        job.offsets.resize(noted);
        error_ = input_error{e.offset, kCannotHoldEntry, {}, error_kind::environment};
        finished_ = true;
        break;
      }
      ++job.entries;
      if (e.kind == entry_kind::id_assignment) {
        if (prefix_bytes_ > kMaxReplayBytes) {  // see kMaxReplayBytes
          finished_ = tail_ = true;
          break;
        }
        continue;
      }
      ++events_;
      if (events_ == 1 && options_.first_event) options_.first_event(e.timestamp);
      if (job.bytes.size() - start >= target) break;
    }
    if (held_ && job.entries == 0) return take_held(job);
    job.end = held_ ? held_->offset : source_.position();
    if (options_.progress) options_.progress(job.end, events_);
    return job.entries != 0;
  }
  // True while a chunk of one borrowed event is out (see next()).
  bool waiting() const { return waiting_; }
  // That chunk was consumed: the window may move on.
  void resume() { waiting_ = false; }

  const std::optional<input_error>& error() const { return error_; }
  // True when the split stopped short for the calling thread to walk the
  // rest, from the chunk that next() gave last.
  bool tail() const { return tail_; }
  // True once the first event was split (and options.first_event told).
  bool saw_event() const { return events_ != 0; }

 private:
  // The assignment of `id` now in force: the latest (a library binds an id
  // again to the name it is given last).
  void remember(uint32_t id, const uint8_t* bytes, std::size_t size) {
    auto [it, fresh] = assigned_.try_emplace(id);
    if (fresh) order_.push_back(id);
    prefix_bytes_ -= it->second.size();
    it->second.assign(bytes, bytes + size);
    prefix_bytes_ += size;
  }

  // The offsets of the chunk's entries in [from, to), which lie in the file
  // as they lie in the chunk.
  static void note_offsets(chunk_job& job, std::size_t from, std::size_t to);

  // Makes `job` (its prefix written) the held event's chunk.
  bool take_held(chunk_job& job) {
    job.begin = held_->offset;
    job.entries_at = job.bytes.size();
    job.direct = held_;
    job.entries = 1;
    job.end = source_.position();
    held_.reset();
    waiting_ = true;
    if (options_.progress) options_.progress(job.end, events_);
    return true;
  }

  entry_source& source_;
  const parallel_options& options_;
  std::unordered_map<uint32_t, std::vector<uint8_t>> assigned_;
  std::vector<uint32_t> order_;  // the ids with an assignment, each once
  uint64_t prefix_bytes_ = 0;
  uint64_t events_ = 0;
  std::optional<entry> held_;  // an event too large to copy, read and not yet in a chunk
  bool waiting_ = false;
  bool finished_ = false;
  bool tail_ = false;
  std::optional<input_error> error_;
};

// An entry checked once already, taken apart; its size in bytes.
std::size_t take_apart(const uint8_t* p, entry& out) {
  out.kind = static_cast<entry_kind>(p[0]);
  std::memcpy(&out.id, p + 1, 4);
  if (out.kind == entry_kind::id_assignment) {
    std::memcpy(&out.name_length, p + 5, 4);
    out.name = reinterpret_cast<const char*>(p + 9);
  } else {
    std::memcpy(&out.timestamp, p + 5, 8);
    std::memcpy(&out.size, p + 13, 4);
    out.data = p + kEventFixedSize;
  }
  return static_cast<std::size_t>(entry_size(out));
}

void splitter::note_offsets(chunk_job& job, std::size_t from, std::size_t to) {
  entry e;
  for (std::size_t at = from; at < to; at += take_apart(job.bytes.data() + at, e))
    job.offsets.push_back(job.begin + (at - from));
}

// The entries a worker's walker reads, with what its messages are filed by.
class stepped_source : public entry_source {
 public:
  // Entries read so far: the step of the walk that is under way.
  uint64_t steps() const { return read_; }
  // The file offset of the entry under way.
  uint64_t last_offset() const { return last_; }
  // True while the entry under way is one of the replayed assignments (or
  // none was read yet): what the libraries say then, the serial walk said
  // when it met them.
  bool in_prefix() const { return read_ <= replayed_; }

 protected:
  explicit stepped_source(std::size_t replayed) : replayed_(replayed) {}
  uint64_t read_ = 0;
  uint64_t last_ = 0;
  std::size_t replayed_;
};

// A chunk's entries as its worker's walker reads them, with the file's
// offsets. The bytes were checked entry by entry when they were split, so
// they are only taken apart here.
class chunk_source final : public stepped_source {
 public:
  explicit chunk_source(const chunk_job& job)
      : stepped_source(job.prefix_entries), job_(job), at_(kHeaderSize) {}

  status next(entry& out) override {
    if (at_ >= job_.bytes.size()) {
      if (!job_.direct || direct_read_) return status::end;
      out = *job_.direct;
      last_ = out.offset;
      direct_read_ = true;
      ++read_;
      return status::entry;
    }
    const std::size_t size = take_apart(job_.bytes.data() + at_, out);
    out.offset = last_ = offset_of(at_);
    at_ += size;
    ++read_;
    return status::entry;
  }
  const input_error& error() const override { return none_; }
  uint64_t position() const override {
    if (direct_read_) return job_.end;
    return at_ <= job_.entries_at ? job_.begin : offset_of(at_);
  }

 private:
  uint64_t offset_of(std::size_t at) const {
    if (at < job_.entries_at) return job_.begin;
    if (job_.offsets.empty()) return job_.begin + (at - job_.entries_at);
    const std::size_t index = read_ - job_.prefix_entries;  // of the entry at `at`
    return index < job_.offsets.size() ? job_.offsets[index] : job_.end;
  }

  const chunk_job& job_;
  std::size_t at_;
  bool direct_read_ = false;
  input_error none_;
};

// The rest of a trace for the calling thread's walker: the chunk the split
// ended with (its head of assignments in force, replayed, then its own
// entries), then what the input has left.
class tail_source final : public stepped_source {
 public:
  tail_source(const chunk_job& head, entry_source& rest)
      : stepped_source(head.prefix_entries), head_(head), rest_(rest) {}

  status next(entry& out) override {
    if (in_head_) {
      if (head_.next(out) == status::entry) {
        last_ = out.offset;
        ++read_;
        return status::entry;
      }
      in_head_ = false;
    }
    const status s = rest_.next(out);
    if (s == status::entry) {
      last_ = out.offset;
      ++read_;
    }
    return s;
  }
  const input_error& error() const override { return rest_.error(); }
  uint64_t position() const override { return in_head_ ? head_.position() : rest_.position(); }

 private:
  chunk_source head_;
  bool in_head_ = true;
  entry_source& rest_;
};

// ---- Library messages ----------------------------------------------------------

struct log_capture {
  chunk_job* job = nullptr;
  const stepped_source* source = nullptr;  // null while the walker makes its iterators
};

thread_local log_capture* t_capture = nullptr;

struct log_route {
  sv_logger logger;
  std::size_t library;
  trace_library* bound;
  log_sink* sink;
};

void route_message(void* user_data, const sv_log_message* message) {
  const auto& route = *static_cast<const log_route*>(user_data);
  log_capture* c = t_capture;
  try {
    if (c == nullptr) {  // not from a worker's walk: the calling thread's
      if (route.sink != nullptr) route.sink->take(*route.bound, *message);
      return;
    }
    if (c->source == nullptr || c->source->in_prefix()) return;
    said& m = c->job->messages.emplace_back();
    m.step = c->source->steps();
    m.offset = c->source->last_offset();
    m.library = route.library;
    m.severity = message->severity;
    m.line = message->line;
    m.tag = message->tag ? message->tag : "";
    m.function = message->function ? message->function : "";
    m.text = message->message ? message->message : "";
  } catch (const std::bad_alloc&) {
    // A message that cannot be kept is lost; the walk goes on.
  }
}

}  // namespace

// A chunk's messages on their way to the sink, a step at a time.
class chunk_messages {
 public:
  chunk_messages(const chunk_job& job, const std::vector<trace_library*>& libraries, log_sink* sink)
      : job_(job), libraries_(libraries), sink_(sink) {}

  void say_through(uint64_t offset) {
    const std::vector<said>& all = job_.messages;
    for (; next_ < all.size() && all[next_].offset <= offset; ++next_) {
      const said& m = all[next_];
      if (sink_ == nullptr) continue;
      if (m.step != step_) {
        sink_->next_step();
        step_ = m.step;
      }
      const sv_log_message message{m.severity, m.tag.c_str(), "", m.function.c_str(), m.line,
                                   m.text.c_str()};
      sink_->take(*libraries_[m.library], message);
    }
  }
  void say_all() { say_through(UINT64_MAX); }

 private:
  const chunk_job& job_;
  const std::vector<trace_library*>& libraries_;
  log_sink* sink_;
  std::size_t next_ = 0;
  uint64_t step_ = 0;
};

void rendered_chunk::say_through(uint64_t offset) {
  if (messages != nullptr) messages->say_through(offset);
}

namespace {

// ---- Workers -------------------------------------------------------------------

struct shared_state {
  const std::vector<trace_library*>* libraries;
  const renderer_factory* make_renderer;
  name_pool* names;  // every walker's, shared

  std::mutex mutex;
  std::condition_variable work_ready, job_done;
  std::deque<chunk_job*> queue;
  bool closing = false;
  std::atomic<bool> cancelled{false};
};

// A walker over `source` on this thread whose libraries' messages go into
// `job`; what its iterators say when they are made is dropped (the walk's own
// iterators said it at open).
class capturing_walker {
 public:
  capturing_walker(stepped_source& source, const std::vector<trace_library*>& libraries,
                   name_pool& names, chunk_job& job)
      : capture_{&job, nullptr}, scope_(capture_), walker_(source, libraries, unused_, &names) {
    capture_.source = &source;
  }
  trace_walker& operator*() { return walker_; }
  trace_walker* operator->() { return &walker_; }

 private:
  struct scope {
    explicit scope(log_capture& c) { t_capture = &c; }
    ~scope() { t_capture = nullptr; }
  };
  log_capture capture_;
  scope scope_;
  log_sink unused_{"", true};  // never attached: the routes carry the messages
  trace_walker walker_;
};

// Clears a chunk's block and starts the renderer on it.
void begin_block(render_block& out, format_table& formats, chunk_renderer& renderer,
                 bool entries_kept) {
  out.clear();
  out.notes.clear();
  out.formats = &formats;
  out.entries_kept = entries_kept;
  renderer.begin(out);
}

// Hands `job` over with its messages; false when the walk ends with it (the
// job failed, or the consumer said stop).
bool hand_over(chunk_job& job, const std::vector<trace_library*>& libraries,
               const parallel_options& options, const chunk_consumer& consume,
               parallel_result& result) {
  chunk_messages messages(job, libraries, options.sink);
  if (job.failure) {
    messages.say_all();
    result.failure = job.failure;
    result.failure_offset = job.begin;
    return false;
  }
  result.events += job.walked;
  rendered_chunk chunk{job.begin, job.end, job.walked, job.block.get(), &messages};
  const bool go_on = consume(chunk);
  messages.say_all();
  if (!go_on) result.stopped = true;
  return go_on;
}

// Walks one chunk. Throws only what allocation or the renderer throws.
void walk_chunk(shared_state& s, chunk_job& job, chunk_renderer& renderer, format_table& formats) {
  chunk_source source(job);
  capturing_walker walker(source, *s.libraries, *s.names, job);
  render_block& out = *job.block;
  begin_block(out, formats, renderer, true);
  walk_event ev;
  while (walker->next(ev)) {
    renderer.render(ev, *walker, out);
    ++job.walked;
    if ((job.walked & 1023) == 0 && s.cancelled.load(std::memory_order_relaxed)) return;
  }
  // The chunk was read and checked once already: a fault here is the walk's own.
  if (const auto& bad = walker->error()) job.failure = bad->message;
  renderer.end(out);
  if (out.failed()) job.failure = "out of memory for the rendered text";
}

// One rendering thread's own: its renderer (made on that thread) and formats.
struct render_seat {
  std::unique_ptr<chunk_renderer> renderer;
  std::optional<std::string> broken;  // the renderer could not be made
  format_table formats;

  explicit render_seat(shared_state& s) {
    try {
      renderer = (*s.make_renderer)();
    } catch (const std::bad_alloc&) {
      broken = "out of memory";
    } catch (const std::exception& e) {
      broken = std::string("cannot start a worker: ") + e.what();
    }
  }

  // Renders `job` (or notes why not) and marks it done.
  void run(shared_state& s, chunk_job& job) {
    if (broken) {
      job.failure = broken;
    } else if (!s.cancelled.load(std::memory_order_relaxed)) {
      try {
        walk_chunk(s, job, *renderer, formats);
      } catch (const std::bad_alloc&) {
        job.failure = "out of memory";
      } catch (const std::exception& e) {
        job.failure = e.what();
      }
    }
    {
      std::lock_guard lock(s.mutex);
      job.done = true;
    }
    s.job_done.notify_all();
  }
};

void worker_main(shared_state& s) {
  render_seat seat(s);
  for (;;) {
    chunk_job* job;
    {
      std::unique_lock lock(s.mutex);
      s.work_ready.wait(lock, [&] { return s.closing || !s.queue.empty(); });
      if (s.closing) return;
      job = s.queue.front();
      s.queue.pop_front();
    }
    seat.run(s, *job);
  }
}

// The rest of the trace after the split stopped short, walked by the calling
// thread with one walker from the chunk the split ended with (`head`, which no
// worker walked), and handed over in chunks of about the usual size as the
// workers' would be. Tells options.first_event first if the split never met
// an event.
void walk_tail(shared_state& s, render_seat& seat, const chunk_job& head, bool saw_event,
               entry_source& source, const parallel_options& options,
               const chunk_consumer& consume, parallel_result& result) {
  chunk_job job;
  job.block = std::make_unique<render_block>(
      std::min<std::size_t>(options.chunk_bytes * 5, std::size_t{64} << 20), options.pass_text,
      options.pass_context);
  try {
    if (seat.broken) throw std::runtime_error(*seat.broken);
    tail_source tail(head, source);
    capturing_walker walker(tail, *s.libraries, *s.names, job);
    bool more = true;
    while (more) {
      job.reset();
      job.begin = tail.position();
      walk_event ev;
      more = walker->next(ev);
      if (more && !saw_event) {
        // Before the renderer begins: it takes the time window as it starts.
        saw_event = true;
        if (options.first_event) options.first_event(ev.timestamp);
      }
      begin_block(*job.block, seat.formats, *seat.renderer, false);
      while (more) {
        seat.renderer->render(ev, *walker, *job.block);
        ++job.walked;
        if (tail.position() - job.begin >= options.chunk_bytes) break;
        more = walker->next(ev);
      }
      seat.renderer->end(*job.block);
      job.end = tail.position();
      if (options.progress) options.progress(job.end, result.events + job.walked);
      if (job.block->failed()) job.failure = "out of memory for the rendered text";
      if (!hand_over(job, *s.libraries, options, consume, result)) return;
    }
    if (const auto& bad = walker->error()) result.error = *bad;
  } catch (const std::bad_alloc&) {
    result.failure = "out of memory";
    result.failure_offset = job.begin;
  } catch (const std::exception& e) {
    result.failure = e.what();
    result.failure_offset = job.begin;
  }
}

class each_renderer final : public chunk_renderer {
 public:
  explicit each_renderer(render_fn render) : render_(std::move(render)) {}
  void render(const walk_event& event, trace_walker& walker, render_block& out) override {
    render_(event, walker, out);
  }

 private:
  render_fn render_;
};

}  // namespace

std::unique_ptr<chunk_renderer> render_each(render_fn render) {
  return std::make_unique<each_renderer>(std::move(render));
}

unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

parallel_result walk_parallel(entry_source& source, const std::vector<trace_library*>& libraries,
                              const parallel_options& options, const renderer_factory& make_renderer,
                              const chunk_consumer& consume) {
  parallel_result result;
  splitter split(source, options);
  const unsigned workers = std::clamp(options.workers, 1u, kMaxWorkers);
  const std::size_t in_flight = options.in_flight != 0 ? options.in_flight : 2 * workers;

  // Every iterator made from here on captures the engine's logger.
  std::vector<log_route> routes(libraries.size());
  std::vector<const sv_logger*> previous(libraries.size());
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    routes[i] = log_route{{&routes[i], &route_message, nullptr}, i, libraries[i], options.sink};
    previous[i] = libraries[i]->sv_set_logger(&routes[i].logger);
  }

  std::unique_ptr<name_pool> own_names;
  if (options.names == nullptr) own_names = std::make_unique<name_pool>();
  shared_state s;
  s.libraries = &libraries;
  s.make_renderer = &make_renderer;
  s.names = options.names != nullptr ? options.names : own_names.get();
  // Declared before the finisher, so that they outlive the workers that use them.
  std::deque<std::unique_ptr<chunk_job>> jobs;  // split, not yet consumed, in order
  std::vector<std::unique_ptr<chunk_job>> spare;
  std::unique_ptr<chunk_job> tail_head;  // the chunk the split ended with, for the tail
  std::unique_ptr<render_block> direct_block;  // lent to each chunk of one borrowed event
  std::vector<std::thread> threads;

  // Stops and joins the workers and gives the libraries their loggers back,
  // however this function is left.
  struct finish {
    shared_state& s;
    std::vector<std::thread>& threads;
    const std::vector<trace_library*>& libraries;
    std::vector<const sv_logger*>& previous;
    ~finish() {
      s.cancelled = true;
      {
        std::lock_guard lock(s.mutex);
        s.closing = true;
      }
      s.work_ready.notify_all();
      for (std::thread& t : threads) t.join();
      for (std::size_t i = 0; i < libraries.size(); ++i) libraries[i]->sv_set_logger(previous[i]);
    }
  } finisher{s, threads, libraries, previous};

  // The calling thread renders too while it waits for the chunk it must
  // hand over next, so `workers` threads in all do the rendering and none
  // sits idle beside them.
  try {
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back(worker_main, std::ref(s));
  } catch (const std::system_error&) {
    // Fewer threads: the walk is slower, not different.
  }
  std::optional<render_seat> own;

  bool split_done = false;
  try {
    for (;;) {
      std::size_t bytes_in_flight = 0;
      for (const auto& job : jobs) bytes_in_flight += job->bytes.size();
      while (!split_done && !split.waiting() && jobs.size() < in_flight &&
             (jobs.size() < 2 || bytes_in_flight < kMaxBytesInFlight)) {
        std::unique_ptr<chunk_job> job;
        if (spare.empty()) {
          job = std::make_unique<chunk_job>();
          // Dump lines are about four and a half times the trace bytes they
          // come from: a block that size rarely grows.
          job->block = std::make_unique<render_block>(
              std::min<std::size_t>(options.chunk_bytes * 5, std::size_t{64} << 20));
        } else {
          job = std::move(spare.back());
          spare.pop_back();
          job->reset();
        }
        if (!split.next(*job, options.chunk_bytes)) {
          split_done = true;
          break;
        }
        if (split.tail()) {  // this thread walks it, once every chunk before it is out
          tail_head = std::move(job);
          split_done = true;
          break;
        }
        bytes_in_flight += job->bytes.size();
        jobs.push_back(std::move(job));
        if (jobs.back()->direct) continue;  // this thread's, once it is the head
        {
          std::lock_guard lock(s.mutex);
          s.queue.push_back(jobs.back().get());
        }
        s.work_ready.notify_one();
      }
      if (jobs.empty()) break;

      chunk_job& head = *jobs.front();
      if (head.direct) {
        // Every chunk before it is out and none is split after it: its text
        // may go straight on (pass_text) as this thread renders it.
        if (!own) own.emplace(s);
        if (!direct_block)
          direct_block = std::make_unique<render_block>(std::size_t{64} << 10, options.pass_text,
                                                        options.pass_context);
        std::swap(head.block, direct_block);
        own->run(s, head);
        const bool go_on = hand_over(head, libraries, options, consume, result);
        std::swap(head.block, direct_block);
        split.resume();
        if (!go_on) break;
        spare.push_back(std::move(jobs.front()));
        jobs.pop_front();
        continue;
      }
      for (;;) {
        chunk_job* job = nullptr;
        {
          std::unique_lock lock(s.mutex);
          if (head.done) break;
          if (s.queue.empty()) {  // all taken: the head is being rendered
            s.job_done.wait(lock, [&] { return head.done; });
            break;
          }
          job = s.queue.front();
          s.queue.pop_front();
        }
        if (!own) own.emplace(s);
        own->run(s, *job);
      }
      if (!hand_over(head, libraries, options, consume, result)) break;
      spare.push_back(std::move(jobs.front()));
      jobs.pop_front();
    }
  } catch (const std::bad_alloc&) {
    result.failure = "out of memory";
    result.failure_offset = jobs.empty() ? source.position() : jobs.front()->begin;
  }
  if (tail_head && !result.failure && !result.stopped) {
    if (!own) own.emplace(s);
    spare.clear();  // the chunks' bytes are not needed again
    walk_tail(s, *own, *tail_head, split.saw_event(), source, options, consume, result);
  }
  // A fault found by the split ends the walk once everything before it is out.
  if (split_done && !split.tail() && !result.failure && !result.stopped) result.error = split.error();
  return result;
}

parallel_result walk_parallel(std::span<const uint8_t> bytes,
                              const std::vector<trace_library*>& libraries,
                              const parallel_options& options, const renderer_factory& make_renderer,
                              const chunk_consumer& consume) {
  entry_reader reader(bytes);
  if (reader.failed()) {
    parallel_result result;
    result.error = reader.error();
    return result;
  }
  return walk_parallel(reader, libraries, options, make_renderer, consume);
}

}  // namespace svt
