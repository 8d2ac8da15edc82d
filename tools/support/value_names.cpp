// The names file: a strict reader of its one shape (an object of objects of
// strings) that knows where each fault is.
#include "tools/support/value_names.hpp"

#include <charconv>
#include <fstream>

#include "tools/support/status.hpp"

namespace svt {

namespace {

constexpr std::size_t kMaxName = 64;
constexpr std::size_t kMaxFile = 1 << 20;  // a names file is small; refuse anything else early

// A cursor over the file's text with one character of lookahead; peek, take, expect, pos and
// at_end all skip whitespace first, and every fault ends in fail, which throws.
class reader {
 public:
  reader(std::string_view text, const std::string& file) : text_(text), file_(file) {}

  [[noreturn]] void fail(std::size_t at, const std::string& what) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    throw usage_error{file_ + ": line " + std::to_string(line) + ", column " + std::to_string(column) +
                      " (byte " + std::to_string(at) + "): " + what};
  }

  void space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r'))
      ++pos_;
  }
  bool at_end() {
    space();
    return pos_ >= text_.size();
  }
  // Where the next token starts.
  std::size_t pos() {
    space();
    return pos_;
  }
  // At the end it returns NUL, which no caller expects, so expect fails there instead of reading
  // past the text.
  char peek() {
    space();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  void expect(char c, const char* what) {
    if (peek() != c) fail(pos_, std::string("expected ") + what);
    ++pos_;
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // A JSON string, its escapes decoded to UTF-8; checks that it is valid UTF-8.
  std::string string(const char* what) {
    if (peek() != '"') fail(pos_, std::string("expected ") + what + " (a string)");
    // start keeps the opening quote, so an unterminated string is reported where it began rather
    // than at the end of the file.
    const std::size_t start = pos_++;
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) fail(start, "a string that does not end");
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        break;
      }
      // Raw bytes below 0x20 must be escaped in JSON; a newline inside quotes lands here.
      if (c < 0x20) fail(pos_, "a control character inside a string");
      if (c == '\\') {
        escape(out);
        continue;
      }
      const std::size_t n = utf8_length(pos_);
      out.append(text_.substr(pos_, n));
      pos_ += n;
    }
    return out;
  }

 private:
  // The length of the valid UTF-8 sequence at `at`, or a fault.
  std::size_t utf8_length(std::size_t at) const {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text_[i]); };
    const unsigned char c = b(at);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    uint32_t cp = 0;
    // The lead byte gives the length and its payload bits; a lone continuation byte, or a lead of
    // 0xF8 and above, matches none of these and fails.
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else fail(at, "bytes that are not UTF-8");
    if (at + n > text_.size()) fail(at, "bytes that are not UTF-8");
    for (std::size_t i = 1; i < n; ++i) {
      if ((b(at + i) & 0xC0) != 0x80) fail(at, "bytes that are not UTF-8");
      cp = cp << 6 | (b(at + i) & 0x3F);
    }
    // The smallest code point each length may encode, so overlong forms fail: C0 80 decodes to 0,
    // below 0x80. Surrogates and values past 0x10FFFF are refused too.
    static constexpr uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail(at, "bytes that are not UTF-8");
    return n;
  }

  uint32_t hex4(std::size_t at) const {
    if (at + 4 > text_.size()) fail(at, "an unfinished \\u escape");
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char h = text_[at + i];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<uint32_t>(h - 'A' + 10);
      else fail(at, "a \\u escape that is not four hexadecimal digits");
    }
    return v;
  }

  void escape(std::string& out) {
    // `at` is the backslash, so every escape fault points at its start; pos_ then skips the
    // backslash and the escape letter.
    const std::size_t at = pos_;
    if (pos_ + 1 >= text_.size()) fail(at, "an unfinished escape");
    const char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: fail(at, "an unknown escape");
    }
    uint32_t cp = hex4(pos_);
    pos_ += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail(at, "a \\u escape of half a surrogate pair");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
        fail(at, "a \\u escape of half a surrogate pair");
      const uint32_t low = hex4(pos_ + 2);
      if (low < 0xDC00 || low > 0xDFFF) fail(at, "a \\u escape of half a surrogate pair");
      pos_ += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    // Encodes cp as UTF-8 in one to four bytes chosen by its range.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string_view text_;
  const std::string& file_;
  std::size_t pos_ = 0;
};

