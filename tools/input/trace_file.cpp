#include "tools/input/trace_file.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "tools/input/trace_text.hpp"
#include "tools/support/json_text.hpp"
#include "tools/support/output.hpp"
#include "tools/support/stop.hpp"

namespace svt {

static_assert(std::endian::native == std::endian::little,
              "the readers copy little-endian fields as they stand");

namespace {

template <class T> T load(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

std::string format(const char* fmt, auto... args) {
  char text[256];
  std::snprintf(text, sizeof text, fmt, args...);
  return text;
}

}  // namespace

std::optional<input_error> check_header(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return input_error{0, "empty file (0 bytes), expected a trace header", {}};
  const std::size_t magic = std::min(bytes.size(), sizeof kMagic);
  if (std::memcmp(bytes.data(), kMagic, magic) != 0)
    return input_error{0, "not a trace file (bad magic)", {}};
  if (bytes.size() < kHeaderSize)
    return input_error{0, format("truncated header: %zu of %u bytes", bytes.size(), kHeaderSize), {}};
  const auto version = load<uint32_t>(bytes.data() + 8);
  if (version != kVersion)
    return input_error{8, format("unsupported format version %u (this tool reads %u)", version, kVersion), {}};
  const auto header_size = load<uint32_t>(bytes.data() + 12);
  if (header_size != kHeaderSize)
    return input_error{12, format("bad header size %u (expected %u)", header_size, kHeaderSize), {}};
  return std::nullopt;
}

decode_status decode_entry(const uint8_t* p, uint64_t avail, uint64_t left, uint64_t at, entry& out,
                           uint64_t& need, input_error* error) {
  // The message is made only for a caller that reports it: a resume's
  // search judges many offsets and keeps none of their faults.
  const auto fail = [&](const auto& message) {
    if (error != nullptr) *error = input_error{at, message(), {}};
    return decode_status::error;
  };
  // True when `n` bytes are at hand; otherwise asks for them.
  const auto have = [&](uint64_t n) {
    if (avail >= n) return true;
    need = n;
    return false;
  };
  if (!have(1)) return decode_status::need;
  const uint8_t kind = p[0];
  if (kind == static_cast<uint8_t>(entry_kind::id_assignment)) {
    if (left < kAssignmentFixedSize - 1)
      return fail([&] {
        return format("truncated id assignment: %llu bytes left, at least %zu needed",
                      static_cast<unsigned long long>(left), kAssignmentFixedSize);
      });
    if (!have(kAssignmentFixedSize - 1)) return decode_status::need;
    const auto id = load<uint32_t>(p + 1);
    const auto length = load<uint32_t>(p + 5);
    if (id > kMaxId) return fail([&] { return format("id %u above the limit of %u", id, kMaxId); });
    if (length == 0)
      return fail([&] { return format("id assignment for id %u has an empty name", id); });
    if (length > kMaxNameLength)
      return fail([&] {
        return format("id assignment for id %u has a name of %u bytes (limit %u)", id, length,
                      kMaxNameLength);
      });
    if (left - (kAssignmentFixedSize - 1) < uint64_t{length} + 1)
      return fail([&] {
        return format(
            "truncated id assignment: name of %u bytes and its NUL run past the "
            "end of the file",
            length);
      });
    if (!have(kAssignmentFixedSize + length)) return decode_status::need;
    const char* name = reinterpret_cast<const char*>(p + 9);
    if (name[length] != '\0')
      return fail([&] { return format("name of id %u is not NUL-terminated", id); });
    if (const void* nul = std::memchr(name, '\0', length))
      return fail([&] {
        return format("name of id %u has a NUL byte at name offset %td", id,
                      static_cast<const char*>(nul) - name);
      });
    out = entry{entry_kind::id_assignment, id, at, name, length, 0, nullptr, 0};
    return decode_status::entry;
  }
  if (kind == static_cast<uint8_t>(entry_kind::event)) {
    if (left < kEventFixedSize)
      return fail([&] {
        return format("truncated event: %llu bytes left, at least %zu needed",
                      static_cast<unsigned long long>(left), kEventFixedSize);
      });
    if (!have(kEventFixedSize)) return decode_status::need;
    const auto id = load<uint32_t>(p + 1);
    if (id > kMaxId) return fail([&] { return format("id %u above the limit of %u", id, kMaxId); });
    const auto timestamp = load<uint64_t>(p + 5);
    const auto size = load<uint32_t>(p + 13);
    if (left - kEventFixedSize < size)
      return fail([&] {
        return format(
            "truncated event: payload of %u bytes runs past the end of the file "
            "(%llu bytes left)",
            size, static_cast<unsigned long long>(left - kEventFixedSize));
      });
    if (!have(kEventFixedSize + uint64_t{size})) return decode_status::need;
    out = entry{entry_kind::event, id, at, nullptr, 0, timestamp, p + kEventFixedSize, size};
    return decode_status::entry;
  }
  return fail([&] { return format("unknown entry kind %u", kind); });
}

uint64_t entry_size(const entry& e) {
  return e.kind == entry_kind::id_assignment ? kAssignmentFixedSize + e.name_length
                                             : kEventFixedSize + uint64_t{e.size};
}

namespace {

// The bytes of `e` that precede an event's payload; an assignment's whole entry.
void append_head(std::vector<uint8_t>& out, const entry& e) {
  const bool assignment = e.kind == entry_kind::id_assignment;
  const std::size_t at = out.size();
  out.resize(at + (assignment ? static_cast<std::size_t>(entry_size(e)) : kEventFixedSize));
  uint8_t* p = out.data() + at;
  const auto put = [&p](const void* data, std::size_t size) {
    if (size != 0) std::memcpy(p, data, size);
    p += size;
  };
  const auto kind = static_cast<uint8_t>(e.kind);
  put(&kind, 1);
  put(&e.id, 4);  // little-endian hosts only, as the reader
  if (assignment) {
    put(&e.name_length, 4);
    put(e.name, e.name_length);
    *p = 0;
  } else {
    put(&e.timestamp, 8);
    put(&e.size, 4);
  }
}

}  // namespace

void append_entry(std::vector<uint8_t>& out, const entry& e) {
  append_head(out, e);
  if (e.kind == entry_kind::event && e.size != 0) out.insert(out.end(), e.data, e.data + e.size);
}

entry_reader::entry_reader(std::span<const uint8_t> bytes, bool check_sizes)
    : bytes_(bytes), check_sizes_(check_sizes) {
  if (auto bad = check_header(bytes)) {
    failed_ = true;
    error_ = std::move(*bad);
  } else {
    position_ = kHeaderSize;
  }
}

entry_reader::status entry_reader::fail(uint64_t offset, std::string message) {
  failed_ = true;
  error_ = input_error{offset, std::move(message), {}};
  return status::error;
}

entry_reader::status entry_reader::next(entry& out) {
  if (failed_) return status::error;
  const uint64_t at = position_;
  const uint64_t left = bytes_.size() - at;
  if (left == 0) return status::end;
  uint64_t need = 0;
  input_error error;
  // All the bytes are at hand, so the decoder never asks for more.
  if (decode_entry(bytes_.data() + at, left, left, at, out, need, &error) != decode_status::entry)
    return fail(error.offset, std::move(error.message));
  if (out.kind == entry_kind::event) {
    if (out.size >= kSwallowFloor && check_sizes_) [[unlikely]] {
      const auto* payload = static_cast<const uint8_t*>(out.data);
      if (const auto inside =
              grown_.entries_inside(out.id, payload, out.size, at + kEventFixedSize, last_))
        return fail(at, grown_sizes::message(out.id, out.size, *inside));
    }
    last_ = {true, out.timestamp};
  }
  position_ = at + entry_size(out);
  raw_ = bytes_.subspan(at, position_ - at);
  return status::entry;
}

trace_writer::trace_writer(std::FILE* out) : out_(out) {
  put(kMagic, sizeof kMagic);
  put_le<uint32_t>(kVersion);
  put_le<uint32_t>(kHeaderSize);
}

trace_writer::trace_writer(output& out) : trace_writer(nullptr) { sink_ = &out; }

trace_writer::~trace_writer() { flush(); }

template <class T> void trace_writer::put_le(T value) { put(&value, sizeof value); }

namespace {

// Payloads this large skip the writer's buffer when there is a destination.
constexpr std::size_t kDirectPayload = 1 << 20;

}  // namespace

void trace_writer::assign(uint32_t id, std::string_view name) {
  if (id > kMaxId) throw std::invalid_argument("id above the format's limit");
  if (name.empty() || name.size() > kMaxNameLength || name.find('\0') != std::string_view::npos)
    throw std::invalid_argument("event name must be 1 to 4096 bytes without NUL");
  append_head(buffer_, entry{entry_kind::id_assignment, id, 0, name.data(),
                             static_cast<uint32_t>(name.size())});
  maybe_flush();
}

void trace_writer::event(uint32_t id, uint64_t timestamp, std::span<const uint8_t> payload) {
  if (id > kMaxId) throw std::invalid_argument("id above the format's limit");
  if (payload.size() > UINT32_MAX) throw std::invalid_argument("payload larger than 4 GiB");
  append_head(buffer_, entry{entry_kind::event, id, 0, nullptr, 0, timestamp, payload.data(),
                             static_cast<uint32_t>(payload.size())});
  if (payload.size() >= kDirectPayload && (out_ != nullptr || sink_ != nullptr)) {
    flush();
    if (!write_out(payload.data(), payload.size())) failed_ = true;
    written_ += payload.size();
    return;
  }
  put(payload.data(), payload.size());
  maybe_flush();
}

void trace_writer::maybe_flush() {
  if ((out_ != nullptr || sink_ != nullptr) && buffer_.size() >= (1u << 20)) flush();
}

bool trace_writer::write_out(const void* data, std::size_t size) {
  if (size == 0) return true;
  if (sink_ != nullptr) {
    sink_->flush();
    sink_->text().append(static_cast<const char*>(data), size);
    return sink_->flush();
  }
  return std::fwrite(data, 1, size, out_) == size;
}

bool trace_writer::flush() {
  if (out_ == nullptr && sink_ == nullptr) return !failed_;
  if (!buffer_.empty()) {
    if (!write_out(buffer_.data(), buffer_.size())) failed_ = true;
    written_ += buffer_.size();
    buffer_.clear();
  }
  if (out_ != nullptr && std::fflush(out_) != 0) failed_ = true;
  if (sink_ != nullptr && !sink_->flush()) failed_ = true;
  return !failed_;
}

error_kind kind_of_errno(int error_number) {
  switch (error_number) {
    case ENOMEM:
    case ENFILE:
    case EMFILE:
    case EIO:
    case ENOBUFS:
    case EAGAIN:
    case ENOLCK:
      return error_kind::environment;
    default:
      return error_kind::bad_input;
  }
}

std::size_t byte_order_mark(std::span<const uint8_t> bytes) {
  return bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
}

namespace {

bool starts_text(uint8_t c) { return c == '{' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool looks_like_text(std::span<const uint8_t> bytes) {
  const std::size_t bom = byte_order_mark(bytes);
  if (bom != 0) return true;
  return !bytes.empty() && starts_text(bytes[0]);
}

// ---------------------------------------------------------------------------
// trace_stream

namespace {

constexpr std::size_t kWindowSize = 256 << 10;
// The longest line the text form can need: an event with the largest payload.
constexpr uint64_t kMaxTextLine = 2 * uint64_t{UINT32_MAX} + (64 << 10);

}  // namespace

// The bytes of the input from the reading position on, read with read(2)
// into one buffer. The buffer holds the current entry whole (entries are
// handed out as pointers into it) and is refilled only when the next one is
// asked for.
struct trace_stream::window {
  int fd = -1;
  bool owned = false;
  bool regular = false;       // a regular file: read up to `limit`
  uint64_t limit = UINT64_MAX;
  bool wait_for_writer = false;  // a FIFO before its first data
  std::optional<uint64_t> writer_wait_ms;  // how long; none: no limit
  const volatile std::sig_atomic_t* interrupted = nullptr;  // see stop_when()
  bool stopped = false;  // the flag was seen set
  std::span<const uint8_t> memory;  // read from memory when fd < 0
  std::size_t memory_at = 0, chunk = SIZE_MAX;

  std::unique_ptr<uint8_t[]> buffer;
  std::size_t capacity = 0, begin = 0, end = 0;
  uint64_t base = 0;  // input offset of buffer[0]
  bool eof = false;
  int read_errno = 0;
  bool no_writer = false;  // a FIFO nobody opened for writing within writer_wait_ms
  // Following a file that grows: see follow_options.
  follow_options follow;
  uint64_t start = 0;          // the file offset the trace starts at
  std::string path;            // to see whether the name still leads to this file
  int watch = -1;              // inotify descriptor, or -1: poll the size
  std::string follow_fault;    // why following ended early, when it did

  ~window() {
    if (owned && fd >= 0) ::close(fd);
    if (watch >= 0) ::close(watch);
  }
  uint64_t position() const { return base + begin; }
  std::size_t available() const { return end - begin; }
  const uint8_t* data() const { return buffer.get() + begin; }
  void consume(std::size_t n) { begin += n; }
  bool done() const { return eof || read_errno != 0 || no_writer || stopped; }
  // The read ended by an error or a stop, not by the end of the input.
  bool broken() const { return read_errno != 0 || stopped; }
  // The caller's interrupt flag (stop_when) is set: the read ends as broken.
  bool interrupted_now() {
    if (interrupted != nullptr && *interrupted != 0) stopped = true;
    return stopped;
  }

  // Makes room to read while keeping [begin, end): `want` bytes from begin
  // when possible. `exact` (a regular file's entry, whose length has been
  // checked against the file's size) grows straight to `want`; otherwise the
  // buffer doubles, so memory follows the bytes that really arrive rather
  // than a length an entry claims. A buffer grown for a large entry shrinks
  // back to the usual size once the entry has been passed.
  void make_room(uint64_t want, bool exact) {
    const std::size_t pending = available();
    want = std::max<uint64_t>(want, uint64_t{pending} + 1);  // room to read one byte at least
    if (end < capacity && begin + want <= capacity) return;
    uint64_t target;
    if (want <= kWindowSize) {
      target = kWindowSize;  // the usual size, and where a grown buffer shrinks back to
    } else if (want <= capacity) {
      target = capacity;
    } else if (exact) {
      target = want;
    } else if (pending < capacity) {
      target = capacity;  // fill the free part first: grow only what is full
    } else {
      target = std::min<uint64_t>(want, std::max<uint64_t>(uint64_t{capacity} * 2, kWindowSize));
    }
    const auto size = static_cast<std::size_t>(target);
    if (size != capacity) {
      auto fresh = std::make_unique_for_overwrite<uint8_t[]>(size);  // may throw bad_alloc
      if (pending > 0) std::memcpy(fresh.get(), data(), pending);
      buffer = std::move(fresh);
      capacity = size;
    } else if (begin > 0 && pending > 0) {
      std::memmove(buffer.get(), data(), pending);
    }
    base += begin;
    begin = 0;
    end = pending;
  }

  // One read into the free part of the buffer; false at the end or on an error.
  bool read_once() {
    if (done()) return false;
    if (regular && base + end >= limit && !(follow.enabled && grown())) {
      eof = true;
      return false;
    }
    std::size_t room = capacity - end;
    if (regular) room = static_cast<std::size_t>(std::min<uint64_t>(room, limit - (base + end)));
    if (room == 0) {
      eof = true;
      return false;
    }
    if (fd < 0) {
      const std::size_t n = std::min({room, chunk, memory.size() - memory_at});
      if (n == 0) {
        eof = true;
        return false;
      }
      std::memcpy(buffer.get() + end, memory.data() + memory_at, n);
      memory_at += n;
      end += n;
      return true;
    }
    if (wait_for_writer) return first_fifo_read(room);
    for (;;) {
      const ssize_t n = ::read(fd, buffer.get() + end, room);
      if (n > 0) {
        end += static_cast<std::size_t>(n);
        return true;
      }
      if (n == 0) {
        eof = true;
        return false;
      }
      if (errno == EINTR) {
        if (interrupted_now()) return false;
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {  // a descriptor left non-blocking
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      read_errno = errno;
      return false;
    }
  }

  // The first read of a FIFO that this stream opened (still non-blocking).
  // A writer that is there, or comes while we wait, is read from as long as
  // it writes. With no writer, read(2) reports the end at once, so the wait
  // polls; it lasts until a writer comes or writer_wait_ms has passed (then
  // the stream fails with "no process is writing"). The wait needs no way
  // out of its own: a signal ends the process through its handler.
  bool first_fifo_read(std::size_t room) {
    const auto started = std::chrono::steady_clock::now();
    bool writer_left = false;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.get() + end, room);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        // Data, or a writer that has not written yet: read as any stream.
        wait_for_writer = false;
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        if (n > 0) {
          end += static_cast<std::size_t>(n);
          return true;
        }
        return read_once();
      }
      if (n < 0 && errno != EINTR) {
        read_errno = errno;
        return false;
      }
      if (n == 0 && writer_left) {  // a writer came and went without writing
        eof = true;
        return false;
      }
      if (interrupted_now()) return false;
      int64_t step = 50;
      if (writer_wait_ms) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count();
        const int64_t left = static_cast<int64_t>(std::min<uint64_t>(*writer_wait_ms, INT64_MAX)) - waited;
        if (left <= 0) {
          no_writer = true;
          return false;
        }
        step = std::min<int64_t>(left, step);
      }
      // Wakes for data or a writer that left; a writer that only connected
      // is seen by the next read (EAGAIN instead of 0).
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(step)) > 0 &&
          (p.revents & POLLHUP) != 0)
        writer_left = true;
    }
  }

