#include "tools/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace svt {

namespace {

// More threads than this only add chunks in flight.
constexpr unsigned kMaxWorkers = 64;

// ---- Splitting ---------------------------------------------------------------

struct chunk_job {
  std::size_t index = 0;
  uint64_t begin = 0, end = 0;
  std::vector<uint8_t> prefix;  // the assignment entries in force at `begin`
  std::unique_ptr<render_block> block;  // the worker renders into it
  // Filled by the worker.
  std::string log;
  uint64_t messages = 0;
  uint64_t events = 0;
  std::optional<input_error> error;
  std::optional<std::string> failure;
  bool done = false;
};

uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Reads the entries once, ahead of the workers, and cuts them into chunks
// that end right after an event: every step of a serial walk (the entries up
// to and including one event) then lies within one chunk.
class splitter {
 public:
  explicit splitter(std::span<const uint8_t> bytes) : bytes_(bytes), reader_(bytes) {}

  // The header's fault, before any chunk.
  std::optional<input_error> header_error() const {
    return reader_.failed() ? std::optional<input_error>(reader_.error()) : std::nullopt;
  }

  // The next chunk of at least `min_bytes` (less at the end); false when the
  // entries are exhausted or the fault was reached.
  bool next(chunk_job& job, std::size_t min_bytes) {
    if (finished_) return false;
    job.begin = reader_.position();
    write_prefix(job.prefix);
    // Replaying the assignments costs about as much as reading them: a chunk
    // at least four times their size keeps that below a fifth of the work.
    const uint64_t target = std::max<uint64_t>(min_bytes, 4 * prefix_bytes_);
    entry e;
    for (;;) {
      const auto status = reader_.next(e);
      if (status != entry_reader::status::entry) {
        finished_ = true;
        break;
      }
      if (e.kind == entry_kind::id_assignment) {
        assign(e);
      } else if (reader_.position() - job.begin >= target) {
        break;
      }
    }
    job.end = reader_.position();  // at a fault, the faulty entry's offset
    return job.end > job.begin;
  }

  const std::optional<input_error> error() const {
    return reader_.failed() ? std::optional<input_error>(reader_.error()) : std::nullopt;
  }

 private:
  void assign(const entry& e) {
    if (e.id >= assignment_at_.size()) assignment_at_.resize(std::size_t{e.id} + 1, 0);
    uint64_t& at = assignment_at_[e.id];
    if (at == 0) {
      assigned_.push_back(e.id);
    } else {
      prefix_bytes_ -= entry_size(at);
    }
    at = e.offset;
    prefix_bytes_ += entry_size(at);
  }

  uint64_t entry_size(uint64_t at) const {
    return kAssignmentFixedSize + load_u32(bytes_.data() + at + 5);
  }

  void write_prefix(std::vector<uint8_t>& out) const {
    out.clear();
    out.reserve(prefix_bytes_);
    for (const uint32_t id : assigned_) {
      const uint64_t at = assignment_at_[id];
      out.insert(out.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(at + entry_size(at)));
    }
  }

