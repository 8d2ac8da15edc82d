// trace_stream: files, pipes, FIFOs and memory read through a bounded window,
// in both forms, with the same entries and faults as the in-memory reader.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/text_form.hpp"
#include "tools/input/generate.hpp"
#include "tools/input/trace_file.hpp"
#include "tools/input/trace_text.hpp"

namespace svt {
namespace {

// An entry with its bytes copied, to compare across readers.
struct copied {
  entry_kind kind;
  uint32_t id;
  uint64_t offset;
  uint64_t timestamp;
  std::string bytes;  // name or payload
  bool operator==(const copied&) const = default;
};

copied copy(const entry& e) {
  copied c{e.kind, e.id, e.offset, e.timestamp, {}};
  if (e.kind == entry_kind::id_assignment) {
    c.bytes.assign(e.name, e.name_length);
  } else {
    c.bytes.assign(reinterpret_cast<const char*>(e.data), e.size);
  }
  return c;
}

struct outcome {
  std::vector<copied> entries;
  entry_source::status last = entry_source::status::end;
  input_error error;
};

outcome drain(entry_source& source, bool keep_offsets = true) {
  outcome o;
  entry e;
  while ((o.last = source.next(e)) == entry_source::status::entry) {
    o.entries.push_back(copy(e));
    if (!keep_offsets) o.entries.back().offset = 0;
  }
  if (o.last == entry_source::status::error) o.error = source.error();
  return o;
}

outcome read_stream(std::span<const uint8_t> bytes, std::size_t chunk, bool as_file,
                    bool keep_offsets = true) {
  trace_stream s;
  outcome o;
  if (auto bad = s.open_memory(bytes, chunk, as_file)) {
    o.last = entry_source::status::error;
    o.error = *bad;
    return o;
  }
  return drain(s, keep_offsets);
}

std::vector<uint8_t> sample_binary(uint64_t events = 120) {
  trace_writer w;
  generate_trace(w, events, 9);
  w.assign(900, "\xff\xfe not UTF-8");
  w.event(900, 1, std::vector<uint8_t>(70000, 0xAB));  // larger than a small window read
  w.event(901, 2, {});
  return w.bytes();
}

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(TraceStream, GivesTheInMemoryReadersEntriesWhateverTheReadSizes) {
  const auto binary = sample_binary();
  entry_reader reference(binary);
  const outcome expected = drain(reference);
  ASSERT_EQ(expected.last, entry_source::status::end);
  const std::string text = testing::text_form(binary);
  for (const bool as_file : {false, true}) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{17}, std::size_t{4096},
                                    std::size_t{300000}, SIZE_MAX}) {
      const outcome got = read_stream(binary, chunk, as_file);
      EXPECT_EQ(got.last, entry_source::status::end) << chunk << ": " << got.error.message;
      EXPECT_TRUE(got.entries == expected.entries) << "binary, chunk " << chunk;
      // The text form carries the same entries (its offsets are those of lines).
      const outcome from_text = read_stream(bytes_of(text), chunk, as_file, false);
      EXPECT_EQ(from_text.last, entry_source::status::end) << chunk << ": " << from_text.error.message;
      const outcome plain = [&] {
        entry_reader r(binary);
        return drain(r, false);
      }();
      EXPECT_TRUE(from_text.entries == plain.entries) << "text, chunk " << chunk;
    }
  }
}

// Every prefix of a trace, read as a stream or as a file of that size, gives
// the entries that lie wholly in it and then the in-memory reader's fault,
// with the same offset and message; the text form's prefixes give what the
// whole-text parser gives.
TEST(TraceStream, EveryPrefixEndsLikeTheInMemoryReader) {
  trace_writer w;
  w.assign(7, "/pipeline/acquired_output");
  w.event(7, 100, std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9});
  w.event(8, 200, {});
  w.assign(kMaxId, "/x");
  w.event(kMaxId, UINT64_MAX, std::vector<uint8_t>(3, 0xEE));
  const auto binary = w.bytes();
  for (std::size_t cut = 0; cut <= binary.size(); ++cut) {
    const auto prefix = std::span(binary).first(cut);
    outcome expected;
    if (auto bad = check_header(prefix)) {
      expected.last = entry_source::status::error;
      expected.error = *bad;
    } else {
      entry_reader r(prefix);
      expected = drain(r);
    }
    for (const bool as_file : {false, true}) {
      const outcome got = read_stream(prefix, 5, as_file);
      EXPECT_TRUE(got.entries == expected.entries) << "cut " << cut;
      EXPECT_EQ(got.last, expected.last) << "cut " << cut;
      EXPECT_EQ(got.error.offset, expected.error.offset) << "cut " << cut;
      EXPECT_EQ(got.error.message, expected.error.message) << "cut " << cut;
    }
  }
  const std::string text = testing::text_form(binary);
  for (std::size_t cut = 1; cut <= text.size(); ++cut) {  // 0 bytes: not text, "empty file"
    const auto prefix = bytes_of(text).first(cut);
    trace_writer parsed;
    const auto fault = parse_text(prefix, parsed);
    entry_reader r(parsed.bytes());
    const outcome whole = drain(r, false);
    const outcome got = read_stream(prefix, 4, false, false);
    EXPECT_TRUE(got.entries == whole.entries) << "text cut " << cut;
    EXPECT_EQ(got.last == entry_source::status::error, fault.has_value()) << "text cut " << cut;
    if (fault && got.last == entry_source::status::error) {
      EXPECT_EQ(got.error.line, fault->line) << "text cut " << cut;
      EXPECT_EQ(got.error.offset, fault->offset) << "text cut " << cut;
      EXPECT_EQ(got.error.message, fault->message) << "text cut " << cut;
    }
  }
}

class StreamFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "stream_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
           std::to_string(::getpid()) + "/";
    std::system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'").c_str());
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string path(const std::string& name) const { return dir_ + name; }
  void write(const std::string& name, std::span<const uint8_t> bytes) const {
    std::ofstream(path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string dir_;
};

// Another process cuts the file short while it is read: the walk stops at the
// last whole entry with "file changed while reading" at the first entry that
// is no longer whole, and never crashes. Cut points: inside an entry, exactly
// at an entry's start, inside the header region of the window already read.
TEST_F(StreamFiles, AFileCutShortWhileReadStopsAtTheLastWholeEntry) {
  trace_writer w;
  generate_trace(w, 40000, 3);  // about 1.8 MB: several windows
  const auto binary = w.bytes();
  entry_reader reference(binary);
  const outcome all = drain(reference);
  ASSERT_GT(binary.size(), 1500000u);
  const std::size_t middle = all.entries.size() / 2;
  struct cut_case {
    const char* what;
    uint64_t size;
  };
  const cut_case cases[] = {
      {"inside an entry", all.entries[middle].offset + 3},
      {"at an entry's start", all.entries[middle].offset},
      {"just after the first window", (256 << 10) + 1},
  };
  for (const auto& c : cases) {
    write("t.svt", binary);
    trace_stream s;
    ASSERT_FALSE(s.open(path("t.svt"))) << c.what;
    ASSERT_EQ(s.size(), binary.size());
    entry e;
    ASSERT_EQ(s.next(e), entry_source::status::entry);
    ASSERT_EQ(::truncate(path("t.svt").c_str(), static_cast<off_t>(c.size)), 0);
    std::size_t read = 1;
    entry_source::status status;
    while ((status = s.next(e)) == entry_source::status::entry) {
      EXPECT_TRUE(copy(e) == all.entries[read]) << c.what << " entry " << read;
      ++read;
    }
    // Entries wholly before the cut.
    std::size_t whole = 0;
    while (whole < all.entries.size() &&
           (whole + 1 < all.entries.size() ? all.entries[whole + 1].offset : binary.size()) <= c.size)
      ++whole;
    ASSERT_EQ(status, entry_source::status::error) << c.what;
    EXPECT_EQ(read, whole) << c.what;
    EXPECT_EQ(s.error().offset, all.entries[whole].offset) << c.what;
    EXPECT_NE(s.error().message.find("file changed while reading"), std::string::npos)
        << c.what << ": " << s.error().message;
    EXPECT_EQ(s.error().kind, error_kind::bad_input);
  }
  // The text form: the line that is no longer whole.
  const std::string text = testing::text_form(binary);
  write("t.jsonl", bytes_of(text));
  trace_stream s;
  ASSERT_FALSE(s.open(path("t.jsonl")));
  entry e;
  ASSERT_EQ(s.next(e), entry_source::status::entry);
  const std::size_t cut = text.size() / 2;
  ASSERT_EQ(::truncate(path("t.jsonl").c_str(), static_cast<off_t>(cut)), 0);
  while (s.next(e) == entry_source::status::entry) {}
  ASSERT_TRUE(s.failed());
  EXPECT_EQ(s.error().offset, text.rfind('\n', cut - 1) + 1);
  EXPECT_NE(s.error().message.find("file changed while reading"), std::string::npos);
}

// A pipe delivers the trace in small pieces with pauses; the entries are
// those of the file, and a stream's truncation message has exact offsets.
TEST_F(StreamFiles, PipesAreReadAsStreamsInEitherForm) {
  const auto binary = sample_binary(300);
  entry_reader reference(binary);
  const outcome expected = drain(reference);
  const std::string text = testing::text_form(binary);
  for (const bool as_text : {false, true}) {
    const std::span<const uint8_t> bytes = as_text ? bytes_of(text) : std::span<const uint8_t>(binary);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&, fd = fds[1]] {
      for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min<std::size_t>(997, bytes.size() - at);
        const ssize_t wrote = ::write(fd, bytes.data() + at, n);
        if (wrote <= 0) break;
        at += static_cast<std::size_t>(wrote);
        if (at % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ::close(fd);
    });
    trace_stream s;
    ASSERT_FALSE(s.open_descriptor(fds[0], "pipe"));
    EXPECT_EQ(s.is_text(), as_text);
    EXPECT_FALSE(s.size());
    const outcome got = drain(s, !as_text);
    writer.join();
    ::close(fds[0]);
    EXPECT_EQ(got.last, entry_source::status::end) << got.error.message;
    EXPECT_EQ(got.entries.size(), expected.entries.size());
    if (!as_text) {
      EXPECT_TRUE(got.entries == expected.entries);
    }
  }
}