  // Waits at the end of a followed file until it grows (true, with `limit`
  // moved) or following ends: stopped, idle for idle_exit, or the file cut
  // shorter or replaced (follow_fault says which).
  bool grown() {
    using clock = std::chrono::steady_clock;
    if (watch < 0 && fd >= 0 && !path.empty() && path != "-") {
      watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (watch >= 0 && ::inotify_add_watch(watch, path.c_str(), IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF |
                                                                     IN_DELETE_SELF) < 0) {
        ::close(watch);
        watch = -2;  // polling from now on
      }
    }
    const auto idle_since = clock::now();
    for (;;) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        read_errno = errno;
        return false;
      }
      const uint64_t size = static_cast<uint64_t>(st.st_size);
      if (size < start + base + end) {
        follow_fault = format("the file was cut to %llu bytes while it was followed",
                              static_cast<unsigned long long>(size));
        return false;
      }
      if (size > start + limit) {
        limit = size - start;
        return true;
      }
      struct stat named {};
      if (!path.empty() && path != "-" &&
          (::stat(path.c_str(), &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev)) {
        follow_fault = "the file was replaced or removed while it was followed";
        return false;
      }
      if (svt::stop_requested()) return false;  // --follow ends here, cleanly
      if (follow.idle_exit_ns != 0 &&
          clock::now() - idle_since >= std::chrono::nanoseconds(follow.idle_exit_ns))
        return false;
      if (watch >= 0) {
        pollfd p{watch, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
          char events[4096];
          while (::read(watch, events, sizeof events) > 0) {
          }
        }
      } else {
        ::poll(nullptr, 0, 100);
      }
    }
  }

  // At least `n` bytes at hand, or fewer at the end of the input or after an error.
  std::size_t ensure(uint64_t n) {
    while (available() < n && !done()) {
      // A followed file's entry was not checked against a size: grow as a stream does.
      make_room(n, regular && !follow.enabled);
      read_once();
    }
    return static_cast<std::size_t>(std::min<uint64_t>(available(), n));
  }

  // Reads once more, growing the buffer when it is full; for text lines,
  // whose length is not known before their end is seen.
  bool read_more() {
    make_room(uint64_t{available()} * 2, false);
    return read_once();
  }
};

