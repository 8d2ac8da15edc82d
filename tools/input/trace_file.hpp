// Trace files: the binary container, its entry readers, a writer, and the
// sources the readers run over.
//
// Binary layout (all integers little-endian; docs/trace-format.md has the
// full picture):
//
//   header  [8 magic "SVTRACE\x1a"][u32 version = 1][u32 header size = 16]
//   entry   [u8 kind][u32 id] then
//             kind 1, id assignment: [u32 name length L][L name bytes][u8 0]
//             kind 2, event:         [u64 timestamp][u32 size S][S payload bytes]
//
// Two ways to read entries:
//   - entry_reader splits bytes that are already in memory;
//   - trace_stream reads a file, standard input or a pipe with read(2) through
//     a bounded window, in either form (binary or text, told by the first
//     bytes), and hands out one entry at a time. It never maps the file, so a
//     file cut short by another process is a reported fault, not a SIGBUS.
//
// Owns:       trace_stream owns its window, its descriptor (when it opened it)
//             and the decoded bytes of a text entry; entry_reader and the
//             entries it returns only borrow.
// Invariants: a reader never reads outside the bytes it was given or read;
//             every name it returns is NUL-terminated and has no interior NUL;
//             a reader that reported an error stays there. An entry from a
//             trace_stream stays valid until the next call of next().
// Threads:    one thread at a time per object.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/input/resync.hpp"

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

// Whose fault an input_error is: the input's (a bad or changed trace, exit 2)
// or the environment's (no memory, too many open files, a failing disk: exit 1).
enum class error_kind : uint8_t { bad_input, environment };

// A fault in the input: where it is and what is wrong, for one message.
// What an entry that cannot be held in memory is reported as, at its offset.
inline constexpr char kCannotHoldEntry[] = "out of memory: cannot hold the entry that starts here";

struct input_error {
  uint64_t offset = 0;
  std::string message;  // plain text; quotes of the input in it are capped. Print via describe().
  std::optional<uint64_t> line;  // text form only: 1-based line number
  error_kind kind = error_kind::bad_input;
};

// The kind of a failed open(2), mmap(2) or read(2): lack of memory,
// descriptors or a working device is the environment's; anything else (no
// such file, no permission, a directory) is about the input that was named.
error_kind kind_of_errno(int error_number);

// Any source of entries: the walker and the commands read through this.
class entry_source {
 public:
  enum class status { entry, end, error };
  virtual ~entry_source() = default;
  // The next entry, the end of the trace, or the first fault (sticky).
  virtual status next(entry& out) = 0;
  virtual const input_error& error() const = 0;
  // Offset of the first byte not yet consumed.
  virtual uint64_t position() const = 0;
  // The last entry's bytes in the binary form, exactly as they lie in the
  // input, until the next call of next(); empty when the source does not keep
  // them (the text form).
  virtual std::span<const uint8_t> raw() const { return {}; }
};

// Bytes an entry takes in the binary form.
uint64_t entry_size(const entry& e);

// Appends `e` in the binary form (the bytes a trace_writer would write for it).
void append_entry(std::vector<uint8_t>& out, const entry& e);

// Checks the header of a binary trace; nullopt when it is good.
std::optional<input_error> check_header(std::span<const uint8_t> bytes);

// Decodes the binary entry that starts at `p`, file offset `at`. `avail` bytes
// are at hand; `left` is the number of bytes from `at` to the end of the input
// when it is known (avail <= left), UINT64_MAX when it is not (a stream that
// has not ended). Returns `need` with the number of bytes the entry needs at
// hand when it cannot be decided with `avail` bytes; faults are decided as
// soon as the bytes at hand or the known end prove them, and described in
// `error` when it is not null.
enum class decode_status { entry, need, error };
decode_status decode_entry(const uint8_t* p, uint64_t avail, uint64_t left, uint64_t at, entry& out,
                           uint64_t& need, input_error* error);

// Splits a binary trace (header included) that lies in memory into entries.
class entry_reader final : public entry_source {
 public:
  using status = entry_source::status;

