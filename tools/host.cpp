/*
 * Implements the host side of the trace libraries in three parts. load_library opens a shared
 * library and binds its exported functions into a trace_library. log_sink installs one logger per
 * library and prints their messages to stderr. trace_walker gives each library its own buffer
 * source over the same trace bytes, and each call to next advances every lane's iterator once. It
 * checks that all lanes stopped at the same entry offset, then reports the event through the first
 * lane whose iterator has a descriptor for it. Decoded records come from one reused block.
 */
#include "tools/host.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tools/locate.hpp"

namespace svt {

namespace {

// Only the file part of the path is compared, so a library given by any directory path still gets
// the short "core" or "module" label; any other file name is kept as the label.
std::string label_of(const std::string& path) {
  const std::string file = std::filesystem::path(path).filename().string();
  if (file == kCoreLibraryName) return "core";
  if (file == kModuleLibraryName) return "module";
  return file;
}

}  // namespace

// The handle is null when dlopen failed, so a library dropped during a failed load closes nothing.
trace_library::~trace_library() {
  if (handle != nullptr) ::dlclose(handle);
}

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
// Expands once per exported name: each dlsym result is cast to that name's function type. The
// first name that is not found ends the load, and the unique_ptr's destructor then closes the
// handle that was already opened.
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

// True while a progress line occupies stderr's current line; clear_progress_line resets it after
// erasing that line.
bool g_progress_shown = false;

void clear_progress_line() {
  if (g_progress_shown) {
    // Carriage return, then erase to the end of the line, so the next text starts at the left
    // margin of an empty line.
    std::fputs("\r\033[K", stderr);
    g_progress_shown = false;
  }
}

// Each library is left with no pointer into slots_ before the deque that holds the loggers is
// freed.
log_sink::~log_sink() {
  for (slot& s : slots_) s.library->sv_set_logger(nullptr);
}

void log_sink::attach(trace_library& library) {
  // The logger's user_data must be the slot itself, which has an address only once it sits in the
  // deque. push_back on a deque keeps earlier elements where they are, so loggers already
  // installed stay valid.
  slots_.push_back(slot{{nullptr, &log_sink::log, nullptr}, this, &library});
  slot& s = slots_.back();
  s.logger.user_data = &s;
  library.sv_set_logger(&s.logger);
}

// A message is dropped only when it comes in the same step as the previous one, from a different
// library, with the same tag and text. For example, if core then module both give "[x] bad size"
// in step 5, module's copy is dropped. The same library giving it twice prints it twice, and a
// dropped message is still remembered as the last one.
void log_sink::log(void* user_data, const sv_log_message* message) {
  auto& s = *static_cast<slot*>(user_data);
  log_sink& sink = *s.sink;
  const char* text = message->message ? message->message : "";
  const char* tag = message->tag ? message->tag : "";
  std::string key = std::string(tag) + '\n' + text;
  const bool repeat = sink.last_step_ == sink.step_ && sink.last_library_ != s.library &&
                      sink.last_text_ == key;
  sink.last_step_ = sink.step_;
  sink.last_library_ = s.library;
  sink.last_text_ = std::move(key);
  if (repeat) return;
  // Counted before the quiet check, so messages() is the same whether or not lines are printed.
  ++sink.messages_;
  if (sink.quiet_) return;
  clear_progress_line();
  std::fprintf(stderr, "svtrace: %s: %s: %s: [%s] %s\n", sink.file_.c_str(),
               s.library->label.c_str(), s.library->sv_log_severity_name(message->severity), tag,
               text);
}

// Each library gets its own source_state over the same bytes. The state is on the heap so that the
// pointer given as user_data stays put when the lane is moved into lanes_.
trace_walker::trace_walker(std::span<const uint8_t> bytes,
                           const std::vector<trace_library*>& libraries, log_sink& sink)
    : sink_(sink) {
  lanes_.reserve(libraries.size());
  for (trace_library* library : libraries) {
    lane l{library, std::make_unique<source_state>(bytes), {}};
    const sv_buffer_source source{l.state.get(), &has_more, &read_id_assignment, &read_event,
                                  &dispose};
    library->sv_buffer_iterator_create(&source, &l.it);
    library->zizarurar_register_events(l.it.object, l.it.type_name(l.it.object));
    lanes_.push_back(std::move(l));
  }
}

trace_walker::~trace_walker() {
  for (lane& l : lanes_) l.it.destroy(l.it.object);
  std::free(pool_.block);
}

// Reads one entry ahead and holds it as pending until read_id_assignment or read_event takes it,
// so repeated calls without a read give the same answer. Any reader status other than entry counts
// as no more.
bool trace_walker::has_more(void* user_data) {
  auto& s = *static_cast<source_state*>(user_data);
  if (!s.has_pending) s.has_pending = s.reader.next(s.pending) == entry_reader::status::entry;
  return s.has_pending;
}

bool trace_walker::read_id_assignment(void* user_data, sv_id_assignment* out) {
  auto& s = *static_cast<source_state*>(user_data);
  // A pending event is left untouched here so that read_event can take it.
  if (!s.has_pending || s.pending.kind != entry_kind::id_assignment) return false;
  out->id = s.pending.id;
  out->name = s.pending.name;
  s.has_pending = false;
  return true;
}

bool trace_walker::read_event(void* user_data, sv_event_entry* out) {
  auto& s = *static_cast<source_state*>(user_data);
  if (!s.has_pending || s.pending.kind != entry_kind::event) return false;
  out->id = s.pending.id;
  out->timestamp = s.pending.timestamp;
  out->data = s.pending.data;
  out->size = s.pending.size;
  // The copy in last_event lets next compare where the lanes stopped and report the event's offset
  // and id.
  s.last_event = s.pending;
  s.has_pending = false;
  return true;
}

bool trace_walker::next(walk_event& out) {
  // Once an error is recorded, every later call returns false.
  if (error_ || lanes_.empty()) return false;
  sink_.next_step();
  std::size_t stopped = 0;
  lane* knows = nullptr;
  for (lane& l : lanes_) {
    if (!l.it.advance(l.it.object)) continue;
    ++stopped;
    if (knows == nullptr && l.it.event_descriptor(l.it.object) != nullptr) knows = &l;
  }
  const source_state& first = *lanes_.front().state;
  // No lane found an event: either the end or a reader failure. Only the first lane's reader is
  // asked, since all lanes read the same bytes.
  if (stopped == 0) {
    if (first.reader.failed()) error_ = first.reader.error();
    return false;
  }
  // The lanes agree only if all of them stopped and every last_event offset equals the first
  // lane's. For example, if one lane stops at offset 120 and another at 200, the walk ends with an
  // error reported at the first lane's offset.
  bool agree = stopped == lanes_.size();
  for (const lane& l : lanes_) agree = agree && l.state->last_event.offset == first.last_event.offset;
  if (!agree) {
    error_ = input_error{first.last_event.offset,
                         "the libraries' iterators stopped at different entries", {}};
    return false;
  }
  // When no lane has a descriptor, the first lane reports the event; its descriptor is then null,
  // and decode returns null.
  const lane& chosen = knows != nullptr ? *knows : lanes_.front();
  const entry& e = chosen.state->last_event;
  out.timestamp = chosen.it.event_timestamp(chosen.it.object);
  out.offset = e.offset;
  out.id = e.id;
  out.name = chosen.it.event_name(chosen.it.object);
  chosen.library->sv_buffer_iterator_get_raw_data(chosen.it.object,
                                                  reinterpret_cast<const void**>(&out.data),
                                                  &out.size);
  out.descriptor = chosen.it.event_descriptor(chosen.it.object);
  out.iterator = chosen.it.object;
  return true;
}

// The smallest position over the lanes. For example, lanes at 4096 and 4120 give 4096; with no
// lanes the result is 0 rather than UINT64_MAX.
uint64_t trace_walker::position() const {
  uint64_t least = UINT64_MAX;
  for (const lane& l : lanes_) least = std::min(least, l.state->reader.position());
  return lanes_.empty() ? 0 : least;
}

void* trace_walker::decode(const walk_event& event) {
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

void trace_walker::pool_free(void* user_data, void* block) {
  auto& pool = *static_cast<record_pool*>(user_data);
  // Only the held shared block is marked free here; the destructor frees it. Anything else came
  // from malloc and is freed now.
  if (block == pool.block && pool.in_use) {
    pool.in_use = false;
  } else {
    std::free(block);
  }
}

}  // namespace svt