  std::span<const uint8_t> bytes_;
  entry_reader reader_;
  std::vector<uint64_t> assignment_at_;  // per id: offset of its assignment in force, 0: none
  std::vector<uint32_t> assigned_;       // the ids with an assignment, each once
  uint64_t prefix_bytes_ = 0;
  bool finished_ = false;
};

// ---- Library messages ----------------------------------------------------------

// The messages of the chunk a worker is walking. The dedup rule is log_sink's:
// a message equal to the one another library gave in the same step is dropped.
struct log_capture {
  const std::string* file = nullptr;
  std::string* text = nullptr;
  uint64_t messages = 0;
  uint64_t step = 0;
  uint64_t last_step = UINT64_MAX;
  const trace_library* last_library = nullptr;
  std::string last_key;
  bool suppress = false;  // while a later chunk's walker registers the catalogues again
};

thread_local log_capture* t_capture = nullptr;

struct log_route {
  sv_logger logger;
  trace_library* library;
  const std::string* file;
};

void format_line(std::string& out, const std::string& file, const trace_library& library,
                 const sv_log_message& m) {
  out += "svtrace: ";
  out += file;
  out += ": ";
  out += library.label;
  out += ": ";
  out += library.sv_log_severity_name(m.severity);
  out += ": [";
  out += m.tag ? m.tag : "";
  out += "] ";
  out += m.message ? m.message : "";
  out += '\n';
}

void route_message(void* user_data, const sv_log_message* message) {
  const auto& route = *static_cast<const log_route*>(user_data);
  log_capture* c = t_capture;
  try {
    if (c == nullptr) {  // not from a worker's walk: shown as it comes
      std::string line;
      format_line(line, *route.file, *route.library, *message);
      clear_progress_line();
      std::fputs(line.c_str(), stderr);
      return;
    }
    if (c->suppress) return;
    std::string key = std::string(message->tag ? message->tag : "") + '\n' +
                      (message->message ? message->message : "");
    const bool repeat = c->last_step == c->step && c->last_library != route.library &&
                        c->last_key == key;
    c->last_step = c->step;
    c->last_library = route.library;
    c->last_key = std::move(key);
    if (repeat) return;
    ++c->messages;
    format_line(*c->text, *c->file, *route.library, *message);
  } catch (const std::bad_alloc&) {
    // A message that cannot be kept is lost; the walk goes on.
  }
}

// ---- Workers -------------------------------------------------------------------

struct shared_state {
  std::span<const uint8_t> bytes;
  const std::vector<trace_library*>* libraries;
  const parallel_options* options;
  const renderer_factory* make_renderer;

  std::mutex mutex;
  std::condition_variable work_ready, job_done;
  std::deque<chunk_job*> queue;
  bool closing = false;
  std::atomic<bool> cancelled{false};
};

// Walks one chunk. Throws only what allocation or the renderer throws.
void walk_chunk(shared_state& s, chunk_job& job, const render_fn& render, format_table& formats,
                std::vector<uint8_t>& buffer) {
  buffer.clear();
  buffer.insert(buffer.end(), s.bytes.begin(), s.bytes.begin() + kHeaderSize);
  buffer.insert(buffer.end(), job.prefix.begin(), job.prefix.end());
  const uint64_t base = buffer.size();
  buffer.insert(buffer.end(), s.bytes.begin() + static_cast<std::ptrdiff_t>(job.begin),
                s.bytes.begin() + static_cast<std::ptrdiff_t>(job.end));
  const auto file_offset = [&](uint64_t at) { return at < base ? job.begin : at - base + job.begin; };

  log_capture capture;
  capture.file = &s.options->file;
  capture.text = &job.log;
  capture.suppress = job.index != 0;  // chunk 0 shows what registering says, once
  t_capture = &capture;
  struct reset {
    ~reset() { t_capture = nullptr; }
  } reset_capture;

  log_sink unused(s.options->file, true);  // never attached: the routes carry the messages
  trace_walker walker(buffer, *s.libraries, unused);
  capture.suppress = false;

  render_block& out = *job.block;
  out.clear();
  out.notes.clear();
  out.formats = &formats;
  walk_event ev;
  for (;;) {
    ++capture.step;
    if (!walker.next(ev)) break;
    ev.offset = file_offset(ev.offset);
    render(ev, walker, out);
    ++job.events;
    if ((job.events & 1023) == 0 && s.cancelled.load(std::memory_order_relaxed)) break;
  }
  if (const auto& bad = walker.error()) {
    job.error = *bad;
    job.error->offset = file_offset(bad->offset);
  }
  job.messages = capture.messages;
  if (out.failed()) job.failure = "out of memory for the rendered text";
}

void worker_main(shared_state& s) {
  render_fn render;
  std::optional<std::string> broken;
  try {
    render = (*s.make_renderer)();
  } catch (const std::exception& e) {
    broken = std::string("cannot start a worker: ") + e.what();
  }
  format_table formats;
  std::vector<uint8_t> buffer;
  for (;;) {
    chunk_job* job;
    {
      std::unique_lock lock(s.mutex);
      s.work_ready.wait(lock, [&] { return s.closing || !s.queue.empty(); });
      if (s.closing) return;
      job = s.queue.front();
      s.queue.pop_front();
    }
    if (broken) {
      job->failure = broken;
    } else if (!s.cancelled.load(std::memory_order_relaxed)) {
      try {
        walk_chunk(s, *job, render, formats, buffer);
      } catch (const std::bad_alloc&) {
        job->failure = "out of memory";
      } catch (const std::exception& e) {
        job->failure = e.what();
      }
    }
    {
      std::lock_guard lock(s.mutex);
      job->done = true;
    }
    s.job_done.notify_all();
  }
}

}  // namespace