  // `check_sizes`: an event that looks as if its size grew over the entries
  // after it is a fault (tools/input/resync.hpp, grown_sizes). Off for bytes
  // whose sizes cannot be damaged (written here from a text trace) and for
  // a conversion that keeps every byte.
  explicit entry_reader(std::span<const uint8_t> bytes, bool check_sizes = true);

  status next(entry& out) override;
  const input_error& error() const override { return error_; }
  bool failed() const { return failed_; }
  uint64_t position() const override { return position_; }
  std::span<const uint8_t> raw() const override { return raw_; }

 private:
  status fail(uint64_t offset, std::string message);

  std::span<const uint8_t> bytes_;
  std::span<const uint8_t> raw_;
  uint64_t position_ = 0;
  bool failed_ = false;
  input_error error_;
  bool check_sizes_ = true;
  grown_sizes grown_;
  resume_context last_;  // the last event read
};

class output;

// Writes the binary form, to a FILE or an output (buffered) or into memory.
// Payloads of 1 MiB and more go to a FILE or output straight from the
// caller's bytes, so writing one costs no copy of it.
class trace_writer {
 public:
  // out == nullptr: bytes accumulate in bytes(). The FILE stays the caller's.
  explicit trace_writer(std::FILE* out = nullptr);
  // Bytes go to `out` (which stays the caller's, and is not committed here).
  explicit trace_writer(output& out);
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
  bool write_out(const void* data, std::size_t size);

  std::FILE* out_;
  output* sink_ = nullptr;
  std::vector<uint8_t> buffer_;
  uint64_t written_ = 0;
  bool failed_ = false;
};

// The form of a trace told by its first bytes: after an optional UTF-8 byte
// order mark, '{' or a blank (space, tab, CR, LF) starts the text form; a
// byte order mark alone also means text. Anything else is taken for binary
// (and judged by its magic). One byte decides, so a stream is never waited on
// for more than it must deliver anyway.
bool looks_like_text(std::span<const uint8_t> bytes);

// Length of the UTF-8 byte order mark at the start of `bytes` (3 or 0).
std::size_t byte_order_mark(std::span<const uint8_t> bytes);

// A trace read from a file, standard input, a pipe or memory, in either form,
// one entry at a time through a bounded window.
//
// Regular files are read up to the size they had when opened: bytes appended
// later are not read, and a file that ends before that size (another process
// truncated it) stops the walk at the last whole entry with "file changed
// while reading". Anything else (pipes, FIFOs, terminals, character devices)
// is a stream read to its end; its faults carry the same messages and exact
// byte offsets as a file's. open(2) never blocks: a FIFO is opened without
// waiting for a writer, and its first read waits for one as other Unix
// readers do, for as long as it takes (a signal ends the process, not the
// wait) or, after wait_for_writer_at_most(), until that time has passed: the
// stream then fails ("no process opened this FIFO for writing", an
// environment fault). A writer that leaves without writing gives an empty
// trace.
//
// Memory: the window (256 KiB, grown only for an entry or text line that is
// larger and shrunk again after it), plus, for the text form, the decoded
// bytes of the current line's entry.
// Reading a regular file that another process is still writing: its end is
// only where the writer has got to. The reader waits there for more (inotify
// where it works, else polling every 100 ms) and takes a partial last entry
// as one still being written, until stop_requested() (tools/support/stop.hpp)
// or until the file has not grown for `idle_exit`. A file cut shorter, or
// replaced or removed under its name, ends the walk with a fault.
struct follow_options {
  bool enabled = false;
  uint64_t idle_exit_ns = 0;  // 0: wait until stopped
};

class trace_stream final : public entry_source {
 public:
  trace_stream();
  ~trace_stream() override;
  trace_stream(const trace_stream&) = delete;
  trace_stream& operator=(const trace_stream&) = delete;

