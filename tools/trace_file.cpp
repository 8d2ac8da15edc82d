/*
 * Reads and writes the binary trace format: check_header validates the fixed header, entry_reader
 * walks the entries after it one at a time, and trace_writer buffers the same layout.
 * trace_mapping maps a file read-only and can drop pages already read; open_trace maps a path and
 * converts text input through parse_text into an in-memory binary trace. Faults are input_errors
 * carrying the byte offset where they were found.
 */
#include "tools/trace_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tools/trace_text.hpp"

namespace svt {

// load copies fields byte for byte with no swapping, so little-endian fields read correctly only
// on a little-endian host.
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
  // Only as much of the magic as the file holds is compared, so a short file with a correct start
  // is reported as a truncated header, not as a non-trace.
  const std::size_t magic = std::min(bytes.size(), sizeof kMagic);
  if (std::memcmp(bytes.data(), kMagic, magic) != 0)
    return input_error{0, "not a trace file (bad magic)", {}};
  if (bytes.size() < kHeaderSize)
    return input_error{0, format("truncated header: %zu of %u bytes", bytes.size(), kHeaderSize), {}};
  const auto version = load<uint32_t>(bytes.data() + 8);
  // Error offsets name the field: the version at byte 8, the header size at byte 12.
  if (version != kVersion)
    return input_error{8, format("unsupported format version %u (this tool reads %u)", version, kVersion), {}};
  const auto header_size = load<uint32_t>(bytes.data() + 12);
  if (header_size != kHeaderSize)
    return input_error{12, format("bad header size %u (expected %u)", header_size, kHeaderSize), {}};
  return std::nullopt;
}

entry_reader::entry_reader(std::span<const uint8_t> bytes) : bytes_(bytes) {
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
  // Failure is sticky: once a fault is recorded every later call returns error without reading.
  if (failed_) return status::error;
  const uint64_t at = position_;
  const uint64_t left = bytes_.size() - at;
  if (left == 0) return status::end;
  const uint8_t* p = bytes_.data() + at;
  const uint8_t kind = p[0];
  if (kind == static_cast<uint8_t>(entry_kind::id_assignment)) {
    // An assignment is the kind byte, a 4-byte id at 1, a 4-byte length at 5, then the name at 9
    // and a NUL; these checks take kAssignmentFixedSize - 1 as the bytes before the name, the NUL
    // being the last fixed byte.
    if (left < kAssignmentFixedSize - 1)
      return fail(at, format("truncated id assignment: %llu bytes left, at least %zu needed",
                             static_cast<unsigned long long>(left), kAssignmentFixedSize));
    const auto id = load<uint32_t>(p + 1);
    const auto length = load<uint32_t>(p + 5);
    if (id > kMaxId) return fail(at, format("id %u above the limit of %u", id, kMaxId));
    if (length == 0) return fail(at, format("id assignment for id %u has an empty name", id));
    if (length > kMaxNameLength)
      return fail(at, format("id assignment for id %u has a name of %u bytes (limit %u)", id,
                             length, kMaxNameLength));
    // Subtracting from left, which the first check keeps at least kAssignmentFixedSize - 1, avoids
    // adding length to the offset.
    if (left - (kAssignmentFixedSize - 1) < uint64_t{length} + 1)
      return fail(at, format("truncated id assignment: name of %u bytes and its NUL run past the "
                             "end of the file",
                             length));
    const char* name = reinterpret_cast<const char*>(p + 9);
    if (name[length] != '\0') return fail(at, format("name of id %u is not NUL-terminated", id));
    // The name must be exactly `length` bytes: a NUL inside it is refused, with its offset in the
    // name.
    if (const void* nul = std::memchr(name, '\0', length))
      return fail(at, format("name of id %u has a NUL byte at name offset %td", id,
                             static_cast<const char*>(nul) - name));
    out = entry{entry_kind::id_assignment, id, at, name, length, 0, nullptr, 0};
    position_ = at + kAssignmentFixedSize + length;
    return status::entry;
  }
  if (kind == static_cast<uint8_t>(entry_kind::event)) {
    // An event is the kind byte, a 4-byte id at 1, an 8-byte timestamp at 5 and a 4-byte payload
    // size at 13, followed by the payload at kEventFixedSize.
    if (left < kEventFixedSize)
      return fail(at, format("truncated event: %llu bytes left, at least %zu needed",
                             static_cast<unsigned long long>(left), kEventFixedSize));
    const auto id = load<uint32_t>(p + 1);
    if (id > kMaxId) return fail(at, format("id %u above the limit of %u", id, kMaxId));
    const auto timestamp = load<uint64_t>(p + 5);
    const auto size = load<uint32_t>(p + 13);
    if (left - kEventFixedSize < size)
      return fail(at, format("truncated event: payload of %u bytes runs past the end of the file "
                             "(%llu bytes left)",
                             size, static_cast<unsigned long long>(left - kEventFixedSize)));
    // The entry points into the span, so it stays valid only as long as those bytes do.
    out = entry{entry_kind::event, id, at, nullptr, 0, timestamp, p + kEventFixedSize, size};
    position_ = at + kEventFixedSize + size;
    return status::entry;
  }
  return fail(at, format("unknown entry kind %u", kind));
}

