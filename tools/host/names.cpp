/*
 * Interns event-name texts under a mutex and derives a name's group from its first path segment.
 */
#include "tools/host/names.hpp"

namespace svt {

const char* name_pool::intern(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (auto found = names_.find(text); found != names_.end()) return found->c_str();
  return names_.emplace(text).first->c_str();
}

std::size_t name_pool::size() const {
  std::lock_guard lock(mutex_);
  return names_.size();
}

std::string name_group(const char* name) {
  if (name == nullptr) return "unknown";
  std::string_view text(name);
  // One leading slash is dropped, so "/pipeline/x" gives "pipeline", while "pipeline" or "//x"
  // give "other".
  if (!text.empty() && text.front() == '/') text.remove_prefix(1);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return "other";
  return std::string(text.substr(0, slash));
}

}  // namespace svt
