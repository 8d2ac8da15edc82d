// The host side of the trace libraries: binding them with dlopen/dlsym, the
// logger that carries their messages to stderr, the buffer source over a
// trace's bytes, and the walker that drives one iterator per library in
// lockstep so that each event is decoded by the library that knows it.
//
// Owns:       trace_library owns its dlopen handle; log_sink owns the logger
//             records it installs (uninstalled in its destructor); the walker
//             owns its iterators and the names it lends them. Payloads handed
//             to the iterators are borrowed from the source's current entry.
// Invariants: every lane is given the same entries, so all lanes stop at the
//             same event; a lane that does not is reported as an error.
// Threads:    one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sv/sv.h"
#include "tools/host/locate.hpp"  // default_library_paths: the pair found beside svtrace
#include "tools/host/names.hpp"
#include "tools/input/trace_file.hpp"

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
//
// Everything in such a line that comes from a file (the text, which quotes
// event names; the tag; the trace's and the library's file names) is made
// display-safe and cut to a few hundred bytes, so a trace cannot send
// escape sequences to the terminal or forge a line of its own.
//
// Each fault shows once: every library sees the same entries and reports the
// same stream faults, so within one step (one entry of the walk) a message
// that another library already gave as often is dropped. And a fault that
// repeats is summarised: after kLinesPerKind lines from one place in a
// library's code, further ones are only counted, and summarize() prints
// "... and N more like this" for each such place.
class log_sink {
 public:
  static constexpr uint64_t kLinesPerKind = 10;
  static constexpr std::size_t kMaxTextBytes = 400;

  // quiet: count messages without printing them (fuzzing). `to`: where the
  // lines go (stderr; tests give a memory stream).
  explicit log_sink(std::string file, bool quiet = false, std::FILE* to = stderr);
  // Summarises (if not done yet) and takes the loggers out of the libraries.
  ~log_sink();
  log_sink(const log_sink&) = delete;
  log_sink& operator=(const log_sink&) = delete;

  // Installs a logger of this sink in `library`, before its iterators are made.
  void attach(trace_library& library);
  // The file that messages from now on are about (a walk of several traces
  // says which one each message comes from).
  void set_file(const std::string& file) { file_ = safe_file(file); }
  // Starts a new step: messages are compared across libraries within one.
  void next_step() {
    if (!step_.empty()) step_.clear();
  }
  // Distinct messages so far: printed or counted for a summary.
  uint64_t messages() const { return messages_; }
  // Prints one "... and N more like this" line for each kind of message that
  // went over kLinesPerKind. Call before the final message of a command, so
  // that it stays the last line; later messages are summarised again.
  void summarize();
  // Takes one message of `library` as its logger would (the parallel walk
  // hands over, in trace order, what its workers' iterators said).
  void take(const trace_library& library, const sv_log_message& message);

 private:
  struct slot {
    sv_logger logger;
    log_sink* sink;
    trace_library* library;
  };
  struct kind_count {
    std::string prefix;  // "LIBRARY: SEVERITY: [TAG]" of the first message
    uint64_t shown = 0, more = 0;
  };
  struct step_count {
    uint64_t shown = 0;  // the most any one library gave in this step
    std::vector<std::pair<const trace_library*, uint64_t>> by_library;
  };
  static void log(void* user_data, const sv_log_message* message);
  static std::string safe_file(const std::string& file);

  std::string file_;  // display-safe
  bool quiet_;
  std::FILE* to_;
  std::deque<slot> slots_;  // stable addresses: the libraries keep pointers to the loggers
  std::unordered_map<std::string, step_count> step_;   // tag + text -> counts in this step
  std::unordered_map<std::string, kind_count> kinds_;  // severity, tag, function, line -> counts
  uint64_t messages_ = 0;
};

// An event as the walk reports it. Pointers borrow the trace's current entry
// (payload) and the library or the walker's name pool (name); all are valid
// until the next step.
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

// Drives one iterator per library over the same entries, one entry at a time:
// each entry is handed to every library before the next one is read, so only
// the current entry has to be in memory and all libraries stay in step.
//
// The libraries' buffer source is fed one entry per advance: for an id
// assignment the source then says it has nothing more, and advance returns
// false after binding; the walker advances again for the next entry. (The
// runtime's iterator keeps no end state, which this relies on; the walker's
// tests check it with both libraries.)
//
// Names are lent to the libraries from a name_pool, so they stay valid as long
// as the walker whatever the source does with its bytes: the walker's own, or
// one it is given that outlives it (a walk's, shared by all its walkers).
enum class decode_outcome : uint8_t { not_tried, decoded, unknown_id, no_descriptor, failed };

// What decoding `event` gave: `record` is the decoded record, null when it
// did not decode.
decode_outcome outcome_of(const walk_event& event, const void* record);
// Why an event did not decode, as every output names it: "unknown id", "no
// descriptor" or "decode failed"; "" for an event that decoded or was not tried.
const char* outcome_text(decode_outcome outcome);

class trace_walker {
 public:
  // Walks `source`, which must outlive the walker. Names go into `names`
  // when given (it must outlive the walker), else into a pool of its own.
  trace_walker(entry_source& source, const std::vector<trace_library*>& libraries, log_sink& sink,
               name_pool* names = nullptr);
  // Walks a binary trace in memory (header included), which must outlive the walker.
  trace_walker(std::span<const uint8_t> bytes, const std::vector<trace_library*>& libraries,
               log_sink& sink);
  ~trace_walker();
  trace_walker(const trace_walker&) = delete;
  trace_walker& operator=(const trace_walker&) = delete;

  // Advances every iterator to the next event; false at the end or on a fault.
  bool next(walk_event& out);
  // The fault that ended the walk, if any: in the trace (as the source gave
  // it), a library without an iterator (environment), or lanes that disagree.
  const std::optional<input_error>& error() const { return error_; }
  // Bytes of the trace consumed.
  uint64_t position() const { return source_->position(); }

  // Decodes the current event with its library; null when it has no
  // descriptor or does not decode. A record goes back through release().
  void* decode(const walk_event& event);
  void release(const walk_event& event, void* record);

 private:
  struct lane {
    trace_library* library;
    sv_iterator_interface it{};
  };
  // The entry offered to the lane being advanced; null when there is none.
  struct feed {
    const entry* pending = nullptr;
  };
  void start(const std::vector<trace_library*>& libraries);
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

  std::unique_ptr<entry_reader> owned_source_;
  entry_source* source_;
  std::vector<lane> lanes_;
  log_sink& sink_;
  feed feed_;
  entry current_;
  std::unique_ptr<name_pool> own_names_;  // when no pool was given
  name_pool* names_;
  record_pool pool_;
  sv_event_allocator allocator_{&pool_, &pool_allocate, &pool_free};
  std::optional<input_error> error_;
};

}  // namespace svt
