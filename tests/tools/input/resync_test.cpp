// Reading past damage (--keep-going): the stream resumes at the first whole
// entry after a damaged stretch whatever its read sizes, invents no entry in
// random bytes, and the tool reports each stretch once, with the same output
// on one thread and several.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/both_libraries.hpp"
#include "tests/support/svtrace_run.hpp"
#include "tools/host/host.hpp"
#include "tools/input/generate.hpp"
#include "tools/input/trace_file.hpp"
#include "tools/walk/parallel.hpp"

namespace svt {
namespace {

std::vector<uint8_t> generated(uint64_t events, uint64_t seed) {
  trace_writer w;
  generate_trace(w, events, seed);
  return w.bytes();
}

// Offsets where the entries of a good trace start, and its size last.
std::vector<uint64_t> boundaries(const std::vector<uint8_t>& trace) {
  std::vector<uint64_t> at;
  entry_reader reader(trace);
  entry e;
  while (reader.next(e) == entry_source::status::entry) at.push_back(e.offset);
  EXPECT_FALSE(reader.failed());
  at.push_back(trace.size());
  return at;
}

// The first entry boundary at or after `offset`.
uint64_t boundary_from(const std::vector<uint64_t>& at, uint64_t offset) {
  return *std::lower_bound(at.begin(), at.end(), offset);
}

std::vector<uint8_t> noise(std::size_t size, uint32_t seed) {
  std::mt19937 r(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(r());
  return out;
}

struct read_result {
  std::vector<uint64_t> offsets;  // of the entries handed out
  std::vector<skipped_stretch> stretches;
  uint64_t skipped_bytes = 0;
  entry_source::status last = entry_source::status::end;
};

read_result read_all(const std::vector<uint8_t>& bytes, std::size_t chunk, bool as_file) {
  trace_stream s;
  s.set_keep_going(true);
  read_result r;
  if (s.open_memory(bytes, chunk, as_file)) {
    r.last = entry_source::status::error;
    return r;
  }
  entry e;
  while ((r.last = s.next(e)) == entry_source::status::entry) r.offsets.push_back(e.offset);
  r.stretches = s.skipped();
  r.skipped_bytes = s.skipped_bytes();
  return r;
}

// Offsets of `at` (a good trace's boundaries) in [from, to).
std::vector<uint64_t> between(const std::vector<uint64_t>& at, uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (std::size_t i = 0; i + 1 < at.size(); ++i)
    if (at[i] >= from && at[i] < to) out.push_back(at[i]);
  return out;
}

TEST(Resync, ResumesAtTheFirstWholeEntryAfterTheDamageWhateverTheReadSizes) {
  const std::vector<uint8_t> good = generated(20000, 3);
  const std::vector<uint64_t> at = boundaries(good);
  struct damage {
    const char* name;
    std::size_t first_entry;  // the damage starts at this entry's first byte
    uint64_t length;          // and ends inside a later entry (or at one's start)
    bool zeros;
  };
  const damage cases[] = {
      {"a few bytes", 300, 30, false},
      {"a kilobyte of noise", 5000, 1000, false},
      {"zeroed page", 9000, 4096, true},
      {"longer than the window", 2000, 600 << 10, false},
      {"up to a whole entry", 12000, 0, false},  // length set below: exactly to a boundary
  };
  for (const damage& d : cases) {
    std::vector<uint8_t> bytes = good;
    const uint64_t begin = at[d.first_entry];
    const uint64_t end = d.length != 0 ? begin + d.length : at[d.first_entry + 7];
    const std::vector<uint8_t> junk = d.zeros ? std::vector<uint8_t>(end - begin) : noise(end - begin, 9);
    std::copy(junk.begin(), junk.end(), bytes.begin() + static_cast<std::ptrdiff_t>(begin));
    bytes[begin] = 0xEE;  // no entry kind: the damage is found where it starts
    const uint64_t resume = boundary_from(at, end);
    std::vector<uint64_t> expected = between(at, 0, begin);
    const std::vector<uint64_t> after = between(at, resume, good.size());
    expected.insert(expected.end(), after.begin(), after.end());
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{777}, SIZE_MAX}) {
      for (const bool as_file : {false, true}) {
        const std::string where = std::string(d.name) + ", reads of " + std::to_string(chunk) +
                                  (as_file ? ", as a file" : ", as a stream");
        const read_result r = read_all(bytes, chunk, as_file);
        EXPECT_EQ(r.last, entry_source::status::end) << where;
        EXPECT_EQ(r.offsets, expected) << where;
        ASSERT_EQ(r.stretches.size(), 1u) << where;
        EXPECT_EQ(r.stretches[0].begin, begin) << where;
        EXPECT_EQ(r.stretches[0].end, resume) << where;
        EXPECT_EQ(r.stretches[0].reason, "unknown entry kind 238") << where;
        EXPECT_EQ(r.skipped_bytes, resume - begin) << where;
      }
    }
  }
}

TEST(Resync, RandomBytesAfterAGoodTraceInventNoEntry) {
  const std::vector<uint8_t> good = generated(300, 8);
  const std::vector<uint64_t> at = boundaries(good);
  for (const std::size_t length : {std::size_t{1}, std::size_t{16}, std::size_t{4099}, std::size_t{300000}}) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
      std::vector<uint8_t> bytes = good;
      const std::vector<uint8_t> junk = noise(length, seed);
      bytes.insert(bytes.end(), junk.begin(), junk.end());
      const std::string where = std::to_string(length) + " bytes, seed " + std::to_string(seed);
      const read_result r = read_all(bytes, length % 2 == 0 ? 4096 : SIZE_MAX, false);
      EXPECT_EQ(r.offsets, between(at, 0, good.size())) << where;
      if (r.offsets.size() + 1 != at.size()) break;  // one report per length is enough
      // Noise that starts with a whole entry is read: then nothing of it may follow.
      ASSERT_EQ(r.stretches.size(), 1u) << where;
      EXPECT_EQ(r.stretches[0].begin, good.size()) << where;
      EXPECT_EQ(r.stretches[0].end, bytes.size()) << where;
    }
  }
}