struct trace_stream::text_state {
  text_line_parser parser;
  uint64_t line_number = 0;
  std::size_t scanned = 0;  // bytes of the current line already searched for '\n'
};

trace_stream::trace_stream() = default;
trace_stream::~trace_stream() = default;

uint64_t trace_stream::position() const { return window_ ? window_->position() : 0; }

std::optional<uint64_t> trace_stream::size() const {
  if (window_ && window_->regular) return window_->limit;
  return std::nullopt;
}

int trace_stream::descriptor() const { return window_ ? window_->fd : -1; }

std::size_t trace_stream::window_capacity() const { return window_ ? window_->capacity : 0; }

trace_stream::status trace_stream::fail(input_error error) {
  failed_ = true;
  error_ = std::move(error);
  return status::error;
}

std::optional<input_error> trace_stream::refuse(input_error error) {
  fail(std::move(error));
  return error_;
}

namespace {

// "2", "2.5", "0.05": milliseconds as seconds, without trailing zeros.
std::string seconds_text(uint64_t milliseconds) {
  std::string text = std::to_string(milliseconds / 1000);
  if (const uint64_t part = milliseconds % 1000; part != 0) {
    std::string fraction = std::to_string(1000 + part).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

}  // namespace

input_error trace_stream::changed_error(uint64_t at) const {
  const window& w = *window_;
  if (w.stopped) return input_error{at, "interrupted", {}, error_kind::environment};
  if (w.no_writer)
    return input_error{at, format("no process opened this FIFO for writing within %s s (--timeout)",
                                  seconds_text(w.writer_wait_ms.value_or(0)).c_str()),
                       {}, error_kind::environment};
  if (w.read_errno != 0)
    return input_error{at, format("cannot read: %s", std::strerror(w.read_errno)), {},
                       kind_of_errno(w.read_errno)};
  return input_error{at,
                     format("file changed while reading (it ended at byte %llu of the %llu it had "
                            "when opened)",
                            static_cast<unsigned long long>(w.base + w.end),
                            static_cast<unsigned long long>(w.limit)),
                     {}};
}

std::optional<input_error> trace_stream::open(const std::string& path, follow_options follow) {
  window_ = std::make_unique<window>();
  int fd = 0;
  if (path == "-") {
    window_->owned = false;
  } else {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; cleared below.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      const int e = errno;
      path_ = path;
      return refuse(input_error{0, format("cannot open: %s", std::strerror(e)), {}, kind_of_errno(e)});
    }
    window_->owned = true;
  }
  window_->fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    path_ = path;
    return refuse(input_error{0, format("cannot read: %s", std::strerror(e)), {}, kind_of_errno(e)});
  }
  if (S_ISDIR(st.st_mode)) {
    path_ = path;
    return refuse(input_error{0, "is a directory", {}});
  }
  if (S_ISREG(st.st_mode)) {
    window_->regular = true;
    // Standard input may be a file opened at an offset: the trace starts there.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const uint64_t start = at > 0 ? static_cast<uint64_t>(at) : 0;
    window_->limit = static_cast<uint64_t>(st.st_size) > start ? st.st_size - start : 0;
    window_->start = start;
    window_->follow = follow;
    window_->path = path;
  }
  // A FIFO opened here stays non-blocking until its first read has found a
  // writer; anything else reads blocking. Standard input's flags are shared
  // with other processes and are never changed.
  window_->wait_for_writer = window_->owned && S_ISFIFO(st.st_mode);
  window_->writer_wait_ms = writer_wait_ms_;
  window_->interrupted = interrupted_;
  if (window_->owned && !window_->wait_for_writer) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return start(path);
}

