// Words for the values of enumerated fields (states and the like), read from
// a small JSON file that the user writes (--names FILE; docs/names.md):
//
//   {"/stream_controller/state_changed.new_state": {"0": "idle", "1": "connecting"},
//    "/stream_controller/stream_state_changed.new_state": {"2": "playing"}}
//
// A key is an event name and a field path joined by the first '.' after the
// name's last '/'; its object maps whole numbers, written in plain decimal
// ("3", "-1"), to names. A name is 1 to 64 bytes of UTF-8 without control
// characters, quotes or backslashes, so that it can stand in any output
// as it is. Anything else is refused with the file, line, column and byte
// offset of the fault: a duplicate key, an empty object, another type.
//
// Owns:    its entries.
// Threads: immutable once read; safe to share.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace svt {

class value_names {
 public:
  struct entry {
    std::string event, field;
    int64_t value;  // values above INT64_MAX are refused
    std::string name;
  };

  // Reads `text`, the content of `file` (which messages name); throws
  // usage_error for anything that is not such a file.
  static value_names parse(std::string_view text, const std::string& file);
  // Reads the file at `path`; throws usage_error when it cannot be read or parsed.
  static value_names load(const std::string& path);

  // The name of `value` of `field` in events named `event`; null when none.
  const std::string* find(std::string_view event, std::string_view field, int64_t value) const;
  // Every entry, by event, field and value.
  std::vector<entry> entries() const;
  bool empty() const { return names_.empty(); }

 private:
  // "EVENT\nFIELD" -> value -> name
  std::map<std::string, std::map<int64_t, std::string>, std::less<>> names_;
};

}  // namespace svt