// Fewer entries than a resume asks for, up to the end of the input: they
// read, since they end exactly where the input does. An entry cut by the
// end is skipped with the damage.
TEST(Resync, TheLastEntriesAfterDamageAreReadAndACutOneIsSkipped) {
  const std::vector<uint8_t> good = generated(50, 2);
  const std::vector<uint64_t> at = boundaries(good);
  const std::size_t n = at.size() - 1;  // entries
  std::vector<uint8_t> bytes = good;
  const uint64_t begin = at[n - 5], resume = at[n - 2];
  bytes[begin] = 0x00;
  bytes[begin + 1] = 0xFF;
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(begin) + 2,
            bytes.begin() + static_cast<std::ptrdiff_t>(resume) - 3, 0xFF);
  read_result r = read_all(bytes, SIZE_MAX, true);
  std::vector<uint64_t> expected = between(at, 0, begin);
  expected.push_back(at[n - 2]);
  expected.push_back(at[n - 1]);
  EXPECT_EQ(r.offsets, expected);
  ASSERT_EQ(r.stretches.size(), 1u);
  EXPECT_EQ(r.stretches[0].end, resume);

  // The good trace cut inside its last entry, read as a stream.
  bytes.assign(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at[n - 1]) + 3);
  r = read_all(bytes, 5, false);
  EXPECT_EQ(r.offsets, between(at, 0, at[n - 1]));
  ASSERT_EQ(r.stretches.size(), 1u);
  EXPECT_EQ(r.stretches[0].begin, at[n - 1]);
  EXPECT_EQ(r.stretches[0].end, bytes.size());
  EXPECT_EQ(r.last, entry_source::status::end);
}

