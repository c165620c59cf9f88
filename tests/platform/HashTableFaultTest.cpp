// The hash table collection when memory refuses it storage: an insertion
// either takes its item or answers 0, and what the table holds stays whole
// through later removals and growths.
#include <gtest/gtest.h>

#include "CountedItems.h"
#include "support/FailingAllocator.h"

#include <KorHashTable.h>

#include <set>
#include <vector>

namespace {

using namespace counted_items;

std::set<void*> WalkAll(const KorHashTable& table) {
  std::set<void*> seen;
  int bucket = 0;
  int position = 0;
  while (void* item = table.Next(bucket, position)) EXPECT_TRUE(seen.insert(item).second) << "answered twice";
  return seen;
}

// After a few items, each insertion is made with its first allocation
// refused; the table grows past its buckets where the runtime lets the old
// ones serve. Removals then leave nodes to reuse, and insertions with memory
// back grow the table: every item held is walked once, located and
// removable, and no removed one is.
TEST(HashTableFault, ATableGrownWithoutMemoryKeepsItsItemsThroughLaterGrowths) {
  std::vector<Item> items(64);
  for (int i = 0; i < 64; ++i) items[i] = Item{100u + static_cast<unsigned>(i), i};
  KorHashTable table = MakeTable(8);
  std::set<void*> held;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(table.Insert(&items[i]), 1);
    held.insert(&items[i]);
  }
  for (int i = 8; i < 24; ++i) {
    kelvane_faults::Arm(0);
    const int taken = table.Insert(&items[i]);
    kelvane_faults::Disarm();
    if (taken == 1) held.insert(&items[i]);
  }
  ASSERT_EQ(table.Size(), static_cast<int>(held.size()));
  // Every third item held goes, which leaves nodes free.
  int n = 0;
  for (auto it = held.begin(); it != held.end();) {
    if (n++ % 3 == 0) {
      EXPECT_EQ(table.Remove(*it), *it);
      it = held.erase(it);
    } else {
      ++it;
    }
  }
  for (int i = 24; i < 64; ++i) {
    ASSERT_EQ(table.Insert(&items[i]), 1);
    held.insert(&items[i]);
  }
  EXPECT_EQ(table.Size(), static_cast<int>(held.size()));
  EXPECT_EQ(WalkAll(table), held);
  for (Item& item : items) {
    EXPECT_EQ(table.Locate(&item), held.count(&item) != 0 ? &item : nullptr) << "item " << item.id;
  }
  for (void* item : held) EXPECT_EQ(table.Remove(item), item);
  EXPECT_EQ(table.Size(), 0);
  EXPECT_TRUE(WalkAll(table).empty());
}

}  // namespace
