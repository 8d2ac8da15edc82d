// A small map keyed by pointer identity, for per-pointer caches on hot paths
// (compiled formats, event names): open addressing with linear probing, so a
// hit is one multiply, one load and one compare, and lookups never allocate.
//
// Owns:       one block of slots; values live in the slots and move when the
//             map grows (pointers returned by find/insert are valid until the
//             next insert).
// Invariants: neither the null pointer nor the all-ones address (which marks
//             an empty slot) is ever a key; the load factor stays at or below one half; the map never holds more
//             than `limit` keys, so a caller fed endless fresh pointers cannot
//             make it grow without bound.
// Threads:    one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace svt {

template <class V>
class pointer_map {
 public:
  explicit pointer_map(std::size_t limit = std::size_t{1} << 16) : limit_(limit) { rehash(256); }
  pointer_map(const pointer_map&) = delete;
  pointer_map& operator=(const pointer_map&) = delete;

  // The value of `key`, or null when it has none (always null for a null key).
  V* find(const void* pointer) noexcept {
    const auto key = reinterpret_cast<uintptr_t>(pointer);
    const std::size_t i = home(key);
    slot& s = slots_[i];
    if (s.key == key) [[likely]] return &s.value;  // most keys sit in their home slot
    return find_further(key, i);
  }

  // The value of `key`, value-initialised when new; null for a null (or
  // kEmpty) key or when the map is at its limit. May throw std::bad_alloc.
  V* insert(const void* pointer) {
    const auto key = reinterpret_cast<uintptr_t>(pointer);
    if (key == 0 || key == kEmpty) return nullptr;
    if (V* found = find(pointer)) return found;
    if (size_ >= limit_) return nullptr;
    if (2 * (size_ + 1) > mask_ + 1) rehash(2 * (mask_ + 1));
    std::size_t i = home(key);
    while (slots_[i].key != kEmpty) i = (i + 1) & mask_;
    slots_[i].key = key;
    slots_[i].value = V{};
    ++size_;
    return &slots_[i].value;
  }

  std::size_t size() const noexcept { return size_; }

  void clear() noexcept {
    for (std::size_t i = 0; i <= mask_; ++i) slots_[i].key = kEmpty;
    size_ = 0;
  }

 private:
  static constexpr uintptr_t kEmpty = ~uintptr_t{0};

  struct slot {
    uintptr_t key = kEmpty;
    V value{};
  };

  V* find_further(uintptr_t key, std::size_t i) noexcept {
    for (;;) {
      slot& s = slots_[i];
      if (s.key == kEmpty) return nullptr;
      if (s.key == key) return &s.value;
      i = (i + 1) & mask_;
    }
  }

  std::size_t home(uintptr_t key) const noexcept {
    // Fibonacci hashing: the high bits of the product mix every bit of the
    // address, so neighbouring literals land far apart.
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void rehash(std::size_t capacity) {
    auto fresh = std::make_unique<slot[]>(capacity);
    std::unique_ptr<slot[]> old = std::move(slots_);
    const std::size_t old_capacity = old ? mask_ + 1 : 0;
    slots_ = std::move(fresh);
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
    for (std::size_t i = 0; i < old_capacity; ++i) {
      if (old[i].key == kEmpty) continue;
      std::size_t j = home(old[i].key);
      while (slots_[j].key != kEmpty) j = (j + 1) & mask_;
      slots_[j] = std::move(old[i]);
    }
  }

  std::unique_ptr<slot[]> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t size_ = 0;
  std::size_t limit_;
};

}  // namespace svt
