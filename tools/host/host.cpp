/*
 * Implements the host side of the trace libraries: loading and binding each library, a log sink
 * that drops duplicates and caps repeats, and a walker over an entry_source. The walker reads one
 * entry at a time and hands it to every library's iterator in turn through a single shared feed.
 * Before each lane's advance it points feed_.pending at the current entry, and the buffer source
 * callbacks take it from there. Id-assignment names are interned into a name pool before they are
 * lent out. Each event is reported through the first lane whose iterator has a descriptor for it.
 */
#include "tools/host/host.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tools/host/locate.hpp"
#include "tools/support/json_text.hpp"

namespace svt {

namespace {

// Only the file part of the path decides the label; a name other than the two known library names
// is kept as it is.
std::string label_of(const std::string& path) {
  const std::string file = std::filesystem::path(path).filename().string();
  if (file == kCoreLibraryName) return "core";
  if (file == kModuleLibraryName) return "module";
  return file;
}

}  // namespace

trace_library::~trace_library() {
  if (handle != nullptr) ::dlclose(handle);
}

// On failure the returned pointer is null and error holds the reason; a handle that was already
// opened is closed by the destructor.
std::unique_ptr<trace_library> load_library(const std::string& path, std::string& error) {
  auto library = std::make_unique<trace_library>();
  library->path = path;
  library->label = label_of(path);
  // A path without a slash would make dlopen search the system; keep it a file.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_LOCAL: both libraries export the same names and each must keep its own.
  library->handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library->handle == nullptr) {
    const char* why = ::dlerror();
    error = "cannot load library " + path + ": " + (why ? why : "unknown error");
    return nullptr;
  }
// One dlsym per exported name, cast to that name's function type. The first missing name ends the
// load with an error.
#define SVT_BIND_FUNCTION(name)                                                       \
  library->name = reinterpret_cast<name##_fn*>(::dlsym(library->handle, #name));      \
  if (library->name == nullptr) {                                                     \
    error = "library " + path + " does not export " #name;                            \
    return nullptr;                                                                   \
  }
  SV_EXPORTED_FUNCTIONS(SVT_BIND_FUNCTION)
#undef SVT_BIND_FUNCTION
  return library;
}

bool g_progress_shown = false;

void clear_progress_line() {
  if (g_progress_shown) {
    std::fputs("\r\033[K", stderr);
    g_progress_shown = false;
  }
}

