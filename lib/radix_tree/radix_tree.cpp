#include "lib/radix_tree/radix_tree.hpp"

#include <cerrno>
#include <cstring>

#include "lib/common/alloc.hpp"

// Node layout. One heap block per node, sized exactly, no padding anywhere:
//
//   offset 0        4                4+size                       4+size+8*children
//   +---------------+----------------+----------------------------+-----------------+
//   | u32 header    | size bytes     | child pointers (unaligned) | value pointer   |
//   +---------------+----------------+----------------------------+-----------------+
//                                      children = is_compressed ? 1 : size
//                                      value present iff is_key && !is_null
//
//   header: bit 0 is_key | bit 1 is_null | bit 2 is_compressed | bits 3..31 size
//
// Plain node:      `size` edge bytes in ascending unsigned order, child n follows byte n.
//                  size 0 is a leaf; at most 256 children.
// Compressed node: `size` (>= 2) consecutive key bytes, all passed to reach the one child.
//
// A node's own bytes belong to the keys below it; is_key says the path that leads *to* the
// node is a key. Because child pointers start at an arbitrary byte offset, every access to
// the packed area goes through the memcpy helpers below: a cast-and-load would be a
// misaligned access. The header is read with masks, not bit fields, so that the bit order is
// ours and not the compiler's.
//
// Links: insert needs the address of the pointer that leads to a node (the tree's `head` or
// a child slot inside the parent) so that a reallocated node can be stored back. A link is
// a plain byte address, written with memcpy like any other child slot. A link into a parent
// dies when the parent is reallocated; insert never resizes a parent after taking its link.