parallel_result walk_parallel(std::span<const uint8_t> bytes,
                              const std::vector<trace_library*>& libraries,
                              const parallel_options& options,
                              const renderer_factory& make_renderer,
                              const chunk_consumer& consume) {
  parallel_result result;
  splitter split(bytes);
  if (auto bad = split.header_error()) {
    result.error = std::move(bad);
    return result;
  }
  const unsigned workers = std::clamp(options.workers, 1u, kMaxWorkers);
  const std::size_t in_flight = options.in_flight != 0 ? options.in_flight : workers + 2;

  // Every iterator made from here on captures the engine's logger.
  std::vector<log_route> routes(libraries.size());
  std::vector<const sv_logger*> previous(libraries.size());
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    routes[i] = log_route{{&routes[i], &route_message, nullptr}, libraries[i], &options.file};
    previous[i] = libraries[i]->sv_set_logger(&routes[i].logger);
  }

  shared_state s;
  s.bytes = bytes;
  s.libraries = &libraries;
  s.options = &options;
  s.make_renderer = &make_renderer;
  // Declared before the finisher, so that they outlive the workers that use them.
  std::deque<std::unique_ptr<chunk_job>> jobs;  // split, not yet consumed, in order
  std::vector<std::unique_ptr<render_block>> spare_blocks;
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

  try {
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back(worker_main, std::ref(s));
  } catch (const std::system_error& e) {
    if (threads.empty()) {
      result.failure = std::string("cannot start a worker thread: ") + e.what();
      return result;
    }
  }

  bool split_done = false;
  try {
    std::size_t next_index = 0;
    for (;;) {
      while (!split_done && jobs.size() < in_flight) {
        auto job = std::make_unique<chunk_job>();
        job->index = next_index;
        if (!split.next(*job, options.chunk_bytes)) {
          split_done = true;
          break;
        }
        ++next_index;
        if (spare_blocks.empty()) {
          // Dump lines are about four and a half times the trace bytes they
          // come from: a block that size rarely grows.
          job->block = std::make_unique<render_block>(
              std::min<std::size_t>(options.chunk_bytes * 5, std::size_t{64} << 20));
        } else {
          job->block = std::move(spare_blocks.back());
          spare_blocks.pop_back();
        }
        jobs.push_back(std::move(job));
        {
          std::lock_guard lock(s.mutex);
          s.queue.push_back(jobs.back().get());
        }
        s.work_ready.notify_one();
      }
      if (jobs.empty()) break;

      chunk_job& head = *jobs.front();
      {
        std::unique_lock lock(s.mutex);
        s.job_done.wait(lock, [&] { return head.done; });
      }
      if (head.failure) {
        result.failure = head.failure;
        break;
      }
      result.events += head.events;
      result.messages += head.messages;
      if (options.messages != nullptr && !head.log.empty()) {
        clear_progress_line();
        std::fwrite(head.log.data(), 1, head.log.size(), options.messages);
      }
      const rendered_chunk chunk{head.begin, head.end,          head.events,
                                 head.block->view(), head.block->notes, head.log};
      const bool go_on = consume(chunk);
      if (head.error) {
        result.error = head.error;
        break;
      }
      if (!go_on) {
        result.stopped = true;
        break;
      }
      spare_blocks.push_back(std::move(head.block));
      jobs.pop_front();
    }
  } catch (const std::bad_alloc&) {
    result.failure = "out of memory";
  }
  // A fault found by the split ends the walk once everything before it is out.
  if (split_done && !result.error && !result.failure && !result.stopped) result.error = split.error();
  return result;
}

}  // namespace svt
