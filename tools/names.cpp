/*
 * Interns stable name copies and builds the JSON, terminal-safe and group forms of a name.
 */
#include "tools/names.hpp"

#include "tools/json_text.hpp"

namespace svt {

const char* name_pool::intern(std::string_view text) {
  // Lookup by view first, so a string is built and copied only for a new text.
  if (auto found = names_.find(text); found != names_.end()) return found->c_str();
  return names_.emplace(text).first->c_str();
}

std::string name_group(const char* name) {
  if (name == nullptr) return "unknown";
  std::string_view text(name);
  // Only one leading slash is dropped: "/pipeline/x" gives "pipeline"; "//x" and "x" give "other".
  if (!text.empty() && text.front() == '/') text.remove_prefix(1);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return "other";
  return std::string(text.substr(0, slash));
}

void name_table::fill(name_entry& info, const char* name) {
  info.group = name_group(name);
  if (name == nullptr) {
    info.json = "null";
    info.display = "(unknown id)";
    return;
  }
  append_json_string(info.json, name);
  append_display_safe(info.display, name);
}

}  // namespace svt
