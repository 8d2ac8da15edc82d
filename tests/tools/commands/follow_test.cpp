// --follow against a writer that is still writing: the real svtrace, started
// as a child process, must print each piece soon after it is written (also one that ends inside an entry), never twice, finish cleanly
// on SIGINT or after --idle-exit, and say so when the file is cut or replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/svtrace_run.hpp"
#include "tools/input/generate.hpp"
#include "tools/input/trace_file.hpp"

extern char** environ;

namespace svt::testing {
namespace {

using namespace std::chrono_literals;

class Follow : public svtrace_test {
 protected:
  void TearDown() override {
    if (pid_ > 0) {  // a failed assertion left it running
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    svtrace_test::TearDown();
  }

  // Starts svtrace with `args`, stdout and stderr to files of the test's folder.
  void start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{SVTRACE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(posix_spawn(&pid_, raw[0], &files, nullptr, raw.data(), environ), 0);
    posix_spawn_file_actions_destroy(&files);
  }

  // The child's exit status, waiting at most `limit`; -1 when it is still running.
  int wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return exit_status(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  std::size_t lines_out() const {
    const std::string text = slurp(path("out"));
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // Waits at most `limit` for the output to reach `lines`.
  bool reaches(std::size_t lines, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (lines_out() < lines) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  pid_t pid_ = -1;
};

std::string generated(uint64_t events, uint64_t seed) {
  trace_writer w;
  generate_trace(w, events, seed);
  return {w.bytes().begin(), w.bytes().end()};
}

// Offsets just after each event of `trace`, in order.
std::vector<std::size_t> event_ends(const std::string& trace) {
  std::vector<std::size_t> ends;
  entry_reader reader(std::span(reinterpret_cast<const uint8_t*>(trace.data()), trace.size()));
  entry e;
  while (reader.next(e) == entry_reader::status::entry)
    if (e.kind == entry_kind::event) ends.push_back(static_cast<std::size_t>(e.offset + entry_size(e)));
  return ends;
}

TEST_F(Follow, PrintsEachPieceWithinASecondAndEndsCleanlyOnSigint) {
  const std::string trace = generated(300, 3);
  const auto ends = event_ends(trace);
  const std::string live = path("live.svt");
  FILE* f = std::fopen(live.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  start({"dump", "--follow", live});
  // Pieces: the header alone, then up to an event, into the middle of the
  // next entry, the rest of that entry, and the remainder.
  const std::size_t cuts[] = {0, 16, ends[40], ends[41] - 3, ends[120], trace.size()};
  const std::size_t events_at[] = {0, 0, 41, 41, 121, 300};
  for (std::size_t i = 1; i < std::size(cuts); ++i) {
    std::fwrite(trace.data() + cuts[i - 1], 1, cuts[i] - cuts[i - 1], f);
    std::fflush(f);
    // The tool wakes within 100 ms of a write (inotify, or its polling
    // interval); the bound leaves room for a loaded machine or a sanitizer.
    EXPECT_TRUE(reaches(events_at[i], 2000ms)) << "piece " << i << ": " << lines_out() << " lines";
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(lines_out(), events_at[i]) << "piece " << i;  // nothing early, nothing twice
  }
  std::fclose(f);
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  EXPECT_EQ(wait_exit(5000ms), 0) << slurp(path("err"));
  spit(path("whole.svt"), trace);
  EXPECT_EQ(slurp(path("out")), run({"dump", path("whole.svt")}).out);
}

TEST_F(Follow, EndsAfterIdleTimeAndSaysWhenTheFileIsCutOrReplaced) {
  const std::string trace = generated(200, 4);
  spit(path("a.svt"), trace);
  start({"stats", "--follow", "--idle-exit", "300ms", path("a.svt"), "-o", path("stats.txt")});
  EXPECT_EQ(wait_exit(5000ms), 0) << slurp(path("err"));
  EXPECT_EQ(slurp(path("stats.txt")), run({"stats", path("a.svt")}).out);

  struct change {
    const char* name;
    void (*apply)(const std::string& file, const std::string& other);
    const char* message;
  };
  const change changes[] = {
      {"cut", [](const std::string& file, const std::string&) { ASSERT_EQ(::truncate(file.c_str(), 100), 0); },
       "cut to 100 bytes"},
      {"replaced",
       [](const std::string& file, const std::string& other) { ASSERT_EQ(::rename(other.c_str(), file.c_str()), 0); },
       "replaced or removed"},
  };
  for (const change& c : changes) {
    spit(path("b.svt"), trace);
    spit(path("other.svt"), trace);
    start({"dump", "--follow", path("b.svt")});
    ASSERT_TRUE(reaches(200, 2000ms)) << c.name;
    c.apply(path("b.svt"), path("other.svt"));
    EXPECT_EQ(wait_exit(5000ms), 2) << c.name;
    EXPECT_NE(slurp(path("err")).find(c.message), std::string::npos) << c.name << ": " << slurp(path("err"));
  }
}

}  // namespace
}  // namespace svt::testing
