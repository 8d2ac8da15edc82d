// Radix tree map: byte-string keys (any bytes, NUL included) to opaque pointers.
//
// Owns:       every node and the tree record; values are stored, never
//             dereferenced or freed.
// Invariants: `head` is never null in a live tree; a null value is a value,
//             distinct from a missing key (radix_tree_not_found).
// Threads:    one writer at a time; concurrent finds on an unchanging tree are safe.
//
// The node layout is documented in radix_tree.cpp, next to the helpers that
// are the only code touching the packed bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sv {

struct radix_node;  // packed, variable-size block

struct radix_tree {
  radix_node* head;        // owned: the root, never null
  uint64_t element_count;  // keys in the tree
  uint64_t node_count;     // nodes in the tree, the root included
};

// Returned by radix_tree_find for a missing key; compare by address.
extern void* const radix_tree_not_found;

// A new tree (one empty root), or null when memory runs out.
[[nodiscard]] radix_tree* radix_tree_new() noexcept;

// Inserts or replaces. Returns 1 when a new key was added, 0 otherwise:
// after a replacement errno is 0 and the old value went through `previous`
// (when not null); when memory runs out errno is ENOMEM and `previous` is untouched.
int radix_tree_insert(radix_tree* tree, const void* key, std::size_t length, void* value,
                      void** previous) noexcept;

// The key's value (possibly null) or radix_tree_not_found.
[[nodiscard]] void* radix_tree_find(const radix_tree* tree, const void* key,
                                    std::size_t length) noexcept;

// Frees every node and the record. Null is a no-op.
void radix_tree_free(radix_tree* tree) noexcept;

// Read-only views of single nodes, for tests and debugging. They see exactly what the
// tree sees; nothing here changes a tree.
namespace radix_debug {

struct node_flags {
  bool is_key;
  bool is_null;
  bool is_compressed;
  uint32_t size;  // bytes in the node; children = is_compressed ? 1 : size
};

[[nodiscard]] node_flags flags(const radix_node* node) noexcept;
[[nodiscard]] unsigned char byte_at(const radix_node* node, uint32_t index) noexcept;
// Borrowed: lives as long as the tree, or until the next insert.
[[nodiscard]] radix_node* child_at(const radix_node* node, uint32_t index) noexcept;
// The stored value; null when the node holds none (not a key, or a null value).
[[nodiscard]] void* value_of(const radix_node* node) noexcept;

// radix_tree_insert with compressed runs capped at `run_limit` bytes (clamped to
// [2, 2^29 - 1]) instead of 2^29 - 1, so that a key longer than one run can be tested
// without half a gigabyte of key. Trees built this way are ordinary trees.
int insert_with_run_limit(radix_tree* tree, const void* key, std::size_t length, void* value,
                          void** previous, uint32_t run_limit) noexcept;

}  // namespace radix_debug

}  // namespace sv
