#include "tools/walk/walk.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "tools/host/locate.hpp"
#include "tools/host/sample.hpp"
#include "tools/support/json_text.hpp"
#include "tools/support/stop.hpp"

namespace svt {

extern bool g_progress_shown;

void report(const std::string& text) {
  clear_progress_line();
  std::fprintf(stderr, "svtrace: %s\n", text.c_str());
}

namespace {

// True when descriptors a and b are the same terminal.
bool same_terminal(int a, int b) {
  struct stat sa {}, sb {};
  if (::isatty(a) == 0 || ::isatty(b) == 0) return false;
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_rdev == sb.st_rdev;
}

std::string with_thousands(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

constexpr std::size_t kPointerSlots = 1024;  // a power of two

// A timestamp moved by a clock shift, held within the 64-bit range.
uint64_t shifted(uint64_t ts, int64_t shift) {
  if (shift >= 0) return ts > UINT64_MAX - static_cast<uint64_t>(shift) ? UINT64_MAX : ts + shift;
  const uint64_t back = 0 - static_cast<uint64_t>(shift);
  return ts < back ? 0 : ts - back;
}

// The filter's --where against the libraries' event types, for one view;
// null with `bad` set when it does not compile.
std::unique_ptr<where_filter> compile_where(const event_filter& filter,
                                            const std::vector<event_shape>& shapes, where_error& bad) {
  return where_filter::compile(
      filter.where(), shapes, [&](std::string_view name) { return filter.selects_name(name); }, bad);
}

}  // namespace

// A progress line on stderr: only when stderr is a terminal and the output
// does not go to that same terminal, so it never mixes into the output.
class progress_meter {
 public:
  progress_meter(bool wanted, const std::string& output, uint64_t total)
      : enabled_(wanted && ::isatty(2) != 0 && !(output == "-" && same_terminal(1, 2))),
        total_(total) {}
  ~progress_meter() { clear_progress_line(); }
  // Cheap enough for every event: whether update() would look at the clock.
  bool wanted(uint64_t events) const { return enabled_ && events >= next_check_; }
  void update(uint64_t position, uint64_t events) {
    if (!wanted(events)) return;
    next_check_ = events + 0x10000;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    if (total_ != 0) {
      std::fprintf(stderr, "\rsvtrace: %3u%% %llu events", static_cast<unsigned>(position * 100 / total_),
                   static_cast<unsigned long long>(events));
    } else {
      std::fprintf(stderr, "\rsvtrace: %llu events", static_cast<unsigned long long>(events));
    }
    g_progress_shown = true;
  }