std::optional<input_error> trace_stream::open_descriptor(int fd, std::string name) {
  window_ = std::make_unique<window>();
  window_->fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    window_->regular = true;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const uint64_t start = at > 0 ? static_cast<uint64_t>(at) : 0;
    window_->limit = static_cast<uint64_t>(st.st_size) > start ? st.st_size - start : 0;
  }
  return start(std::move(name));
}

std::optional<input_error> trace_stream::open_memory(std::span<const uint8_t> bytes,
                                                     std::size_t chunk, bool as_file) {
  window_ = std::make_unique<window>();
  window_->memory = bytes;
  window_->chunk = std::max<std::size_t>(chunk, 1);
  if (as_file) {
    window_->regular = true;
    window_->limit = bytes.size();
  }
  return start("(memory)");
}

std::optional<input_error> trace_stream::start(std::string path) {
  path_ = std::move(path);
  failed_ = false;
  ended_ = false;
  window& w = *window_;
  try {
    std::size_t got = w.ensure(1);
    if (got == 0) {
      if (w.broken() || w.no_writer || (w.regular && w.limit > 0))
        return refuse(changed_error(0));
      return refuse(input_error{0, "empty file (0 bytes), expected a trace header", {}});
    }
    if (w.data()[0] == 0xEF) got = w.ensure(3);
    text_ = looks_like_text({w.data(), got});
    if (text_) {
      text_state_ = std::make_unique<text_state>();
      return std::nullopt;
    }
    got = w.ensure(kHeaderSize);
    if (got < kHeaderSize && (w.broken() || (w.regular && w.limit >= kHeaderSize)))
      return refuse(changed_error(0));
    if (auto bad = check_header({w.data(), got})) return refuse(std::move(*bad));
    w.consume(kHeaderSize);
  } catch (const std::bad_alloc&) {
    return refuse(input_error{0, "out of memory", {}, error_kind::environment});
  }
  return std::nullopt;
}

