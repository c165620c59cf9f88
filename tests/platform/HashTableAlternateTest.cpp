// The alternate runtime's own policy (KOR_RUNTIME_VARIANT=alternate): half the
// buckets asked for, at least 8; four times as many past two items per
// bucket; new items at a bucket's tail, one comparing equal to the first item
// of its hash just before it; every removal hashes.
#include <gtest/gtest.h>

#include <KorHashTable.h>

#include "CountedItems.h"

#include <vector>

namespace {

using namespace counted_items;

std::vector<void*> BucketOf(const KorHashTable& table, unsigned key) {
  std::vector<void*> seen;
  int bucket = 0;
  int position = 0;
  if (table.KeyLocatePosition(key, bucket, position) == nullptr) return seen;
  const int wanted = bucket;
  position = 0;
  for (void* item = table.Next(bucket, position); item != nullptr && bucket == wanted;
       item = table.Next(bucket, position))
    seen.push_back(item);
  return seen;
}

TEST(AlternateHashTable, StartsWithHalfTheBucketsAskedForAndAtLeastEight) {
  EXPECT_EQ(MakeTable(512).BucketCount(), 256);
  EXPECT_EQ(MakeTable(300).BucketCount(), 256);
  EXPECT_EQ(MakeTable(2).BucketCount(), 8);
  EXPECT_EQ(MakeTable(0).BucketCount(), 8);
}

TEST(AlternateHashTable, GrowsFourfoldPastTwoItemsPerBucket) {
  std::vector<Item> items(17);
  KorHashTable table = MakeTable(16);
  ASSERT_EQ(table.BucketCount(), 8);
  for (int i = 0; i < 16; ++i) {
    items[i] = Item{static_cast<unsigned>(i), i};
    ASSERT_EQ(table.Insert(&items[i]), 1);
  }
  EXPECT_EQ(table.BucketCount(), 8);
  items[16] = Item{16, 16};
  ASSERT_EQ(table.Insert(&items[16]), 1);
  EXPECT_EQ(table.BucketCount(), 32);
  EXPECT_EQ(table.Size(), 17);
}

TEST(AlternateHashTable, NewItemsGoToTheTailAndEqualOnesBeforeTheirFirstEqual) {
  Item a{77, 1};
  Item b{77, 2};
  Item c{77, 1};  // equal to a
  Item d{77, 3};
  KorHashTable table = MakeTable(64);
  compareCalls = 0;
  table.Insert(&a);
  table.Insert(&b);
  EXPECT_EQ(BucketOf(table, 77), (std::vector<void*>{&a, &b}));
  table.Insert(&c);
  EXPECT_EQ(BucketOf(table, 77), (std::vector<void*>{&c, &a, &b}));
  table.Insert(&d);
  EXPECT_EQ(BucketOf(table, 77), (std::vector<void*>{&c, &a, &b, &d}));
  EXPECT_GT(compareCalls, 0) << "the insertion compares items of the same hash";
}

TEST(AlternateHashTable, EveryRemovalHashesItsItem) {
  Item a{5, 1};
  Item b{5, 2};
  KorHashTable table = MakeTable(64);
  table.Insert(&a);
  table.Insert(&b);
  int bucket = 0;
  int position = 0;
  void* first = table.Next(bucket, position);
  ASSERT_EQ(first, &a);
  hashCalls = 0;
  EXPECT_EQ(table.Remove(first), first);
  EXPECT_EQ(hashCalls, 1) << "no memory of the walk's last answer";
  EXPECT_EQ(BucketOf(table, 5), (std::vector<void*>{&b}));
}

}  // namespace
