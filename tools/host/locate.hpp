// Where svtrace finds its two trace libraries when the caller names none.
//
// Order, first directory holding BOTH libraries wins (the pair never comes
// from two places, so the two always belong to one build):
//   1. beside the executable: <exe dir>/<bindir-to-libdir> of an install,
//      <exe dir>/../lib, and <exe dir>/.. (the build tree: tools/svtrace next
//      to the libraries' directory);
//   2. each directory of SVTRACE_LIBRARY_PATH (colon-separated; empty entries
//      are skipped rather than meaning the current directory).
// An explicit --library list skips all of this; callers do not call locate then.
// There is no absolute fallback: an install is found through its own layout,
// wherever it was moved.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace svt {

inline constexpr const char* kCoreLibraryName = "libdovovad-core-trace-consume-buffer.so";
inline constexpr const char* kModuleLibraryName =
    "libdovovad-core-chromebook-trace-consume-buffer.so";
inline constexpr const char* kLibraryPathVariable = "SVTRACE_LIBRARY_PATH";

struct located {
  std::vector<std::string> paths;     // the core library, then the module library
  std::vector<std::string> searched;  // directories looked in, in order, the last one had both
};

// The directories to look in, in order, for an executable at `exe_path`
// (empty when unknown) and a search path `search_path` (null when the
// variable is unset). Duplicates are dropped, keeping the first.
std::vector<std::string> library_search_directories(const std::string& exe_path,
                                                    const char* search_path,
                                                    const std::string& bindir_to_libdir);

// The first of `directories` that holds both libraries. Otherwise nullopt and
// `error` lists every directory with what was missing there.
std::optional<located> locate_libraries_in(const std::vector<std::string>& directories,
                                           std::string& error);

// For this process: its executable (/proc/self/exe) and SVTRACE_LIBRARY_PATH.
std::optional<located> locate_libraries(std::string& error);

// The located pair for callers that take paths only; throws std::runtime_error
// carrying locate_libraries' message when the libraries are not found.
std::vector<std::string> default_library_paths();

}  // namespace svt