trace_stream::status trace_stream::next(entry& out) {
  if (failed_) return status::error;
  if (ended_ || !window_) return status::end;
  try {
    return text_ ? next_text(out) : next_binary(out);
  } catch (const std::bad_alloc&) {
    return fail(input_error{position(), kCannotHoldEntry, {}, error_kind::environment});
  }
}

trace_stream::status trace_stream::next_binary(entry& out) {
  window& w = *window_;
  for (;;) {
    const uint64_t at = w.position();
    const std::size_t avail = w.available();
    if (avail == 0 && w.ensure(1) == 0) {
      if (!w.follow_fault.empty()) return fail(input_error{at, w.follow_fault, {}});
      if (w.broken() || (w.regular && at < w.limit)) return fail(changed_error(at));
      ended_ = true;
      return status::end;
    }
    // A followed file's end is not the trace's: an entry may run past it.
    const bool open_end = w.follow.enabled && !w.eof;
    const uint64_t left = w.regular && !open_end ? w.limit - at : w.eof ? w.available() : UINT64_MAX;
    uint64_t need = 0;
    input_error bad;
    switch (decode_entry(w.data(), w.available(), left, at, out, need, &bad)) {
      case decode_status::entry: {
        if (out.kind == entry_kind::event && out.size >= kSwallowFloor) [[unlikely]] {
          const auto* payload = static_cast<const uint8_t*>(out.data);
          if (const auto resume =
                  grown_.entries_inside(out.id, payload, out.size, at + kEventFixedSize, resume_)) {
            std::string why = grown_sizes::message(out.id, out.size, *resume);
            if (!keep_going_) return fail(input_error{at, std::move(why), {}});
            note_skip(at, *resume, std::move(why));
            w.consume(static_cast<std::size_t>(*resume - at));
            continue;
          }
        }
        const auto size = static_cast<std::size_t>(entry_size(out));
        raw_ = {w.data(), size};  // stays in the window until the next read
        w.consume(size);
        if (out.kind == entry_kind::event) resume_ = {true, out.timestamp};
        return status::entry;
      }
      case decode_status::error:
        if (keep_going_) return resync(at, std::move(bad.message), out);
        return fail(std::move(bad));
      case decode_status::need:
        if (w.ensure(need) < need) {
          if (!w.follow_fault.empty()) return fail(input_error{at, w.follow_fault, {}});
          // Following ended (stopped, or idle) while an entry was still being
          // written: the trace so far ends before it.
          if (w.follow.enabled && w.read_errno == 0) {
            ended_ = true;
            return status::end;
          }
          // A stream that ended decides the fault on the next round, with
          // the bytes it had; a file that ended early has changed.
          if (w.broken() || w.regular) return fail(changed_error(at));
        }
        break;
    }
  }
}