namespace {

// "1,999,997"
std::string with_thousands(uint64_t n) {
  // Puts a comma before each digit whose count of following digits is a positive multiple of
  // three. For example, 1234567 gets commas before the 2 (six follow) and the 5 (three follow),
  // giving 1,234,567.
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string safe(std::string_view text, std::size_t max_bytes) {
  std::string out;
  append_display_quote(out, text, max_bytes);
  return out;
}

}  // namespace

log_sink::log_sink(std::string file, bool quiet, std::FILE* to)
    : file_(safe_file(file)), quiet_(quiet), to_(to) {}

// File names are allowed twice the byte limit of the other quoted parts of a line.
std::string log_sink::safe_file(const std::string& file) { return safe(file, 2 * kMaxTextBytes); }

log_sink::~log_sink() {
  // Pending "more like this" lines are printed while the sink can still write them.
  summarize();
  for (slot& s : slots_) s.library->sv_set_logger(nullptr);
}

void log_sink::attach(trace_library& library) {
  slots_.push_back(slot{{nullptr, &log_sink::log, nullptr}, this, &library});
  slot& s = slots_.back();
  s.logger.user_data = &s;
  library.sv_set_logger(&s.logger);
}

void log_sink::log(void* user_data, const sv_log_message* message) {
  auto& s = *static_cast<slot*>(user_data);
  if (message == nullptr) return;
  // A logger is called from C code: nothing may escape it. Without memory
  // to look at a message, it is dropped.
  try {
    s.sink->take(*s.library, *message);
  } catch (...) {
  }
}

// Within one step, each library's count for a tag and text is kept, and a message is counted only
// when its library's count goes above the most any library has given so far. For example, if core
// gives X twice and module then gives X twice, both of module's are dropped; a third X from either
// library would be shown.
void log_sink::take(const trace_library& library, const sv_log_message& message) {
  const std::string_view text = message.message ? message.message : "";
  const std::string_view tag = message.tag ? message.tag : "";
  // The same message from another library in this step: already shown.
  std::string key;
  key.reserve(tag.size() + 1 + text.size());
  key.append(tag).append(1, '\n').append(text);
  step_count& step = step_[std::move(key)];
  uint64_t* mine = nullptr;
  // A step usually has one or two libraries, so a linear search of by_library is enough.
  for (auto& [who, count] : step.by_library)
    if (who == &library) mine = &count;
  if (mine == nullptr) mine = &step.by_library.emplace_back(&library, 0).second;
  if (++*mine <= step.shown) return;
  step.shown = *mine;
  ++messages_;

  // Where in the library's code it comes from: repeats of one place are counted.
  std::string where = std::to_string(message.severity);
  where.append(1, '\n').append(tag).append(1, '\n');
  where.append(message.function ? message.function : "").append(1, '\n');
  where.append(std::to_string(message.line));
  auto [found, fresh] = kinds_.try_emplace(std::move(where));
  kind_count& kind = found->second;
  if (fresh) {
    // The prefix is built once from the first message of the kind and reused by summarize.
    kind.prefix = safe(library.label, kMaxTextBytes) + ": " +
                  library.sv_log_severity_name(message.severity) + ": [" +
                  safe(tag, kMaxTextBytes / 4) + "]";
  }
  // After kLinesPerKind (10) lines of one kind, further messages only add to more. For example, 25
  // messages from one site print 10 lines and leave 15 for summarize.
  if (kind.shown >= kLinesPerKind) {
    ++kind.more;
    return;
  }
  ++kind.shown;
  // Quiet mode returns only after every count is updated, so messages() and the kind counts match
  // what printing would give.
  if (quiet_) return;
  std::string line = "svtrace: " + file_ + ": " + safe(library.label, kMaxTextBytes) + ": " +
                     library.sv_log_severity_name(message.severity) + ": [" +
                     safe(tag, kMaxTextBytes / 4) + "] ";
  append_display_quote(line, text, kMaxTextBytes);
  line.push_back('\n');
  // The progress line lives on stderr, so it is erased only when this line goes there too.
  if (to_ == stderr) clear_progress_line();
  std::fwrite(line.data(), 1, line.size(), to_);
  std::fflush(to_);
}

// Resets more after printing, so a second call repeats nothing. shown is not reset, so later
// messages of a kind that is already full go straight to more and appear in the next summary.
void log_sink::summarize() {
  for (auto& [where, kind] : kinds_) {
    if (kind.more == 0) continue;
    if (!quiet_) {
      if (to_ == stderr) clear_progress_line();
      std::fprintf(to_, "svtrace: %s: %s ... and %s more like this\n", file_.c_str(),
                   kind.prefix.c_str(), with_thousands(kind.more).c_str());
      std::fflush(to_);
    }
    kind.more = 0;
  }
}

// own_names_ is declared before names_, so the owned pool exists by the time names_ takes its
// address; a pool that is given is used instead, and none is created.
trace_walker::trace_walker(entry_source& source, const std::vector<trace_library*>& libraries,
                           log_sink& sink, name_pool* names)
    : source_(&source),
      sink_(sink),
      own_names_(names == nullptr ? std::make_unique<name_pool>() : nullptr),
      names_(names == nullptr ? own_names_.get() : names) {
  start(libraries);
}

// owned_source_ is declared before source_, so source_ points at a reader that is already
// constructed.
trace_walker::trace_walker(std::span<const uint8_t> bytes,
                           const std::vector<trace_library*>& libraries, log_sink& sink)
    : owned_source_(std::make_unique<entry_reader>(bytes)),
      source_(owned_source_.get()),
      sink_(sink),
      own_names_(std::make_unique<name_pool>()),
      names_(own_names_.get()) {
  start(libraries);
}

void trace_walker::start(const std::vector<trace_library*>& libraries) {
  lanes_.reserve(libraries.size());
  const sv_buffer_source source{&feed_, &has_more, &read_id_assignment, &read_event, &dispose};
  for (trace_library* library : libraries) {
    lane l{library, {}};
    library->sv_buffer_iterator_create(&source, &l.it);
    // Only the first failed iterator is recorded; with error_ set, next returns false at once.
    if (l.it.object == nullptr && !error_) {
      error_ = input_error{0, "the " + library->label + " library could not create an iterator",
                           {}, error_kind::environment};
    }
    library->zizarurar_register_events(l.it.object, l.it.type_name(l.it.object));
    lanes_.push_back(l);
  }
}

trace_walker::~trace_walker() {
  for (lane& l : lanes_) l.it.destroy(l.it.object);
  std::free(pool_.block);
}

// The source has something only while next has put an entry in the feed; the read callbacks clear
// it, so each advance sees at most one entry.
bool trace_walker::has_more(void* user_data) {
  return static_cast<feed*>(user_data)->pending != nullptr;
}

bool trace_walker::read_id_assignment(void* user_data, sv_id_assignment* out) {
  auto& f = *static_cast<feed*>(user_data);
  // Takes the entry only when it is an id assignment, leaving an event for read_event.
  if (f.pending == nullptr || f.pending->kind != entry_kind::id_assignment) return false;
  out->id = f.pending->id;
  out->name = f.pending->name;
  f.pending = nullptr;
  return true;
}

bool trace_walker::read_event(void* user_data, sv_event_entry* out) {
  auto& f = *static_cast<feed*>(user_data);
  // Takes the entry only when it is an event, leaving an id assignment for read_id_assignment.
  if (f.pending == nullptr || f.pending->kind != entry_kind::event) return false;
  out->id = f.pending->id;
  out->timestamp = f.pending->timestamp;
  out->data = f.pending->data;
  out->size = f.pending->size;
  f.pending = nullptr;
  return true;
}

bool trace_walker::next(walk_event& out) {
  if (error_ || lanes_.empty()) return false;
  // Loops past id assignments, which yield no event, until there is an event, the end or an error.
  for (;;) {
    // One step per entry, so messages about the same entry from different libraries are compared
    // with each other.
    sink_.next_step();
    const auto status = source_->next(current_);
    if (status == entry_source::status::end) return false;
    if (status == entry_source::status::error) {
      error_ = source_->error();
      return false;
    }
    if (current_.kind == entry_kind::id_assignment) {
      // Lent to the libraries for as long as they may keep it.
      current_.name = names_->intern({current_.name, current_.name_length});
      for (lane& l : lanes_) {
        // Set again before each lane, because that lane's read clears the feed.
        feed_.pending = &current_;
        l.it.advance(l.it.object);  // binds, then finds nothing more: false
      }
      feed_.pending = nullptr;
      continue;
    }
    std::size_t advanced = 0;
    lane* knows = nullptr;
    for (lane& l : lanes_) {
      feed_.pending = &current_;
      if (l.it.advance(l.it.object)) {
        ++advanced;
        if (knows == nullptr && l.it.event_descriptor(l.it.object) != nullptr) knows = &l;
      }
    }
    feed_.pending = nullptr;
    // Every lane must produce an event for this entry. For example, with two libraries, one
    // advance returning false ends the walk with an environment error at this entry's offset.
    if (advanced != lanes_.size()) {
      error_ = input_error{current_.offset, "the libraries' iterators stopped at different entries",
                           {}, error_kind::environment};
      return false;
    }
    // With no descriptor in any lane, the first lane reports the event, and decode then returns
    // null for it.
    const lane& chosen = knows != nullptr ? *knows : lanes_.front();
    out.timestamp = chosen.it.event_timestamp(chosen.it.object);
    out.offset = current_.offset;
    out.id = current_.id;
    out.name = chosen.it.event_name(chosen.it.object);
    chosen.library->sv_buffer_iterator_get_raw_data(chosen.it.object,
                                                    reinterpret_cast<const void**>(&out.data),
                                                    &out.size);
    out.descriptor = chosen.it.event_descriptor(chosen.it.object);
    out.iterator = chosen.it.object;
    return true;
  }
}

// Checked in order: a record means decoded. Otherwise a null name means the id was never assigned,
// a null descriptor means no library knows the name, and anything left is a failed decode.
decode_outcome outcome_of(const walk_event& event, const void* record) {
  return record != nullptr            ? decode_outcome::decoded
         : event.name == nullptr       ? decode_outcome::unknown_id
         : event.descriptor == nullptr ? decode_outcome::no_descriptor
                                       : decode_outcome::failed;
}

const char* outcome_text(decode_outcome outcome) {
  switch (outcome) {
    case decode_outcome::unknown_id: return "unknown id";
    case decode_outcome::no_descriptor: return "no descriptor";
    case decode_outcome::failed: return "decode failed";
    // decoded and not_tried both give the empty string.
    default: return "";
  }
}

void* trace_walker::decode(const walk_event& event) {
  // No descriptor means there is no library call and no record, so release will be given null.
  if (event.descriptor == nullptr) return nullptr;
  return event.descriptor->decode(event.iterator, &allocator_);
}

void trace_walker::release(const walk_event& event, void* record) {
  if (record != nullptr) event.descriptor->release(record, &allocator_);
}

// The shared block serves one record at a time and grows with realloc to the largest size asked so
// far. A request made while it is held gets its own malloc block, and a zero size becomes one
// byte. If realloc fails, the old block stays and null is returned.
void* trace_walker::pool_allocate(void* user_data, std::size_t size) {
  auto& pool = *static_cast<record_pool*>(user_data);
  if (size == 0) size = 1;
  if (pool.in_use) return std::malloc(size);
  if (size > pool.capacity) {
    void* bigger = std::realloc(pool.block, size);
    if (bigger == nullptr) return nullptr;
    pool.block = bigger;
    pool.capacity = size;
  }
  pool.in_use = true;
  return pool.block;
}

// Only the held shared block is marked free, to be freed by the destructor; any other block came
// from malloc and is freed here.
void trace_walker::pool_free(void* user_data, void* block) {
  auto& pool = *static_cast<record_pool*>(user_data);
  if (block == pool.block && pool.in_use) {
    pool.in_use = false;
  } else {
    std::free(block);
  }
}

}  // namespace svt
