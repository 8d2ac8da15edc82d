// Event names by their text.
//
//   name_pool   interned, NUL-terminated copies that live as long as the pool:
//               the walker lends these to the libraries, which keep a name
//               while its id stays bound. Equal texts share one copy, so an id
//               assigned a million times to one name costs one copy.
//   name_table  what the commands print for a name (JSON text, terminal-safe
//               text, group) plus a per-command slot, made once per distinct
//               text. Keyed by the text, never by the pointer: the same name
//               reaches the commands through different pointers (each
//               library's descriptor, the pool), and a pointer says nothing
//               about the text behind it once the walk has moved on.
//
// Memory is bounded by the distinct names of the trace.
// Threads: one thread per object.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  std::size_t size() const { return names_.size(); }

 private:
  // Node-based: an element's characters never move once inserted.
  std::unordered_set<std::string, text_hash, std::equal_to<>> names_;
};

// What the commands know about one event name.
struct name_entry {
  std::string json;       // the name as a JSON value: a string, or null for no name
  std::string display;    // for tables and messages: terminal-safe, "(unknown id)" for no name
  std::string group;      // "pipeline" for "/pipeline/acquired_output"; "other"; "unknown"
  bool accepted = true;   // per-command: passes the command's filters
  std::size_t index = 0;  // per-command: stats row, export track
};

// "pipeline" for "/pipeline/acquired_output", "other" for a name without a
// group, "unknown" for no name.
std::string name_group(const char* name);

class name_table {
 public:
  // The info of `name` (null: an event whose id was never assigned). The
  // common fields are filled the first time a text is seen; then `init`
  // runs once for it, to fill the per-command fields. The reference stays
  // valid as long as the table.
  template <class Init> name_entry& get(const char* name, Init&& init) {
    if (name == nullptr) {
      if (!unknown_ready_) {
        fill(unknown_, nullptr);
        init(unknown_);
        unknown_ready_ = true;
      }
      return unknown_;
    }
    const std::string_view text(name);
    if (auto found = by_text_.find(text); found != by_text_.end()) return found->second;
    name_entry& info = by_text_.emplace(std::string(text), name_entry{}).first->second;
    fill(info, name);
    init(info);
    return info;
  }
  name_entry& get(const char* name) {
    return get(name, [](name_entry&) {});
  }
  // Distinct names seen (the unassigned-id entry not counted).
  std::size_t size() const { return by_text_.size(); }

 private:
  static void fill(name_entry& info, const char* name);

  std::unordered_map<std::string, name_entry, text_hash, std::equal_to<>> by_text_;
  name_entry unknown_;
  bool unknown_ready_ = false;
};

}  // namespace svt