 private:
  bool enabled_;
  uint64_t total_;
  uint64_t next_check_ = 0;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

walk_view::walk_view() : by_pointer_(kPointerSlots) {}

walk_view::~walk_view() { release_record(); }

walk::walk(walk_options options) : options_(std::move(options)) {
  filter_ = options_.filter;
  jobs_ = options_.jobs != 0 ? options_.jobs : available_cores();
}

walk::~walk() { release_record(); }

uint64_t walk::input_size() const {
  uint64_t total = 0;
  for (const auto& p : parts_) total += p->input.size().value_or(0);
  return total;
}

int walk::open() {
  std::vector<std::string> paths = options_.libraries;
  if (paths.empty()) {
    std::string error;
    const auto found = locate_libraries(error);
    if (!found) {
      report(error + " (use --library PATH)");
      return kUsage;
    }
    paths = found->paths;
  }
  std::vector<trace_library*>& bound = bound_;
  for (const std::string& path : paths) {
    std::string error;
    auto library = load_library(path, error);
    if (!library) {
      report(error + (options_.libraries.empty() ? " (use --library PATH)" : ""));
      return kUsage;
    }
    bound.push_back(library.get());
    libraries_.push_back(std::move(library));
  }
  if (const std::string& expression = options_.filter.where(); !expression.empty()) {
    std::string error;
    shapes_ = sample_shapes(bound, error);
    if (!error.empty()) {
      report(error);
      return kUsage;
    }
    where_error bad;
    where_ = compile_where(options_.filter, shapes_, bad);
    if (!where_) throw usage_error{describe_where_error(expression, bad)};
    for (const std::string& warning : where_->warnings()) report(warning);
  }
  std::vector<std::string> traces{options_.trace};
  traces.insert(traces.end(), options_.more_traces.begin(), options_.more_traces.end());
  if (traces.size() > 1) jobs_ = 1;  // the merge orders events across traces on one thread
  if (options_.follow.enabled) {
    jobs_ = 1;  // each event goes out as it arrives, not a chunk at a time
    stop_on_signals();  // an interrupt ends the walk, and what was read is written out
  }
  for (std::size_t i = 0; i < traces.size(); ++i) {
    auto p = std::make_unique<part>();
    p->path = traces[i];
    append_json_string(p->json, p->path);
    if (i < options_.shifts.size()) p->shift = options_.shifts[i];
    p->input.wait_for_writer_at_most(options_.writer_wait_ms);
    p->input.stop_when(options_.interrupted);
    p->input.set_keep_going(options_.keep_going);
    if (auto bad = p->input.open(p->path, options_.follow)) {
      report(describe(p->path, *bad));
      return bad->kind == error_kind::environment ? kUsage : kBadInput;
    }
    parts_.push_back(std::move(p));
  }
  sink_ = std::make_unique<log_sink>(options_.trace);
  for (trace_library* library : bound) sink_->attach(*library);
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    sink_->set_file(parts_[i]->path);
    parts_[i]->walker = std::make_unique<trace_walker>(parts_[i]->input, bound, *sink_, &names_pool_);
    speaking_ = i;
  }
  progress_ = std::make_unique<progress_meter>(options_.progress, options_.output, input_size());
  return kOk;
}

namespace {

// A form of a known name: kept in `kept` when the name is short, else made
// again into this thread's `scratch` (see name_info).
std::string_view name_form(std::string_view text, std::string& kept, std::string& scratch,
                           void (*make)(std::string& out, std::string_view text)) {
  if (!kept.empty()) return kept;
  std::string& out = text.size() <= name_info::kKeptForm ? kept : scratch;
  out.clear();
  make(out, text);
  return out;
}

}  // namespace

std::string_view name_info::json() const {
  thread_local std::string scratch;
  return known ? name_form(text, json_, scratch, &append_json_string) : "null";
}

std::string_view name_info::display() const {
  thread_local std::string scratch;
  return known ? name_form(text, display_, scratch, &append_display_safe) : "(unknown id)";
}

name_info& walk_view::intern(const char* name) {
  if (name == nullptr) {
    if (unknown_ == nullptr) {
      auto info = std::make_unique<name_info>();
      info->group = "unknown";
      info->known = false;
      info->accepted = filter_.accepts_name(nullptr);
      unknown_ = info.get();
      names_.emplace(std::string_view("\0unknown", 8), std::move(info));
    }
    return *unknown_;
  }
  pointer_slot& slot = by_pointer_[(std::hash<const void*>{}(name) >> 4) & (kPointerSlots - 1)];
  if (slot.name == name) return *slot.info;
  auto it = names_.find(std::string_view(name));
  if (it == names_.end()) {
    auto info = std::make_unique<name_info>();
    info->text = name;  // the pool's copy, which outlives every view of the walk
    info->group = name_group(name);
    info->accepted = filter_.accepts_name(name);
    const std::string_view key = info->text;
    it = names_.emplace(key, std::move(info)).first;
  }
  slot = pointer_slot{name, it->second.get()};
  return *slot.info;
}

void walk_view::forget_name_pointers() {
  std::fill(by_pointer_.begin(), by_pointer_.end(), pointer_slot{});
  if (where_ != nullptr) where_->forget_name_pointers();
}

void walk_view::release_record() {
  if (record_ != nullptr) event_walker_->release(event_, record_);
  record_ = nullptr;
  outcome_ = decode_outcome::not_tried;
  captured_ = false;
  counted_ = false;
}

bool walk_view::select(trace_walker& walker, const walk_event& event) {
  release_record();
  event_walker_ = &walker;
  event_ = event;
  name_ = &intern(event_.name);
  if (!name_->accepted) return false;
  if (where_ != nullptr) {
    const auto verdict = where_->check(event_);
    if (verdict == where_filter::verdict::no) return false;
    if (verdict == where_filter::verdict::needs_record) {
      decode();  // kept for the command, which then decodes nothing again
      if (!where_->check_record(event_, record_)) {
        release_record();
        return false;
      }
    }
  }
  if (filter_.has_field_test()) {
    // As for --where: decoded and captured for the command, and counted in
    // the summary only if the command looks at the record.
    decode();
    if (record_ != nullptr) {
      capture_.clear(event_.descriptor);
      event_.descriptor->print(record_, &capture_.printer());
      captured_ = true;
    }
    if (record_ == nullptr || !filter_.field_test_holds(name_->text, capture_)) {
      release_record();
      return false;
    }
  }
  ++selected_;
  return true;
}

void walk::start_window(uint64_t first_timestamp) {
  first_timestamp_ = first_timestamp;
  filter_.start(first_timestamp_);
}

bool walk::next() {
  release_record();
  walk_event ev;
  if (parts_.size() > 1) {
    while (!stopped_ && next_merged(ev)) {
      ++walked_;
      if (walked_ == 1) start_window(ev.timestamp);
      if (!filter_.accepts_time(ev.timestamp)) continue;
      if (select(*parts_[current_]->walker, ev)) return true;
    }
    return false;
  }
  trace_walker& walker = *parts_.front()->walker;
  const int64_t shift = parts_.front()->shift;
  while (!stopped_ && walker.next(ev)) {
    ++walked_;
    if (progress_->wanted(walked_)) progress_->update(walker.position(), walked_);
    if (shift != 0) ev.timestamp = shifted(ev.timestamp, shift);
    if (walked_ == 1) start_window(ev.timestamp);
    if (!filter_.accepts_time(ev.timestamp)) continue;
    if (select(walker, ev)) return true;
  }
  return false;
}

// The earliest of the parts' next events (the first part's on a tie): a
// k-way merge that holds one event per trace, so memory follows the number
// of traces, not their size, and a heap of the parts' heads, so that an
// event costs the logarithm of the traces, not their number. A part's head
// stays valid until its walker steps, which happens only once that head has
// been taken and released: at the next call, which steps the part taken
// last (the first call steps every part, in order).
bool walk::next_merged(walk_event& ev) {
  const auto step = [&](std::size_t i) {
    part& p = *parts_[i];
    if (p.has_head || p.ended) return;
    if (speaking_ != i) {  // what its libraries say while it steps is about this trace
      sink_->set_file(p.path);
      speaking_ = i;
    }
    p.has_head = p.walker->next(p.head);
    p.ended = !p.has_head;
    if (!p.has_head) return;
    p.head.timestamp = shifted(p.head.timestamp, p.shift);
    heads_.emplace_back(p.head.timestamp, i);  // room for every part: made at the first call
    std::push_heap(heads_.begin(), heads_.end(), std::greater<>{});
  };
  if (!merging_) {
    heads_.reserve(parts_.size());
    merging_ = true;
    for (std::size_t i = 0; i < parts_.size(); ++i) step(i);
  } else {
    step(current_);
  }
  if (heads_.empty()) return false;
  std::pop_heap(heads_.begin(), heads_.end(), std::greater<>{});
  current_ = heads_.back().second;
  heads_.pop_back();
  part& best = *parts_[current_];
  if (progress_->wanted(walked_ + 1)) {
    uint64_t position = 0;
    for (const auto& p : parts_) position += p->walker->position();
    progress_->update(position, walked_ + 1);
  }
  best.has_head = false;
  ev = best.head;
  return true;
}

void* walk_view::record() {
  decode();
  if (!counted_) {  // the summary counts what the commands looked at
    ++failures_[static_cast<int>(outcome_)];
    counted_ = true;
  }
  return record_;
}

void walk_view::decode() {
  if (outcome_ != decode_outcome::not_tried) return;
  record_ = event_walker_->decode(event_);
  outcome_ = outcome_of(event_, record_);
}

// One worker of a parallel walk: its own view (names, --where, decoding)
// around the command's body, with the serial walk's time window and name
// patterns. Per chunk, it hands the walk its counts through the block.
class walk::worker final : public walk_view, public chunk_renderer {
 public:
  worker(walk& owner, std::unique_ptr<chunk_body> body) : owner_(owner), body_(std::move(body)) {}
  ~worker() override {
    if (started_) {
      std::lock_guard lock(owner_.merge_mutex_);
      owner_.filter_.merge_matches(filter_);
    }
  }

