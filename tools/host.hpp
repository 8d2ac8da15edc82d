// The host side of the trace libraries: binding them with dlopen/dlsym, the
// logger that carries their messages to stderr, the buffer source over a
// trace's bytes, and the walker that drives one iterator per library in
// lockstep so that each event is decoded by the library that knows it.
//
// Owns:       trace_library owns its dlopen handle; log_sink owns the logger
//             records it installs (uninstalled in its destructor); the walker
//             owns its iterators and sources. Names and payloads handed to the
//             iterators are borrowed from the trace bytes, which outlive the walker.
// Invariants: every lane's source reads the same bytes, so all lanes stop at the
//             same event; a lane that does not is reported as an error.
// Threads:    one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sv/sv.h"
#include "tools/locate.hpp"  // default_library_paths: the pair found beside svtrace
#include "tools/trace_file.hpp"

namespace svt {

// One library bound the way any host binds it: dlopen and the fifteen names.
struct trace_library {
  std::string path;
  std::string label;  // short name for messages: "core", "module" or the file name
  void* handle = nullptr;
#define SVT_DECLARE_FUNCTION(name) name##_fn* name = nullptr;
  SV_EXPORTED_FUNCTIONS(SVT_DECLARE_FUNCTION)
#undef SVT_DECLARE_FUNCTION

  trace_library() = default;
  trace_library(const trace_library&) = delete;
  trace_library& operator=(const trace_library&) = delete;
  ~trace_library();
};

// Loads a library and binds all fifteen names; null with `error` set otherwise.
std::unique_ptr<trace_library> load_library(const std::string& path, std::string& error);

// Clears a progress line on stderr before other text is written there.
void clear_progress_line();

// Prints the libraries' messages as "svtrace: FILE: LIBRARY: SEVERITY: [TAG] TEXT".
// Both lanes of a walk see the same entries and so report the same stream
// faults; a message equal to the one another library gave in the same step is
// dropped so that each fault shows once.
class log_sink {
 public:
  // quiet: count messages without printing them (fuzzing).
  explicit log_sink(std::string file, bool quiet = false) : file_(std::move(file)), quiet_(quiet) {}
  ~log_sink();
  log_sink(const log_sink&) = delete;
  log_sink& operator=(const log_sink&) = delete;

  // Installs a logger of this sink in `library`, before its iterators are made.
  void attach(trace_library& library);
  void next_step() { ++step_; }
  uint64_t messages() const { return messages_; }

 private:
  struct slot {
    sv_logger logger;
    log_sink* sink;
    trace_library* library;
  };
  static void log(void* user_data, const sv_log_message* message);

  std::string file_;
  bool quiet_;
  std::deque<slot> slots_;  // stable addresses: the libraries keep pointers to the loggers
  uint64_t step_ = 0;
  uint64_t last_step_ = UINT64_MAX;
  const trace_library* last_library_ = nullptr;
  std::string last_text_;
  uint64_t messages_ = 0;
};

// An event as the walk reports it. Pointers borrow the trace bytes (payload)
// and the library or the trace (name); all are valid until the next step.
struct walk_event {
  uint64_t timestamp = 0;
  uint64_t offset = 0;                              // of the event entry in the trace
  uint32_t id = 0;
  const char* name = nullptr;                       // null: the id was never assigned
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  const sv_event_descriptor* descriptor = nullptr;  // of the first library that knows the name
  void* iterator = nullptr;                         // that library's iterator
};

class trace_walker {
 public:
  // Creates one iterator per library over `bytes` and registers its catalogue.
  trace_walker(std::span<const uint8_t> bytes, const std::vector<trace_library*>& libraries,
               log_sink& sink);
  ~trace_walker();
  trace_walker(const trace_walker&) = delete;
  trace_walker& operator=(const trace_walker&) = delete;

  // Advances every iterator to the next event; false at the end or on a fault.
  bool next(walk_event& out);
  // The fault that ended the walk, if any: in the trace, or lanes that disagree.
  const std::optional<input_error>& error() const { return error_; }
  // Bytes of the trace consumed by every lane.
  uint64_t position() const;

  // Decodes the current event with its library; null when it has no
  // descriptor or does not decode. A record goes back through release().
  void* decode(const walk_event& event);
  void release(const walk_event& event, void* record);

 private:
  struct source_state {
    explicit source_state(std::span<const uint8_t> bytes) : reader(bytes) {}
    entry_reader reader;
    entry pending;
    bool has_pending = false;
    entry last_event;
  };
  struct lane {
    trace_library* library;
    std::unique_ptr<source_state> state;
    sv_iterator_interface it{};
  };
  static bool has_more(void* user_data);
  static bool read_id_assignment(void* user_data, sv_id_assignment* out);
  static bool read_event(void* user_data, sv_event_entry* out);
  static void dispose(void*) {}

  // One reusable block for records: decode, print and release happen one
  // event at a time, so the hot path allocates nothing after the first event.
  struct record_pool {
    void* block = nullptr;
    std::size_t capacity = 0;
    bool in_use = false;
  };
  static void* pool_allocate(void* user_data, std::size_t size);
  static void pool_free(void* user_data, void* block);

  std::vector<lane> lanes_;
  log_sink& sink_;
  record_pool pool_;
  sv_event_allocator allocator_{&pool_, &pool_allocate, &pool_free};
  std::optional<input_error> error_;
};

}  // namespace svt