TEST(Resync, TheTextFormSkipsLinesThatDoNotParseButNotABadHeader) {
  const std::string text =
      "{\"svtrace\": 1}\n"
      "{\"id\": 1, \"name\": \"/x/a\"}\n"
      "{\"id\": 1, \"ts\": 10, \"hex\": \"00\"}\n"
      "{\"id\": 1, \"ts\": 11, \"hex\": \"0\n"        // cut: bad
      "garbage\n"                                       // bad, the same stretch
      "{\"id\": 1, \"ts\": 12, \"hex\": \"01\"}\n"
      "{\"id\": 1, \"ts\": 13, \"hex\"\n"              // bad, a stretch of its own
      "{\"id\": 1, \"ts\": 14, \"hex\": \"02\"}\n";
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  trace_stream s;
  s.set_keep_going(true);
  ASSERT_FALSE(s.open_memory(bytes, 3));
  std::vector<uint64_t> timestamps;
  entry e;
  entry_source::status last;
  while ((last = s.next(e)) == entry_source::status::entry)
    if (e.kind == entry_kind::event) timestamps.push_back(e.timestamp);
  EXPECT_EQ(last, entry_source::status::end);
  EXPECT_EQ(timestamps, (std::vector<uint64_t>{10, 12, 14}));
  ASSERT_EQ(s.skipped().size(), 2u);
  const auto line_at = [&](int n) {
    std::size_t at = 0;
    for (int i = 1; i < n; ++i) at = text.find('\n', at) + 1;
    return at;
  };
  EXPECT_EQ(s.skipped()[0].begin, line_at(4));
  EXPECT_EQ(s.skipped()[0].end, line_at(6));
  EXPECT_EQ(s.skipped()[0].reason.rfind("line 4: ", 0), 0u) << s.skipped()[0].reason;
  EXPECT_EQ(s.skipped()[1].begin, line_at(7));
  EXPECT_EQ(s.skipped()[1].end, line_at(8));

  const std::string headless = "{\"svtrace\": 7}\n{\"id\": 1, \"ts\": 14, \"hex\": \"02\"}\n";
  trace_stream h;
  h.set_keep_going(true);
  ASSERT_FALSE(h.open_memory({reinterpret_cast<const uint8_t*>(headless.data()), headless.size()}));
  EXPECT_EQ(h.next(e), entry_source::status::error);
  EXPECT_TRUE(h.skipped().empty());
}

// A size field damaged upward makes an event take the entries after it as
// its payload; the library would read the record and ignore the rest. The
// reader finds the entries inside and calls the event damaged: the walk
// stops there, or resumes at the first of them under --keep-going.
TEST(Resync, AnEventWhoseSizeGrewGivesBackTheEntriesItTook) {
  const std::vector<uint8_t> good = generated(20000, 3);
  const std::vector<uint64_t> at = boundaries(good);
  const struct {
    uint32_t grown;     // one bit of the size flipped on
    std::size_t from;   // the event is the first from this entry on whose next four entries fit in that
  } cases[] = {{1u << 8, 1000}, {1u << 12, 5000}, {1u << 16, 9000}};
  for (const auto [grown, from] : cases) {
    std::size_t k = from;
    while (good[at[k]] != static_cast<uint8_t>(entry_kind::event) || at[k + 5] - at[k + 1] > grown) ++k;
    std::vector<uint8_t> bytes = good;
    uint32_t size;
    std::memcpy(&size, &bytes[at[k] + 13], sizeof size);
    size += grown;
    std::memcpy(&bytes[at[k] + 13], &size, sizeof size);
    std::vector<uint64_t> expected = between(at, 0, at[k]);
    const std::vector<uint64_t> after = between(at, at[k + 1], good.size());
    expected.insert(expected.end(), after.begin(), after.end());
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{777}, SIZE_MAX}) {
      for (const bool as_file : {false, true}) {
        const std::string where = "grown by " + std::to_string(grown) + ", reads of " + std::to_string(chunk) +
                                  (as_file ? ", as a file" : ", as a stream");
        const read_result r = read_all(bytes, chunk, as_file);
        EXPECT_EQ(r.last, entry_source::status::end) << where;
        EXPECT_EQ(r.offsets, expected) << where;
        ASSERT_EQ(r.stretches.size(), 1u) << where;
        EXPECT_EQ(r.stretches[0].begin, at[k]) << where;
        EXPECT_EQ(r.stretches[0].end, at[k + 1]) << where;
        EXPECT_NE(r.stretches[0].reason.find("from byte " + std::to_string(at[k + 1]) + " on (a damaged size)"),
                  std::string::npos)
            << r.stretches[0].reason;
      }
    }
    // Without --keep-going the walk stops there, in memory as from a file;
    // a conversion that keeps every byte takes the event whole.
    trace_stream plain;
    ASSERT_FALSE(plain.open_memory(bytes));
    entry_reader in_memory(bytes), keeps_all(bytes, false);
    entry e;
    std::size_t read = 0;
    while (plain.next(e) == entry_source::status::entry) ++read;
    EXPECT_EQ(read, k);
    EXPECT_EQ(plain.error().offset, at[k]);
    for (read = 0; in_memory.next(e) == entry_source::status::entry;) ++read;
    EXPECT_EQ(read, k);
    EXPECT_EQ(in_memory.error().offset, at[k]);
    EXPECT_EQ(in_memory.error().message, plain.error().message);
    bool whole = false;
    while (keeps_all.next(e) == entry_source::status::entry)
      whole = whole || (e.offset == at[k] && e.size == size);
    EXPECT_TRUE(whole);
  }

  // Large payloads that hold no entries are events like any other: noise,
  // an id's payloads growing, and one that ends just before whole entries.
  trace_writer w;
  w.assign(1, "/x/a");
  const std::vector<uint8_t> tail = generated(10, 4);
  uint64_t ts = 1000;
  for (const std::size_t n : {300, 700, 5000, 70000}) w.event(1, ts++, noise(n, static_cast<uint32_t>(n)));
  w.assign(2, "/x/b");
  w.event(2, ts++, noise(400, 1));
  std::vector<uint8_t> bytes = w.bytes();
  bytes.insert(bytes.end(), tail.begin() + 16, tail.end());  // its entries, without its header
  const read_result r = read_all(bytes, 4096, false);
  EXPECT_EQ(r.offsets.size(), 7 + boundaries(tail).size() - 1);
  EXPECT_TRUE(r.stretches.empty());
}

