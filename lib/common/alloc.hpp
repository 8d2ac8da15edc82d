// Heap allocation for the runtime: every block the runtime owns comes from here.
//
// Owns:       nothing; these are thin wrappers over the C heap.
// Invariants: a failure is reported exactly as the C functions report it (null,
//             and for reallocate the old block stays valid and unchanged).
// Threads:    any thread. The failure injector is process-wide and meant for
//             tests only: set it before the code under test runs.
//
// Routing every allocation through one place lets tests make the n-th request
// fail and prove that each out-of-memory path leaves consistent state behind.
#pragma once

#include <cstddef>

namespace sv::mem {

[[nodiscard]] void* allocate(std::size_t size) noexcept;
[[nodiscard]] void* allocate_zeroed(std::size_t count, std::size_t size) noexcept;
[[nodiscard]] void* reallocate(void* block, std::size_t size) noexcept;
void release(void* block) noexcept;

// Test hook: the `countdown`-th request from now (0 = the very next) fails,
// and every one after it succeeds again. A negative value turns injection off.
void fail_request(long countdown) noexcept;
// Requests served or refused since the last fail_request (for tests that
// enumerate every failure point of an operation).
[[nodiscard]] long requests_seen() noexcept;

}  // namespace sv::mem
