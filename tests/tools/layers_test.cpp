// svtrace's folders are layers. A file includes headers of its own folder and
// of folders below it, never above, so the engine can be built and tested
// without a command line and a newcomer can read the tree from the bottom up.
// This test reads every include under tools/ and fails on one that points up.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Top to bottom; docs/design.md says what each holds.
const std::vector<std::string> kLayers = {"commands", "sql",    "views", "walk",
                                          "host",     "record", "input", "support"};

// The rank of a layer (0 is the top), or -1 for a folder that is no layer.
int rank_of(const std::string& layer) {
  const auto it = std::find(kLayers.begin(), kLayers.end(), layer);
  return it == kLayers.end() ? -1 : static_cast<int>(it - kLayers.begin());
}

// The includes of `text`, a source of the tools/ folder at `path` (relative
// to tools/: "walk/walk.cpp", or "main.cpp"), that break the layering.
std::vector<std::string> violations(const std::string& path, const std::string& text) {
  std::vector<std::string> found;
  const auto slash = path.find('/');
  const bool top = slash == std::string::npos;  // main.cpp: above every layer
  const int own = top ? -1 : rank_of(path.substr(0, slash));
  if (!top && own < 0) {
    found.push_back(path + ": not in a layer");
    return found;
  }
  static const std::regex include(R"re(^\s*#\s*include\s*"tools/([^"]+)")re");
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    std::smatch m;
    if (!std::regex_search(line, m, include)) continue;
    const std::string header = m[1].str();
    const auto cut = header.find('/');
    const int target = cut == std::string::npos ? -1 : rank_of(header.substr(0, cut));
    if (target < 0 || (!top && target < own))
      found.push_back(path + ":" + std::to_string(number) + ": " + line);
  }
  return found;
}

TEST(Layers, TheCheckerCatchesAnIncludeThatPointsUp) {
  EXPECT_TRUE(violations("walk/walk.cpp", "#include \"tools/host/host.hpp\"\n"
                                          "#include \"tools/walk/filter.hpp\"\n")
                  .empty());
  EXPECT_TRUE(violations("main.cpp", "#include \"tools/commands/cli.hpp\"\n").empty());
  const auto up = violations("walk/filter.hpp", "// the options\n#include \"tools/commands/cli.hpp\"\n");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_NE(up[0].find("walk/filter.hpp:2"), std::string::npos);
  EXPECT_EQ(violations("record/x.hpp", "#  include \"tools/views/timeline.hpp\"\n").size(), 1u);
  EXPECT_EQ(violations("misc/x.cpp", "").size(), 1u);                        // a folder no layer names
  EXPECT_EQ(violations("sql/x.cpp", "#include \"tools/x.hpp\"\n").size(), 1u);  // a header outside them
}

TEST(Layers, EveryIncludeUnderToolsPointsDown) {
  const fs::path root = fs::path(SVT_SOURCE_DIR) / "tools";
  std::vector<std::string> found;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    const std::string rel = fs::relative(entry.path(), root).generic_string();
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    if (rel.find('/') == std::string::npos && rel != "main.cpp")
      found.push_back(rel + ": a source at the top of tools/ (only main.cpp belongs there)");
    for (auto& v : violations(rel, text.str())) found.push_back(std::move(v));
    ++files;
  }
  EXPECT_GT(files, 50u);
  for (const auto& v : found) ADD_FAILURE() << v;
}

}  // namespace
