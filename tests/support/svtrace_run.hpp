// Running the real svtrace executable from a test: each test gets its own
// empty folder, and a run gives the exit status and what the tool wrote to
// stdout and stderr (stdin is /dev/null unless a test gives it input).
#pragma once

#include <unistd.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace svt::testing {

struct result {
  int code = -1;
  std::string out, err;
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) v.push_back(line);
    return v;
  }
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// `arg` as one shell word.
inline std::string quote(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The exit status of a shell command as a process would report it.
inline int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

class svtrace_test : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps runs of the same test apart (two builds' suites at once).
    dir_ = ::testing::TempDir() + "svtrace_" + info->test_suite_name() + "_" + info->name() + "_" +
           std::to_string(::getpid()) + "/";
    std::system(("rm -rf " + quote(dir_) + " && mkdir -p " + quote(dir_)).c_str());
  }
  void TearDown() override { std::system(("rm -rf " + quote(dir_)).c_str()); }

  std::string path(const std::string& name) const { return dir_ + name; }

  result run(const std::vector<std::string>& args) const { return run_reading(args, "/dev/null"); }

  // The same with `input` on standard input, through the shell.
  result run_with_input(const std::vector<std::string>& args, const std::string& input) const {
    spit(path("stdin"), input);
    return run_reading(args, path("stdin"));
  }

  result run_reading(const std::vector<std::string>& args, const std::string& stdin_file) const {
    std::string command = quote(SVTRACE_EXE);
    for (const auto& a : args) command += " " + quote(a);
    command += " <" + quote(stdin_file) + " >" + quote(path("stdout")) + " 2>" + quote(path("stderr"));
    result r;
    r.code = exit_status(std::system(command.c_str()));
    r.out = slurp(path("stdout"));
    r.err = slurp(path("stderr"));
    return r;
  }

  std::string dir_;
};

}  // namespace svt::testing
