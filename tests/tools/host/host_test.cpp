// The walker and the logger with both real libraries, in process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/both_libraries.hpp"
#include "tools/host/host.hpp"
#include "tools/host/names.hpp"
#include "tools/input/generate.hpp"
#include "tools/input/trace_file.hpp"
#include "tools/record/printer.hpp"

namespace svt {
namespace {

// Messages the sink printed, captured from a memory stream.
class captured_log {
 public:
  // data_ and size_ are declared before file_, so their initialisers have run by the time
  // open_memstream is given their addresses.
  captured_log() : file_(open_memstream(&data_, &size_)) {}
  // The stream is closed before the buffer is freed, because closing writes the final buffer
  // pointer and size back into data_ and size_; free on a null data_ does nothing if the stream
  // never opened.
  ~captured_log() {
    if (file_) std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  // data_ and size_ are only brought up to date by a flush, so text() flushes before it copies
  // them.
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }
  // Splits on newlines without keeping them: "a\nb\n" and "a\nb" both give {"a", "b"}, and empty
  // text gives no lines at all.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    const std::string all = text();
    for (std::size_t at = 0; at < all.size();) {
      const auto end = all.find('\n', at);
      // On the last piece without a newline, end is npos, and substr clamps the oversized length
      // to the rest of the text.
      out.push_back(all.substr(at, end - at));
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// What a dump would show of each event: name, timestamp, record or raw size.
std::vector<std::string> walk_all(entry_source* source, std::span<const uint8_t> bytes,
                                  log_sink& sink, std::optional<input_error>* error = nullptr) {
  // The sink is attached to both libraries before the walker exists, so messages given while the
  // walker is built or stepped reach the sink.
  const auto libs = testing::both_libraries();
  for (auto* l : libs) sink.attach(*l);
  // With no source, the walk runs over the bytes in memory; otherwise it reads through the source
  // and the bytes are ignored.
  std::unique_ptr<trace_walker> walker =
      source ? std::make_unique<trace_walker>(*source, libs, sink)
             : std::make_unique<trace_walker>(bytes, libs, sink);
  std::vector<std::string> out;
  std::string record;
  const sv_event_printer printer = make_printer(record);
  walk_event ev;
  while (walker->next(ev)) {
    std::string line = std::string(ev.name ? ev.name : "(null)") + " " + std::to_string(ev.timestamp);
    // A null result means no library decoded the event, so the line ends with "raw" and its
    // payload size instead of a record.
    void* decoded = walker->decode(ev);
    if (decoded != nullptr) {
      record.clear();
      // record is cleared first because the printer appends into it; the decoded object is handed
      // back to the walker only after it has been printed.
      ev.descriptor->print(decoded, &printer);
      walker->release(ev, decoded);
      line += " " + record;
    } else {
      line += " raw " + std::to_string(ev.size);
    }
    out.push_back(std::move(line));
  }
  // The walker's error is read only after next() has returned false, so it reflects where the walk
  // stopped.
  if (error) *error = walker->error();
  return out;
}

// A stream walk gives what the in-memory walk gives, though its window is
// refilled many times between a name's assignment and the events that use it
// (the names the libraries keep are the walker's own copies).
TEST(Walker, AStreamWalkMatchesTheInMemoryWalkLongAfterTheAssignments) {
  trace_writer w;
  // The expected count below assumes generate_trace writes 3000 events, then 60000 filler events
  // and the two named events follow.
  generate_trace(w, 3000, 4);
  w.assign(5000, "/pipeline/acquired_output");
  for (int i = 0; i < 60000; ++i) w.event(4000, static_cast<uint64_t>(i), std::vector<uint8_t>(20, 7));
  w.event(5000, 1, std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 2});
  for (int i = 0; i < 5000; ++i) w.assign(6000, "/custom/again");  // a long run of assignments
  w.event(6000, 2, {});
  const auto bytes = w.bytes();
  captured_log quiet_a, quiet_b;
  log_sink sink_a("t", false, quiet_a.file()), sink_b("t", false, quiet_b.file());
  const auto expected = walk_all(nullptr, bytes, sink_a);
  trace_stream stream;
  // A 4096-byte window over a trace of well over a megabyte forces many refills between the
  // assignment of id 5000 and its event.
  ASSERT_FALSE(stream.open_memory(bytes, 4096));
  const auto got = walk_all(&stream, {}, sink_b);
  ASSERT_EQ(got.size(), 3000u + 60000u + 2u);
  EXPECT_EQ(got, expected);
  // The event of id 5000 is at index 3000 + 60000 = 63000; its name, a space and timestamp 1 make
  // exactly 27 characters.
  EXPECT_EQ(got[63000].substr(0, 27), "/pipeline/acquired_output 1");
  // After 5000 assignments of the same name, the empty payload of the last event prints as "raw
  // 0".
  EXPECT_EQ(got.back(), "/custom/again 2 raw 0");
}

TEST(Walker, StopsAtTheSourcesFaultWithItsOffset) {
  trace_writer w;
  w.assign(1, "/pipeline/acquired_output");
  w.event(1, 5, std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 2});
  auto bytes = w.bytes();
  // cut_at is the trace size with only the first event, which is the offset where the second event
  // begins.
  const uint64_t cut_at = bytes.size();
  w.event(1, 6, std::vector<uint8_t>(9, 0));
  bytes = w.bytes();
  // Dropping the last byte truncates the second event, and the 7-byte window makes the stream meet
  // the cut partway through a refill.
  bytes.pop_back();
  trace_stream stream;
  ASSERT_FALSE(stream.open_memory(bytes, 7));
  captured_log log;
  log_sink sink("t", false, log.file());
  std::optional<input_error> error;
  // Only the complete first event is walked; the walk then stops with the error at the start of
  // the truncated event.
  EXPECT_EQ(walk_all(&stream, {}, sink, &error).size(), 1u);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->offset, cut_at);
  EXPECT_NE(error->message.find("truncated event"), std::string::npos);
}

// Faults whose messages are printed: each one once, with nothing from the
// file able to reach the terminal raw, and floods summarised.
TEST(LogSink, PrintsEachFaultOnceSafelyAndSummarisesFloods) {
  struct log_case {
    const char* what;
    std::function<void(trace_writer&)> fill;
    std::size_t lines;      // lines printed in all
    const char* summary;    // text of the last line, or null
  };
  // The name mixes control bytes, an embedded newline that imitates a sink line, and both the
  // single-byte and the two-byte form of 0x9B.
  const std::string evil = "/x\x1b]0;owned\x07\nsvtrace: t: fake line\x9b\xc2\x9b";
  const log_case cases[] = {
      {"one reassignment, given by both libraries",
       [](trace_writer& w) {
         w.assign(2, "/pipeline/acquired_output");
         w.assign(2, "/media_track/frame_failed");
         w.event(2, 1, {});
       },
       1, nullptr},
      {"an unknown id, then two reassignments before one event",
       [](trace_writer& w) {
         w.assign(3, "/a/one");
         w.event(9, 1, {});
         w.assign(3, "/a/two");
         w.assign(3, "/a/three");
         w.event(3, 2, {});
       },
       3, nullptr},
      {"a name that tries to drive the terminal",
       [&](trace_writer& w) {
         w.assign(4, evil);
         w.assign(4, evil);
         w.event(4, 1, {});
       },
       1, nullptr},
      {"one id reassigned a thousand times",
       [](trace_writer& w) {
         for (int i = 0; i < 1001; ++i) w.assign(5, "/pipeline/acquired_output");
         w.event(5, 1, {});
       },
       log_sink::kLinesPerKind + 1, "... and 990 more like this"},
  };
  for (const auto& c : cases) {
    trace_writer w;
    c.fill(w);
    captured_log log;
    {
      // The sink's own name carries an escape sequence too; the check below expects it printed as
      // the literal text backslash, x, 1, b.
      log_sink sink("trace\x1b[2J.svt", false, log.file());
      walk_all(nullptr, w.bytes(), sink);
    }
    const auto lines = log.lines();
    EXPECT_EQ(lines.size(), c.lines) << c.what << ":\n" << log.text();
    for (const std::string& line : lines) {
      // rfind at position 0 returning 0 checks that the line starts with the escaped prefix.
      EXPECT_EQ(line.rfind("svtrace: trace\\x1b[2J.svt: ", 0), 0u) << c.what << ": " << line;
      for (const char ch : line) {
        const auto b = static_cast<unsigned char>(ch);
        // Every byte must be printable in the single-byte sense: at least 0x20, and neither DEL
        // nor 0x9B.
        EXPECT_TRUE(b >= 0x20 && b != 0x7F && b != 0x9B) << c.what << ": " << line;
      }
      EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << c.what;
    }
    if (c.summary) {
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines.back().find(c.summary), std::string::npos) << lines.back();
      // The summary line must also carry the core library's tag and severity ahead of the elided
      // message.
      EXPECT_NE(lines.back().find(": core: error: [buffer_iterator] ..."), std::string::npos)
          << lines.back();
    }
  }
}

