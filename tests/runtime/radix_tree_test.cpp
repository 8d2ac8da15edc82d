#include "lib/radix_tree/radix_tree.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "lib/common/alloc.hpp"

namespace sv {
namespace {

using model = std::map<std::string, void*>;

struct tree_deleter {
  void operator()(radix_tree* tree) const noexcept { radix_tree_free(tree); }
};
using tree_ptr = std::unique_ptr<radix_tree, tree_deleter>;

tree_ptr new_tree() {
  tree_ptr tree{radix_tree_new()};
  EXPECT_NE(tree, nullptr);
  return tree;
}

// Values are opaque to the tree: small integers make readable, never-dereferenced tags.
void* tag(uintptr_t n) { return reinterpret_cast<void*>(n); }
void* const kUntouched = tag(0xdead);

int insert(radix_tree* tree, const std::string& key, void* value, void** previous = nullptr) {
  return radix_tree_insert(tree, key.data(), key.size(), value, previous);
}
void* find(const radix_tree* tree, const std::string& key) {
  return radix_tree_find(tree, key.data(), key.size());
}

// ---- node-level views ----

std::string show_byte(unsigned char byte) {
  static const std::string kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_/.-";
  if (kPlain.find(static_cast<char>(byte)) != std::string::npos) return std::string(1, static_cast<char>(byte));
  static const char kHex[] = "0123456789abcdef";
  return std::string{'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
}

// The tree as text: <v> marks a key node (with its value tag, or <null>), "abc" is a
// compressed node followed by its child, [a... b...] a plain node with one entry per
// edge, and . a leaf that is not a key (only ever the root of an empty tree).
std::string render(const radix_node* node) {
  const auto f = radix_debug::flags(node);
  std::string out;
  if (f.is_key) {
    out += f.is_null ? "<null>"
                     : "<" + std::to_string(reinterpret_cast<uintptr_t>(radix_debug::value_of(node))) + ">";
  }
  if (f.size == 0) return f.is_key ? out : out + ".";
  if (f.is_compressed) {
    out += '"';
    for (uint32_t i = 0; i < f.size; ++i) out += show_byte(radix_debug::byte_at(node, i));
    return out + '"' + render(radix_debug::child_at(node, 0));
  }
  out += '[';
  for (uint32_t i = 0; i < f.size; ++i) {
    if (i > 0) out += ' ';
    out += show_byte(radix_debug::byte_at(node, i)) + render(radix_debug::child_at(node, i));
  }
  return out + ']';
}

struct audit_result {
  uint64_t nodes = 0;
  model contents;  // every key with its value, rebuilt from the nodes alone
};

// Checks the structural invariants of every node and rebuilds the key set from the paths.
void audit_node(const radix_node* node, std::string& key, bool root, audit_result& out) {
  ++out.nodes;
  const auto f = radix_debug::flags(node);
  SCOPED_TRACE("node for key of " + std::to_string(key.size()) + " bytes");
  EXPECT_TRUE(!f.is_null || f.is_key) << "is_null without is_key";
  if (f.is_key) {
    void* value = radix_debug::value_of(node);
    EXPECT_EQ(value == nullptr, f.is_null) << "a value slot holds exactly the non-null values";
    out.contents.emplace(key, value);
  }
  if (f.size == 0) {
    EXPECT_TRUE(root || f.is_key) << "every leaf below the root ends a key";
    return;
  }
  if (f.is_compressed) {
    EXPECT_GE(f.size, 2u) << "a single byte belongs in a plain node";
    const std::size_t before = key.size();
    for (uint32_t i = 0; i < f.size; ++i) key += static_cast<char>(radix_debug::byte_at(node, i));
    const radix_node* child = radix_debug::child_at(node, 0);
    EXPECT_NE(child, nullptr);
    if (child != nullptr) audit_node(child, key, false, out);
    key.resize(before);
    return;
  }
  EXPECT_LE(f.size, 256u);
  for (uint32_t i = 0; i < f.size; ++i) {
    const unsigned char byte = radix_debug::byte_at(node, i);
    if (i > 0) {
      EXPECT_LT(radix_debug::byte_at(node, i - 1), byte) << "edges in unsigned order";
    }
    const radix_node* child = radix_debug::child_at(node, i);
    EXPECT_NE(child, nullptr);
    if (child == nullptr) continue;
    key += static_cast<char>(byte);
    audit_node(child, key, false, out);
    key.pop_back();
  }
}

audit_result audit(const radix_tree* tree) {
  audit_result out;
  std::string key;
  audit_node(tree->head, key, true, out);
  return out;
}

// The tree holds exactly `expected`: by its nodes, by its counters, and through find,
// including for the near misses of each key (its prefixes and one-byte extensions).
void expect_holds(const radix_tree* tree, const model& expected) {
  const audit_result seen = audit(tree);
  EXPECT_EQ(seen.contents, expected);
  EXPECT_EQ(tree->node_count, seen.nodes);
  EXPECT_EQ(tree->element_count, expected.size());
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(find(tree, key), value) << "key of " << key.size() << " bytes";
    for (std::size_t n = 0; n <= key.size(); ++n) {
      for (const std::string& probe : {key.substr(0, n), key.substr(0, n) + '\0'}) {
        auto it = expected.find(probe);
        EXPECT_EQ(find(tree, probe), it == expected.end() ? radix_tree_not_found : it->second)
            << "probe of " << probe.size() << " bytes";
      }
    }
  }
}

// ---- shapes ----

struct shape_case {
  const char* name;
  std::vector<std::string> keys;  // inserted in order; key n gets value tag n + 1
  const char* shape;
  uint64_t nodes;
};

void PrintTo(const shape_case& c, std::ostream* os) { *os << c.name; }

class RadixTreeShape : public testing::TestWithParam<shape_case> {};

TEST_P(RadixTreeShape, InsertsBuildTheExpectedNodes) {
  const shape_case& c = GetParam();
  tree_ptr tree = new_tree();
  model expected;
  for (std::size_t n = 0; n < c.keys.size(); ++n) {
    void* previous = kUntouched;
    EXPECT_EQ(insert(tree.get(), c.keys[n], tag(n + 1), &previous), 1);
    EXPECT_EQ(previous, kUntouched) << "a new key leaves `previous` alone";
    expected[c.keys[n]] = tag(n + 1);
  }
  EXPECT_EQ(render(tree->head), c.shape);
  EXPECT_EQ(tree->node_count, c.nodes);
  expect_holds(tree.get(), expected);
}

const shape_case kShapes[] = {
    {"OneKeyCompressesTheRoot", {"tom"}, R"("tom"<1>)", 2},
    {"SplitAtLastByteNeedsNoPostfix", {"tom", "toy"}, R"("to"[m<1> y<2>])", 4},
    {"KeyEndingAtSplitNodeMarksIt", {"tom", "toy", "to"}, R"("to"<3>[m<1> y<2>])", 4},
    {"KeyEndingInsideCompressedNode", {"tom", "t"}, R"([t<2>"om"<1>])", 3},
    {"SplitAtFirstByteReplacesTheNode", {"tom", "x"}, R"([t"om"<1> x<2>])", 4},
    {"SplitInsideLeavesTrimmedAndPostfix", {"tomato", "tox"}, R"("to"[m"ato"<1> x<2>])", 5},
    {"SplitWithOneByteEachSide", {"tom", "tx"}, R"([t[o[m<1>] x<2>]])", 5},
    {"ExtendingAKeyLeaf", {"tom", "tomato"}, R"("tom"<1>"ato"<2>)", 3},
    {"SplitAtFirstByteKeepsTheKey", {"ab", "abcd", "abx"}, R"("ab"<1>[c[d<2>] x<3>])", 5},
    {"SplitTrimmedPlainKeepsTheKey", {"ab", "abcde", "abcx"}, R"("ab"<1>[c[d[e<2>] x<3>]])", 6},
    {"SplitTrimmedCompressedKeepsTheKey", {"ab", "abcdef", "abcdx"},
     R"("ab"<1>"cd"[e[f<2>] x<3>])", 6},
    {"EndInsideKeyNodeKeepsBothKeys", {"ab", "abcdef", "abcd"}, R"("ab"<1>"cd"<3>"ef"<2>)", 4},
    {"EmptyKeyMarksTheRoot", {""}, "<1>", 1},
    {"CompressingAKeyNodeKeepsItsValue", {"", "ab"}, R"(<1>"ab"<2>)", 2},
    {"AddingChildrenKeepsTheValueLast", {"", "b", "a", "c"}, "<1>[a<3> b<2> c<4>]", 4},
    {"SingleByteGoesIntoAPlainNode", {"a"}, "[a<1>]", 2},
    {"EdgesSortAsUnsignedBytes",
     {"\x80", "\x7f", std::string(1, '\0'), "\xff", "a"},
     R"([\x00<3> a<5> \x7f<2> \x80<1> \xff<4>])", 6},
    {"NulIsAnOrdinaryByte",
     {std::string("a\0b", 3), std::string("a\0c", 3), std::string("a", 1)},
     R"([a<3>[\x00[b<1> c<2>]]])", 5},
};

INSTANTIATE_TEST_SUITE_P(RadixTree, RadixTreeShape, testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RadixTree, NewTreeIsOneEmptyRootWithNoKeys) {
  tree_ptr tree = new_tree();
  EXPECT_EQ(render(tree->head), ".");
  EXPECT_EQ(tree->node_count, 1u);
  EXPECT_EQ(tree->element_count, 0u);
  EXPECT_EQ(find(tree.get(), ""), radix_tree_not_found);
  EXPECT_EQ(find(tree.get(), "a"), radix_tree_not_found);
  EXPECT_STREQ(static_cast<const char*>(radix_tree_not_found), "rax-not-found-pointer");
  radix_tree_free(nullptr);
}

// A run longer than a node can hold continues in further nodes: full runs, then a
// shorter run or a plain node for a single last byte. Checked with a small cap here; the
// real cap is exercised by the disabled test below.
TEST(RadixTree, LongKeysSpanSeveralRuns) {
  struct row {
    std::vector<std::string> keys;
    const char* shape;
  };
  const row rows[] = {
      {{"abcd"}, R"("abcd"<1>)"},
      {{"abcde"}, R"("abcd"[e<1>])"},
      {{"abcdef"}, R"("abcd""ef"<1>)"},
      {{"abcdefghi"}, R"("abcd""efgh"[i<1>])"},
      {{"x", "yabcdefgh"}, R"([x<1> y"abcd""efgh"<2>])"},
      {{"abcdefgh", "abcdefgz"}, R"("abcd""efg"[h<1> z<2>])"},
      {{"", "abcdefgh"}, R"(<1>"abcd""efgh"<2>)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.shape);
    tree_ptr tree = new_tree();
    model expected;
    for (std::size_t n = 0; n < r.keys.size(); ++n) {
      const std::string& key = r.keys[n];
      EXPECT_EQ(radix_debug::insert_with_run_limit(tree.get(), key.data(), key.size(), tag(n + 1),
                                                   nullptr, 4),
                1);
      expected[key] = tag(n + 1);
    }
    EXPECT_EQ(render(tree->head), r.shape);
    expect_holds(tree.get(), expected);
  }
}

// The same at the real cap: 2^29 bytes take a full run of 2^29 - 1 bytes, a plain node for
// the last byte and the key leaf. Needs about 1 GiB and takes seconds (mostly page faults
// on the key and the node), so it only runs when asked for with
// --gtest_also_run_disabled_tests.
TEST(RadixTree, DISABLED_KeyOfTwoToThe29BytesFillsOneRun) {
  constexpr std::size_t kMaxRun = (std::size_t{1} << 29) - 1;
  std::string key(kMaxRun + 1, 'k');
  key.back() = 'z';
  tree_ptr tree = new_tree();
  ASSERT_EQ(insert(tree.get(), key, tag(1)), 1);
  EXPECT_EQ(tree->node_count, 3u);
  EXPECT_EQ(tree->element_count, 1u);
  const auto run = radix_debug::flags(tree->head);
  EXPECT_TRUE(run.is_compressed);
  EXPECT_FALSE(run.is_key);
  EXPECT_EQ(run.size, kMaxRun);
  EXPECT_EQ(render(radix_debug::child_at(tree->head, 0)), "[z<1>]");

  EXPECT_EQ(find(tree.get(), key), tag(1));
  key.back() = 'y';
  EXPECT_EQ(find(tree.get(), key), radix_tree_not_found);
  key.resize(kMaxRun - 1);
  EXPECT_EQ(find(tree.get(), key), radix_tree_not_found);  // ends inside the run
}

// ---- values: replacement and null ----

// Cycles every key of a branchy tree through value -> null -> other value -> same value,
// checking the whole tree after each step: only the one key may change, the shape may
// only change by value slots, and each replacement reports the old value with errno 0.
TEST(RadixTree, ReplacementReturnsOldValueAndClearsErrno) {
  const std::vector<std::string> keys = {"", "a", "ab", "abcdef", "abx", "b"};
  tree_ptr tree = new_tree();
  model expected;
  for (std::size_t n = 0; n < keys.size(); ++n) {
    ASSERT_EQ(insert(tree.get(), keys[n], tag(n + 1)), 1);
    expected[keys[n]] = tag(n + 1);
  }
  const uint64_t nodes = tree->node_count;
  for (const std::string& key : keys) {
    SCOPED_TRACE("key \"" + key + "\"");
    for (void* value : {static_cast<void*>(nullptr), tag(100), tag(100), static_cast<void*>(nullptr),
                        static_cast<void*>(nullptr), tag(200)}) {
      void* previous = kUntouched;
      errno = EINVAL;
      EXPECT_EQ(insert(tree.get(), key, value, &previous), 0);
      EXPECT_EQ(errno, 0);
      EXPECT_EQ(previous, expected[key]);
      expected[key] = value;
      EXPECT_EQ(find(tree.get(), key), value) << "null is a value, not the marker";
      EXPECT_EQ(tree->node_count, nodes);
      expect_holds(tree.get(), expected);
    }
    errno = EINVAL;
    EXPECT_EQ(insert(tree.get(), key, tag(7), nullptr), 0) << "`previous` is optional";
    EXPECT_EQ(errno, 0);
    expected[key] = tag(7);
  }
  expect_holds(tree.get(), expected);
}

// Null-valued keys have no value slot; storing a value later must grow the node first
// (under AddressSanitizer a missing slot is an overflow, not a silent overwrite).
TEST(RadixTree, NullValueKeyGrowsItsSlotWhenGivenAValue) {
  tree_ptr tree = new_tree();
  ASSERT_EQ(insert(tree.get(), "tom", nullptr), 1);
  ASSERT_EQ(insert(tree.get(), "to", nullptr), 1);
  EXPECT_EQ(render(tree->head), R"("to"<null>[m<null>])");
  EXPECT_EQ(find(tree.get(), "tom"), nullptr);
  EXPECT_EQ(find(tree.get(), "to"), nullptr);
  EXPECT_EQ(find(tree.get(), "t"), radix_tree_not_found);

  void* previous = kUntouched;
  EXPECT_EQ(insert(tree.get(), "to", tag(5), &previous), 0);
  EXPECT_EQ(previous, nullptr);
  EXPECT_EQ(insert(tree.get(), "tom", tag(6), &previous), 0);
  EXPECT_EQ(render(tree->head), R"("to"<5>[m<6>])");
  expect_holds(tree.get(), {{"to", tag(5)}, {"tom", tag(6)}});
}

// ---- differential test against std::map ----

TEST(RadixTree, MatchesStdMapOnRandomKeys) {
  // A small alphabet with NUL and high bytes makes long shared prefixes and every split
  // position likely; occasional long keys exercise compressed runs.
  const unsigned char alphabet[] = {0x00, 'a', 'b', 'c', 0x7f, 0x80, 0xff};
  std::mt19937 rng(20240611);
  auto random_key = [&] {
    std::uniform_int_distribution<int> kind(0, 9);
    const std::size_t length = kind(rng) == 0 ? std::uniform_int_distribution<std::size_t>(20, 90)(rng)
                                              : std::uniform_int_distribution<std::size_t>(0, 8)(rng);
    std::string key;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1);
    for (std::size_t n = 0; n < length; ++n) key += static_cast<char>(alphabet[pick(rng)]);
    return key;
  };

  tree_ptr tree = new_tree();
  model expected;
  for (uintptr_t step = 1; step <= 4000; ++step) {
    const std::string key = random_key();
    void* value = step % 7 == 0 ? nullptr : tag(step);
    void* previous = kUntouched;
    errno = EINVAL;
    const int added = insert(tree.get(), key, value, &previous);
    auto it = expected.find(key);
    if (it == expected.end()) {
      ASSERT_EQ(added, 1) << "step " << step;
      EXPECT_EQ(previous, kUntouched);
      expected.emplace(key, value);
    } else {
      ASSERT_EQ(added, 0) << "step " << step;
      EXPECT_EQ(errno, 0);
      EXPECT_EQ(previous, it->second);
      it->second = value;
    }
    if (step % 1000 == 0) {
      SCOPED_TRACE("after step " + std::to_string(step));
      expect_holds(tree.get(), expected);
    }
  }
  for (int n = 0; n < 2000; ++n) {
    const std::string key = random_key();
    auto it = expected.find(key);
    EXPECT_EQ(find(tree.get(), key), it == expected.end() ? radix_tree_not_found : it->second);
  }
}

// ---- out of memory ----

enum class on_failure {
  unchanged,    // every refused request is reported and the tree is exactly as before
  split_stays,  // as above, but a split done before the refusal may keep its extra nodes
  never_seen,   // the insert needs no memory it cannot do without: it always succeeds
};

struct oom_case {
  const char* name;
  std::vector<std::pair<std::string, void*>> setup;
  std::string key;
  void* value;
  on_failure expect;
  uint32_t run_limit = UINT32_MAX;  // clamped to the real cap
};

void PrintTo(const oom_case& c, std::ostream* os) { *os << c.name; }

class RadixTreeOutOfMemory : public testing::TestWithParam<oom_case> {};

// Makes each allocation request of one insert fail in turn, until the insert gets through
// without meeting the failure. A reported failure (ENOMEM, 0, `previous` untouched) must
// leave the tree holding exactly the keys and values it held; freeing the tree afterwards
// must release everything, which LeakSanitizer checks.
TEST_P(RadixTreeOutOfMemory, EveryRefusedRequestLeavesTheTreeIntact) {
  const oom_case& c = GetParam();
  int reported = 0;
  for (long n = 0;; ++n) {
    SCOPED_TRACE("request " + std::to_string(n) + " refused");
    tree_ptr tree = new_tree();
    model before;
    for (const auto& [key, value] : c.setup) {
      ASSERT_EQ(insert(tree.get(), key, value), 1);
      before[key] = value;
    }
    const uint64_t nodes = tree->node_count;
    const auto old = before.find(c.key);

    void* previous = kUntouched;
    errno = EINVAL;
    mem::fail_request(n);
    const int added = radix_debug::insert_with_run_limit(tree.get(), c.key.data(), c.key.size(),
                                                         c.value, &previous, c.run_limit);
    const int error = errno;
    const bool hit = mem::requests_seen() > n;
    mem::fail_request(-1);

    if (error == ENOMEM) {
      ++reported;
      EXPECT_TRUE(hit);
      EXPECT_EQ(added, 0);
      EXPECT_EQ(previous, kUntouched);
      expect_holds(tree.get(), before);
      if (c.expect != on_failure::split_stays) {
        EXPECT_EQ(tree->node_count, nodes);
      }
      continue;
    }
    model after = before;
    after[c.key] = c.value;
    if (old == before.end()) {
      EXPECT_EQ(added, 1);
      EXPECT_EQ(previous, kUntouched);
    } else {
      EXPECT_EQ(added, 0);
      EXPECT_EQ(error, 0);
      EXPECT_EQ(previous, old->second);
    }
    expect_holds(tree.get(), after);
    if (!hit) break;  // fewer than n + 1 requests: every failure point has been tried
  }
  if (c.expect == on_failure::never_seen) {
    EXPECT_EQ(reported, 0);
  } else {
    EXPECT_GT(reported, 0);
  }
}

const oom_case kOutOfMemory[] = {
    {"NewKeyOnInnerNodeGrowsIt", {{"tom", tag(1)}, {"toy", tag(2)}}, "to", tag(3),
     on_failure::unchanged},
    {"NullKeyGetsAValueSlot", {{"k", nullptr}}, "k", tag(3), on_failure::unchanged},
    {"NullOnInnerNodeNeedsNoSlot", {{"tom", tag(1)}, {"toy", tag(2)}}, "to", nullptr,
     on_failure::never_seen},
    {"ReplacingWithNullOnlyShrinks", {{"k", tag(1)}}, "k", nullptr, on_failure::never_seen},
    {"SplitAtFirstByte", {{"tom", tag(1)}}, "x", tag(3), on_failure::split_stays},
    {"SplitInside", {{"tomato", tag(1)}}, "tox", tag(3), on_failure::split_stays},
    {"SplitKeyNode", {{"ab", tag(1)}, {"abcde", tag(2)}}, "abcx", tag(3),
     on_failure::split_stays},
    {"SplitKeyNodeAtFirstByte", {{"ab", tag(1)}, {"abcd", tag(2)}}, "abx", nullptr,
     on_failure::split_stays},
    {"EndInsideCompressed", {{"tom", tag(1)}}, "t", tag(3), on_failure::unchanged},
    {"EndInsideKeyNode", {{"ab", tag(1)}, {"abcdef", tag(2)}}, "abcd", nullptr,
     on_failure::unchanged},
    {"ExtendEmptyRoot", {}, "tomato", tag(3), on_failure::unchanged},
    {"ExtendKeyRoot", {{"", tag(1)}}, "ab", tag(3), on_failure::unchanged},
    {"ExtendPlainNodeByAChain", {{"a", tag(1)}}, "bcdef", tag(3), on_failure::unchanged},
    {"ExtendByManyRuns", {{"a", tag(1)}}, "bcdefghij", tag(3), on_failure::unchanged, 2},
    {"ExtendByOneByteWithNull", {{"a", tag(1)}}, "b", nullptr, on_failure::unchanged},
};

INSTANTIATE_TEST_SUITE_P(RadixTree, RadixTreeOutOfMemory, testing::ValuesIn(kOutOfMemory),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RadixTree, NewReturnsNullWhenRecordOrRootIsRefused) {
  for (long n : {0, 1}) {  // the record, then the root (the record must be freed again)
    mem::fail_request(n);
    radix_tree* tree = radix_tree_new();
    mem::fail_request(-1);
    EXPECT_EQ(tree, nullptr) << "request " << n << " refused";
    radix_tree_free(tree);
  }
}

}  // namespace
}  // namespace sv
