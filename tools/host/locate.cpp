/*
 * Builds an ordered list of candidate directories from the executable's location and a
 * colon-separated search path, then picks the first one that holds both trace libraries, so the
 * pair always comes from one directory. library_search_directories feeds locate_libraries_in.
 * locate_libraries supplies this process's values and adds hints to the failure message, and
 * default_library_paths turns that failure into an exception.
 */
#include "tools/host/locate.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "tools/support/build_info.hpp"

namespace svt {

namespace fs = std::filesystem;

namespace {

// Lexically normal and without a trailing separator, so that "bin/.." of an
// install and its "lib/.." compare equal and read well in messages.
std::string clean(const fs::path& path) {
  fs::path p = path.lexically_normal();
  // A path ending in a separator has an empty filename, so dropping it turns "/opt/x/bin/../lib/"
  // (normalised to "/opt/x/lib/") into "/opt/x/lib", while a bare root has no relative path and
  // stays "/".
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  return p.string();
}

bool holds(const fs::path& directory, const char* name) {
  std::error_code ec;
  // The error_code overload makes a missing or unreadable entry count as absent instead of
  // throwing.
  return fs::is_regular_file(directory / name, ec);  // follows symlinks
}

}  // namespace

std::vector<std::string> library_search_directories(const std::string& exe_path,
                                                    const char* search_path,
                                                    const std::string& bindir_to_libdir) {
  std::vector<std::string> directories;
  auto add = [&](const fs::path& directory) {
    std::string d = clean(directory);
    // Comparing cleaned strings drops repeats, such as a bindir-to-libdir of "../lib" followed by
    // the fixed "../lib" candidate, and the first occurrence keeps its place.
    if (d.empty() || std::find(directories.begin(), directories.end(), d) != directories.end())
      return;
    directories.push_back(std::move(d));
  };
  if (!exe_path.empty()) {
    const fs::path exe_dir = fs::path(exe_path).parent_path();
    if (!bindir_to_libdir.empty()) add(exe_dir / bindir_to_libdir);
    add(exe_dir / ".." / "lib");
    add(exe_dir / "..");
  }
  if (search_path != nullptr) {
    std::string_view rest = search_path;
    while (true) {
      // Splits on every colon, so "a::b:" yields "a", "", "b" and "", and only a and b are added.
      const std::size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (!entry.empty()) add(fs::path(entry));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return directories;
}

std::optional<located> locate_libraries_in(const std::vector<std::string>& directories,
                                           std::string& error) {
  located found;
  std::string looked;
  for (const std::string& directory : directories) {
    found.searched.push_back(directory);
    const bool core = holds(directory, kCoreLibraryName);
    const bool module = holds(directory, kModuleLibraryName);
    if (core && module) {
      found.paths = {(fs::path(directory) / kCoreLibraryName).string(),
                     (fs::path(directory) / kModuleLibraryName).string()};
      return found;
    }
    std::error_code ec;
    // is_directory only tells an empty directory from a missing one; its error code is ignored, so
    // a failure reads as no such directory.
    const char* what = core     ? " (only the core library)"
                       : module ? " (only the module library)"
                       : fs::is_directory(directory, ec) ? " (neither)"
                                                         : " (no such directory)";
    looked += "\n  " + directory + what;
  }
  error = std::string("cannot find the trace libraries ") + kCoreLibraryName + " and " +
          kModuleLibraryName + " in one directory; looked in:" +
          (looked.empty() ? std::string(" no directory") : looked);
  return std::nullopt;
}

std::optional<located> locate_libraries(std::string& error) {
  std::error_code ec;
  // On failure ec is set and an empty executable path is passed on, which leaves only the
  // search-path directories.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const char* search_path = std::getenv(kLibraryPathVariable);
  auto found = locate_libraries_in(
      library_search_directories(ec ? std::string() : exe.string(), search_path, kBindirToLibdir),
      error);
  if (!found) {
    if (ec) error += "\n  (not beside the executable: /proc/self/exe: " + ec.message() + ")";
    if (search_path == nullptr) error += std::string("\n  (") + kLibraryPathVariable + " is not set)";
    error += std::string("\nname them with --library PATH, or list their directory in ") +
             kLibraryPathVariable;
  }
  return found;
}

std::vector<std::string> default_library_paths() {
  std::string error;
  auto found = locate_libraries(error);
  if (!found) throw std::runtime_error(error);
  return found->paths;
}

}  // namespace svt
