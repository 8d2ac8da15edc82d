// The two trace libraries of this build, for tests and benchmarks that walk
// traces in process: the build names them in SVT_CORE_LIBRARY and
// SVT_MODULE_LIBRARY.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/host/host.hpp"

namespace svt::testing {

// Loaded on the first call and kept until the process ends, so every caller
// gets the same two; a library that cannot be loaded throws (and the next
// call tries again).
inline std::vector<trace_library*> both_libraries() {
  static const std::vector<std::unique_ptr<trace_library>> owned = [] {
    std::vector<std::unique_ptr<trace_library>> loaded;
    for (const char* path : {SVT_CORE_LIBRARY, SVT_MODULE_LIBRARY}) {
      std::string error;
      loaded.push_back(load_library(path, error));
      if (!loaded.back()) throw std::runtime_error(error);
    }
    return loaded;
  }();
  return {owned[0].get(), owned[1].get()};
}

}  // namespace svt::testing