  void begin(render_block& out) override {
    if (!started_) {  // the first chunk: the window is fixed by now
      filter_ = owner_.worker_filter_;
      if (!filter_.where().empty()) {
        where_error bad;  // it compiled at open: it does again
        where_ = compile_where(filter_, owner_.shapes_, bad);
      }
      started_ = true;
    }
    forget_name_pointers();  // the names of the last chunk's walker are gone
    selected_ = 0;
    std::fill(std::begin(failures_), std::end(failures_), 0);
    body_->begin(out);
  }

  void render(const walk_event& event, trace_walker& walker, render_block& out) override {
    if (!filter_.accepts_time(event.timestamp)) return;
    try {
      if (select(walker, event)) body_->event(*this, out);
      release_record();  // while its walker lives
    } catch (...) {
      release_record();
      throw;
    }
  }

  void end(render_block& out) override {
    body_->end(out);
    out.tallies[0] = selected_;
    std::copy(std::begin(failures_), std::end(failures_), out.tallies + 1);
  }

 private:
  walk& owner_;
  std::unique_ptr<chunk_body> body_;
  bool started_ = false;
};

void walk::for_each_chunk(output* out, const std::function<std::unique_ptr<chunk_body>()>& make_body,
                          const std::function<bool(rendered_chunk& chunk)>& consume,
                          bool text_is_output) {
  parallel_options options;
  if (text_is_output && out != nullptr) {
    options.pass_text = [](void* o, const char* data, std::size_t size) {
      return static_cast<output*>(o)->write(data, size);
    };
    options.pass_context = out;
  }
  options.workers = jobs_;
  if (options_.chunk_bytes != 0) options.chunk_bytes = options_.chunk_bytes;
  options.sink = sink_.get();
  options.names = &names_pool_;
  part& only = *parts_.front();  // a merged walk is never parallel()
  options.first_event = [this](uint64_t timestamp) {
    start_window(timestamp);
    worker_filter_ = filter_;
  };
  options.progress = [this](uint64_t position, uint64_t events) { progress_->update(position, events); };
  worker_filter_ = filter_;  // a trace without events never fixes the window
  const parallel_result result = walk_parallel(
      only.input, bound_, options,
      [&]() -> std::unique_ptr<chunk_renderer> { return std::make_unique<worker>(*this, make_body()); },
      [&](rendered_chunk& chunk) {
        selected_ += chunk.block->tallies[0];
        for (std::size_t i = 0; i < std::size(failures_); ++i) failures_[i] += chunk.block->tallies[1 + i];
        walked_ += chunk.events;
        if (!consume(chunk)) return false;
        return out == nullptr || (!out->failed() && out->maybe_flush());
      });
  if (result.failure) {
    fault_ = input_error{result.failure_offset,
                         *result.failure == "out of memory" ? "out of memory while handling this part of the trace"
                                                            : *result.failure,
                         {}, error_kind::environment};
    stop();
  } else if (result.stopped) {
    stop();
  } else if (result.error) {
    fault_ = result.error;
  }
}

std::optional<input_error> walk::fault() const {
  if (fault_) return fault_;
  if (stopped_) return std::nullopt;
  for (const auto& p : parts_)
    if (p->walker != nullptr && p->walker->error()) return p->walker->error();
  return std::nullopt;
}

bool walk_view::print(const sv_event_printer& printer) {
  void* r = record();
  if (r == nullptr) return false;
  event_.descriptor->print(r, &printer);
  return true;
}

const field_capture* walk_view::fields() {
  if (!captured_) {
    capture_.clear(event_.descriptor);
    if (!print(capture_.printer())) return nullptr;
    captured_ = true;
  }
  return &capture_;
}

int walk::finish() {
  release_record();
  progress_.reset();
  sink_->summarize();
  int code = kOk;
  const auto code_of = [](const input_error& e) {
    return e.kind == error_kind::environment ? kUsage : kBadInput;
  };
  // Skipped stretches lie before any fault, and are told whether the walk
  // ran on one thread or several: the readers hand them over only here.
  for (const auto& p : parts_) {
    for (const skipped_stretch& stretch : p->input.skipped()) report(describe_skip(p->path, stretch));
    if (const uint64_t more = p->input.skipped_stretches() - p->input.skipped().size(); more != 0)
      report(p->path + ": " + with_thousands(more) + " more damaged stretches skipped");
  }
  if (fault_) {
    report(describe(parts_[current_]->path, *fault_));
    code = code_of(*fault_);
  } else if (!stopped_) {
    // Each trace's fault ended its own part; the others went on.
    for (const auto& p : parts_) {
      if (const auto& bad = p->walker->error()) {
        report(describe(p->path, *bad));
        if (code != kUsage) code = code_of(*bad);
      }
    }
  }
  const uint64_t unknown = failures_[static_cast<int>(decode_outcome::unknown_id)];
  const uint64_t missing = failures_[static_cast<int>(decode_outcome::no_descriptor)];
  const uint64_t failed = failures_[static_cast<int>(decode_outcome::failed)];
  const uint64_t tried = unknown + missing + failed + failures_[static_cast<int>(decode_outcome::decoded)];
  if (const uint64_t bad = unknown + missing + failed; bad != 0) {
    const std::string label =
        parts_.size() == 1 ? options_.trace : std::to_string(parts_.size()) + " traces";
    std::string text = label + ": " + with_thousands(bad) + " of " + with_thousands(tried) +
                       (tried == 1 ? " event" : " events") + " did not decode:";
    const char* sep = " ";
    for (const auto& [n, outcome] : {std::pair{unknown, decode_outcome::unknown_id},
                                     std::pair{missing, decode_outcome::no_descriptor},
                                     std::pair{failed, decode_outcome::failed}}) {
      if (n == 0) continue;
      text += sep + with_thousands(n) + " " + outcome_text(outcome);
      sep = ", ";
    }
    report(text);
    if (options_.strict && code == kOk) code = kDecodeFailures;
  }
  for (const auto& p : parts_) {
    const uint64_t stretches = p->input.skipped_stretches();
    if (stretches == 0) continue;
    const uint64_t bytes = p->input.skipped_bytes();
    report(p->path + ": " + with_thousands(bytes) + (bytes == 1 ? " byte" : " bytes") + " in " +
           with_thousands(stretches) + (stretches == 1 ? " damaged stretch" : " damaged stretches") +
           " skipped");
    // Damage is a fault of the input even when it was read past: under
    // --strict it weighs as a fault, above events that did not decode.
    if (options_.strict && (code == kOk || code == kDecodeFailures)) code = kBadInput;
  }
  for (const std::string& hint : filter_.hints()) report(hint);
  return code;
}

int walk::open_output(output& out) {
  for (const auto& p : parts_) {
    if (!same_file(p->input.descriptor(), options_.output)) continue;
    report("will not write " + options_.output + ": it is the trace being read");
    return kUsage;
  }
  if (std::string error; !out.open(options_.output, error)) {
    report(error);
    return kUsage;
  }
  return kOk;
}

int walk::open(output& out) {
  if (same_file(options_.trace, options_.output)) {
    report("will not write " + options_.output + ": it is the trace being read");
    return kUsage;
  }
  if (std::string error; !out.open(options_.output, error)) {
    report(error);
    return kUsage;
  }
  const int code = open();
  if (code != kOk) out.abandon();
  return code;
}

void walk::out_of_memory(output* out) {
  const bool taken_back = out == nullptr || out->rewind_to_mark();
  release_record();
  fault_ = input_error{event_.offset,
                       std::string("out of memory while handling this event") +
                           (taken_back ? "" : " (part of its line was already written)"),
                       {}, error_kind::environment};
  stop();
}

int finish_output(output& out, walk& w) {
  if (!out.failed()) out.flush();
  if (out.failed()) {
    w.stop();
    w.finish();
    report(out.failure_message());
    out.abandon();
    return kUsage;
  }
  const int code = w.finish();
  if (code == kUsage) {
    out.abandon();
    return code;
  }
  if (std::string error; !out.commit(error)) {
    report(error);
    return kUsage;
  }
  return code;
}

}  // namespace svt
