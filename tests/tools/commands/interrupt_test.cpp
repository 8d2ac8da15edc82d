// Runs ended by a signal: the real svtrace, stopped part-way through a trace,
// leaves no temporary file and an existing output as it was, and ends by the
// signal (status 128 + N in a shell). A FIFO that is fed part of a trace and
// then kept open holds each command mid-walk, so the signal always lands
// while the temporary output exists.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/svtrace_run.hpp"

namespace {

using namespace std::chrono_literals;
using svt::testing::result;
using svt::testing::slurp;
using svt::testing::spit;

class Interrupted : public svt::testing::svtrace_test {
 protected:
  // Starts svtrace with the signals it is tested with at their defaults (a
  // test runner may have started us with some ignored).
  pid_t spawn(const std::vector<std::string>& args) const {
    const std::string out = path("stdout"), err = path("stderr");
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(s, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const int in = ::open("/dev/null", O_RDONLY);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>(SVTRACE_EXE)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(SVTRACE_EXE, argv.data());
      ::_exit(127);
    }
    return pid;
  }

  // Polls `ready` for up to `limit`.
  static bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ready()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return ready();
  }

  // The wait status of `pid`, which must end within 20 s; killed otherwise.
  static int reap(pid_t pid) {
    int status = 0;
    if (wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s)) return status;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "svtrace did not end after the signal";
    return status;
  }

  // Hidden names in the test folder: the temporary outputs.
  std::vector<std::string> hidden() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      if (e.path().filename().string().front() == '.') names.push_back(e.path().filename().string());
    return names;
  }
};

struct interrupted_case {
  const char* what;
  std::vector<std::string> args;  // "FIFO" and "OUT" stand for the paths
  int signal;
};

TEST_F(Interrupted, EveryCommandRemovesItsTemporaryOutputAndEndsByTheSignal) {
  ASSERT_EQ(run({"generate", "-n", "20000", "--seed", "3", "-o", path("t.svt")}).code, 0);
  const std::string trace = slurp(path("t.svt"));
  const interrupted_case cases[] = {
      {"dump", {"dump", "FIFO", "-o", "OUT"}, SIGINT},
      {"dump on two threads", {"dump", "-j", "2", "--chunk-bytes", "4096", "FIFO", "-o", "OUT"}, SIGTERM},
      {"export", {"export", "--chrome", "FIFO", "-o", "OUT"}, SIGHUP},
      {"stats", {"stats", "-j", "2", "FIFO", "-o", "OUT"}, SIGTERM},
      {"report", {"report", "FIFO", "-o", "OUT"}, SIGINT},
      {"convert", {"convert", "--to", "text", "FIFO", "-o", "OUT"}, SIGINT},
      {"query", {"query", "FIFO", "SELECT count(*) FROM events", "-o", "OUT"}, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string fifo = path("fifo"), out = path("out.txt");
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    spit(out, "what was there before\n");
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a == "FIFO" ? fifo : a == "OUT" ? out : a);
    const pid_t pid = spawn(args);
    // The output is created before the trace is waited for.
    EXPECT_TRUE(wait_until([&] { return hidden().size() == 1; }, 10s));
    int writer = -1;
    ASSERT_TRUE(wait_until([&] { return (writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 10s));
    // Part of the trace, then silence with the FIFO still open: svtrace waits mid-walk.
    std::size_t sent = 0;
    wait_until(
        [&] {
          const ssize_t n = ::write(writer, trace.data() + sent, std::min<std::size_t>(trace.size() / 2 - sent, 1 << 16));
          if (n > 0) sent += static_cast<std::size_t>(n);
          return sent >= trace.size() / 2;
        },
        2s);
    EXPECT_GT(sent, 0u);
    std::this_thread::sleep_for(100ms);
    ::kill(pid, c.signal);
    const int status = reap(pid);
    ::close(writer);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
    EXPECT_EQ(svt::testing::exit_status(status), 128 + c.signal);
    EXPECT_EQ(hidden(), std::vector<std::string>{});
    EXPECT_EQ(slurp(out), "what was there before\n");
  }
}

TEST_F(Interrupted, ALargeTraceFromAFileStopsCleanlyMidWay) {
  ASSERT_EQ(run({"generate", "-n", "1500000", "-o", path("big.svt")}).code, 0);
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const pid_t pid = spawn({"dump", "-j", "1", path("big.svt"), "-o", path("big.jsonl")});
    // Some lines written: the walk is under way.
    wait_until(
        [&] {
          const auto names = hidden();
          struct stat st {};
          return names.size() == 1 && ::stat(path(names[0]).c_str(), &st) == 0 && st.st_size > (1 << 20);
        },
        20s);
    ::kill(pid, signal);
    const int status = reap(pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      GTEST_SKIP() << "the dump finished before the signal came";
    }
    EXPECT_EQ(svt::testing::exit_status(status), 128 + signal);
    EXPECT_EQ(hidden(), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(path("big.jsonl")));
  }
}

TEST_F(Interrupted, AFifoWithoutWriterIsWaitedForUntilTheSignalOrTheTimeout) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  const pid_t pid = spawn({"dump", path("fifo")});
  std::this_thread::sleep_for(2500ms);  // longer than readers once waited
  ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "gave up waiting for the writer";
  ::kill(pid, SIGINT);
  EXPECT_EQ(svt::testing::exit_status(reap(pid)), 128 + SIGINT);

  const auto started = std::chrono::steady_clock::now();
  const result r = run({"dump", "--timeout", "0.3", path("fifo")});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no process opened this FIFO for writing within 0.3 s"), std::string::npos) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(run({"dump", "--timeout", "soon", path("fifo")}).code, 1);

  // Load takes the signal over to end whole-or-nothing; the wait still ends.
  const pid_t load = spawn({"load", "-o", path("new.db"), path("fifo")});
  std::this_thread::sleep_for(300ms);
  ::kill(load, SIGINT);
  EXPECT_EQ(svt::testing::exit_status(reap(load)), 128 + SIGINT);
  EXPECT_FALSE(std::filesystem::exists(path("new.db")));
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find("new.db"), std::string::npos) << e.path();
}

}  // namespace
