#include "tools/record/record_fields.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstring>

namespace svt {

field_capture::field_capture() : printer_{this, &field_capture::write} {
  arena_.reserve(4096);
}

void field_capture::clear() {
  fields_.clear();
  adopted_.reset();
  levels_.clear();
  path_.clear();
  column_.clear();
  arena_.clear();
  in_key_ = escaped_ = false;
  key_.clear();
  ok_ = true;
}

void field_capture::adopt(std::span<const field> fields, bool ok) {
  clear();
  adopted_ = fields;
  ok_ = ok;
}

const field* field_capture::find(std::string_view path) const {
  for (const field& f : fields())
    if (f.path == path) return &f;
  return nullptr;
}

// The value that follows belongs to member key_ of the object on top.
void field_capture::enter_key() {
  const level& top = levels_.back();
  path_.resize(top.path_size);
  column_.resize(top.column_size);
  if (!path_.empty()) path_ += '.';
  if (!column_.empty()) column_ += '.';
  path_ += key_;
  column_ += key_;
}

// Follows the JSON structure of the literal pieces: brackets open and close
// levels, a quoted text before ':' names the next member, ',' inside an array
// moves to the next element.
void field_capture::take_literal(std::string_view text) {
  // Most literal pieces of a record are one whole key, "name": , without
  // escapes: take it at once instead of byte by byte.
  if (!in_key_ && text.size() >= 4 && text.front() == '"' && text.substr(text.size() - 3) == "\": ") {
    const std::string_view key = text.substr(1, text.size() - 4);
    if (std::none_of(key.begin(), key.end(), [](char c) { return c == '"' || c == '\\'; })) {
      if (!ok_) return;
      if (levels_.empty() || levels_.back().array) return fail();
      key_.assign(key);
      enter_key();
      return;
    }
  }
  for (const char c : text) {
    if (!ok_) return;
    if (in_key_) {
      if (escaped_) {
        key_ += c;
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_key_ = false;
      } else {
        key_ += c;
      }
      continue;
    }
    switch (c) {
      case '{':
      case '[': {
        const bool array = c == '[';
        levels_.push_back(level{array, 0, 0, path_.size(), column_.size()});
        if (array) path_ += "[0]";
        break;
      }
      case '}':
      case ']':
        if (levels_.empty() || levels_.back().array != (c == ']')) return fail();
        path_.resize(levels_.back().path_size);
        column_.resize(levels_.back().column_size);
        levels_.pop_back();
        break;
      case '"':
        if (levels_.empty() || levels_.back().array) return fail();
        in_key_ = true;
        key_.clear();
        break;
      case ':':
        if (levels_.empty() || levels_.back().array) return fail();
        enter_key();
        break;
      case ',':
        if (levels_.empty()) return fail();
        if (level& top = levels_.back(); top.array) {
          ++top.index;
          path_.resize(top.path_size);
          path_ += '[';
          path_ += std::to_string(top.index);
          path_ += ']';
        }
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:  // a literal value or text this reader does not follow
        return fail();
    }
  }
}

void field_capture::take_value(field_value value) {
  if (!ok_) return;
  if (levels_.empty()) return fail();
  int32_t index = -1;
  for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
    if (it->array) {
      index = it->index;
      break;
    }
  }
  const char* before = arena_.data();
  const std::size_t path_at = arena_.size();
  arena_ += path_;
  const std::size_t column_at = arena_.size();
  arena_ += column_;
  if (arena_.data() != before) {  // the arena moved: point the earlier fields at it again
    for (field& f : fields_) {
      f.path = std::string_view(arena_.data() + (f.path.data() - before), f.path.size());
      f.column = std::string_view(arena_.data() + (f.column.data() - before), f.column.size());
    }
  }
  fields_.push_back(field{std::string_view(arena_.data() + path_at, path_.size()),
                          std::string_view(arena_.data() + column_at, column_.size()), index, value});
}

void field_capture::write(void* user_data, const char* format, ...) {
  auto& self = *static_cast<field_capture*>(user_data);
  if (format == nullptr) return self.fail();
  va_list args;
  va_start(args, format);
  const char* p = format;
  while (self.ok_ && *p != '\0') {
    const char* percent = ::strchrnul(p, '%');
    self.take_literal(std::string_view(p, static_cast<std::size_t>(percent - p)));
    if (*percent == '\0') break;
    const conversion conv = read_conversion(percent);
    if (conv.kind == conversion_kind::percent) {
      self.take_literal("%");
    } else if (conv.is_value()) {
      self.take_value(svt::take_value(conv, args));
    } else {  // the argument list cannot be followed past it
      self.fail();
      break;
    }
    p = percent + conv.size;
  }
  va_end(args);
}

}  // namespace svt
