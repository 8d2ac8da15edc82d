/*
 * Converts between the JSON Lines text form and the binary trace form. parse_text splits the text
 * at newlines, requires the first non-blank line to be the {"svtrace": 1} header, and passes each
 * later non-blank line to apply_line. apply_line checks the line with the member helpers and
 * parse_hex, then writes it through a trace_writer. Parsing stops at the first faulty line, whose
 * byte offset and 1-based line number go into the error. write_text goes the other way: it walks a
 * binary trace with entry_reader and prints one JSON object per entry, using the same name or
 * name_hex forms that parse_text accepts.
 */
#include "tools/trace_text.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "tools/json_text.hpp"

namespace svt {

namespace {

using json = nlohmann::json;

// Gives the value of one hex digit in either case, or -1 so that the caller can report where the
// bad digit is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes hex digits into `out`; false with a reason when they are not hex.
bool parse_hex(const std::string& digits, std::vector<uint8_t>& out, std::string& why) {
  // Each byte takes two digits, so an odd count cannot be decoded. The empty string is even and
  // decodes to an empty payload.
  if (digits.size() % 2 != 0) {
    why = "odd number of hex digits";
    return false;
  }
  out.resize(digits.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(digits[2 * i]), lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The index counts digits, not bytes. For "0g", hi is 0 and lo is -1, so the reason reads
      // "digit 1".
      why = "not a hex digit at digit " + std::to_string(hi < 0 ? 2 * i : 2 * i + 1);
      return false;
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Reads an unsigned integer member that fits in `max`; false with a reason otherwise.
bool unsigned_member(const json& object, const char* key, uint64_t max, uint64_t& value,
                     std::string& why) {
  const auto found = object.find(key);
  if (found == object.end()) {
    why = std::string("missing \"") + key + "\"";
    return false;
  }
  // Signed, negative and fractional JSON numbers fail is_number_unsigned, so 5, not -5 or 5.0, is
  // accepted; `max` lets the id be bounded by kMaxId while ts takes the full 64 bits.
  if (!found->is_number_unsigned() || found->get<uint64_t>() > max) {
    why = std::string("\"") + key + "\" must be an integer from 0 to " + std::to_string(max);
    return false;
  }
  value = found->get<uint64_t>();
  return true;
}

// Precondition: the key is present; apply_line checks contains (or the entry-kind count) before
// each call.
bool string_member(const json& object, const char* key, std::string& value, std::string& why) {
  const auto found = object.find(key);
  if (!found->is_string()) {
    why = std::string("\"") + key + "\" must be a string";
    return false;
  }
  value = found->get<std::string>();
  return true;
}

// Applies one entry line to the writer; false with a reason when it is not one.
bool apply_line(const json& line, trace_writer& writer, std::string& why) {
  if (!line.is_object()) {
    why = "an entry must be a JSON object";
    return false;
  }
  const bool has_name = line.contains("name"), has_name_hex = line.contains("name_hex");
  const bool is_event = line.contains("ts") || line.contains("hex");
  // Exactly one of the three kinds must be present; for example {"id": 1, "name": "a", "ts": 2}
  // counts 2 and is rejected.
  if (int(has_name) + int(has_name_hex) + int(is_event) != 1) {
    why = "an entry has either \"name\" or \"name_hex\" (id assignment) or \"ts\" and \"hex\" (event)";
    return false;
  }
  // The count includes "id", so any extra or misspelled member makes the size differ and the line
  // fails.
  const std::size_t expected_keys = is_event ? 3 : 2;
  if (line.size() != expected_keys) {
    why = is_event ? "an event has exactly the members \"id\", \"ts\" and \"hex\""
                   : "an id assignment has exactly the members \"id\" and its name";
    return false;
  }
  uint64_t id = 0;
  if (!unsigned_member(line, "id", kMaxId, id, why)) return false;
  if (is_event) {
    uint64_t ts = 0;
    std::string digits;
    std::vector<uint8_t> payload;
    if (!unsigned_member(line, "ts", UINT64_MAX, ts, why)) return false;
    // With ts present and the size at 3, the third member can still be something other than "hex",
    // so its presence is checked here.
    if (!line.contains("hex")) {
      why = "missing \"hex\"";
      return false;
    }
    if (!string_member(line, "hex", digits, why) || !parse_hex(digits, payload, why)) return false;
    // The binary entry stores the payload size as a u32.
    if (payload.size() > UINT32_MAX) {
      why = "payload larger than 4 GiB";
      return false;
    }
    writer.event(static_cast<uint32_t>(id), ts, payload);
    return true;
  }
  std::string name;
  if (has_name) {
    if (!string_member(line, "name", name, why)) return false;
  } else {
    std::string digits;
    std::vector<uint8_t> bytes;
    if (!string_member(line, "name_hex", digits, why) || !parse_hex(digits, bytes, why)) return false;
    name.assign(bytes.begin(), bytes.end());
  }
  // These are the same limits trace_writer::assign enforces, checked here so the fault is reported
  // with its line instead of as an exception.
  if (name.empty() || name.size() > kMaxNameLength || name.find('\0') != std::string::npos) {
    why = "an event name has 1 to " + std::to_string(kMaxNameLength) + " bytes and no NUL";
    return false;
  }
  writer.assign(static_cast<uint32_t>(id), name);
  return true;
}

}  // namespace

std::optional<input_error> parse_text(std::span<const uint8_t> text, trace_writer& writer) {
  const std::string_view all(reinterpret_cast<const char*>(text.data()), text.size());
  bool seen_header = false;
  uint64_t line_number = 0;
  // `start` is the byte offset of the current line in the text. A final newline moves start to
  // all.size() and ends the loop, so it adds no empty line.
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = all.substr(start, end - start);
    ++line_number;
    const auto fault = [&](std::string why) {
      return input_error{start, std::move(why), line_number};
    };
    // Lines holding only spaces, tabs or CR are skipped but still counted. On a CRLF line the JSON
    // parser treats the trailing CR as whitespace.
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
      json value;
      try {
        value = json::parse(line);
      } catch (const json::exception& e) {
        return fault(std::string("not JSON: ") + e.what());
      }
      std::string why;
      // The first non-blank line must be the header. Any entry before it is rejected here, so the
      // writer receives nothing.
      if (!seen_header) {
        if (!value.is_object() || value.size() != 1 || !value.contains("svtrace"))
          return fault("the first line of a text trace must be {\"svtrace\": 1}");
        if (value["svtrace"] != 1)
          return fault("unsupported text form version " + value["svtrace"].dump());
        seen_header = true;
      } else if (!apply_line(value, writer, why)) {
        return fault(why);
      }
    }
    start = end + 1;
  }
  if (!seen_header) return input_error{0, "text trace without its {\"svtrace\": 1} line", 1};
  return std::nullopt;
}

std::optional<input_error> write_text(std::span<const uint8_t> binary, std::FILE* out,
                                      bool& write_failed) {
  // A bad header yields an error before anything is written to `out`.
  if (auto bad = check_header(binary)) return bad;
  entry_reader reader(binary);
  // Output is collected in `line` across many entries and written in chunks of at least 64 KiB
  // (the check at the end of the loop), then once more after the loop.
  std::string line = "{\"svtrace\": 1}\n";
  entry e;
  auto status = entry_reader::status::end;
  // status keeps the reason the loop stopped, end or error, for the return below.
  while ((status = reader.next(e)) == entry_reader::status::entry) {
    line += "{\"id\": ";
    append_number(line, e.id);
    if (e.kind == entry_kind::id_assignment) {
      const std::string_view name(e.name, e.name_length);
      // Names that are not valid UTF-8 go out as name_hex so that their bytes survive as written.
      if (is_valid_utf8(name)) {
        line += ", \"name\": ";
        append_json_string(line, name);
      } else {
        line += ", \"name_hex\": \"";
        append_hex(line, reinterpret_cast<const uint8_t*>(e.name), e.name_length);
        line += '"';
      }
    } else {
      line += ", \"ts\": ";
      append_number(line, e.timestamp);
      line += ", \"hex\": \"";
      append_hex(line, e.data, e.size);
      line += '"';
    }
    line += "}\n";
    if (line.size() >= (1u << 16)) {
      // A failed write only sets write_failed, which is never cleared here; conversion goes on so
      // that the reader's own error is still returned.
      if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) write_failed = true;
      line.clear();
    }
  }
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) write_failed = true;
  if (std::fflush(out) != 0) write_failed = true;
  // The lines for every entry before the fault have already been written and flushed above.
  if (status == entry_reader::status::error) return reader.error();
  return std::nullopt;
}

}  // namespace svt