// The parallel walk cuts its chunks from the resuming reader: a chunk whose
// entries lie on both sides of a stretch still gives each event its file offset.
TEST(Resync, ParallelChunksAcrossAStretchKeepTheFilesOffsets) {
  const std::vector<trace_library*> libraries = testing::both_libraries();
  const std::vector<uint8_t> good = generated(2000, 5);
  const std::vector<uint64_t> at = boundaries(good);
  std::vector<uint8_t> bytes = good;
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at[900]),
            bytes.begin() + static_cast<std::ptrdiff_t>(at[950]) + 3, 0xEE);
  std::vector<uint64_t> serial;
  {
    trace_stream s;
    s.set_keep_going(true);
    ASSERT_FALSE(s.open_memory(bytes));
    log_sink quiet("t", true);
    trace_walker walker(s, libraries, quiet);
    walk_event ev;
    while (walker.next(ev)) serial.push_back(ev.offset);
    ASSERT_FALSE(walker.error());
    ASSERT_EQ(s.skipped_stretches(), 1u);
  }
  for (const std::size_t chunk_bytes : {std::size_t{1}, std::size_t{5000}, std::size_t{1} << 20}) {
    trace_stream s;
    s.set_keep_going(true);
    ASSERT_FALSE(s.open_memory(bytes, 4096));
    parallel_options options;
    options.workers = 2;
    options.chunk_bytes = chunk_bytes;
    std::vector<uint64_t> got;
    const parallel_result r = walk_parallel(
        s, libraries, options,
        [] {
          return render_each([](const walk_event& ev, trace_walker&, render_block& out) {
            out.notes.push_back(ev.offset);
          });
        },
        [&](rendered_chunk& chunk) {
          got.insert(got.end(), chunk.notes().begin(), chunk.notes().end());
          return true;
        });
    EXPECT_FALSE(r.error) << chunk_bytes;
    EXPECT_EQ(got, serial) << chunk_bytes;
  }
}

class KeepGoing : public testing::svtrace_test {};

