// Host-side doubles for the descriptor operations: an allocator that counts
// and records its blocks, and printers that record each `write` call.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sv/buffer.h"

namespace sv::test {

struct counting_allocator {
  int allocations = 0;
  int frees = 0;
  std::vector<std::size_t> sizes;
  std::vector<void*> handed_out;  // non-null blocks, in order
  std::vector<void*> freed;
  bool fail = false;

  sv_event_allocator as_allocator() { return {this, &counting_allocator::allocate, &counting_allocator::release}; }

  static void* allocate(void* self, std::size_t size) {
    auto& a = *static_cast<counting_allocator*>(self);
    ++a.allocations;
    a.sizes.push_back(size);
    if (a.fail) return nullptr;
    // Poison the block so that a decode which forgets to zero it shows.
    void* block = std::malloc(size);
    std::memset(block, 0xA5, size);
    a.handed_out.push_back(block);
    return block;
  }
  static void release(void* self, void* block) {
    auto& a = *static_cast<counting_allocator*>(self);
    ++a.frees;
    a.freed.push_back(block);
    std::free(block);
  }
};

// Formats each write with vsnprintf and keeps both the calls and the text.
struct recording_printer {
  std::vector<std::string> calls;  // "fmt" for literals, "fmt|rendered" for values
  std::string text;

  sv_event_printer as_printer() { return {this, &recording_printer::write}; }

  static void write(void* self, const char* format, ...) {
    auto& p = *static_cast<recording_printer*>(self);
    char rendered[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(rendered, sizeof rendered, format, args);
    va_end(args);
    p.text += rendered;
    p.calls.push_back(std::strchr(format, '%') ? std::string(format) + "|" + rendered
                                               : std::string(format));
  }
};

}  // namespace sv::test
