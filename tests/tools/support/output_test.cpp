// output: a file appears whole or not at all, the first failed write stops
// everything, memory stays bounded; same_file and the standard descriptors.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tools/support/output.hpp"

namespace svt {
namespace {

class Output : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "output_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
           std::to_string(::getpid()) + "/";
    std::system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'").c_str());
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string path(const std::string& name) const { return dir_ + name; }
  std::string slurp(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void spit(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  // Names in the folder, hidden ones (temporary files) included.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    std::string command = "ls -A '" + dir_ + "'";
    std::FILE* p = ::popen(command.c_str(), "r");
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      std::string name = line;
      if (!name.empty() && name.back() == '\n') name.pop_back();
      names.push_back(name);
    }
    ::pclose(p);
    return names;
  }
  std::string dir_;
};

// How a run ends and what the destination holds afterwards.
TEST_F(Output, AFileAppearsWholeOnCommitAndIsUntouchedOtherwise) {
  enum class ending { commit, abandon, destructor, exception };
  struct ending_case {
    const char* what;
    ending how;
    bool replaced;
  };
  const ending_case cases[] = {
      {"commit", ending::commit, true},
      {"abandon", ending::abandon, false},
      {"returned normally", ending::destructor, true},
      {"left by an exception", ending::exception, false},
  };
  for (const auto& c : cases) {
    spit("out.txt", "old contents\n");
    ::chmod(path("out.txt").c_str(), 0640);
    try {
      output out;
      std::string error;
      ASSERT_TRUE(out.open(path("out.txt"), error)) << error;
      for (int i = 0; i < 20000; ++i) {
        out.text() += "line " + std::to_string(i) + "\n";
        out.maybe_flush();
      }
      // Until the end, the old file is there as it was.
      EXPECT_EQ(slurp("out.txt"), "old contents\n") << c.what;
      EXPECT_EQ(listing().size(), 2u) << c.what;  // the file and one temporary file
      if (c.how == ending::commit) {
        EXPECT_TRUE(out.commit(error)) << error;
      }
      if (c.how == ending::abandon) out.abandon();
      if (c.how == ending::exception) throw std::runtime_error("stop");
    } catch (const std::runtime_error&) {
    }
    const std::string now = slurp("out.txt");
    if (c.replaced) {
      EXPECT_EQ(now.substr(0, 7), "line 0\n") << c.what;
      EXPECT_EQ(now.size(), 208890u) << c.what;
      struct stat st {};
      ::stat(path("out.txt").c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, 0640u) << c.what << ": keeps the old file's mode";
    } else {
      EXPECT_EQ(now, "old contents\n") << c.what;
    }
    EXPECT_EQ(listing(), std::vector<std::string>{"out.txt"}) << c.what << ": no temporary file left";
  }
}

TEST_F(Output, ASymbolicLinkKeepsPointingAtTheReplacedFile) {
  spit("target.txt", "old\n");
  ASSERT_EQ(::symlink("target.txt", path("link").c_str()), 0);
  {
    output out;
    std::string error;
    ASSERT_TRUE(out.open(path("link"), error)) << error;
    out.text() = "new\n";
    ASSERT_TRUE(out.commit(error)) << error;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(slurp("target.txt"), "new\n");
  std::string error;
  if (::geteuid() != 0) {  // root may write anything
    spit("locked.txt", "keep\n");
    ::chmod(path("locked.txt").c_str(), 0444);
    output locked;
    EXPECT_FALSE(locked.open(path("locked.txt"), error));
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
  }
  output nowhere;
  EXPECT_FALSE(nowhere.open(path("no/such/folder/out"), error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
  EXPECT_FALSE(nowhere.open(dir_, error));
}

// The first failed write turns failed() on and drops all later text; one
// message names the destination and the reason. Destinations: a full device
// and a pipe whose reader has gone (with SIGPIPE ignored).
TEST_F(Output, TheFirstFailedWriteStopsEverything) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  struct failing_case {
    const char* what;
    std::string path;
    const char* reason;
  };
  const failing_case cases[] = {
      {"/dev/full", "/dev/full", "cannot write /dev/full: No space left on device"},
      {"a pipe without reader", "/dev/fd/" + std::to_string(fds[1]), "Broken pipe"},
  };
  for (const auto& c : cases) {
    output out;
    std::string error;
    ASSERT_TRUE(out.open(c.path, error)) << c.what << ": " << error;
    int appended = 0;
    while (!out.failed() && appended < 1000000) {
      out.text() += "0123456789abcdef\n";
      out.maybe_flush();
      ++appended;
    }
    EXPECT_TRUE(out.failed()) << c.what;
    EXPECT_LT(appended, 40000) << c.what << ": stops at the first full block";
    out.text() += "more";
    out.maybe_flush();
    EXPECT_FALSE(out.flush());
    EXPECT_NE(out.failure_message().find(c.reason), std::string::npos) << out.failure_message();
    EXPECT_FALSE(out.commit(error));
  }
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(Output, HexOfAnyPayloadIsWrittenInBoundedBlocks) {
  std::vector<uint8_t> payload(5 << 20);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  output out;
  std::string error;
  ASSERT_TRUE(out.open(path("hex"), error));
  out.text() = "{\"hex\": \"";
  out.append_hex(payload.data(), payload.size());
  EXPECT_LE(out.text().capacity(), 4 * output::kFlushSize);  // never the 10 MiB of digits at once
  out.text() += "\"}\n";
  ASSERT_TRUE(out.commit(error));
  const std::string text = slurp("hex");
  ASSERT_EQ(text.size(), 9 + 2 * payload.size() + 3);
  static const char digits[] = "0123456789abcdef";
  for (std::size_t i : {std::size_t{0}, std::size_t{12345}, payload.size() - 1}) {
    EXPECT_EQ(text[9 + 2 * i], digits[payload[i] >> 4]);
    EXPECT_EQ(text[9 + 2 * i + 1], digits[payload[i] & 15]);
  }
  // A record can be taken back until part of it has been written.
  output again;
  ASSERT_TRUE(again.open(path("marks"), error));
  again.text() = "kept\n";
  again.mark();
  again.text() += "{\"half";
  EXPECT_TRUE(again.rewind_to_mark());
  again.mark();
  again.append_hex(payload.data(), payload.size());
  EXPECT_FALSE(again.rewind_to_mark());
  again.abandon();
}

TEST_F(Output, SameFileSeesThroughLinksAndStandardStreams) {
  spit("trace.svt", "x");
  spit("other.svt", "y");
  ASSERT_EQ(::symlink("trace.svt", path("soft").c_str()), 0);
  ASSERT_EQ(::link(path("trace.svt").c_str(), path("hard").c_str()), 0);
  struct same_case {
    std::string input, output;
    bool same;
  };
  const same_case cases[] = {
      {path("trace.svt"), path("trace.svt"), true},
      {path("trace.svt"), path("soft"), true},
      {path("trace.svt"), path("hard"), true},
      {path("trace.svt"), dir_ + "./trace.svt", true},
      {path("trace.svt"), path("other.svt"), false},
      {path("trace.svt"), path("new.json"), false},
      {"/dev/null", "/dev/null", false},  // two uses of a device are no conflict
  };
  for (const auto& c : cases) EXPECT_EQ(same_file(c.input, c.output), c.same) << c.input << " -> " << c.output;
  const int fd = ::open(path("trace.svt").c_str(), O_RDONLY);
  EXPECT_TRUE(same_file(fd, path("soft")));
  EXPECT_FALSE(same_file(fd, path("other.svt")));
  ::close(fd);
}

// With stderr (and the others) closed, the next file opened would become
// fd 2 and receive the messages; after ensure_standard_descriptors it does not.
TEST(StandardDescriptors, ClosedOnesAreFilledSoFilesNeverTakeTheirPlace) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(0);
    ::close(2);
    if (!ensure_standard_descriptors()) ::_exit(10);
    const int fd = ::open("/dev/null", O_WRONLY);
    if (fd <= 2) ::_exit(11);
    if (::fcntl(0, F_GETFD) == -1 || ::fcntl(2, F_GETFD) == -1) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A signal ends the process and takes every temporary output with it, from
// whichever thread it lands on; one inherited as ignored stays ignored.
TEST_F(Output, ASignalRemovesTheTemporaryFilesAndEndsTheProcessByIt) {
  struct signal_case {
    const char* what;
    int signal;
    bool ignored_before;  // as nohup leaves SIGHUP
  };
  const signal_case cases[] = {
      {"on the main thread", SIGTERM, false},
      {"on another thread", SIGINT, false},
      {"ignored", SIGHUP, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    spit("kept", "before\n");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(c.signal, c.ignored_before ? SIG_IGN : SIG_DFL);
      remove_temporary_outputs_on_signals();
      output a, b;
      std::string error;
      if (!a.open(path("kept"), error) || !b.open(path("new"), error)) ::_exit(10);
      a.text() = "half of it";
      a.flush();
      if (c.signal == SIGINT) {
        std::thread([&] { ::raise(c.signal); }).join();  // the handler runs on this thread
      } else {
        ::raise(c.signal);
      }
      ::usleep(200000);  // a forwarded signal arrives meanwhile
      a.abandon();
      b.abandon();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (c.ignored_before) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    }
    EXPECT_EQ(listing(), std::vector<std::string>{"kept"});
    EXPECT_EQ(slurp("kept"), "before\n");
  }
}

}  // namespace
}  // namespace svt