TEST_F(KeepGoing, DumpPrintsEveryEventAroundTheStretchAndReportsItOnce) {
  const std::vector<uint8_t> good = generated(3000, 11);
  const std::vector<uint64_t> at = boundaries(good);
  std::vector<uint8_t> damaged = good;
  const uint64_t begin = at[1500], end = at[1515] + 5, resume = boundary_from(at, end);
  ASSERT_LT(resume - begin, 1000u);  // the summary's count without a thousands separator
  const std::vector<uint8_t> junk = noise(end - begin, 4);
  std::copy(junk.begin(), junk.end(), damaged.begin() + static_cast<std::ptrdiff_t>(begin));
  damaged[begin] = 0xEE;
  // The truth: the good trace without the entries the damage touched.
  std::vector<uint8_t> spliced(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(begin));
  spliced.insert(spliced.end(), good.begin() + static_cast<std::ptrdiff_t>(resume), good.end());
  testing::spit(path("damaged.svt"), {damaged.begin(), damaged.end()});
  testing::spit(path("spliced.svt"), {spliced.begin(), spliced.end()});

  const testing::result truth = run({"dump", path("spliced.svt")});
  ASSERT_EQ(truth.code, 0) << truth.err;
  const testing::result plain = run({"dump", path("damaged.svt")});
  EXPECT_EQ(plain.code, 2);
  const testing::result kept = run({"dump", "--keep-going", path("damaged.svt")});
  EXPECT_EQ(kept.code, 0);
  EXPECT_EQ(kept.out, truth.out);
  EXPECT_TRUE(truth.out.starts_with(plain.out));
  const std::string file = path("damaged.svt");
  EXPECT_EQ(kept.err, "svtrace: " + file + ": bytes " + std::to_string(begin) + "\u2013" +
                          std::to_string(resume - 1) + " skipped: unknown entry kind 238\n" +
                          "svtrace: " + file + ": " + std::to_string(resume - begin) +
                          " bytes in 1 damaged stretch skipped\n");
  // --strict: the same output, and the exit status of a fault.
  const testing::result strict = run({"dump", "--keep-going", "--strict", file});
  EXPECT_EQ(strict.code, 2);
  EXPECT_EQ(strict.out, kept.out);
  // Damage over the early assignments leaves events of lost ids that do not
  // decode: --strict still gives the status of a fault, not of those.
  std::vector<uint8_t> early = good;
  std::fill(early.begin() + static_cast<std::ptrdiff_t>(at[10]),
            early.begin() + static_cast<std::ptrdiff_t>(at[30]) + 3, 0xEE);
  testing::spit(path("early.svt"), {early.begin(), early.end()});
  const testing::result lost = run({"dump", "--keep-going", path("early.svt")});
  EXPECT_EQ(lost.code, 0);
  EXPECT_NE(lost.err.find("did not decode: "), std::string::npos) << lost.err;
  EXPECT_EQ(run({"dump", "--keep-going", "--strict", path("early.svt")}).code, 2);
  // Several threads, chunks cut anywhere: the chunks never hold the damage.
  for (const char* chunk : {"1", "700", "100000"}) {
    for (const char* command : {"dump", "stats"}) {
      const testing::result one = run({command, "--keep-going", "-j", "1", file});
      const testing::result many = run({command, "--keep-going", "-j", "2", "--chunk-bytes", chunk, file});
      EXPECT_EQ(many.code, one.code) << command << " " << chunk;
      EXPECT_EQ(many.out, one.out) << command << " " << chunk;
      EXPECT_EQ(many.err, one.err) << command << " " << chunk;
    }
  }
}

// The same damage through the tool: the walk stops at the event without
// --keep-going; with it, the output is the trace without that event, on
// one thread or several.
TEST_F(KeepGoing, AnEventThatTookTheEntriesAfterItIsReportedAndTheyAreRead) {
  const std::vector<uint8_t> good = generated(3000, 11);
  const std::vector<uint64_t> at = boundaries(good);
  std::size_t k = 1000;
  while (good[at[k]] != static_cast<uint8_t>(entry_kind::event)) ++k;
  std::vector<uint8_t> damaged = good;
  damaged[at[k] + 14] ^= 0x20;  // one bit of the size: 8 KiB more
  std::vector<uint8_t> spliced(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at[k]));
  spliced.insert(spliced.end(), good.begin() + static_cast<std::ptrdiff_t>(at[k + 1]), good.end());
  const std::string file = path("grown.svt");
  testing::spit(file, {damaged.begin(), damaged.end()});
  testing::spit(path("spliced.svt"), {spliced.begin(), spliced.end()});

  const testing::result plain = run({"dump", file});
  EXPECT_EQ(plain.code, 2);
  EXPECT_NE(plain.err.find(file + ": byte " + std::to_string(at[k]) + ": event of id "), std::string::npos)
      << plain.err;
  const testing::result truth = run({"dump", path("spliced.svt")});
  ASSERT_EQ(truth.code, 0) << truth.err;
  const testing::result one = run({"dump", "--keep-going", "-j", "1", file});
  EXPECT_EQ(one.code, 0);
  EXPECT_EQ(one.out, truth.out);
  EXPECT_NE(one.err.find("bytes " + std::to_string(at[k]) + "\u2013" + std::to_string(at[k + 1] - 1) +
                         " skipped: event of id "),
            std::string::npos)
      << one.err;
  const testing::result many = run({"dump", "--keep-going", "-j", "2", "--chunk-bytes", "700", file});
  EXPECT_EQ(many.out, one.out);
  EXPECT_EQ(many.err, one.err);
}

}  // namespace
}  // namespace svt
