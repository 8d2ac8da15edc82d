#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/library.hpp"

namespace {

// The dynamic symbols a library defines, as `nm -D --defined-only` lists them.
std::vector<std::string> defined_dynamic_symbols(const std::string& path) {
  const std::string command = std::string(SV_NM) + " -D --defined-only --format=just-symbols " + path;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  EXPECT_NE(pipe, nullptr);
  std::vector<std::string> names;
  std::array<char, 512> line;
  while (pipe && std::fgets(line.data(), line.size(), pipe.get())) {
    std::string name(line.data());
    name.erase(name.find_last_not_of("\r\n") + 1);
    // Version nodes of the version script appear as absolute symbols; they are not code.
    if (!name.empty()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> expected_exports() {
  std::ifstream in(SV_EXPORTS_FILE);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) names.push_back(line);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Exports, EachLibraryExportsExactlyTheFifteenFunctions) {
  const auto expected = expected_exports();
  ASSERT_EQ(expected.size(), 15u);
  for (const char* path : {SV_CORE_LIBRARY_PATH, SV_MODULE_LIBRARY_PATH}) {
    EXPECT_EQ(defined_dynamic_symbols(path), expected) << path;
  }
}

TEST(Exports, EveryExportBindsByName) {
  for (const char* path : {SV_CORE_LIBRARY_PATH, SV_MODULE_LIBRARY_PATH}) {
    EXPECT_NO_THROW(sv::test::loaded_library{path}) << path;
  }
}

// Two libraries in one process keep their own state: a logger set in one does
// not reach the other, even when both are loaded with RTLD_GLOBAL.
TEST(Exports, LoadedTogetherTheLibrariesKeepSeparateLoggers) {
  sv::test::loaded_library core(SV_CORE_LIBRARY_PATH, RTLD_NOW | RTLD_GLOBAL);
  sv::test::loaded_library module(SV_MODULE_LIBRARY_PATH, RTLD_NOW | RTLD_GLOBAL);
  const sv_logger* module_default = module.sv_get_logger();
  sv_logger host{nullptr, [](void*, const sv_log_message*) {}, nullptr};
  const sv_logger* previous = core.sv_set_logger(&host);
  EXPECT_EQ(core.sv_get_logger(), &host);
  EXPECT_EQ(module.sv_get_logger(), module_default);
  EXPECT_NE(core.sv_get_logger(), module.sv_get_logger());
  core.sv_set_logger(previous);
}

}  // namespace