// Within one step, a message counts as given once for as many times as the
// library that gave it most often gave it; the order across libraries does
// not matter.
TEST(LogSink, DropsWhatAnotherLibraryGaveInTheSameStepWhateverTheOrder) {
  struct step_case {
    const char* what;
    std::vector<std::pair<int, const char*>> messages;  // library index, text
    std::size_t lines;
  };
  const step_case cases[] = {
      {"A B from one, A B from the other", {{0, "A"}, {0, "B"}, {1, "A"}, {1, "B"}}, 2},
      {"A B from one, B A from the other", {{0, "A"}, {0, "B"}, {1, "B"}, {1, "A"}}, 2},
      {"A A from one, A from the other", {{0, "A"}, {0, "A"}, {1, "A"}}, 2},
      {"A from one, A A from the other", {{0, "A"}, {1, "A"}, {1, "A"}}, 2},
      {"A only from the second", {{1, "A"}}, 1},
  };
  const auto libs = testing::both_libraries();
  for (const auto& c : cases) {
    captured_log log;
    {
      log_sink sink("t", false, log.file());
      for (auto* l : libs) sink.attach(*l);
      // Messages are only compared within one step, so the step is opened before any message is
      // given.
      sink.next_step();
      for (const auto& [which, text] : c.messages) {
        const sv_logger* logger = libs[which]->sv_get_logger();
        const sv_log_message message{SV_SEVERITY_ERROR, "tag", "file.c", "f", 1, text};
        logger->log(logger->user_data, &message);
      }
      // A new step starts, so the "A" given below is printed even though the earlier step already
      // showed it; hence the + 1 in the count.
      sink.next_step();
      const sv_logger* logger = libs[1]->sv_get_logger();
      const sv_log_message again{SV_SEVERITY_ERROR, "tag", "file.c", "f", 1, "A"};
      logger->log(logger->user_data, &again);  // a new step: shown again
    }
    // For example, "A A from one, A from the other" prints 2 lines, because the most any one
    // library gave "A" is twice.
    EXPECT_EQ(log.lines().size(), c.lines + 1) << c.what << ":\n" << log.text();
  }
}

TEST(Names, PoolKeepsOneCopyPerTextAndGroupsByFirstSegment) {
  name_pool pool;
  const char* p = pool.intern("/x");
  // Interning equal text, whether passed as a C string or a std::string, returns the same pointer,
  // and the pool still holds one entry.
  EXPECT_EQ(pool.intern(std::string("/x")), p);
  EXPECT_STREQ(p, "/x");
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(name_group("/pipeline/acquired_output"), "pipeline");
  // A name with only one segment falls into "other", and a null name into "unknown".
  EXPECT_EQ(name_group("/lonely"), "other");
  EXPECT_EQ(name_group(nullptr), "unknown");
}

}  // namespace
}  // namespace svt
