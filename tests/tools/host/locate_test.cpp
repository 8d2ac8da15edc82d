// Where svtrace finds its libraries: the order of the places it looks, that
// the pair always comes from one directory, and that a miss names every place.
#include "tools/host/locate.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using svt::kCoreLibraryName;
using svt::kModuleLibraryName;

class Locate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory under the test temp dir, named after the test, and any
    // leftovers from an earlier run are removed first.
    root_ = fs::path(::testing::TempDir()) /
            (std::string("locate_") +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // An empty file stands for a library: locate only looks, it never loads.
  void put(const std::string& directory, const char* name) const {
    fs::create_directories(root_ / directory);
    // Writing one byte is enough, since only the file's presence is looked at.
    std::ofstream(root_ / directory / name).put('x');
  }
  std::string at(const std::string& relative) const { return (root_ / relative).string(); }

  fs::path root_;
};

TEST_F(Locate, SearchOrderIsBesideTheExecutableThenTheVariable) {
  // An install with a multiarch-like libdir; the variable has empty entries,
  // a duplicate of an earlier place and a trailing slash.
  const auto dirs = svt::library_search_directories(
      at("prefix/bin/svtrace"), (":" + at("extra/") + "::" + at("prefix/lib") + ":rel/dir").c_str(),
      "../lib/arch");
  // The libdir "../lib/arch" is resolved from the executable's directory, then "../lib" and the
  // parent follow. Of the variable's entries, empty ones are skipped, "extra/" loses its slash,
  // the repeated prefix/lib is dropped, and "rel/dir" is kept as given.
  const std::vector<std::string> expected = {at("prefix/lib/arch"), at("prefix/lib"), at("prefix"),
                                             at("extra"), "rel/dir"};
  EXPECT_EQ(dirs, expected);

  // Libdir "../lib" is not listed twice; no executable and an unset variable
  // leave nothing to search.
  EXPECT_EQ(svt::library_search_directories(at("p/bin/svtrace"), nullptr, "../lib"),
            (std::vector<std::string>{at("p/lib"), at("p")}));
  // An empty executable path gives no places beside the executable, and "::" holds only empty
  // entries, so the list is empty.
  EXPECT_TRUE(svt::library_search_directories("", nullptr, "../lib").empty());
  EXPECT_TRUE(svt::library_search_directories("", "::", "../lib").empty());
}

// In every layout the variable lists first then second, after the three places beside the
// executable.
TEST_F(Locate, FirstDirectoryHoldingBothWinsAndHalfPairsAreSkipped) {
  struct layout {
    const char* what;
    std::vector<std::pair<std::string, const char*>> files;
    std::optional<std::string> chosen;  // nullopt: nothing found
  };
  const std::string install = "prefix/lib/arch", lib = "prefix/lib", build = "prefix",
                    first = "first", second = "second";
  const std::vector<layout> cases = {
      {"install libdir before ../lib and the variable",
       {{install, kCoreLibraryName}, {install, kModuleLibraryName},
        {lib, kCoreLibraryName}, {lib, kModuleLibraryName},
        {first, kCoreLibraryName}, {first, kModuleLibraryName}},
       install},
      {"../lib",
       {{lib, kCoreLibraryName}, {lib, kModuleLibraryName},
        {second, kCoreLibraryName}, {second, kModuleLibraryName}},
       lib},
      {"build tree: the executable directory's parent",
       {{build, kCoreLibraryName}, {build, kModuleLibraryName}},
       build},
      {"beside the executable beats the variable",
       {{build, kCoreLibraryName}, {build, kModuleLibraryName},
        {first, kCoreLibraryName}, {first, kModuleLibraryName}},
       build},
      {"half pairs are never mixed",
       {{install, kCoreLibraryName}, {lib, kModuleLibraryName},
        {first, kCoreLibraryName}, {second, kCoreLibraryName}, {second, kModuleLibraryName}},
       second},
      {"only half pairs", {{install, kModuleLibraryName}, {first, kCoreLibraryName}}, std::nullopt},
      {"nothing anywhere", {}, std::nullopt},
  };
  for (const layout& c : cases) {
    SCOPED_TRACE(c.what);
    // The tree is rebuilt for each layout so that files from one case never satisfy another.
    fs::remove_all(root_);
    fs::create_directories(root_ / "prefix/bin");
    // The half-pairs case is chosen so that install holds only the core library and lib only the
    // module library; a mixed pair from the two would come first, yet second must win.
    for (const auto& [directory, name] : c.files) put(directory, name);
    const auto dirs = svt::library_search_directories(
        at("prefix/bin/svtrace"), (at(first) + ":" + at(second)).c_str(), "../lib/arch");
    std::string error;
    const auto found = svt::locate_libraries_in(dirs, error);
    if (!c.chosen) {
      ASSERT_FALSE(found);
      // Every place is named, each with what it lacked.
      for (const std::string& d : dirs) EXPECT_NE(error.find("\n  " + d + " ("), std::string::npos) << d;
      EXPECT_NE(error.find(kCoreLibraryName), std::string::npos);
      continue;
    }
    ASSERT_TRUE(found) << error;
    // The paths are always core then module, both from the chosen directory.
    EXPECT_EQ(found->paths, (std::vector<std::string>{at(*c.chosen + "/" + kCoreLibraryName),
                                                      at(*c.chosen + "/" + kModuleLibraryName)}));
    ASSERT_FALSE(found->searched.empty());
    EXPECT_EQ(found->searched.back(), at(*c.chosen));
    // searched is the leading part of dirs, up to and including the chosen directory, so the
    // search stops at the first complete pair.
    EXPECT_EQ(found->searched, std::vector<std::string>(
                                   dirs.begin(), dirs.begin() + found->searched.size()));
  }
}