trace_writer::trace_writer(std::FILE* out) : out_(out) {
  put(kMagic, sizeof kMagic);
  put_le<uint32_t>(kVersion);
  put_le<uint32_t>(kHeaderSize);
}

trace_writer::~trace_writer() { flush(); }

template <class T> void trace_writer::put_le(T value) { put(&value, sizeof value); }

void trace_writer::assign(uint32_t id, std::string_view name) {
  if (id > kMaxId) throw std::invalid_argument("id above the format's limit");
  if (name.empty() || name.size() > kMaxNameLength || name.find('\0') != std::string_view::npos)
    throw std::invalid_argument("event name must be 1 to 4096 bytes without NUL");
  put_le<uint8_t>(static_cast<uint8_t>(entry_kind::id_assignment));
  put_le<uint32_t>(id);
  put_le<uint32_t>(static_cast<uint32_t>(name.size()));
  put(name.data(), name.size());
  put_le<uint8_t>(0);
  maybe_flush();
}

void trace_writer::event(uint32_t id, uint64_t timestamp, std::span<const uint8_t> payload) {
  if (id > kMaxId) throw std::invalid_argument("id above the format's limit");
  if (payload.size() > UINT32_MAX) throw std::invalid_argument("payload larger than 4 GiB");
  put_le<uint8_t>(static_cast<uint8_t>(entry_kind::event));
  put_le<uint32_t>(id);
  put_le<uint64_t>(timestamp);
  put_le<uint32_t>(static_cast<uint32_t>(payload.size()));
  put(payload.data(), payload.size());
  maybe_flush();
}

void trace_writer::maybe_flush() {
  // Output goes to the stream in blocks of about 1 MiB; with no stream the bytes only accumulate.
  if (out_ != nullptr && buffer_.size() >= (1u << 20)) flush();
}

bool trace_writer::flush() {
  if (out_ == nullptr) return !failed_;
  if (!buffer_.empty()) {
    // A short write or a failed fflush sets failed_, which stays set, so every later flush returns
    // false.
    if (std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size()) failed_ = true;
    written_ += buffer_.size();
    buffer_.clear();
  }
  if (std::fflush(out_) != 0) failed_ = true;
  return !failed_;
}

trace_mapping::~trace_mapping() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

trace_mapping::trace_mapping(trace_mapping&& other) noexcept
    : data_(other.data_), size_(other.size_), released_(other.released_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

bool trace_mapping::open(const std::string& path, input_error& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = {0, format("cannot open: %s", std::strerror(errno)), {}};
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // When fstat itself fails, st is still zeroed, so the message is "not a regular file".
    error = {0, S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file", {}};
    ::close(fd);
    return false;
  }
  size_ = static_cast<std::size_t>(st.st_size);
  // An empty file is left unmapped with data_ null, so mmap, which refuses a zero length, is never
  // called.
  if (size_ > 0) {
    void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
      error = {0, format("cannot map: %s", std::strerror(errno)), {}};
      size_ = 0;
      ::close(fd);
      return false;
    }
    ::madvise(data, size_, MADV_SEQUENTIAL);
    data_ = static_cast<const uint8_t*>(data);
  }
  ::close(fd);  // the mapping keeps the file
  return true;
}

void trace_mapping::release_before(uint64_t offset) {
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // Rounds down to a page: with 4096-byte pages, offset 10000 releases up to 8192. released_ only
  // grows, so each page range is advised once.
  const uint64_t end = std::min<uint64_t>(offset, size_) / page * page;
  if (data_ == nullptr || end <= released_) return;
  ::madvise(const_cast<uint8_t*>(data_) + released_, end - released_, MADV_DONTNEED);
  released_ = end;
}

// Text is assumed when the first byte that is not whitespace is '{'; an empty or all-blank file is
// not text.
bool looks_like_text(std::span<const uint8_t> bytes) {
  for (const uint8_t c : bytes) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{';
  }
  return false;
}

std::optional<input_error> open_trace(const std::string& path, trace_input& out) {
  out.path = path;
  input_error error;
  if (!out.mapping.open(path, error)) return error;
  const auto bytes = out.mapping.bytes();
  if (looks_like_text(bytes)) {
    trace_writer writer;
    // Success is returned even when parse_text found a fault; the caller reads that fault from
    // deferred.
    out.deferred = parse_text(bytes, writer);  // entries before a fault are still walked
    out.converted = writer.bytes();
    out.from_text = true;
    return std::nullopt;
  }
  return check_header(bytes);
}

std::string describe(const std::string& path, const input_error& error) {
  std::string text = path + ": ";
  // Gives "path: line N, byte B: message", with the line part only when the error has one.
  if (error.line) text += "line " + std::to_string(*error.line) + ", ";
  text += "byte " + std::to_string(error.offset) + ": " + error.message;
  return text;
}

}  // namespace svt