void trace_stream::note_skip(uint64_t begin, uint64_t end, std::string reason) {
  // A stretch that continues the last one (text lines in a row) is the same stretch.
  if (skipped_count_ != 0 && last_skip_end_ == begin) {
    if (skipped_count_ == skipped_.size()) skipped_.back().end = end;
  } else {
    ++skipped_count_;
    if (skipped_.size() < kKeptStretches) skipped_.push_back({begin, end, std::move(reason)});
  }
  skipped_bytes_ += end - begin;
  last_skip_end_ = end;
}

// The entry at `fault_at` (the window's position) does not decode: looks at
// every later offset for a resume, skipping what lies before it. The window
// keeps kResumeSpan bytes ahead of the offset under test while the input has
// them, so a candidate is judged on the same bytes whatever the reads deliver.
trace_stream::status trace_stream::resync(uint64_t fault_at, std::string reason, entry& out) {
  window& w = *window_;
  w.consume(1);  // the faulty entry's first byte starts no resume
  for (;;) {
    w.ensure(kResumeSpan);
    if (w.read_errno != 0 || (w.regular && w.done() && w.base + w.end < w.limit))
      return fail(changed_error(w.position()));
    const std::size_t avail = w.available();
    const bool ended = w.done();
    const uint64_t pos = w.position();
    const uint64_t left = w.regular ? w.limit - pos : ended ? avail : UINT64_MAX;
    const uint8_t* p = w.data();
    std::size_t i = 0;
    for (; i < avail; ++i) {
      if (!ended && avail - i < kResumeSpan) break;  // read on first
      if (p[i] != static_cast<uint8_t>(entry_kind::id_assignment) &&
          p[i] != static_cast<uint8_t>(entry_kind::event))
        continue;
      const uint64_t rest = left == UINT64_MAX ? UINT64_MAX : left - i;
      const resume_verdict v = check_resume(p + i, avail - i, rest, pos + i, resume_);
      if (v == resume_verdict::resume) {
        note_skip(fault_at, pos + i, std::move(reason));
        w.consume(i);
        return next_binary(out);  // the resume's first entry decodes: no deeper call
      }
    }
    w.consume(i);
    if (ended && i == avail) {
      note_skip(fault_at, pos + avail, std::move(reason));
      ended_ = true;
      return status::end;
    }
  }
}