TEST_F(Locate, MissesSayWhatEachDirectoryLacked) {
  put("core_only", kCoreLibraryName);
  put("module_only", kModuleLibraryName);
  fs::create_directories(root_ / "empty");
  // A directory carrying the core library's name does not count, so fake is reported as holding
  // only the module library.
  fs::create_directories(root_ / "fake" / kCoreLibraryName);  // a directory is no library
  put("fake", kModuleLibraryName);
  std::string error;
  EXPECT_FALSE(svt::locate_libraries_in(
      {at("core_only"), at("module_only"), at("empty"), at("missing"), at("fake")}, error));
  for (const std::string& expected :
       {at("core_only") + " (only the core library)", at("module_only") + " (only the module library)",
        at("empty") + " (neither)", at("missing") + " (no such directory)",
        at("fake") + " (only the module library)"})
    EXPECT_NE(error.find(expected), std::string::npos) << expected << "\n" << error;
  // An empty list of places fails with its own message rather than an empty list of misses.
  EXPECT_FALSE(svt::locate_libraries_in({}, error));
  EXPECT_NE(error.find("no directory"), std::string::npos) << error;
}

// The real executable, copied away from the build tree: it finds nothing
// beside itself, so SVTRACE_LIBRARY_PATH decides; without it the command
// fails with the list of places instead of walking with no library.
TEST_F(Locate, MovedExecutableUsesTheVariableOrSaysWhereItLooked) {
  fs::create_directories(root_ / "bin");
  const fs::path exe = root_ / "bin" / "svtrace";
  // SVTRACE_EXE, SVT_TEST_DATA and SVT_LIBRARY_DIR are macros supplied to the test at build time.
  fs::copy_file(SVTRACE_EXE, exe);
  const std::string trace = std::string(SVT_TEST_DATA) + "/all_events.jsonl";
  auto run = [&](const std::string& env, const std::string& program) {
    const std::string out = at("out"), err = at("err");
    // Output goes to files and stdin is closed, so the run reads nothing from the terminal and
    // both streams can be compared afterwards.
    const std::string command = env + " '" + program + "' dump '" + trace + "' >'" + out +
                                "' 2>'" + err + "' </dev/null";
    const int status = std::system(command.c_str());
    std::ostringstream o, e;
    o << std::ifstream(out).rdbuf();
    e << std::ifstream(err).rdbuf();
    // A run that did not exit normally, for instance one killed by a signal, gives -1 so it fails
    // every check on the code.
    return std::tuple{WIFEXITED(status) ? WEXITSTATUS(status) : -1, o.str(), e.str()};
  };
  const auto [built_code, built_out, built_err] =
      run("env -u SVTRACE_LIBRARY_PATH", SVTRACE_EXE);
  // The executable in the build tree must find its libraries without the variable, or the
  // comparisons below would mean nothing.
  ASSERT_EQ(built_code, 0) << built_err;

  const auto [code, out, err] = run("env -u SVTRACE_LIBRARY_PATH", exe.string());
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "");
  // From root/bin, "../lib" is root/lib, which does not exist, and the parent is root itself,
  // which holds neither library.
  for (const std::string& place : {at("lib") + " (no such directory)", root_.string() + " (neither)"})
    EXPECT_NE(err.find("\n  " + place), std::string::npos) << err;
  EXPECT_NE(err.find("SVTRACE_LIBRARY_PATH is not set"), std::string::npos) << err;

  const auto [found_code, found_out, found_err] =
      run(std::string("env SVTRACE_LIBRARY_PATH='") + at("nowhere") + ":" + SVT_LIBRARY_DIR + "'",
          exe.string());
  EXPECT_EQ(found_code, 0) << found_err;
  EXPECT_EQ(found_out, built_out);
}

}  // namespace