  // Opens `path` ("-": standard input, which stays open) and reads what is
  // needed to tell the form and check the binary header. A fault comes back
  // with offset and kind, and stays in error(). `follow` applies to a
  // regular file only (a pipe is waited on anyway).
  std::optional<input_error> open(const std::string& path, follow_options follow = {});
  // How long open() of a FIFO waits for a writer; none (the default): no limit.
  void wait_for_writer_at_most(std::optional<uint64_t> milliseconds) { writer_wait_ms_ = milliseconds; }
  // A flag that a signal handler sets to end the run (a caller that takes
  // signals over instead of dying by them): once set, a wait for a FIFO's
  // writer or for more bytes that a signal interrupted ends with an
  // "interrupted" environment fault. Set before open().
  void stop_when(const volatile std::sig_atomic_t* flag) { interrupted_ = flag; }
  // Reads `fd`, which stays the caller's. `name` is used in messages.
  std::optional<input_error> open_descriptor(int fd, std::string name);
  // Reads `bytes`, at most `chunk` bytes per read, as a stream would deliver
  // them; as_file: as a regular file of that size (tests and fuzzing).
  std::optional<input_error> open_memory(std::span<const uint8_t> bytes,
                                         std::size_t chunk = SIZE_MAX, bool as_file = false);

  // The next entry (valid until the next call), the end, or the first fault.
  status next(entry& out) override;
  const input_error& error() const override { return error_; }
  bool failed() const { return failed_; }
  uint64_t position() const override;
  std::span<const uint8_t> raw() const override { return raw_; }

  // --keep-going: a fault in the input's bytes (not in reading them) no
  // longer ends the stream; the bytes up to the next offset where entries
  // read consistently again (tools/input/resync.hpp) are skipped, and in the
  // text form, each line that does not parse after the header. Off by
  // default; may be set before or after open().
  void set_keep_going(bool on) { keep_going_ = on; }
  // The skipped stretches in input order: the first kKeptStretches of them.
  const std::vector<skipped_stretch>& skipped() const { return skipped_; }
  uint64_t skipped_stretches() const { return skipped_count_; }
  uint64_t skipped_bytes() const { return skipped_bytes_; }
  static constexpr std::size_t kKeptStretches = 100;

  bool is_text() const { return text_; }
  // Size of a regular file when it was opened (for progress); none for streams.
  std::optional<uint64_t> size() const;
  // The descriptor read from; -1 for memory or when not open.
  int descriptor() const;
  const std::string& path() const { return path_; }
  // Bytes the window holds allocated now (diagnostics and tests).
  std::size_t window_capacity() const;

 private:
  struct window;
  struct text_state;
  std::optional<input_error> start(std::string path);
  status fail(input_error error);
  std::optional<input_error> refuse(input_error error);
  status next_binary(entry& out);
  status next_text(entry& out);
  input_error changed_error(uint64_t at) const;
  status resync(uint64_t fault_at, std::string reason, entry& out);
  void note_skip(uint64_t begin, uint64_t end, std::string reason);

  std::string path_;
  std::optional<uint64_t> writer_wait_ms_;
  const volatile std::sig_atomic_t* interrupted_ = nullptr;
  std::unique_ptr<window> window_;
  std::unique_ptr<text_state> text_state_;
  std::span<const uint8_t> raw_;  // the last binary entry, in the window
  bool text_ = false;
  bool failed_ = false;
  bool ended_ = false;
  input_error error_;
  bool keep_going_ = false;
  resume_context resume_;  // the last event handed out, for a resume to agree with
  std::vector<skipped_stretch> skipped_;
  uint64_t skipped_count_ = 0, skipped_bytes_ = 0, last_skip_end_ = 0;
  grown_sizes grown_;
};

// "FILE: byte N: message" (and the line for the text form). The path and the
// message are made display-safe (see append_display_safe) and the message is
// cut to kMaxMessageBytes, so the line is always short and one line.
std::string describe(const std::string& path, const input_error& error);
inline constexpr std::size_t kMaxMessageBytes = 400;

}  // namespace svt