trace_stream::status trace_stream::next_text(entry& out) {
  window& w = *window_;
  text_state& t = *text_state_;
  for (;;) {
    const uint64_t at = w.position();
    const uint8_t* newline = nullptr;
    for (;;) {
      const std::size_t avail = w.available();
      newline = static_cast<const uint8_t*>(
          avail > t.scanned ? std::memchr(w.data() + t.scanned, '\n', avail - t.scanned) : nullptr);
      if (newline != nullptr) break;
      t.scanned = avail;
      if (avail > kMaxTextLine)
        return fail(input_error{at, "line longer than any entry of the text form", t.line_number + 1});
      if (w.done() || !w.read_more()) break;
    }
    const std::size_t length =
        newline != nullptr ? static_cast<std::size_t>(newline - w.data()) : w.available();
    if (newline == nullptr && (w.broken() || (w.regular && at + length < w.limit)))
      return fail(changed_error(at));
    if (newline == nullptr && length == 0) {
      ended_ = true;
      if (!t.parser.seen_header()) return fail(input_error{0, kMissingTextHeader, 1});
      return status::end;
    }
    std::string_view line(reinterpret_cast<const char*>(w.data()), length);
    if (t.line_number == 0) {
      line.remove_prefix(byte_order_mark({w.data(), length}));
    }
    // The line's bytes stay in the window until the next read, after parsing.
    w.consume(length + (newline != nullptr ? 1 : 0));
    t.scanned = 0;
    ++t.line_number;
    std::string why;
    switch (t.parser.parse(line, out, why)) {
      case text_line_parser::result::skip:
        continue;
      case text_line_parser::result::error:
        // Before the header, the form itself is in doubt: no line is skipped.
        if (keep_going_ && t.parser.seen_header()) {
          note_skip(at, w.position(), "line " + std::to_string(t.line_number) + ": " + why);
          continue;
        }
        return fail(input_error{at, std::move(why), t.line_number});
      case text_line_parser::result::entry:
        out.offset = at;
        return status::entry;
    }
  }
}

std::string describe(const std::string& path, const input_error& error) {
  std::string text;
  append_display_safe(text, path);
  text += ": ";
  if (error.line) text += "line " + std::to_string(*error.line) + ", ";
  text += "byte " + std::to_string(error.offset) + ": ";
  append_display_quote(text, error.message, kMaxMessageBytes);
  return text;
}

}  // namespace svt