// "3", "-12": plain decimal, no sign on zero, no leading zeros.
bool whole_number(const std::string& s, int64_t& v) {
  // "-0" is refused outright; the next check rejects a bare "-" and leading zeros such as "007" or
  // "-01", leaving "0" valid.
  if (s.empty() || s == "-0") return false;
  const std::size_t digits = s[0] == '-' ? 1 : 0;
  if (digits == s.size() || (s[digits] == '0' && s.size() > digits + 1)) return false;
  // from_chars takes no '+' or blanks and reports overflow, so "+3", " 3" and anything outside
  // int64_t fail, and the whole string must be consumed.
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

// An empty result means the name is acceptable; otherwise it is the reason, which parse hands to
// fail.
std::string check_name(const std::string& name) {
  if (name.empty()) return "an empty name";
  if (name.size() > kMaxName) return "a name longer than " + std::to_string(kMaxName) + " bytes";
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // DEL counts as a control character alongside bytes below 0x20; bytes of 0x80 and above pass,
    // as the string was already checked as UTF-8.
    if (u < 0x20 || u == 0x7f) return "a name with a control character";
    if (c == '"' || c == '\\') return "a name with a quote or backslash";
  }
  return {};
}

}  // namespace

// Walks one top-level object whose members are objects of value strings to name strings, checking
// commas, duplicates and each piece as it goes, then requires nothing but whitespace after it.
value_names value_names::parse(std::string_view text, const std::string& file) {
  reader r(text, file);
  value_names out;
  r.expect('{', "'{' (an object of \"EVENT.FIELD\": {\"VALUE\": \"NAME\"})");
  bool first = true;
  while (!r.take('}')) {
    if (!first) r.expect(',', "',' or '}'");
    first = false;
    const std::size_t key_at = r.pos();
    const std::string key = r.string("\"EVENT.FIELD\"");
    const auto slash = key.rfind('/');
    // The event is everything before the first '.' after the last '/', the field everything after
    // it: "/a/b.c.d" gives event "/a/b" and field "c.d".
    const auto dot = slash == std::string::npos ? std::string::npos : key.find('.', slash);
    // Refused unless the key starts with '/', has that dot, and both parts are non-empty: "/a/.x"
    // and "/a/b." fail.
    if (key.empty() || key[0] != '/' || dot == std::string::npos || dot == slash + 1 || dot + 1 == key.size())
      r.fail(key_at, "a key that is not \"/GROUP/EVENT.FIELD\": \"" + key + "\"");
    std::string joined = key.substr(0, dot) + '\n' + key.substr(dot + 1);
    // Checked before the ':' so the duplicate is reported at the key itself.
    if (out.names_.count(joined)) r.fail(key_at, "\"" + key + "\" a second time");
    r.expect(':', "':'");
    // operator[] inserts an empty inner map that the loop fills; an object left empty is refused
    // by the check after the loop.
    auto& values = out.names_[std::move(joined)];
    const std::size_t object_at = r.pos();
    r.expect('{', "'{' (an object of \"VALUE\": \"NAME\")");
    bool first_value = true;
    while (!r.take('}')) {
      if (!first_value) r.expect(',', "',' or '}'");
      first_value = false;
      const std::size_t value_at = r.pos();
      const std::string number = r.string("a value (a whole number in a string: \"3\")");
      int64_t v = 0;
      if (!whole_number(number, v))
        r.fail(value_at, "a value that is not a whole number in plain decimal: \"" + number + "\"");
      if (values.count(v)) r.fail(value_at, "the value " + number + " a second time");
      r.expect(':', "':'");
      const std::size_t name_at = r.pos();
      std::string name = r.string("a name");
      if (const std::string why = check_name(name); !why.empty()) r.fail(name_at, why);
      values.emplace(v, std::move(name));
    }
    if (values.empty()) r.fail(object_at, "no values named for \"" + key + "\"");
  }
  if (!r.at_end()) r.fail(r.pos(), "more after the object");
  return out;
}

value_names value_names::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw usage_error{path + ": cannot read the names file"};
  std::string text;
  // One byte more than the limit is requested, so a longer file shows up as a gcount above
  // kMaxFile without being read whole.
  text.resize(kMaxFile + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching end of file sets failbit, which is normal for any file under the limit; only badbit
  // means the read itself failed.
  if (in.bad()) throw usage_error{path + ": cannot read the names file"};
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxFile)
    throw usage_error{path + ": a names file of more than " + std::to_string(kMaxFile) + " bytes"};
  return parse(text, path);
}

const std::string* value_names::find(std::string_view event, std::string_view field, int64_t value) const {
  std::string key;
  key.reserve(event.size() + field.size() + 1);
  key.append(event).append(1, '\n').append(field);
  const auto it = names_.find(key);
  if (it == names_.end()) return nullptr;
  const auto v = it->second.find(value);
  return v == it->second.end() ? nullptr : &v->second;
}

// Follows map order: joined keys sorted as strings, then values numerically; each key is split
// back at its first newline.
std::vector<value_names::entry> value_names::entries() const {
  std::vector<entry> out;
  for (const auto& [key, values] : names_) {
    const auto nl = key.find('\n');
    for (const auto& [v, name] : values) out.push_back({key.substr(0, nl), key.substr(nl + 1), v, name});
  }
  return out;
}

}  // namespace svt
