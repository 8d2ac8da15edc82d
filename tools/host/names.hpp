// Event names by their text.
//
//   name_pool   interned, NUL-terminated copies that live as long as the pool:
//               the walker lends these to the libraries, which keep a name
//               while its id stays bound. Equal texts share one copy, so an id
//               assigned a million times to one name costs one copy.
//
// What the commands know about a name is interned by its text in the walk
// (tools/walk.hpp), which holds the pool's copies rather than copies of its
// own. One pool serves every walker of a walk, those of a parallel walk's
// chunks too, so a name's text is held once per walk however many walkers
// lend it, and its address names that text for the pool's whole life.
// Memory is bounded by the distinct names of the trace.
// Threads: intern() may be called from several threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace svt {

struct text_hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

class name_pool {
 public:
  // A copy of `text` (which holds no NUL) that stays valid and unchanged as
  // long as the pool.
  const char* intern(std::string_view text);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  // Node-based: an element's characters never move once inserted.
  std::unordered_set<std::string, text_hash, std::equal_to<>> names_;
};

// "pipeline" for "/pipeline/acquired_output", "other" for a name without a
// group, "unknown" for no name.
std::string name_group(const char* name);

}  // namespace svt
