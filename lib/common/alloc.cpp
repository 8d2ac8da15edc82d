/*
 * Routes every heap request through one counter that can refuse a single chosen request, so tests
 * can make each allocation in an operation fail in turn. Release is never counted or refused.
 */
#include "lib/common/alloc.hpp"

#include <atomic>
#include <cstdlib>

namespace sv::mem {
namespace {

std::atomic<long> fail_countdown{-1};
std::atomic<long> seen{0};

// One relaxed load when injection is off: cheap enough to stay in release builds.
bool should_fail() noexcept {
  // Refused requests are counted too.
  seen.fetch_add(1, std::memory_order_relaxed);
  // Worked example with a countdown of 2: the first two calls see 2 and 1 and succeed, the third
  // sees 0 and fails, and the stored -1 turns injection off.
  long left = fail_countdown.load(std::memory_order_relaxed);
  if (left < 0) return false;
  fail_countdown.store(left - 1, std::memory_order_relaxed);
  return left == 0;
}

}  // namespace

void* allocate(std::size_t size) noexcept { return should_fail() ? nullptr : std::malloc(size); }

void* allocate_zeroed(std::size_t count, std::size_t size) noexcept {
  return should_fail() ? nullptr : std::calloc(count, size);
}

void* reallocate(void* block, std::size_t size) noexcept {
  return should_fail() ? nullptr : std::realloc(block, size);
}

void release(void* block) noexcept { std::free(block); }

void fail_request(long countdown) noexcept {
  seen.store(0, std::memory_order_relaxed);
  fail_countdown.store(countdown, std::memory_order_relaxed);
}

long requests_seen() noexcept { return seen.load(std::memory_order_relaxed); }

}  // namespace sv::mem