namespace sv {

namespace {

constexpr uint32_t kIsKey = 1u << 0;
constexpr uint32_t kIsNull = 1u << 1;
constexpr uint32_t kIsCompressed = 1u << 2;
constexpr uint32_t kFlagMask = kIsKey | kIsNull | kIsCompressed;
constexpr uint32_t kSizeShift = 3;
constexpr uint32_t kMaxSize = (1u << 29) - 1;  // what 29 bits of size can hold
constexpr std::size_t kHeaderBytes = sizeof(uint32_t);
constexpr std::size_t kPointerBytes = sizeof(void*);

// The marker is an address no caller can have stored as a value.
char not_found_text[] = "rax-not-found-pointer";

// ---- packed access: the only code that knows the byte offsets ----

unsigned char* raw(radix_node* node) noexcept { return reinterpret_cast<unsigned char*>(node); }
const unsigned char* raw(const radix_node* node) noexcept {
  return reinterpret_cast<const unsigned char*>(node);
}

uint32_t header(const radix_node* node) noexcept {
  uint32_t word;
  std::memcpy(&word, raw(node), sizeof word);
  return word;
}
void set_header(radix_node* node, uint32_t word) noexcept {
  std::memcpy(raw(node), &word, sizeof word);
}
uint32_t make_header(uint32_t flags, uint32_t size) noexcept {
  return (size << kSizeShift) | (flags & kFlagMask);
}

uint32_t size_of(const radix_node* node) noexcept { return header(node) >> kSizeShift; }
bool is_key(const radix_node* node) noexcept { return (header(node) & kIsKey) != 0; }
bool is_compressed(const radix_node* node) noexcept {
  return (header(node) & kIsCompressed) != 0;
}
bool has_value_slot(const radix_node* node) noexcept {
  return (header(node) & (kIsKey | kIsNull)) == kIsKey;
}
uint32_t child_count(const radix_node* node) noexcept {
  return is_compressed(node) ? 1 : size_of(node);
}

// Exact block size for a node of this shape; every allocation below uses it.
std::size_t block_size(uint32_t size, bool compressed, bool value_slot) noexcept {
  const std::size_t children = compressed ? 1 : size;
  return kHeaderBytes + size + children * kPointerBytes + (value_slot ? kPointerBytes : 0);
}

unsigned char* bytes_of(radix_node* node) noexcept { return raw(node) + kHeaderBytes; }
const unsigned char* bytes_of(const radix_node* node) noexcept {
  return raw(node) + kHeaderBytes;
}

// Address of child pointer `index`: right after the last byte, no alignment.
unsigned char* child_slot(radix_node* node, uint32_t index) noexcept {
  return bytes_of(node) + size_of(node) + std::size_t{index} * kPointerBytes;
}
radix_node* load_link(const unsigned char* slot) noexcept {
  radix_node* node;
  std::memcpy(&node, slot, sizeof node);
  return node;
}
void store_link(unsigned char* slot, radix_node* node) noexcept {
  std::memcpy(slot, &node, sizeof node);
}
radix_node* child_at(const radix_node* node, uint32_t index) noexcept {
  return load_link(bytes_of(node) + size_of(node) + std::size_t{index} * kPointerBytes);
}
void set_child(radix_node* node, uint32_t index, radix_node* child) noexcept {
  store_link(child_slot(node, index), child);
}

// The value slot follows the last child pointer; callers check has_value_slot first
// (or have just made room for it).
std::size_t value_offset(const radix_node* node) noexcept {
  return kHeaderBytes + size_of(node) + std::size_t{child_count(node)} * kPointerBytes;
}

void* node_get_value(const radix_node* node) noexcept {
  if (!has_value_slot(node)) return nullptr;
  void* value;
  std::memcpy(&value, raw(node) + value_offset(node), sizeof value);
  return value;
}

// Marks the node as a key. A non-null value needs the slot to exist already
// (node_new with a slot, or node_grow_for_value).
void node_set_value(radix_node* node, void* value) noexcept {
  const uint32_t word = header(node) | kIsKey;
  if (value == nullptr) {
    set_header(node, word | kIsNull);
    return;
  }
  set_header(node, word & ~kIsNull);
  std::memcpy(raw(node) + value_offset(node), &value, sizeof value);
}

// ---- node operations: each returns the node's (possibly new) address, or null with the
// ---- old block valid and unchanged. None of them owns the child it is given on failure.

// A block for `size` bytes, shaped plain or compressed, with a value slot if asked.
// The header carries the size and the compressed flag; bytes and pointers are left for
// the caller to fill. Null when memory runs out.
radix_node* node_new(uint32_t size, bool compressed, bool value_slot) noexcept {
  void* block = mem::allocate(block_size(size, compressed, value_slot));
  if (block == nullptr) return nullptr;
  auto* node = static_cast<radix_node*>(block);
  set_header(node, make_header(compressed ? kIsCompressed : 0, size));
  return node;
}

// One more pointer at the end for the value slot. The header still says "no value" until
// node_set_value stores one.
radix_node* node_grow_for_value(radix_node* node) noexcept {
  void* block = mem::reallocate(node, block_size(size_of(node), is_compressed(node), true));
  return static_cast<radix_node*>(block);
}

// After a non-null value was replaced by null the slot is dead weight: give it back.
// Shrinking cannot lose data, so a refused request just keeps the larger block.
radix_node* node_drop_value_slot(radix_node* node) noexcept {
  void* block = mem::reallocate(node, block_size(size_of(node), is_compressed(node), false));
  return block != nullptr ? static_cast<radix_node*>(block) : node;
}

// Adds the edge `byte` -> `child` to a plain node, keeping bytes and pointers in ascending
// unsigned byte order and the value pointer last. The caller makes the child (the empty
// leaf), so that a whole new path can be built before it is hung into the tree.
radix_node* node_add_child(radix_node* node, unsigned char byte, radix_node* child) noexcept {
  const uint32_t size = size_of(node);
  const bool value_slot = has_value_slot(node);
  void* value = node_get_value(node);
  uint32_t pos = 0;
  while (pos < size && bytes_of(node)[pos] <= byte) ++pos;  // first byte greater than `byte`

  void* block = mem::reallocate(node, block_size(size + 1, false, value_slot));
  if (block == nullptr) return nullptr;
  node = static_cast<radix_node*>(block);

  // Shift from the top down so that no region is overwritten before it has moved:
  // pointers after pos move by one byte and one pointer, pointers before pos by one byte,
  // bytes after pos by one byte. The value was saved above and is rewritten last.
  unsigned char* bytes = bytes_of(node);
  unsigned char* old_pointers = bytes + size;
  unsigned char* new_pointers = bytes + size + 1;
  std::memmove(new_pointers + std::size_t{pos + 1} * kPointerBytes,
               old_pointers + std::size_t{pos} * kPointerBytes,
               std::size_t{size - pos} * kPointerBytes);
  std::memmove(new_pointers, old_pointers, std::size_t{pos} * kPointerBytes);
  std::memmove(bytes + pos + 1, bytes + pos, size - pos);
  bytes[pos] = byte;
  set_header(node, make_header(header(node), size + 1));
  set_child(node, pos, child);
  if (value_slot) std::memcpy(raw(node) + value_offset(node), &value, sizeof value);
  return node;
}

// Turns an empty plain node into a compressed node of `count` bytes leading to `child`.
// The node keeps its key flags and value (which moves behind the new child pointer).
radix_node* node_compress(radix_node* node, const unsigned char* bytes, uint32_t count,
                          radix_node* child) noexcept {
  const bool value_slot = has_value_slot(node);
  void* value = node_get_value(node);
  void* block = mem::reallocate(node, block_size(count, true, value_slot));
  if (block == nullptr) return nullptr;
  node = static_cast<radix_node*>(block);
  set_header(node, make_header(header(node) | kIsCompressed, count));
  std::memcpy(bytes_of(node), bytes, count);
  set_child(node, 0, child);
  if (value_slot) std::memcpy(raw(node) + value_offset(node), &value, sizeof value);
  return node;
}

// Depth first, children last to first, then the node; `count` goes down by one per node.
// The recursion is as deep as the longest path in nodes.
void free_subtree(radix_node* node, uint64_t* count) noexcept {
  for (uint32_t i = child_count(node); i-- > 0;) free_subtree(child_at(node, i), count);
  mem::release(node);
  --*count;
}

// ---- walk ----

// Length of the common prefix of a and b (n bytes each): the byte-by-byte result, but a
// run of up to 2^29 - 1 bytes is skipped over in memcmp-sized chunks first.
std::size_t common_prefix(const unsigned char* a, const unsigned char* b, std::size_t n) noexcept {
  constexpr std::size_t kChunk = 4096;
  std::size_t k = 0;
  while (n - k >= kChunk && std::memcmp(a + k, b + k, kChunk) == 0) k += kChunk;
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

struct walk_result {
  std::size_t matched;  // key bytes consumed
  radix_node* node;     // where the walk stopped
  unsigned char* link;  // the slot that points to `node`
  uint32_t split;       // bytes of `node` matched, when it is compressed
};

walk_result walk(radix_tree* tree, const unsigned char* key, std::size_t length) noexcept {
  radix_node* node = tree->head;
  unsigned char* link = reinterpret_cast<unsigned char*>(&tree->head);
  std::size_t i = 0;
  uint32_t j = 0;
  while (size_of(node) != 0 && i < length) {
    const uint32_t size = size_of(node);
    const unsigned char* bytes = bytes_of(node);
    uint32_t index = 0;
    if (is_compressed(node)) {
      const std::size_t left = length - i;
      const std::size_t span = left < size ? left : size;
      j = static_cast<uint32_t>(common_prefix(bytes, key + i, span));
      i += j;
      if (j != size) break;
    } else {
      while (index < size && bytes[index] != key[i]) ++index;
      if (index == size) break;
      ++i;
    }
    link = child_slot(node, index);
    node = child_at(node, index);
    j = 0;
  }
  return {i, node, link, j};
}

// What is being inserted, as the insert cases pass it along.
struct new_key {
  const unsigned char* bytes;
  std::size_t length;
  void* value;
  uint32_t run_limit;  // longest compressed run to make: kMaxSize except in tests
};

int out_of_memory() noexcept {
  errno = ENOMEM;
  return 0;
}

// ---- path extension ----

// Builds, detached from the tree, the chain of nodes that spells `bytes` and ends in a
// leaf holding `value`: a compressed node per run of up to `run_limit` bytes, a plain node
// for a single last byte. Returns its top node and adds the nodes made to *made, or null
// (with everything it made freed) when memory runs out.
radix_node* build_path(const unsigned char* bytes, std::size_t count, void* value,
                       uint32_t run_limit, uint64_t* made) noexcept {
  uint64_t nodes = 0;
  radix_node* top = node_new(0, false, false);
  if (top == nullptr) return nullptr;
  ++nodes;
  unsigned char* link = reinterpret_cast<unsigned char*>(&top);
  radix_node* current = top;
  while (count > 0) {
    radix_node* leaf = node_new(0, false, false);
    radix_node* moved = nullptr;
    std::size_t step = 1;
    if (leaf != nullptr) {
      if (count > 1) {
        step = count < run_limit ? count : run_limit;
        moved = node_compress(current, bytes, static_cast<uint32_t>(step), leaf);
      } else {
        moved = node_add_child(current, bytes[0], leaf);
      }
      if (moved == nullptr) mem::release(leaf);
    }
    if (moved == nullptr) {
      free_subtree(top, &nodes);
      return nullptr;
    }
    store_link(link, moved);
    ++nodes;
    link = child_slot(moved, 0);
    current = leaf;
    bytes += step;
    count -= step;
  }
  if (value != nullptr) {
    radix_node* grown = node_grow_for_value(current);
    if (grown == nullptr) {
      free_subtree(top, &nodes);
      return nullptr;
    }
    store_link(link, grown);
    current = grown;
  }
  node_set_value(current, value);
  *made += nodes;
  return top;
}

// Hangs the rest of the key, bytes[i, length), below `node` (reached through `link`) and
// stores the value at its end. i < length.
//
// Out of memory: the tree is left exactly as it was on entry. The new part of the path is
// built detached first and hung in by one last resize of `node`, so a failure at any point
// frees what was built and nothing half-made is ever reachable; in particular no prefix of
// the key turns into a key that was never inserted.
int extend(radix_tree* tree, radix_node* node, unsigned char* link, const new_key& key,
           std::size_t i) noexcept {
  const std::size_t left = key.length - i;
  const bool compress = size_of(node) == 0 && left > 1;
  const std::size_t first = compress ? (left < key.run_limit ? left : key.run_limit) : 1;
  const unsigned char* bytes = key.bytes + i;

  uint64_t made = 0;
  radix_node* rest = build_path(bytes + first, left - first, key.value, key.run_limit, &made);
  if (rest == nullptr) return out_of_memory();
  radix_node* moved = compress ? node_compress(node, bytes, static_cast<uint32_t>(first), rest)
                               : node_add_child(node, bytes[0], rest);
  if (moved == nullptr) {
    free_subtree(rest, &made);
    return out_of_memory();
  }
  store_link(link, moved);
  tree->node_count += made;
  ++tree->element_count;
  return 1;
}

// ---- the four insert cases ----

// The key ends exactly at `node`.
int insert_at(radix_tree* tree, radix_node* node, unsigned char* link, void* value,
              void** previous) noexcept {
  const bool was_key = is_key(node);
  if (!has_value_slot(node) && value != nullptr) {
    radix_node* grown = node_grow_for_value(node);
    if (grown == nullptr) return out_of_memory();
    node = grown;
    store_link(link, node);
  }
  if (was_key) {
    void* old = node_get_value(node);
    const bool drop_slot = value == nullptr && has_value_slot(node);
    node_set_value(node, value);
    if (drop_slot) {
      node = node_drop_value_slot(node);
      store_link(link, node);
    }
    if (previous != nullptr) *previous = old;
    errno = 0;
    return 0;
  }
  node_set_value(node, value);
  ++tree->element_count;
  return 1;
}

// The key ends inside compressed `node`, after `split` (> 0) of its bytes: the node becomes
// a trimmed node for the matched bytes over a postfix node, which is the new key.
int insert_in_compressed(radix_tree* tree, radix_node* node, unsigned char* link,
                         uint32_t split, void* value) noexcept {
  const uint32_t size = size_of(node);
  const uint32_t postfix_size = size - split;
  radix_node* postfix = node_new(postfix_size, postfix_size > 1, value != nullptr);
  radix_node* trimmed = node_new(split, split > 1, has_value_slot(node));
  if (postfix == nullptr || trimmed == nullptr) {
    mem::release(postfix);
    mem::release(trimmed);
    return out_of_memory();
  }
  std::memcpy(bytes_of(postfix), bytes_of(node) + split, postfix_size);
  set_child(postfix, 0, child_at(node, 0));
  node_set_value(postfix, value);

  std::memcpy(bytes_of(trimmed), bytes_of(node), split);
  set_child(trimmed, 0, postfix);
  if (is_key(node)) node_set_value(trimmed, node_get_value(node));

  store_link(link, trimmed);
  ++tree->node_count;
  ++tree->element_count;
  mem::release(node);
  return 1;
}

// The key leaves compressed `node` after `split` of its bytes, with key bytes left over:
// split it into [trimmed node for the matched bytes] -> split node (plain, the first
// unmatched byte) -> [postfix node for the rest] -> old child, then extend from the split
// node. Everything is allocated before anything changes, so a failure here leaves the tree
// as it was. If extending fails afterwards the split stays: the same keys, one more node.
int insert_across_compressed(radix_tree* tree, radix_node* node, unsigned char* link,
                             uint32_t split, const new_key& key, std::size_t i) noexcept {
  const uint32_t size = size_of(node);
  const uint32_t postfix_size = size - split - 1;
  const bool value_slot = has_value_slot(node);
  radix_node* split_node = node_new(1, false, split == 0 && value_slot);
  radix_node* trimmed = split > 0 ? node_new(split, split > 1, value_slot) : nullptr;
  radix_node* postfix = postfix_size > 0 ? node_new(postfix_size, postfix_size > 1, false) : nullptr;
  if (split_node == nullptr || (split > 0 && trimmed == nullptr) ||
      (postfix_size > 0 && postfix == nullptr)) {
    mem::release(split_node);
    mem::release(trimmed);
    mem::release(postfix);
    return out_of_memory();
  }

  bytes_of(split_node)[0] = bytes_of(node)[split];
  if (split == 0) {
    if (is_key(node)) node_set_value(split_node, node_get_value(node));
    store_link(link, split_node);
  } else {
    std::memcpy(bytes_of(trimmed), bytes_of(node), split);
    if (is_key(node)) node_set_value(trimmed, node_get_value(node));
    set_child(trimmed, 0, split_node);
    store_link(link, trimmed);
    link = child_slot(trimmed, 0);
    ++tree->node_count;
  }
  radix_node* below = child_at(node, 0);
  if (postfix != nullptr) {
    std::memcpy(bytes_of(postfix), bytes_of(node) + split + 1, postfix_size);
    set_child(postfix, 0, below);
    below = postfix;
    ++tree->node_count;
  }
  set_child(split_node, 0, below);
  mem::release(node);
  return extend(tree, split_node, link, key, i);
}

int insert(radix_tree* tree, const new_key& key, void** previous) noexcept {
  const walk_result at = walk(tree, key.bytes, key.length);
  const bool compressed = is_compressed(at.node);
  if (at.matched == key.length && (!compressed || at.split == 0)) {
    return insert_at(tree, at.node, at.link, key.value, previous);
  }
  if (compressed && at.matched == key.length) {
    return insert_in_compressed(tree, at.node, at.link, at.split, key.value);
  }
  if (compressed) return insert_across_compressed(tree, at.node, at.link, at.split, key, at.matched);
  return extend(tree, at.node, at.link, key, at.matched);
}

}  // namespace

void* const radix_tree_not_found = not_found_text;

radix_tree* radix_tree_new() noexcept {
  auto* tree = static_cast<radix_tree*>(mem::allocate(sizeof(radix_tree)));
  if (tree == nullptr) return nullptr;
  tree->head = node_new(0, false, false);
  if (tree->head == nullptr) {
    mem::release(tree);
    return nullptr;
  }
  tree->element_count = 0;
  tree->node_count = 1;
  return tree;
}

int radix_tree_insert(radix_tree* tree, const void* key, std::size_t length, void* value,
                      void** previous) noexcept {
  return insert(tree, {static_cast<const unsigned char*>(key), length, value, kMaxSize}, previous);
}

void* radix_tree_find(const radix_tree* tree, const void* key, std::size_t length) noexcept {
  // The walk reports a link for insert's sake; find writes nothing through it.
  const walk_result at =
      walk(const_cast<radix_tree*>(tree), static_cast<const unsigned char*>(key), length);
  if (at.matched != length) return radix_tree_not_found;
  if (is_compressed(at.node) && at.split != 0) return radix_tree_not_found;
  if (!is_key(at.node)) return radix_tree_not_found;
  return node_get_value(at.node);
}

void radix_tree_free(radix_tree* tree) noexcept {
  if (tree == nullptr) return;
  free_subtree(tree->head, &tree->node_count);
  mem::release(tree);
}

namespace radix_debug {

node_flags flags(const radix_node* node) noexcept {
  const uint32_t word = header(node);
  return {(word & kIsKey) != 0, (word & kIsNull) != 0, (word & kIsCompressed) != 0,
          word >> kSizeShift};
}
unsigned char byte_at(const radix_node* node, uint32_t index) noexcept {
  return bytes_of(node)[index];
}
radix_node* child_at(const radix_node* node, uint32_t index) noexcept {
  return sv::child_at(node, index);
}
void* value_of(const radix_node* node) noexcept { return node_get_value(node); }

int insert_with_run_limit(radix_tree* tree, const void* key, std::size_t length, void* value,
                          void** previous, uint32_t run_limit) noexcept {
  if (run_limit < 2) run_limit = 2;
  if (run_limit > kMaxSize) run_limit = kMaxSize;
  return insert(tree, {static_cast<const unsigned char*>(key), length, value, run_limit}, previous);
}

}  // namespace radix_debug

}  // namespace sv
