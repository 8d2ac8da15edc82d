// Trace files: the binary container, its entry reader, a writer, and the
// memory mapping that the reader runs over.
//
// Binary layout (all integers little-endian; docs/trace-format.md has the
// full picture):
//
//   header  [8 magic "SVTRACE\x1a"][u32 version = 1][u32 header size = 16]
//   entry   [u8 kind][u32 id] then
//             kind 1, id assignment: [u32 name length L][L name bytes][u8 0]
//             kind 2, event:         [u64 timestamp][u32 size S][S payload bytes]
//
// Owns:       trace_mapping owns its mapping; entry_reader and the entries it
//             returns only borrow the bytes they were given.
// Invariants: entry_reader never reads outside the span it was given; every
//             name it returns is NUL-terminated inside that span and has no
//             interior NUL; a reader that reported an error stays there.
// Threads:    one thread at a time per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace svt {

inline constexpr char kMagic[8] = {'S', 'V', 'T', 'R', 'A', 'C', 'E', '\x1a'};
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kHeaderSize = 16;
// Longer names are taken for corruption rather than for event names.
inline constexpr uint32_t kMaxNameLength = 4096;

// Ids are small numbers in this format: the libraries' id tables grow to the
// largest id assigned, so a huge id in an untrusted file would cost gigabytes.
inline constexpr uint32_t kMaxId = (1u << 20) - 1;

enum class entry_kind : uint8_t { id_assignment = 1, event = 2 };

inline constexpr std::size_t kAssignmentFixedSize = 1 + 4 + 4 + 1;  // kind, id, length, NUL
inline constexpr std::size_t kEventFixedSize = 1 + 4 + 8 + 4;       // kind, id, timestamp, size

// One entry as it lies in the buffer. Pointers borrow the reader's bytes.
struct entry {
  entry_kind kind = entry_kind::event;
  uint32_t id = 0;
  uint64_t offset = 0;           // where the entry starts in the file
  const char* name = nullptr;    // assignments: NUL-terminated, name_length bytes before the NUL
  uint32_t name_length = 0;
  uint64_t timestamp = 0;        // events
  const uint8_t* data = nullptr; // events: the payload
  uint32_t size = 0;
};

// A fault in the input: where it is and what is wrong, for one message.
struct input_error {
  uint64_t offset = 0;
  std::string message;
  std::optional<uint64_t> line;  // text form only: 1-based line number
};

// Checks the header of a binary trace; nullopt when it is good.
std::optional<input_error> check_header(std::span<const uint8_t> bytes);

// Splits a binary trace (header included) into entries.
class entry_reader {
 public:
  enum class status { entry, end, error };

  explicit entry_reader(std::span<const uint8_t> bytes);

  // The next entry, the end of the trace, or the first fault (sticky).
  status next(entry& out);
  const input_error& error() const { return error_; }
  bool failed() const { return failed_; }
  // Offset of the first byte not yet consumed.
  uint64_t position() const { return position_; }

 private:
  status fail(uint64_t offset, std::string message);

  std::span<const uint8_t> bytes_;
  uint64_t position_ = 0;
  bool failed_ = false;
  input_error error_;
};

// Writes the binary form, to a FILE (buffered) or into memory.
class trace_writer {
 public:
  // out == nullptr: bytes accumulate in bytes(). The FILE stays the caller's.
  explicit trace_writer(std::FILE* out = nullptr);
  ~trace_writer();
  trace_writer(const trace_writer&) = delete;
  trace_writer& operator=(const trace_writer&) = delete;

  // Ids must not exceed kMaxId; names must not be empty, longer than
  // kMaxNameLength or contain NUL: a writer never produces a file its own
  // reader rejects (throws invalid_argument).
  void assign(uint32_t id, std::string_view name);
  void event(uint32_t id, uint64_t timestamp, std::span<const uint8_t> payload);
  // Pushes buffered bytes to the FILE; false when writing failed (now or before).
  bool flush();
  const std::vector<uint8_t>& bytes() const { return buffer_; }
  uint64_t bytes_written() const { return written_ + buffer_.size(); }

 private:
  void put(const void* data, std::size_t size) {
    if (size == 0) return;
    const std::size_t at = buffer_.size();
    buffer_.resize(at + size);
    std::memcpy(buffer_.data() + at, data, size);
  }
  template <class T> void put_le(T value);
  void maybe_flush();

  std::FILE* out_;
  std::vector<uint8_t> buffer_;
  uint64_t written_ = 0;
  bool failed_ = false;
};

// A read-only private mapping of a whole file. Pages behind the reading
// position can be dropped so that resident memory stays bounded; dropped pages
// come back from the file if touched again, so borrowed pointers stay valid.
class trace_mapping {
 public:
  trace_mapping() = default;
  ~trace_mapping();
  trace_mapping(trace_mapping&& other) noexcept;
  trace_mapping& operator=(trace_mapping&&) = delete;
  trace_mapping(const trace_mapping&) = delete;

  // Maps `path`; on failure returns false and fills `error` (offset 0).
  bool open(const std::string& path, input_error& error);
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  // Tells the kernel that [0, offset) will not be needed soon.
  void release_before(uint64_t offset);

 private:
  const uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  uint64_t released_ = 0;
};

// A trace ready to walk: the mapping of a binary file, or the binary form
// built in memory from a text file.
struct trace_input {
  std::string path;
  trace_mapping mapping;
  std::vector<uint8_t> converted;  // text form only
  bool from_text = false;
  std::optional<input_error> deferred;  // text form: a fault after the entries in `converted`

  std::span<const uint8_t> bytes() const {
    return from_text ? std::span<const uint8_t>(converted) : mapping.bytes();
  }
};

// True when the bytes start (after blanks) with '{': the text form.
bool looks_like_text(std::span<const uint8_t> bytes);

// Opens `path` in either form. A binary file is checked for its header only;
// entries are checked as they are read. A text file is parsed whole; a fault
// in it is kept in `deferred` with the entries before it, to be reported after
// those have been walked.
std::optional<input_error> open_trace(const std::string& path, trace_input& out);

// "FILE: byte N: message" (and the line for the text form).
std::string describe(const std::string& path, const input_error& error);

}  // namespace svt