TEST_F(StreamFiles, AFifoWaitsForItsWriterAsLongAsItTakesOrUntilItsTimeout) {
  const auto binary = sample_binary(50);
  entry_reader reference(binary);
  const outcome expected = drain(reference);
  ASSERT_EQ(::mkfifo(path("f").c_str(), 0600), 0);
  // The writer opens the FIFO well after the reader did (later than the two
  // seconds readers once gave up after), and writes later still.
  auto reader = std::async(std::launch::async, [&] {
    trace_stream s;
    outcome o;
    if (auto bad = s.open(path("f"))) {
      o.last = entry_source::status::error;
      o.error = *bad;
      return o;
    }
    return drain(s);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const int fd = ::open(path("f").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(::write(fd, binary.data(), binary.size()), static_cast<ssize_t>(binary.size()));
  ::close(fd);
  const outcome got = reader.get();
  EXPECT_EQ(got.last, entry_source::status::end) << got.error.message;
  EXPECT_TRUE(got.entries == expected.entries);

  // Nobody ever writes, and a timeout was asked for: a clear fault once it
  // has passed, not a hang.
  const auto started = std::chrono::steady_clock::now();
  trace_stream lonely;
  lonely.wait_for_writer_at_most(200);
  const auto bad = lonely.open(path("f"));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->message.find("no process opened this FIFO for writing within 0.2 s"), std::string::npos)
      << bad->message;
  EXPECT_EQ(bad->kind, error_kind::environment);
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST_F(StreamFiles, OpenFaultsSayWhoseFaultTheyAre) {
  trace_stream missing;
  const auto no_file = missing.open(path("nowhere.svt"));
  ASSERT_TRUE(no_file);
  EXPECT_EQ(no_file->message, "cannot open: No such file or directory");
  EXPECT_EQ(no_file->kind, error_kind::bad_input);
  trace_stream directory;
  const auto is_dir = directory.open(dir_);
  ASSERT_TRUE(is_dir);
  EXPECT_EQ(is_dir->message, "is a directory");
  EXPECT_EQ(kind_of_errno(ENOMEM), error_kind::environment);
  EXPECT_EQ(kind_of_errno(EMFILE), error_kind::environment);
  EXPECT_EQ(kind_of_errno(EACCES), error_kind::bad_input);
  write("empty.svt", {});
  trace_stream empty;
  const auto nothing = empty.open(path("empty.svt"));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->message, "empty file (0 bytes), expected a trace header");
}

// The window holds one entry at a time: a large payload grows it for that
// entry only, and a stream's claimed length is not allocated before the
// bytes arrive.
TEST(TraceStream, ALargeEntryGrowsTheWindowOnlyWhileItIsCurrent) {
  trace_writer w;
  w.event(1, 1, std::vector<uint8_t>(3 << 20, 0x5A));
  for (int i = 0; i < 1000; ++i) w.event(1, 2, std::vector<uint8_t>(10, 1));
  const auto binary = w.bytes();
  for (const bool as_file : {false, true}) {
    trace_stream stream;
    ASSERT_FALSE(stream.open_memory(binary, 65536, as_file));
    entry e;
    ASSERT_EQ(stream.next(e), entry_source::status::entry);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data), e.size), std::string(3 << 20, 0x5A));
    EXPECT_GE(stream.window_capacity(), std::size_t{3} << 20);
    std::size_t small = 0;
    while (stream.next(e) == entry_source::status::entry) ++small;
    EXPECT_EQ(small, 1000u);
    EXPECT_FALSE(stream.failed());
    EXPECT_LE(stream.window_capacity(), std::size_t{256} << 10) << "shrinks back after the entry";
  }
  // A stream claiming a 4 GiB payload and ending after 1 MiB that arrives in
  // small reads: memory follows what arrived, and the fault is the truncation.
  std::vector<uint8_t> liar = trace_writer().bytes();
  const uint8_t event[] = {2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  liar.insert(liar.end(), std::begin(event), std::end(event));
  liar.resize(liar.size() + (1 << 20), 0x33);
  trace_stream stream;
  ASSERT_FALSE(stream.open_memory(liar, 64));
  const outcome got = drain(stream);
  EXPECT_LE(stream.window_capacity(), std::size_t{4} << 20);
  ASSERT_EQ(got.last, entry_source::status::error);
  EXPECT_EQ(got.error.offset, kHeaderSize);
  EXPECT_EQ(got.error.kind, error_kind::bad_input);
  EXPECT_EQ(got.error.message,
            "truncated event: payload of 4294967295 bytes runs past the end of the file (1048576 "
            "bytes left)");
}

}  // namespace
}  // namespace svt
