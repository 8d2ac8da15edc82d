/*
 * Drives one pass over a trace for a command: open() loads the libraries, compiles any where
 * filter and opens the input; next() steps to each event that passes the time, name and where
 * filters; record() and fields() decode it at most once. finish() then reports input faults and
 * decode failures. The per-event state (record_, outcome_, captured_, counted_) lives until
 * release_record(), which next(), finish(), out_of_memory() and the destructor call. Names are
 * interned once per distinct text, found through a pointer-keyed cache, so each event's name_info
 * comes cheaply.
 */
#include "tools/walk.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "tools/json_text.hpp"
#include "tools/locate.hpp"

namespace svt {

extern bool g_progress_shown;

// clear_progress_line runs before the message, so a message is not printed onto a progress line.
void report(const std::string& text) {
  clear_progress_line();
  std::fprintf(stderr, "svtrace: %s\n", text.c_str());
}

namespace {

// True when descriptors a and b are the same terminal.
bool same_terminal(int a, int b) {
  // Both descriptors must be terminals; they are then the same one when their device numbers
  // (st_rdev) match.
  struct stat sa {}, sb {};
  if (::isatty(a) == 0 || ::isatty(b) == 0) return false;
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_rdev == sb.st_rdev;
}

// Puts a comma before each digit that has a multiple of three digits after it: for 1234567 (7
// digits) that is before index 1 and index 4, giving 1,234,567.
std::string with_thousands(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// intern() picks a slot by masking with kPointerSlots - 1, which covers every slot only for a
// power of two.
constexpr std::size_t kPointerSlots = 1024;  // a power of two

}  // namespace

// A progress line on stderr: only when stderr is a terminal and the output
// does not go to that same terminal, so it never mixes into the output.
class progress_meter {
 public:
  progress_meter(bool wanted, const std::string& output, uint64_t total)
      : enabled_(wanted && ::isatty(2) != 0 && !(output == "-" && same_terminal(1, 2))),
        total_(total) {}
  ~progress_meter() { clear_progress_line(); }
  void update(uint64_t position, uint64_t events) {
    // Checks the clock only once every 65536 events (the low 16 bits zero), then prints at most
    // once per 200 ms.
    if (!enabled_ || (events & 0xFFFF) != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    if (total_ != 0) {
      // Position 512 of a 1024-byte input prints " 50%"; a size of 0 (from input_size) prints the
      // count alone.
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
  // Starts at construction, so the first line appears no sooner than 200 ms in.
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

walk_options walk_options::from(const parsed_args& args) {
  walk_options o;
  const auto& operands = args.operands();
  if (operands.size() != 1)
    throw usage_error{operands.empty() ? "missing the trace file (use - for standard input)"
                                       : "more than one trace file"};
  o.trace = operands.front();
  o.libraries = args.all("library");
  if (const auto* out = args.last("output")) o.output = *out;
  o.progress = !args.has("no-progress");
  o.strict = args.has("strict");
  o.filter = event_filter::from(args);
  return o;
}

// by_pointer_ gets all kPointerSlots slots up front; intern() indexes it without a size check.
walk::walk(walk_options options) : options_(std::move(options)), by_pointer_(kPointerSlots) {}

walk::~walk() { release_record(); }

uint64_t walk::input_size() const { return input_.size().value_or(0); }

// Returns kUsage when a library cannot be found or loaded or the where filter's shapes cannot be
// sampled; an input error returns kUsage for environment errors and kBadInput otherwise. A where
// expression that does not compile throws usage_error.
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
  std::vector<trace_library*> bound;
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
    const std::vector<event_shape> shapes = sample_shapes(bound, error);
    if (!error.empty()) {
      report(error);
      return kUsage;
    }
    where_error bad;
    const event_filter& filter = options_.filter;
    where_ = where_filter::compile(
        expression, shapes, [&](std::string_view name) { return filter.selects_name(name); }, bad);
    if (!where_) throw usage_error{describe_where_error(expression, bad)};
  }
  if (auto bad = input_.open(options_.trace)) {
    report(describe(options_.trace, *bad));
    return bad->kind == error_kind::environment ? kUsage : kBadInput;
  }
  // The sink attaches to each bound library before the walker that uses them is built.
  sink_ = std::make_unique<log_sink>(options_.trace);
  for (trace_library* library : bound) sink_->attach(*library);
  walker_ = std::make_unique<trace_walker>(input_, bound, *sink_);
  progress_ = std::make_unique<progress_meter>(options_.progress, options_.output, input_size());
  return kOk;
}

name_info& walk::intern(const char* name) {
  if (name == nullptr) {
    if (unknown_ == nullptr) {
      auto info = std::make_unique<name_info>();
      info->json = "null";
      info->display = "(unknown id)";
      info->group = "unknown";
      info->known = false;
      info->accepted = options_.filter.accepts_name(nullptr);
      unknown_ = info.get();
      // The key begins with a NUL byte, which no key built from a C-string name can hold, so it
      // cannot collide with a real name.
      names_.emplace(std::string("\0unknown", 8), std::move(info));
    }
    return *unknown_;
  }
  // A direct-mapped cache: a hit needs the same pointer; on a miss the text is looked up (or
  // added) in names_ and the slot is overwritten, so two pointers to equal text share one
  // name_info.
  pointer_slot& slot = by_pointer_[(std::hash<const void*>{}(name) >> 4) & (kPointerSlots - 1)];
  if (slot.name == name) return *slot.info;
  auto [it, fresh] = names_.try_emplace(name);
  if (fresh) {
    auto info = std::make_unique<name_info>();
    info->text = name;
    append_json_string(info->json, info->text);
    info->group = name_group(name);
    append_display_safe(info->display, info->text);
    info->accepted = options_.filter.accepts_name(name);
    it->second = std::move(info);
  }
  slot = pointer_slot{name, it->second.get()};
  return *slot.info;
}

void walk::release_record() {
  // The walker releases only a record this event actually decoded.
  if (record_ != nullptr) walker_->release(event_, record_);
  record_ = nullptr;
  outcome_ = decode_outcome::not_tried;
  captured_ = false;
  counted_ = false;
}

bool walk::next() {
  release_record();
  while (!stopped_ && walker_->next(event_)) {
    // walked_ counts every event read, filtered or not; the first one's timestamp starts the time
    // filter.
    ++walked_;
    progress_->update(walker_->position(), walked_);
    if (walked_ == 1) {
      first_timestamp_ = event_.timestamp;
      options_.filter.start(first_timestamp_);
    }
    // The time filter runs before intern(), so events outside the window cost no name lookup.
    if (!options_.filter.accepts_time(event_.timestamp)) continue;
    name_ = &intern(event_.name);
    if (!name_->accepted) continue;
    if (where_ != nullptr) {
      const auto verdict = where_->check(event_);
      if (verdict == where_filter::verdict::no) continue;
      if (verdict == where_filter::verdict::needs_record) {
        decode();  // kept for the command, which then decodes nothing again
        // A rejected event's record is released here, so the next event starts with no state left
        // over.
        if (!where_->check_record(event_, record_)) {
          release_record();
          continue;
        }
      }
    }
    ++selected_;
    return true;
  }
  return false;
}

void* walk::record() {
  decode();
  // A null record is counted too, under whatever outcome decode() set.
  if (!counted_) {  // the summary counts what the commands looked at
    ++failures_[static_cast<int>(outcome_)];
    counted_ = true;
  }
  return record_;
}

void walk::decode() {
  // Decodes once per event; release_record() resets outcome_ to not_tried for the next one.
  if (outcome_ != decode_outcome::not_tried) return;
  record_ = walker_->decode(event_);
  outcome_ = outcome_of(event_, record_);
}

std::optional<input_error> walk::fault() const {
  if (fault_) return fault_;
  // After stop() the walker's own error is not reported; only fault_ is.
  if (walker_ == nullptr || stopped_) return std::nullopt;
  return walker_->error();
}

bool walk::print(const sv_event_printer& printer) {
  void* r = record();
  if (r == nullptr) return false;
  event_.descriptor->print(r, &printer);
  return true;
}

const field_capture* walk::fields() {
  if (!captured_) {
    capture_.clear();
    // Fields are captured by printing the record; a record that did not decode gives null, and the
    // capture is not marked kept.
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
  // fault_ wins over the walker's error; when neither is set code stays kOk.
  if (fault_) {
    report(describe(options_.trace, *fault_));
    code = code_of(*fault_);
  } else if (!stopped_) {
    if (const auto& bad = walker_->error()) {
      report(describe(options_.trace, *bad));
      code = code_of(*bad);
    }
  }
  const uint64_t unknown = failures_[static_cast<int>(decode_outcome::unknown_id)];
  const uint64_t missing = failures_[static_cast<int>(decode_outcome::no_descriptor)];
  const uint64_t failed = failures_[static_cast<int>(decode_outcome::failed)];
  // tried counts only events whose record() was asked for, not every event walked.
  const uint64_t tried = unknown + missing + failed + failures_[static_cast<int>(decode_outcome::decoded)];
  if (const uint64_t bad = unknown + missing + failed; bad != 0) {
    // For example "t.trace: 3 of 1,000 events did not decode: 2 …, 1 …", listing only nonzero
    // outcomes.
    std::string text = options_.trace + ": " + with_thousands(bad) + " of " + with_thousands(tried) +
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
    // --strict turns decode failures into kDecodeFailures only when no input error already set the
    // code.
    if (options_.strict && code == kOk) code = kDecodeFailures;
  }
  for (const std::string& hint : options_.filter.hints()) report(hint);
  return code;
}

int walk::open_output(output& out) {
  // Refuses to overwrite the trace being read, before the output is opened.
  if (same_file(input_.descriptor(), options_.output)) {
    report("will not write " + options_.output + ": it is the trace being read");
    return kUsage;
  }
  if (std::string error; !out.open(options_.output, error)) {
    report(error);
    return kUsage;
  }
  return kOk;
}

void walk::out_of_memory(output* out) {
  // With no output there is nothing to take back; otherwise the output is rewound to its mark and
  // the message says when that failed.
  const bool taken_back = out == nullptr || out->rewind_to_mark();
  release_record();
  fault_ = input_error{event_.offset,
                       std::string("out of memory while handling this event") +
                           (taken_back ? "" : " (part of its line was already written)"),
                       {}, error_kind::environment};
  stop();
}

// A failed flush stops the walk so finish() reports no input error, abandons the output and
// returns kUsage; a kUsage from finish() also abandons it; otherwise the output is committed and
// the walk's code, kBadInput or kDecodeFailures included, is returned.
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

// Nanoseconds per unit: "ms" gives 1000000; any other text throws usage_error naming the option.
uint64_t time_unit_value(const std::string& unit, const char* option) {
  if (unit == "ns") return 1;
  if (unit == "us") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  throw usage_error{std::string(option) + " must be ns, us, ms or s, not '" + unit + "'"};
}

}  // namespace svt
