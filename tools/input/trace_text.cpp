/*
 * Converts between the line-per-entry JSON text form and binary entries. text_line_parser::parse
 * feeds one line to the library's SAX parser through line_handler, which records only a flat
 * object's scalar members and never builds a document; parse then checks the header rule and each
 * entry's shape and returns an entry that borrows the parser's own buffers. parse_text splits a
 * whole text trace into lines and hands each entry to a trace_writer. In the other direction,
 * append_text_line formats an entry as one line, and write_text walks a binary trace with
 * entry_reader and writes the text form to a FILE.
 */
#include "tools/input/trace_text.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "tools/support/json_text.hpp"
#include "tools/support/output.hpp"

namespace svt {

namespace {

using json = nlohmann::json;

// How much of the input a message quotes at most. Messages are plain text;
// describe() makes them display-safe when they are printed.
constexpr std::size_t kQuoteBytes = 120;

// Value of one hex digit in either case, e.g. 'b' or 'B' gives 11; -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes hex digits into `out`; false with a reason when they are not hex.
bool parse_hex(std::string_view digits, std::vector<uint8_t>& out, std::string& why) {
  // Checked first so that every pair read below has both digits, e.g. "abc" fails here.
  if (digits.size() % 2 != 0) {
    why = "odd number of hex digits";
    return false;
  }
  out.resize(digits.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(digits[2 * i]), lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // Names the first bad digit of the pair: "0g" reports digit 1, "g0" reports digit 0.
      why = "not a hex digit at digit " + std::to_string(hi < 0 ? 2 * i : 2 * i + 1);
      return false;
    }
    // High digit first: "a5" gives 10 << 4 | 5 = 165.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// One member of a line's object, as the event parser saw it.
struct member {
  enum class type { unsigned_integer, other_number, string, other } kind = type::other;
  std::string key;
  uint64_t number = 0;
  std::string text;  // strings: the value; other numbers: their text; other: its JSON
};

// Collects the members of a flat JSON object from the parser's events and
// stops the parser at the first nested value or anything that is not an
// object, so that nothing is built and nothing recurses on the input's depth.
class line_handler final : public nlohmann::json_sax<json> {
 public:
  // Distinct members kept: every valid line has at most three, so a line
  // with more is wrong whatever they are; beyond this only flags are kept.
  static constexpr std::size_t kKeptMembers = 4;

  // object: a flat object was read; not_object: the top-level value, or a second top-level value,
  // is not an object; nested: a member's value is an array or object; not_json: the parser
  // reported a syntax error.
  enum class verdict { object, not_object, nested, not_json };
  verdict outcome = verdict::object;
  std::string nested_key;  // nested: the member whose value is an array or object
  bool nested_is_array = false;
  std::string syntax;      // not_json: the parser's description
  std::vector<member> members;
  // Stays at 5 once a fifth distinct key arrives, while members keeps only the first four.
  std::size_t distinct = 0;  // distinct keys seen (counted up to kKeptMembers + 1)
  bool has_name = false, has_name_hex = false, has_ts = false, has_hex = false;

  const member* find(std::string_view key) const {
    for (const member& m : members)
      if (m.key == key) return &m;
    return nullptr;
  }

  bool null() override { return scalar(member::type::other, 0, "null"); }
  bool boolean(bool value) override { return scalar(member::type::other, 0, value ? "true" : "false"); }
  bool number_integer(number_integer_t value) override {
    return scalar(member::type::other_number, 0, std::to_string(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar(member::type::unsigned_integer, value, std::to_string(value));
  }
  // Keeps the number as the input spelled it, so a message quotes "1.50" rather than a reformatted
  // double.
  bool number_float(number_float_t, const string_t& text) override {
    return scalar(member::type::other_number, 0, text);
  }
  bool string(string_t& value) override { return scalar(member::type::string, 0, std::move(value)); }
  bool binary(binary_t&) override { return scalar(member::type::other, 0, "(binary)"); }
  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  // Back at depth 0, a later value is taken as a top-level one, not as a member.
  bool end_object() override {
    depth_ = 0;
    return true;
  }
  bool end_array() override { return true; }  // never reached: arrays stop the parser
  // The flags are set for every key, kept or not, so the entry kind is still told on a line with
  // more than four members.
  bool key(string_t& key) override {
    key_ = std::move(key);
    has_name = has_name || key_ == "name";
    has_name_hex = has_name_hex || key_ == "name_hex";
    has_ts = has_ts || key_ == "ts";
    has_hex = has_hex || key_ == "hex";
    return true;
  }
  // Strips the library's "[json.exception...] " prefix, keeps up to 240 bytes of the rest, and
  // stops the parse by returning false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    outcome = verdict::not_json;
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 4: ..."
    if (const auto bracket = what.find("] "); what.rfind("[json.exception.", 0) == 0 &&
                                               bracket != std::string_view::npos)
      what.remove_prefix(bracket + 2);
    append_capped(syntax, what, 2 * kQuoteBytes);
    return false;
  }

 private:
  // Only the first value at depth 0 may open, and only as an object; any open inside it is a
  // nested member, named by the key just read.
  bool open(bool array) {
    if (depth_ == 0 && !started_ && !array) {
      started_ = true;
      depth_ = 1;
      return true;
    }
    if (depth_ == 0) {
      outcome = verdict::not_object;
    } else {
      outcome = verdict::nested;
      nested_key = key_;
      nested_is_array = array;
    }
    return false;
  }

  // A scalar at depth 0 is a top-level value such as 5 or "x", which is not an object.
  bool scalar(member::type kind, uint64_t number, std::string text) {
    if (depth_ == 0) {
      outcome = verdict::not_object;
      return false;
    }
    for (member& m : members) {
      if (m.key == key_) {  // a repeated member: the last one counts, as in a JSON object
        m.kind = kind;
        m.number = number;
        m.text = std::move(text);
        return true;
      }
    }
    if (members.size() < kKeptMembers) {
      members.push_back(member{kind, key_, number, std::move(text)});
      distinct = members.size();
    } else {
      distinct = kKeptMembers + 1;  // too many for any entry; no need to keep more
    }
    return true;
  }

  int depth_ = 0;
  bool started_ = false;
  std::string key_;
};

// A member's value as a message may quote it.
std::string quoted(const member& m) {
  std::string out;
  if (m.kind == member::type::string) {
    out.push_back('"');
    append_capped(out, m.text, kQuoteBytes);
    out.push_back('"');
  } else {
    append_capped(out, m.text, kQuoteBytes);
  }
  return out;
}

// Reads an unsigned integer member that fits in `max`; false with a reason otherwise.
bool unsigned_member(const line_handler& line, const char* key, uint64_t max, uint64_t& value,
                     std::string& why) {
  // Negative integers arrive as other_number and fail the kind test; an id of 1048576 fails
  // because it exceeds kMaxId.
  const member* found = line.find(key);
  if (found == nullptr) {
    why = std::string("missing \"") + key + "\"";
    return false;
  }
  if (found->kind != member::type::unsigned_integer || found->number > max) {
    why = std::string("\"") + key + "\" must be an integer from 0 to " + std::to_string(max);
    return false;
  }
  value = found->number;
  return true;
}

const std::string* string_member(const line_handler& line, const char* key, std::string& why) {
  const member* found = line.find(key);
  if (found == nullptr || found->kind != member::type::string) {
    why = std::string("\"") + key + "\" must be a string";
    return nullptr;
  }
  return &found->text;
}

const char* kind_name(bool array) { return array ? "an array" : "an object"; }

}  // namespace

text_line_parser::result text_line_parser::parse(std::string_view line, entry& out,
                                                 std::string& why) {
  // Lines of only spaces, tabs and CRs are skipped, before the header as well as after it.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return result::skip;
  line_handler h;
  json::sax_parse(line.begin(), line.end(), &h);
  if (h.outcome == line_handler::verdict::not_json) {
    why = "not JSON: " + h.syntax;
    return result::error;
  }
  // The header must be an object whose only distinct member is "svtrace"; a nested "svtrace" with
  // nothing before it, such as {"svtrace": [1]}, reaches the version message instead of the
  // generic one.
  if (!seen_header_) {
    const member* version = h.find("svtrace");
    const bool only_version = h.outcome != line_handler::verdict::not_object &&
                              (h.outcome == line_handler::verdict::nested
                                   ? h.nested_key == "svtrace" && h.members.empty()
                                   : version != nullptr && h.distinct == 1);
    if (!only_version) {
      why = "the first line of a text trace must be {\"svtrace\": 1}";
      return result::error;
    }
    if (h.outcome == line_handler::verdict::nested) {
      why = std::string("unsupported text form version (") + kind_name(h.nested_is_array) + ")";
      return result::error;
    }
    // {"svtrace": 2} gives "unsupported text form version 2"; {"svtrace": "1"} quotes the string
    // with its quotes.
    if (version->kind != member::type::unsigned_integer || version->number != 1) {
      why = "unsupported text form version " + quoted(*version);
      return result::error;
    }
    seen_header_ = true;
    return result::skip;
  }
  if (h.outcome == line_handler::verdict::not_object) {
    why = "an entry must be a JSON object";
    return result::error;
  }
  if (h.outcome == line_handler::verdict::nested) {
    why = "the members of an entry are numbers and strings; \"";
    append_capped(why, h.nested_key, kQuoteBytes);
    why += std::string("\" is ") + kind_name(h.nested_is_array);
    return result::error;
  }
  // Exactly one of the three kinds must be present: a line with both "name" and "ts" fails, and so
  // does one with none of them.
  const bool is_event = h.has_ts || h.has_hex;
  if (int(h.has_name) + int(h.has_name_hex) + int(is_event) != 1) {
    why = "an entry has either \"name\" or \"name_hex\" (id assignment) or \"ts\" and \"hex\" (event)";
    return result::error;
  }
  // Repeated keys count once, so {"id":1,"id":2,"name":"a"} passes with the last id; a line with
  // more distinct members fails here.
  if (h.distinct != (is_event ? 3u : 2u)) {
    why = is_event ? "an event has exactly the members \"id\", \"ts\" and \"hex\""
                   : "an id assignment has exactly the members \"id\" and its name";
    return result::error;
  }
  uint64_t id = 0;
  if (!unsigned_member(h, "id", kMaxId, id, why)) return result::error;
  if (is_event) {
    uint64_t ts = 0;
    if (!unsigned_member(h, "ts", UINT64_MAX, ts, why)) return result::error;
    // Reached when "ts" is present but the third member is some other key; with "hex" but no "ts",
    // unsigned_member above reports the missing "ts".
    if (!h.has_hex) {
      why = "missing \"hex\"";
      return result::error;
    }
    const std::string* digits = string_member(h, "hex", why);
    // payload_ is reused across lines: the entry's data points into it and stays valid only until
    // the next parse.
    if (digits == nullptr || !parse_hex(*digits, payload_, why)) return result::error;
    if (payload_.size() > UINT32_MAX) {
      why = "payload larger than 4 GiB";
      return result::error;
    }
    out = entry{entry_kind::event, static_cast<uint32_t>(id), 0, nullptr, 0, ts, payload_.data(),
                static_cast<uint32_t>(payload_.size())};
    return result::entry;
  }
  if (h.has_name) {
    const std::string* name = string_member(h, "name", why);
    if (name == nullptr) return result::error;
    name_ = *name;
  } else {
    const std::string* digits = string_member(h, "name_hex", why);
    if (digits == nullptr || !parse_hex(*digits, payload_, why)) return result::error;
    // name_hex digits are decoded through payload_ and copied into name_, so the same validation
    // below covers both spellings.
    name_.assign(payload_.begin(), payload_.end());
  }
  // Applies to both spellings, e.g. "name_hex": "00" decodes to a NUL and fails.
  if (name_.empty() || name_.size() > kMaxNameLength || name_.find('\0') != std::string::npos) {
    why = "an event name has 1 to " + std::to_string(kMaxNameLength) + " bytes and no NUL";
    return result::error;
  }
  out = entry{entry_kind::id_assignment, static_cast<uint32_t>(id), 0, name_.c_str(),
              static_cast<uint32_t>(name_.size()), 0, nullptr, 0};
  return result::entry;
}

// Lines end at LF; a CR before it is JSON whitespace and is accepted. A final LF ends the loop
// without an extra empty line.
std::optional<input_error> parse_text(std::span<const uint8_t> text, trace_writer& writer) {
  const std::string_view all(reinterpret_cast<const char*>(text.data()), text.size());
  text_line_parser parser;
  uint64_t line_number = 0;
  entry e;
  std::string why;
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    // A byte order mark is dropped from the first line only; the offset reported for that line is
    // still 0.
    const std::size_t skip = start == 0 ? byte_order_mark(text) : 0;
    const std::string_view line = all.substr(start + skip, end - start - skip);
    ++line_number;
    switch (parser.parse(line, e, why)) {
      case text_line_parser::result::skip:
        break;
      case text_line_parser::result::error:
        // The offset is the first byte of the failing line and the line number is 1-based.
        return input_error{start, std::move(why), line_number};
      case text_line_parser::result::entry:
        if (e.kind == entry_kind::id_assignment) {
          writer.assign(e.id, std::string_view(e.name, e.name_length));
        } else {
          writer.event(e.id, e.timestamp, {e.data, e.size});
        }
        break;
    }
    start = end + 1;
  }
  if (!parser.seen_header()) return input_error{0, kMissingTextHeader, 1};
  return std::nullopt;
}

namespace {

// The line of an entry up to where its hex digits start (events) or whole
// (assignments); `closing` gets what follows the digits.
void append_line_head(std::string& line, const entry& e) {
  line += "{\"id\": ";
  append_number(line, e.id);
  if (e.kind == entry_kind::id_assignment) {
    const std::string_view name(e.name, e.name_length);
    if (is_valid_utf8(name)) {
      line += ", \"name\": ";
      append_json_string(line, name);
    } else {
      line += ", \"name_hex\": \"";
      append_hex(line, reinterpret_cast<const uint8_t*>(e.name), e.name_length);
      line += '"';
    }
    line += "}\n";
    return;
  }
  line += ", \"ts\": ";
  append_number(line, e.timestamp);
  line += ", \"hex\": \"";
}

constexpr std::string_view kEventTail = "\"}\n";

}  // namespace

// The string form appends a complete line; the output form below streams the hex through the
// output and then lets it flush.
void append_text_line(std::string& line, const entry& e) {
  append_line_head(line, e);
  if (e.kind == entry_kind::event) {
    append_hex(line, e.data, e.size);
    line += kEventTail;
  }
}

void append_text_line(output& out, const entry& e) {
  append_line_head(out.text(), e);
  if (e.kind == entry_kind::event) {
    out.append_hex(e.data, e.size);
    out.text() += kEventTail;
  }
  out.maybe_flush();
}

std::optional<input_error> write_text(std::span<const uint8_t> binary, std::FILE* out,
                                      bool& write_failed) {
  // A bad header returns before anything is written.
  if (auto bad = check_header(binary)) return bad;
  // A conversion keeps every byte as it lies, an event whose size looks
  // damaged included.
  entry_reader reader(binary, false);
  std::string line(kTextHeaderLine);
  entry e;
  auto status = entry_reader::status::end;
  while ((status = reader.next(e)) == entry_reader::status::entry) {
    append_text_line(line, e);
    // Lines are gathered and written in batches of at least 64 KiB; a failed write is recorded and
    // the walk goes on.
    if (line.size() >= (1u << 16)) {
      if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) write_failed = true;
      line.clear();
    }
  }
  // Writes the remainder, which for a trace with no entries is the header line alone.
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) write_failed = true;
  if (std::fflush(out) != 0) write_failed = true;
  // A fault is reported after the entries before it have been written, so the text holds
  // everything up to the fault.
  if (status == entry_reader::status::error) return reader.error();
  return std::nullopt;
}

}  // namespace svt
