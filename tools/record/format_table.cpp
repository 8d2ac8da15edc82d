/*
 * On the first learn, the table builds a sorted, disjoint list of the read-only, file-backed
 * PT_LOAD ranges of the loaded objects. It then accepts a format pointer only when its text, NUL
 * included, lies inside one of those ranges. An accepted format is classified by its text; a short
 * literal is copied into a pool of kInlineLiteral-byte slots, and the result is stored in the
 * pointer map under that pointer. Each failure returns null, and the caller reads the text itself.
 * clear() drops the entries, the pool's contents and the ranges, so the next learn reloads them.
 */
#include "tools/record/format_table.hpp"

#include <link.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace svt {

namespace {

// Keeps segments that are readable and not writable. Returning 0 lets dl_iterate_phdr go on to the
// next object.
int collect_segments(dl_phdr_info* info, std::size_t, void* data) {
  auto& out = *static_cast<std::vector<std::pair<uintptr_t, uintptr_t>>*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0 || (ph.p_flags & PF_R) == 0) continue;
    const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    // p_memsz beyond p_filesz would be zero-filled, writable-looking bss; a
    // read-only segment has none, but only the file-backed part is trusted.
    out.emplace_back(begin, begin + std::min(ph.p_filesz, ph.p_memsz));
  }
  return 0;
}

}  // namespace

// Examples: "%u" of length 2 gives u32; "%u," gives other, since the conversion is not the whole
// text; ", " gives literal.
compiled_format format_table::classify(const char* format, std::size_t length) noexcept {
  compiled_format f;
  f.length = static_cast<uint32_t>(length);
  if (std::memchr(format, '%', length) == nullptr) {
    f.kind = length <= kInlineLiteral ? format_kind::literal : format_kind::long_literal;
    return f;
  }
  f.kind = format[0] == '%' ? format_kind_of(read_conversion(format), length)
                            : format_kind::other;
  return f;
}

void format_table::load_segments() noexcept {
  loaded_ = true;
  segments_.clear();
  // Vector growth may throw inside a noexcept function, so bad_alloc is caught here.
  try {
    std::vector<std::pair<uintptr_t, uintptr_t>> found;
    dl_iterate_phdr(&collect_segments, &found);
    // Sorting by begin lets segment_of search by binary search.
    std::sort(found.begin(), found.end());
    for (const auto& [begin, end] : found) {
      if (begin >= end) continue;
      // Overlaps cannot happen between loaded objects; if they did, the
      // lookup below would be wrong, so keep only the first of two.
      if (!segments_.empty() && begin < segments_.back().end) continue;
      segments_.push_back({begin, end});
    }
  } catch (const std::bad_alloc&) {
    segments_.clear();  // nothing trusted: every format takes the scanning path
  }
}

const format_table::segment* format_table::segment_of(const void* p) const noexcept {
  const auto at = reinterpret_cast<uintptr_t>(p);
  // The first segment starting above `at`; only the one before it can hold `at`. With [100,200)
  // and [300,400) and at = 250, that is [100,200), and 250 is not below 200, so the result is
  // null.
  auto it = std::upper_bound(segments_.begin(), segments_.end(), at,
                             [](uintptr_t a, const segment& s) { return a < s.begin; });
  if (it == segments_.begin()) return nullptr;
  --it;
  return at < it->end ? &*it : nullptr;
}

const compiled_format* format_table::learn(const char* format) noexcept {
  if (format == nullptr) return nullptr;
  if (!loaded_) load_segments();
  const segment* s = segment_of(format);
  if (s == nullptr) return nullptr;
  // strnlen stops at the segment's end, so a text without a NUL there is never read past it.
  const std::size_t room = s->end - reinterpret_cast<uintptr_t>(format);
  const std::size_t length = strnlen(format, room);
  if (length == room) return nullptr;  // no NUL inside the segment
  compiled_format f = classify(format, length);
  if (f.kind == format_kind::literal && !add_literal(format, length, f.text)) return nullptr;
  try {
    compiled_format* entry = entries_.insert(format);
    if (entry == nullptr) return nullptr;  // full: format it afresh each time
    *entry = f;
    return entry;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool format_table::add_literal(const char* text, std::size_t length, uint16_t& index) noexcept {
  if (pool_used_ == pool_capacity_) {
    if (pool_capacity_ == kMaxLiterals) return false;
    // The pool grows 256, 512 and so on up to kMaxLiterals, so every index fits the uint16_t
    // field.
    const std::size_t capacity = pool_capacity_ == 0 ? 256 : 2 * pool_capacity_;
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[capacity * kInlineLiteral]);
    if (!bigger) return false;
    if (pool_used_ != 0) std::memcpy(bigger.get(), pool_.get(), pool_used_ * kInlineLiteral);
    pool_ = std::move(bigger);
    pool_capacity_ = capacity;
  }
  char* slot = pool_.get() + pool_used_ * kInlineLiteral;
  // Zeroing the slot means the fixed-size copy of all kInlineLiteral bytes reads defined bytes
  // after the literal.
  std::memset(slot, 0, kInlineLiteral);
  std::memcpy(slot, text, length);
  index = static_cast<uint16_t>(pool_used_++);
  return true;
}

void format_table::clear() noexcept {
  entries_.clear();
  pool_used_ = 0;
  segments_.clear();
  loaded_ = false;
}

}  // namespace svt
