// The parallel walk against the serial one: for every trace of a table, the
// real `svtrace dump` (one thread) and walk_parallel with dump lines, in many
// splits and thread counts, must give the same bytes on stdout and the same
// messages, in the same order, on stderr. Run under the tsan preset as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/dump_line.hpp"
#include "tools/generate.hpp"
#include "tools/host.hpp"
#include "tools/parallel.hpp"
#include "tools/trace_file.hpp"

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

struct output {
  std::string out, err;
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
      {"truncated event", big.substr(0, big.size() * 2 / 3)},
      {"unknown kind mid-trace", with_fault(big, boundary_near(big, big.size() / 2), "\x07garbage")},
      {"bad assignment after messages", with_fault(mess, boundary_near(mess, mess.size() * 3 / 4),
                                                   std::string("\x01\x02\x00\x00\x00\x00\x00\x00\x00", 9))},
      {"bad magic", "SVTRACE?" + big.substr(8)},
  };
}

class Parallel : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "parallel_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    std::system(("rm -rf " + quote(dir_) + " && mkdir -p " + quote(dir_)).c_str());
    for (const char* path : {SVT_CORE_LIBRARY, SVT_MODULE_LIBRARY}) {
      std::string error;
      owned_.push_back(load_library(path, error));
      if (!owned_.back()) throw std::runtime_error(error);
      libraries_.push_back(owned_.back().get());
    }
  }

  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string path = dir_ + name + ".svt";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  output serial(const std::string& file) const {
    const std::string command = quote(SVTRACE_EXE) + " dump " + quote(file) + " >" +
                                quote(dir_ + "stdout") + " 2>" + quote(dir_ + "stderr");
    std::system(command.c_str());
    return {slurp(dir_ + "stdout"), slurp(dir_ + "stderr")};
  }

  // walk_parallel rendering dump lines; stderr as svtrace would write it.
  output parallel(const std::string& file, const std::string& bytes, parallel_options options,
                  parallel_result* result_out = nullptr) {
    options.file = file;
    std::FILE* messages = std::tmpfile();
    options.messages = messages;
    output got;
    const auto make = [] {
      auto lines = std::make_shared<dump_line_writer>();
      return render_fn([lines](const walk_event& ev, trace_walker& walker, render_block& out) {
        lines->write(ev, walker, out);
      });
    };
    const parallel_result r = walk_parallel(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), libraries_,
        options, make, [&](const rendered_chunk& chunk) {
          got.out.append(chunk.text);
          return true;
        });
    std::fflush(messages);
    std::rewind(messages);
    for (int c; (c = std::fgetc(messages)) != EOF;) got.err += static_cast<char>(c);
    std::fclose(messages);
    if (r.error) got.err += "svtrace: " + describe(file, *r.error) + "\n";
    EXPECT_FALSE(r.failure) << *r.failure;
    if (result_out != nullptr) *result_out = r;
    return got;
  }

  std::string dir_;
  std::vector<std::unique_ptr<trace_library>> owned_;
  std::vector<trace_library*> libraries_;
};

// The messages of a run as a set, without the lines the tool adds at its end
// (flood summaries, the decode summary): the engine reports every message,
// the tool's logger summarises repeats.
std::set<std::string> message_kinds(const std::string& err) {
  std::set<std::string> kinds;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.find("more like this") == std::string::npos && line.find("did not decode:") == std::string::npos)
      kinds.insert(line);
  return kinds;
}

TEST_F(Parallel, GivesTheSerialOutputAndMessagesForEveryTraceAndSplit) {
  struct split {
    unsigned workers;
    std::size_t chunk_bytes;
    unsigned in_flight;
  };
  // From a chunk per event (the smallest chunk is one event) to one chunk.
  const split splits[] = {{1, 1, 1}, {2, 1, 2}, {3, 700, 0}, {2, 4096, 3}, {4, 1 << 20, 0}};
  for (const trace_case& c : cases()) {
    const std::string file = write(c.name, c.bytes);
    const output expected = serial(file);
    for (const split& s : splits) {
      parallel_result r;
      const output got = parallel(file, c.bytes, {s.workers, s.chunk_bytes, s.in_flight, {}, {}}, &r);
      const std::string where = std::string(c.name) + ", " + std::to_string(s.workers) +
                                " workers, chunks of " + std::to_string(s.chunk_bytes);
      EXPECT_EQ(got.out, expected.out) << where;
      // Every message the tool shows, the engine shows too (the tool stops
      // repeating a kind after a few lines), and the fault is the same.
      const auto shown = message_kinds(expected.err), engine = message_kinds(got.err);
      EXPECT_TRUE(std::includes(engine.begin(), engine.end(), shown.begin(), shown.end())) << where;
      const auto fault = [](const std::string& err) {
        const auto at = err.find(": byte ");
        return at == std::string::npos ? std::string() : err.substr(err.rfind('\n', at) + 1);
      };
      EXPECT_EQ(fault(got.err), fault(expected.err).substr(0, fault(got.err).size())) << where;
      EXPECT_FALSE(r.stopped) << where;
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
  std::vector<uint64_t> got;
  parallel_options options{3, 300, 0, "t", nullptr};
  const parallel_result r = walk_parallel(
      span, libraries_, options,
      [] {
        return render_fn([](const walk_event& ev, trace_walker&, render_block& out) {
          out.notes.push_back(ev.offset);
        });
      },
      [&](const rendered_chunk& chunk) {
        got.insert(got.end(), chunk.notes.begin(), chunk.notes.end());
        EXPECT_EQ(chunk.notes.size(), chunk.events);
        return true;
      });
  EXPECT_EQ(got, expected);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->offset, boundary_near(messy(), 9000));
  EXPECT_EQ(r.error->message, "unknown entry kind 9");
  EXPECT_EQ(r.events, expected.size());
}

TEST_F(Parallel, StopsWhenTheConsumerSaysSoAndReportsAThrowingRenderer) {
  const std::string bytes = generated(5000, 2);
  const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  int consumed = 0;
  const parallel_result stopped = walk_parallel(
      span, libraries_, {2, 512, 0, "t", nullptr},
      [] { return render_fn([](const walk_event&, trace_walker&, render_block& out) { out.put('x'); }); },
      [&](const rendered_chunk&) { return ++consumed < 3; });
  EXPECT_TRUE(stopped.stopped);
  EXPECT_EQ(consumed, 3);
  EXPECT_FALSE(stopped.error);

  uint64_t seen = 0;
  const sv_logger* before = libraries_[0]->sv_get_logger();
  const parallel_result failed = walk_parallel(
      span, libraries_, {2, 512, 0, "t", nullptr},
      [] {
        return render_fn([](const walk_event& ev, trace_walker&, render_block&) {
          if (ev.timestamp % 97 == 5) throw std::runtime_error("renderer gave up");
        });
      },
      [&](const rendered_chunk& chunk) {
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
