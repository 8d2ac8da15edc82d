#include "tools/input/resync.hpp"

#include <algorithm>

#include "tools/input/trace_file.hpp"
#include "tools/support/json_text.hpp"

namespace svt {

resume_verdict check_resume(const uint8_t* p, uint64_t avail, uint64_t left, uint64_t at,
                            const resume_context& context, unsigned entries) {
  const uint64_t usable = std::min<uint64_t>(avail, kResumeSpan);
  bool seen = context.seen_event;
  uint64_t last = context.last_timestamp;
  uint64_t off = 0;
  for (unsigned n = 0; n < entries; ++n) {
    if (n > 0 && off == left) return resume_verdict::resume;  // the chain reached the end
    entry e;
    uint64_t need = 0;
    switch (decode_entry(p + off, usable - off, left - off, at + off, e, need, nullptr)) {
      case decode_status::error:
        return resume_verdict::no;
      case decode_status::need:
        // The entries of a resume lie within the span: one that reaches past
        // it, or past the bytes a finished input has, is no start.
        if (off + need > kResumeSpan || avail >= kResumeSpan) return resume_verdict::no;
        return resume_verdict::need;
      case decode_status::entry:
        break;
    }
    if (e.kind == entry_kind::event) {
      if (seen && e.timestamp < last && last - e.timestamp > kResumeBackwardTicks)
        return resume_verdict::no;
      seen = true;
      last = e.timestamp;
    }
    off += entry_size(e);
  }
  return resume_verdict::resume;
}

std::optional<uint64_t> grown_sizes::entries_inside(uint32_t id, const uint8_t* payload,
                                                    uint32_t size, uint64_t at,
                                                    const resume_context& last) {
  if (size < kSwallowFloor) return std::nullopt;
  uint32_t& largest = largest_[id];
  if (size <= uint64_t{2} * largest) return std::nullopt;
  const uint64_t scan = std::min<uint64_t>(size, kResumeSpan);
  for (uint64_t i = 0; i < scan; ++i) {
    if (payload[i] != static_cast<uint8_t>(entry_kind::id_assignment) &&
        payload[i] != static_cast<uint8_t>(entry_kind::event))
      continue;
    // The input does not end with the payload: a run must lie whole inside
    // it, and one that reaches past it (need) is no start.
    if (check_resume(payload + i, size - i, UINT64_MAX, at + i, last) == resume_verdict::resume)
      return at + i;
  }
  largest = size;
  return std::nullopt;
}

std::string grown_sizes::message(uint32_t id, uint32_t size, uint64_t entries_at) {
  return "event of id " + std::to_string(id) + " has a payload of " + std::to_string(size) +
         " bytes that holds whole entries from byte " + std::to_string(entries_at) +
         " on (a damaged size)";
}

std::string describe_skip(const std::string& path, const skipped_stretch& stretch) {
  std::string text;
  append_display_safe(text, path);
  text += ": bytes " + std::to_string(stretch.begin) + "\u2013" + std::to_string(stretch.end - 1) +
          " skipped: ";
  append_display_quote(text, stretch.reason, kMaxMessageBytes);
  return text;
}

}  // namespace svt
