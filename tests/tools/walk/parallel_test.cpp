// The parallel walk against the serial one. For every trace of a table (good,
// messy, faulty, binary and text), the real `svtrace dump`, `stats`, `export`
// and `report` with one thread and with several, in many splits, must give the same bytes on
// stdout, the same lines on stderr and the same exit status. The engine's own
// tests pin file offsets, faults, stopping and a failing renderer. Run under
// the tsan preset as well.
#include <unistd.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/host/host.hpp"
#include "tools/input/generate.hpp"
#include "tools/input/trace_file.hpp"
#include "tools/views/dump_line.hpp"
#include "tools/walk/parallel.hpp"

namespace svt {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string quote(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct run_result {
  std::string out, err;
  int status = -1;
};

std::vector<uint8_t> payload(std::size_t size, uint8_t seed) {
  std::vector<uint8_t> p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(seed + i * 13);
  return p;
}

std::string bytes_of(const std::function<void(trace_writer&)>& fill) {
  trace_writer w;
  fill(w);
  return {w.bytes().begin(), w.bytes().end()};
}

std::string generated(uint64_t events, uint64_t seed) {
  return bytes_of([&](trace_writer& w) { generate_trace(w, events, seed); });
}

// Ids rebound to other names (both ways: known to a library and not), events
// of ids never assigned, events too short to decode, names no library knows,
// and assignments after the last event: everything that makes a library log.
std::string messy() {
  return bytes_of([](trace_writer& w) {
    generate_trace(w, 300, 3);
    for (int round = 0; round < 40; ++round) {
      w.event(900, 1000 + round, payload(8, 1));  // never assigned
      w.assign(5, round % 2 ? "/media_track/frame_produced" : "/custom/unknown_to_both");
      w.event(5, 2000 + round, payload(64, static_cast<uint8_t>(round)));
      w.event(5, 3000 + round, payload(1, 9));  // too short for any record
      w.assign(77, "/pipeline/acquired_output");
      w.event(77, 4000 + round, payload(40, 2));
    }
    w.assign(5, "/stream_flow/encode");
    w.assign(6, "/stream_flow/encode");
  });
}

// Assignments in force of more than a mebibyte (long names no library
// knows), rebound and used on and off: the walk's thread walks the rest of
// such a trace alone.
std::string long_names() {
  return bytes_of([](trace_writer& w) {
    generate_trace(w, 200, 5);
    for (uint32_t id = 100; id < 400; ++id) w.assign(id, "/custom/" + std::string(4000, 'n') + std::to_string(id));
    for (int round = 0; round < 600; ++round) {
      w.event(100 + round % 300, 5000 + round, payload(24, static_cast<uint8_t>(round)));
      w.event(1000, 6000 + round, payload(8, 3));  // never assigned
      if (round % 50 == 0) w.assign(7, round % 100 ? "/pipeline/acquired_output" : "/custom/late");
      w.event(7, 7000 + round, payload(40, 1));
    }
  });
}

std::string with_fault(std::string good, std::size_t at, const std::string& garbage) {
  return good.substr(0, at) + garbage;
}

// The offset of the first entry at or after `at` (an entry boundary).
std::size_t boundary_near(const std::string& trace, std::size_t at) {
  entry_reader reader(std::span(reinterpret_cast<const uint8_t*>(trace.data()), trace.size()));
  entry e;
  while (reader.next(e) == entry_reader::status::entry) {
    if (e.offset >= at) return e.offset;
  }
  return trace.size();
}

struct trace_case {
  const char* name;
  std::string bytes;
};

// A generated session whose times go back and forth: by up to a few times
// the trace's length behind the latest (the timeline places such an event at
// the latest time before it) and sometimes far ahead, within chunks and
// across them. What the report counts per chunk on the workers must land in
// the buckets the serial walk puts each event in.
std::string back_and_forth() {
  const std::string session = generated(2000, 11);
  return bytes_of([&](trace_writer& w) {
    entry_reader in(std::span(reinterpret_cast<const uint8_t*>(session.data()), session.size()));
    entry e;
    uint64_t n = 0;
    while (in.next(e) == entry_reader::status::entry) {
      if (e.kind == entry_kind::id_assignment) {
        w.assign(e.id, std::string_view(e.name, e.name_length));
        continue;
      }
      uint64_t t = e.timestamp;
      if (++n % 7 == 0) t = t > 3'000'000'000 ? t - 3'000'000'000 : 0;
      if (n % 151 == 0) t += 40'000'000'000ull >> (n % 5);
      w.event(e.id, t, std::span(e.data, e.size));
    }
  });
}

std::vector<trace_case> cases() {
  const std::string big = generated(3000, 7);
  const std::string mess = messy();
  return {
      {"generated", big},
      {"one event", generated(1, 1)},
      {"header only", bytes_of([](trace_writer&) {})},
      {"assignments only", bytes_of([](trace_writer& w) {
         w.assign(1, "/pipeline/acquired_output");
         w.assign(1, "/stream_flow/encode");
       })},
      {"messy", mess},
      {"long names", long_names()},
      {"truncated event", big.substr(0, big.size() * 2 / 3)},
      {"unknown kind mid-trace", with_fault(big, boundary_near(big, big.size() / 2), "\x07garbage")},
      {"bad assignment after messages", with_fault(mess, boundary_near(mess, mess.size() * 3 / 4),
                                                   std::string("\x01\x02\x00\x00\x00\x00\x00\x00\x00", 9))},
      {"bad magic", "SVTRACE?" + big.substr(8)},
      {"times back and forth", back_and_forth()},
  };
}

class Parallel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps runs of the same test apart (two builds' suites at once).
    dir_ = ::testing::TempDir() + "parallel_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
           std::to_string(::getpid()) + "/";
    std::system(("rm -rf " + quote(dir_) + " && mkdir -p " + quote(dir_)).c_str());
    for (const char* path : {SVT_CORE_LIBRARY, SVT_MODULE_LIBRARY}) {
      std::string error;
      owned_.push_back(load_library(path, error));
      if (!owned_.back()) throw std::runtime_error(error);
      libraries_.push_back(owned_.back().get());
    }
  }
  void TearDown() override { std::system(("rm -rf " + quote(dir_)).c_str()); }

  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string path = dir_ + name + ".svt";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // svtrace with `args` (already quoted where needed), reading standard
  // input from `feed` through a pipe when it is given.
  // `limit_kib`: the address space it may take (ulimit -v), 0: no limit.
  run_result svtrace(const std::string& args, const std::string& feed = {}, uint64_t limit_kib = 0) const {
    const std::string command = (limit_kib == 0 ? "" : "ulimit -v " + std::to_string(limit_kib) + " && ") +
                                (feed.empty() ? "" : "cat " + quote(feed) + " | ") +
                                quote(SVTRACE_EXE) + " " + args + " >" + quote(dir_ + "stdout") +
                                " 2>" + quote(dir_ + "stderr");
    const int status = std::system(command.c_str());
    return {slurp(dir_ + "stdout"), slurp(dir_ + "stderr"), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

  // `command` on `trace` in each of `splits` gives what it gives with -j 1.
  void expect_serial_output(const std::string& command, const std::string& trace,
                            std::initializer_list<const char*> splits) const {
    const run_result expected = svtrace(command + " -j 1 " + trace);
    ASSERT_NE(expected.status, -1) << command;
    for (const char* split : splits) {
      const run_result got = svtrace(command + " " + split + " " + trace);
      const std::string where = command + " " + split;
      EXPECT_EQ(got.status, expected.status) << where;
      // Not EXPECT_EQ: a difference would print megabytes.
      EXPECT_TRUE(got.out == expected.out)
          << where << ": stdout differs (" << got.out.size() << " against " << expected.out.size() << " bytes)";
      EXPECT_EQ(got.err, expected.err) << where;
    }
  }

  std::string dir_;
  std::vector<std::unique_ptr<trace_library>> owned_;
  std::vector<trace_library*> libraries_;
};

TEST_F(Parallel, ToolGivesTheSerialBytesMessagesAndStatusForAnyJobsAndSplit) {
  struct input {
    std::string name, operand, feed;  // feed: piped to standard input
  };
  std::vector<input> traces;
  for (const trace_case& c : cases()) traces.push_back({c.name, quote(write(c.name, c.bytes)), {}});
  // Streams: the text form and a cut binary trace, read through a pipe.
  const std::string text = dir_ + "messy.txt";
  ASSERT_EQ(svtrace("convert " + traces[4].operand + " -o " + quote(text)).status, 0);
  traces.push_back({"messy, text form on a pipe", "-", text});
  traces.push_back({"truncated event on a pipe", "-", dir_ + "truncated event.svt"});

  const char* commands[] = {
      "dump",
      "dump --strict --name '/pipeline/*' --name '/custom/*' --name '/nosuch' --from 1us",
      "dump --where 'ts > 2010 && name ~ \"/media_track/*\"'",
      "stats",
      "stats --json --exclude '/media_track/*' --to +3ms",
      "stats --by stream",
      "stats --by module --json --max-frames-in-flight 2",
      "export --chrome",
      "export --chrome --absolute --max-open-spans 3 --name '/pipeline/*' --name '/stream_flow/*'",
      "report -o -",
      // The first event walked is not the trace's first.
      "report -o - --name '/pipeline/*' --name '/custom/*' --buckets 9",
  };
  // From a chunk per event (the smallest chunk is one event) to one chunk.
  const char* splits[] = {"-j 2 --chunk-bytes 1", "-j 3 --chunk-bytes 700", "-j 2 --chunk-bytes 4096",
                          "-j 4"};
  for (const input& in : traces) {
    for (const char* command : commands) {
      const run_result expected = svtrace(std::string(command) + " -j 1 " + in.operand, in.feed);
      for (const char* split : splits) {
        const run_result got = svtrace(std::string(command) + " " + split + " " + in.operand, in.feed);
        const std::string where = in.name + ": " + command + " " + split;
        EXPECT_EQ(got.status, expected.status) << where;
        EXPECT_EQ(got.out, expected.out) << where;
        EXPECT_EQ(got.err, expected.err) << where;
      }
    }
  }
}

// One id bound to /x/aaaa and then to /x/bbbb, round after round, with
// payloads large enough that a chunk holds only a few events: the names a
// chunk's walker lends are freed with it, and the next chunk's walker may lend
// another name at the same address. Nothing keyed by a name's address may
// outlive its chunk.
std::string rebound_ids(int rounds) {
  return bytes_of([&](trace_writer& w) {
    for (int round = 0; round < rounds; ++round) {
      const uint64_t t = 1000 + 10 * static_cast<uint64_t>(round);
      w.assign(1, "/x/aaaa");
      w.event(1, t, payload(40000, static_cast<uint8_t>(round)));
      w.event(1, t + 1, payload(100, 1));
      w.assign(1, "/x/bbbb");
      w.event(1, t + 2, payload(40000, static_cast<uint8_t>(round + 1)));
    }
  });
}

// More than a mebibyte of names in force (the walk's thread walks the rest
// alone), then events no library decodes whose payloads are larger than the
// reader's window: their hex must come from the event, not from whatever the
// window holds by the time the output is laid out.
std::string long_names_and_large_payloads() {
  return bytes_of([](trace_writer& w) {
    generate_trace(w, 100, 4);
    for (uint32_t id = 100; id < 400; ++id) w.assign(id, "/custom/" + std::string(4000, 'n') + std::to_string(id));
    for (int round = 0; round < 6; ++round) {
      w.event(100 + round, 5000 + round, payload(300 * 1024 + round, static_cast<uint8_t>(round)));
      w.event(3, 6000 + round, payload(20, 2));
    }
  });
}

TEST_F(Parallel, ReboundIdsAndPayloadsLargerThanTheWindowGiveTheSerialOutput) {
  const std::string rebound = quote(write("rebound", rebound_ids(60)));
  const std::string large = quote(write("large", long_names_and_large_payloads()));
  // The selection itself, against the trace's construction: two /x/aaaa events a round.
  const run_result serial = svtrace("dump -j 1 --where \"name == '/x/aaaa'\" " + rebound);
  ASSERT_EQ(serial.status, 0) << serial.err;
  EXPECT_EQ(std::count(serial.out.begin(), serial.out.end(), '\n'), 120);
  const struct {
    const std::string& trace;
    const char* command;
  } runs[] = {
      {rebound, "dump --where \"name == '/x/aaaa'\""},
      {rebound, "stats --where \"name == '/x/bbbb'\""},
      {rebound, "export --chrome --where \"name ~ '/x/a*'\""},
      {rebound, "report -o - --where \"name == '/x/aaaa'\""},
      {large, "export --chrome"},
      {large, "dump"},
      {large, "report -o -"},
  };
  for (const auto& r : runs)
    expect_serial_output(r.command, r.trace, {"-j 2 --chunk-bytes 1", "-j 3 --chunk-bytes 60000", "-j 2 --chunk-bytes 1000000"});
}

// A thousand ids bound to 4 KiB names before the first event, as a trace of
// many long names is made: the assignments in force outgrow what a chunk may
// replay before any event has fixed the time window, and the walk's thread
// walks the rest from the chunk where that happened. Some ids are bound
// again later to names the libraries know.
std::string many_long_names() {
  return bytes_of([](trace_writer& w) {
    for (uint32_t id = 0; id < 1000; ++id)
      w.assign(id, "/custom/n" + std::to_string(id) + "/" + std::string(4080, 'n'));
    for (uint32_t id = 0; id < 1000; ++id) {
      w.event(id, 1000 + 3 * id, payload(16, static_cast<uint8_t>(id)));
      if (id % 100 == 0) w.assign(id / 100, "/pipeline/acquired_output");
      w.event(id / 100, 1001 + 3 * id, payload(40, 7));
    }
  });
}

// Payloads no library decodes and too large to be copied into a chunk: first
// in the trace, amid ordinary events, of an id never assigned, and last. Each
// is walked from the reader's window by the walk's thread, between the
// chunks before and after it.
std::string large_payloads() {
  return bytes_of([](trace_writer& w) {
    w.assign(900, "/custom/blob");
    w.event(900, 10, payload((std::size_t{2} << 20) + 1, 3));
    generate_trace(w, 300, 8);
    w.event(900, 1000000, payload(std::size_t{16} << 20, 5));
    w.event(901, 1000001, payload((std::size_t{1} << 20) + 7, 6));  // never assigned
    w.event(3, 1000002, payload(20, 2));
    w.event(900, 1000003, payload((std::size_t{3} << 20) + 5, 9));
  });
}

TEST_F(Parallel, ManyLongNamesAndPayloadsTooLargeToCopyGiveTheSerialOutput) {
  const std::string names = quote(write("names", many_long_names()));
  const std::string large = quote(write("large", large_payloads()));
  const struct {
    const std::string& trace;
    const char* command;
  } runs[] = {
      {names, "dump"},
      {names, "dump --from 1us --to +2us"},
      {names, "stats"},
      {names, "stats --json --sort count"},
      {names, "export --chrome"},
      {large, "dump"},
      {large, "dump --name '/custom/*'"},
      {large, "stats"},
      {large, "export --chrome"},
      {large, "report -o -"},
  };
  for (const auto& r : runs) expect_serial_output(r.command, r.trace, {"-j 2 --chunk-bytes 1", "-j 3 --chunk-bytes 60000", "-j 2"});
  // The window against the trace's construction: the first event is at 1000,
  // so [2000, 4000] holds the events at 1000 + 3 id from id 334 on and those
  // at 1001 + 3 id from id 333 on.
  const run_result windowed = svtrace("dump -j 2 --chunk-bytes 1 --from 1us --to +2us " + names);
  EXPECT_EQ(std::count(windowed.out.begin(), windowed.out.end(), '\n'), 666 + 667) << windowed.err;
}

// Under a limit on the address space: with room for a large payload once and
// a margin, every command gets through on one thread and on two (none holds
// the payload twice, nor its hex whole); without room for it, each names the
// event's entry, not the start of a chunk or the end of the event.
TEST_F(Parallel, APayloadIsHeldOnceAndOneThatCannotBeIsNamedByItsEntryOffset) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit under ulimit -v";
#endif
  constexpr uint64_t kMiB = 1024;  // in KiB, ulimit's unit
  constexpr uint32_t kPayload = uint32_t{96} << 20;
  const std::string head = bytes_of([](trace_writer& w) {
    w.assign(1, "/custom/blob");
    w.assign(2, "/custom/small");
    w.event(2, 10, payload(4, 1));
  });
  const std::string last = bytes_of([](trace_writer& w) { w.event(2, 30, payload(4, 2)); }).substr(kHeaderSize);
  const uint64_t offset = head.size();
  const std::string path = dir_ + "large.svt";
  {
    // The event's kind, id, timestamp and size (little-endian); its payload is a hole (zeros).
    const uint32_t id = 1;
    const uint64_t timestamp = 20;
    std::string fixed(1, '\x02');
    fixed.append(reinterpret_cast<const char*>(&id), 4);
    fixed.append(reinterpret_cast<const char*>(&timestamp), 8);
    fixed.append(reinterpret_cast<const char*>(&kPayload), 4);
    std::ofstream out(path, std::ios::binary);
    out << head << fixed;
    out.seekp(static_cast<std::streamoff>(offset + fixed.size() + kPayload));
    out << last;
  }
  // What a run takes without the payload, as a base for the limits.
  const std::string tiny = quote(write("tiny", head));
  uint64_t base = 16 * kMiB;
  while (base < 1024 * kMiB && svtrace("dump -j 2 " + tiny, {}, base).status != 0) base += 8 * kMiB;
  ASSERT_LT(base, 1024 * kMiB);
  base += 32 * kMiB;
  const uint64_t payload_kib = kPayload / 1024;
  const std::string named = "byte " + std::to_string(offset) + ": out of memory";
  for (const char* command : {"dump", "export --chrome", "stats", "report"}) {
    for (const char* jobs : {"-j 1", "-j 2"}) {
      const std::string args = std::string(command) + " " + jobs + " -o /dev/null " + quote(path);
      const run_result held = svtrace(args, {}, base + payload_kib + payload_kib / 2);
      EXPECT_EQ(held.status, 0) << args << ": " << held.err;
      const run_result refused = svtrace(args, {}, base + payload_kib / 2);
      EXPECT_EQ(refused.status, 1) << args;
      EXPECT_NE(refused.err.find(named), std::string::npos) << args << ": " << refused.err;
      const std::size_t first = refused.err.find("out of memory");
      EXPECT_EQ(refused.err.find("out of memory", first + 1), std::string::npos) << args << ": " << refused.err;
    }
  }
}

// Offsets go through the renderer's notes, which reach the consumer with their chunk.
TEST_F(Parallel, EventOffsetsAreTheFilesAndFaultsComeWithTheSerialWalksOffset) {
  const std::string bytes = with_fault(messy(), boundary_near(messy(), 9000), "\x09");
  const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::vector<uint64_t> expected;
  log_sink quiet("t", true);
  {
    trace_walker walker(span, libraries_, quiet);
    walk_event ev;
    while (walker.next(ev)) expected.push_back(ev.offset);
    ASSERT_TRUE(walker.error());
    EXPECT_EQ(walker.error()->offset, boundary_near(messy(), 9000));
  }
  for (const std::size_t chunk_bytes : {std::size_t{1}, std::size_t{300}, std::size_t{1} << 20}) {
    std::vector<uint64_t> got;
    parallel_options options;
    options.workers = 3;
    options.chunk_bytes = chunk_bytes;
    const parallel_result r = walk_parallel(
        span, libraries_, options,
        [] {
          return render_each([](const walk_event& ev, trace_walker&, render_block& out) {
            out.notes.push_back(ev.offset);
          });
        },
        [&](rendered_chunk& chunk) {
          got.insert(got.end(), chunk.notes().begin(), chunk.notes().end());
          EXPECT_EQ(chunk.notes().size(), chunk.events);
          return true;
        });
    EXPECT_EQ(got, expected) << chunk_bytes;
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->offset, boundary_near(messy(), 9000));
    EXPECT_EQ(r.error->message, "unknown entry kind 9");
    EXPECT_EQ(r.events, expected.size());
  }
}

TEST_F(Parallel, StopsWhenTheConsumerSaysSoAndReportsAThrowingRenderer) {
  const std::string bytes = generated(5000, 2);
  const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  parallel_options options;
  options.chunk_bytes = 512;
  int consumed = 0;
  const parallel_result stopped = walk_parallel(
      span, libraries_, options,
      [] { return render_each([](const walk_event&, trace_walker&, render_block& out) { out.put('x'); }); },
      [&](rendered_chunk&) { return ++consumed < 3; });
  EXPECT_TRUE(stopped.stopped);
  EXPECT_EQ(consumed, 3);
  EXPECT_FALSE(stopped.error);

  uint64_t seen = 0;
  const sv_logger* before = libraries_[0]->sv_get_logger();
  const parallel_result failed = walk_parallel(
      span, libraries_, options,
      [] {
        return render_each([](const walk_event& ev, trace_walker&, render_block&) {
          if (ev.timestamp % 97 == 5) throw std::runtime_error("renderer gave up");
        });
      },
      [&](rendered_chunk& chunk) {
        seen += chunk.events;
        return true;
      });
  ASSERT_TRUE(failed.failure);
  EXPECT_EQ(*failed.failure, "renderer gave up");
  EXPECT_EQ(failed.events, seen);
  EXPECT_LT(seen, 5000u);
  EXPECT_EQ(libraries_[0]->sv_get_logger(), before);  // the library's logger is back
}

}  // namespace
}  // namespace svt
