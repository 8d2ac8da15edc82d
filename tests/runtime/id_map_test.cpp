/*
 * Tests a table of fixed-size slots indexed by id: init with an element size and a capacity, reads
 * that give null past capacity, writes that grow the table, clear, cleanup, and refusal of null
 * maps, zero sizes, growth that cannot be represented and failed allocation. The fixture cleans up
 * its map after every test, so cleanup must accept a map that was never initialised or was already
 * cleaned up.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "lib/common/alloc.hpp"
#include "sv/id_map.h"

namespace {

// Checks byte by byte, so it works for any element size; used to show that fresh and cleared slots
// hold zeros.
bool all_zero(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

class IdMap : public testing::Test {
 protected:
  void TearDown() override { sv_id_map_cleanup(&map); }
  sv_id_map map{};
};

TEST_F(IdMap, InitRefusesZeroSizesAndLeavesTheMapUntouched) {
  // Every field is non-zero, so any write by a refused init shows up in the memcmp below.
  sv_id_map sentinel{reinterpret_cast<void*>(0x1), 7, 9};
  for (auto [size, capacity] : {std::pair{0u, 64u}, std::pair{4u, 0u}}) {
    sv_id_map m = sentinel;
    EXPECT_FALSE(sv_id_map_init(&m, size, capacity));
    EXPECT_EQ(std::memcmp(&m, &sentinel, sizeof m), 0);
  }
}

TEST_F(IdMap, ReadsWithinCapacityAreZeroAndBeyondAreNull) {
  ASSERT_TRUE(sv_id_map_init(&map, 4, 64));
  void* last = sv_id_map_read(&map, 63);
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(all_zero(last, 4));
  EXPECT_EQ(sv_id_map_read(&map, 64), nullptr);
  EXPECT_EQ(map.capacity, 64u);
}

TEST_F(IdMap, GrowsByDoublingOrToTheIdAndKeepsEarlierValues) {
  ASSERT_TRUE(sv_id_map_init(&map, 4, 64));
  *static_cast<uint32_t*>(sv_id_map_write(&map, 3)) = 33;
  *static_cast<uint32_t*>(sv_id_map_write(&map, 64)) = 64;
  // Index 64 is the first one past capacity 64, so the table doubles to 128.
  EXPECT_EQ(map.capacity, 128u);
  *static_cast<uint32_t*>(sv_id_map_write(&map, 1000)) = 1000;
  // Doubling 128 gives 256, which cannot hold index 1000, so the capacity becomes the index plus
  // one: 1001.
  EXPECT_EQ(map.capacity, 1001u);
  for (uint32_t i = 0; i < map.capacity; ++i) {
    // Slot 3 holds 33, slots 64 and 1000 hold their own index, and every other slot is zero:
    // growth copies old values and zero-fills the new slots.
    const uint32_t expected = (i == 3 || i == 64 || i == 1000) ? (i == 3 ? 33 : i) : 0;
    ASSERT_EQ(*static_cast<uint32_t*>(sv_id_map_read(&map, i)), expected) << i;
  }
}

TEST_F(IdMap, ClearZeroesWithinCapacityAndNeverGrows) {
  ASSERT_TRUE(sv_id_map_init(&map, 4, 64));
  *static_cast<uint32_t*>(sv_id_map_write(&map, 5)) = 55;
  sv_id_map_clear(&map, 5);
  EXPECT_TRUE(all_zero(sv_id_map_read(&map, 5), 4));
  // Clearing past capacity does nothing, unlike a write there, which would grow the table.
  sv_id_map_clear(&map, 500);
  EXPECT_EQ(map.capacity, 64u);
}

TEST_F(IdMap, CleanupEmptiesTheMapAndLaterWritesAreRefused) {
  ASSERT_TRUE(sv_id_map_init(&map, 4, 64));
  sv_id_map_cleanup(&map);
  EXPECT_EQ(map.items, nullptr);
  EXPECT_EQ(map.element_size, 0u);
  EXPECT_EQ(map.capacity, 0u);
  EXPECT_EQ(sv_id_map_read(&map, 0), nullptr);
  EXPECT_EQ(sv_id_map_write(&map, 0), nullptr);  // never initialised again: refused, no crash
  sv_id_map never_initialised{};
  EXPECT_EQ(sv_id_map_write(&never_initialised, 3), nullptr);
}

// Growth that cannot be represented in 32 bits, or that the heap refuses,
// returns null and leaves the map exactly as it was.
TEST_F(IdMap, RefusedGrowthLeavesTheMapUnchanged) {
  struct growth_case {
    uint32_t element_size, index;
    bool fail_allocation;
  };
  const growth_case cases[] = {
      {1, UINT32_MAX, false},        // new capacity 2^32 does not fit
      {8, 0x20000000u, false},       // byte size 2^32 + 8 does not fit
      {8, 100, true},                // the heap says no
  };
  for (const auto& c : cases) {
    sv_id_map m{};
    ASSERT_TRUE(sv_id_map_init(&m, c.element_size, 64));
    std::memset(sv_id_map_write(&m, 1), 0x7E, c.element_size);
    // Copied after the write to slot 1, so the memcmp shows that the pointer, size and capacity
    // all survive the refused write.
    const sv_id_map before = m;
    // Makes the first allocation request fail; fail_request(-1) below switches this off again
    // before the map is checked.
    if (c.fail_allocation) sv::mem::fail_request(0);
    EXPECT_EQ(sv_id_map_write(&m, c.index), nullptr) << c.index;
    sv::mem::fail_request(-1);
    EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
    EXPECT_EQ(*static_cast<unsigned char*>(sv_id_map_read(&m, 1)), 0x7E);
    sv_id_map_cleanup(&m);
  }
}

TEST_F(IdMap, NullMapIsRefusedEverywhere) {
  EXPECT_FALSE(sv_id_map_init(nullptr, 4, 64));
  EXPECT_EQ(sv_id_map_write(nullptr, 1), nullptr);
  EXPECT_EQ(sv_id_map_read(nullptr, 1), nullptr);
  sv_id_map_clear(nullptr, 1);
  sv_id_map_cleanup(nullptr);
}

TEST_F(IdMap, InitReportsAFailedAllocation) {
  sv::mem::fail_request(0);
  EXPECT_FALSE(sv_id_map_init(&map, 8, 64));
  sv::mem::fail_request(-1);
  EXPECT_EQ(map.items, nullptr);
}

}  // namespace
