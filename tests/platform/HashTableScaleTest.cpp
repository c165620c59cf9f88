// The hash table at a million items: emptying by a walk restarted at the
// start after each removal is linear, and the storage stays within bounds.
#include <gtest/gtest.h>

#include "RuntimeVariant.h"

#include <KorHashTable.h>

#include <cstdint>
#include <vector>

// The standard runtime's own policy: what it remembers of its buckets, and the
// size of its nodes.
#ifdef KOR_RUNTIME_STANDARD
namespace {

constexpr int kItems = 1000000;

// Items at consecutive 32-byte addresses, hashed as the library hashes its
// objects: the address shifted right by 5.
struct alignas(32) Slot {
  char bytes[32];
};

unsigned HashSlot(Slot* slot) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(slot) >> 5);
}

int CompareSlots(Slot* a, Slot* b) { return a == b ? 0 : 1; }

class HashTableScale : public ::testing::Test {
 protected:
  void SetUp() override {
    slots_.resize(kItems);
    for (Slot& slot : slots_) ASSERT_EQ(table_.Insert(&slot), 1);
    ASSERT_EQ(table_.Size(), kItems);
  }

  std::vector<Slot> slots_;
  KorHashTable table_{&HashSlot, &CompareSlots, 256};
};

TEST_F(HashTableScale, EmptyingByAWalkRestartedAtTheStartIsLinear) {
  const std::uint64_t before = table_.WalkSteps();
  int removed = 0;
  int bucket = 0;
  int position = 0;
  while (void* item = table_.Next(bucket, position)) {
    ASSERT_EQ(table_.Remove(item), item);
    ++removed;
    bucket = 0;
    position = 0;
  }
  EXPECT_EQ(removed, kItems);
  EXPECT_EQ(table_.Size(), 0);
  const std::uint64_t steps = table_.WalkSteps() - before;
  std::cout << "[ figures  ] emptying " << kItems << " items: " << steps << " walk steps, "
            << static_cast<double>(steps) / kItems << " per item\n";
  // Each removal costs a bucket visit and a node visit in Next and in Remove,
  // and every empty bucket is scanned once: about 5 steps per item. Scanning
  // emptied buckets again on each restart would cost about N * buckets / 2.
  EXPECT_LE(steps, 6ull * kItems);
}

TEST_F(HashTableScale, StorageStaysWithin32BytesPerItem) {
  const double perItem = static_cast<double>(table_.StorageBytes()) / kItems;
  std::cout << "[ figures  ] storage at " << kItems << " items: " << table_.StorageBytes()
            << " bytes, " << perItem << " per item, " << table_.BucketCount() << " buckets\n";
  EXPECT_LE(perItem, 32.0);
}

}  // namespace
#endif
