// The hash table collection: buckets, walks, growth, removal by identity,
// value semantics.
#include <gtest/gtest.h>

#include "CountedItems.h"
#include "RuntimeVariant.h"

#include <KorHashTable.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace {

using namespace counted_items;

// Items with consecutive keys, the way shifted addresses of consecutive
// allocations come.
std::vector<Item> Items(int count, unsigned firstKey = 1000) {
  // An item's id is its index here. Tables are given the addresses of the elements, so a caller
  // must keep the vector alive and must not resize it while a table holds them.
  std::vector<Item> items(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) items[i] = Item{firstKey + static_cast<unsigned>(i), i};
  return items;
}

// The first null ends the walk, which is unambiguous because Insert refuses null. Although the
// table is const, walking it replaces the answer it remembers for RemoveAnswered, so a test that
// depends on that answer walks a copy.
std::vector<void*> WalkAll(const KorHashTable& table) {
  std::vector<void*> seen;
  int bucket = 0;
  int position = 0;
  while (void* item = table.Next(bucket, position)) seen.push_back(item);
  return seen;
}

std::set<void*> Addresses(std::vector<Item>& items) {
  std::set<void*> all;
  for (Item& item : items) all.insert(&item);
  return all;
}

#ifdef KOR_RUNTIME_STANDARD
// The standard runtime's own policy.
TEST(HashTable, StartsWithAPowerOfTwoBucketsAtLeastTheInitialSize) {
  const std::pair<int, int> cases[] = {{-3, 1}, {0, 1}, {1, 1}, {5, 8}, {256, 256}, {257, 512}};
  for (const auto& c : cases) {
    KorHashTable table = MakeTable(c.first);
    EXPECT_EQ(table.BucketCount(), c.second) << "initial size " << c.first;
    EXPECT_EQ(table.Size(), 0);
    int bucket = 0;
    int position = 0;
    EXPECT_EQ(table.Next(bucket, position), nullptr);
  }
}
#endif

TEST(HashTable, InsertAnswersOneAndRefusesNull) {
  KorHashTable table = MakeTable();
  Item a{1, 1};
  EXPECT_EQ(table.Insert(&a), 1);
  EXPECT_EQ(table.Insert(nullptr), 0);
  EXPECT_EQ(table.Size(), 1);
}

TEST(HashTable, AWalkFromTheStartReachesEveryItemOnce) {
  std::vector<Item> items = Items(1000);
  KorHashTable table = MakeTable();
  for (Item& item : items) ASSERT_EQ(table.Insert(&item), 1);

  // The set alone would hide an item answered twice and the count alone would hide a wrong item;
  // 1000 answers whose set equals the 1000 addresses rule out both.
  std::vector<void*> seen = WalkAll(table);
  EXPECT_EQ(seen.size(), items.size());
  EXPECT_EQ(std::set<void*>(seen.begin(), seen.end()), Addresses(items));

  // Walks again with an empty body, since only the state left by the final null answer matters
  // here: the bucket equals the bucket count, and a further call from there stays null.
  int bucket = 0;
  int position = 0;
  while (table.Next(bucket, position)) {
  }
  EXPECT_EQ(bucket, table.BucketCount()) << "left past the end";
  EXPECT_EQ(table.Next(bucket, position), nullptr);

  // The iterator walks the same way.
  KorHashCodeIter iter = table.CreateIterator();
  EXPECT_EQ(table[iter], nullptr) << "designates nothing before the first Next";
  std::vector<void*> iterated;
  while (void* item = iter.Next()) {
    EXPECT_EQ(table[iter], item);
    iterated.push_back(item);
  }
  // The vectors are compared element by element, so the iterator must match the plain walk in
  // order as well as in content.
  EXPECT_EQ(iterated, seen);
  // An iterator made without a table answers null.
  EXPECT_EQ(KorHashCodeIter().Next(), nullptr);
}

TEST(HashTable, OutOfRangeWalksAnswerNull) {
  std::vector<Item> items = Items(10);
  KorHashTable table = MakeTable();
  for (Item& item : items) table.Insert(&item);
  // A bad bucket or a bad position is enough alone: -1 and the bucket count lie just outside the
  // range, 1 << 30 far beyond it, and the last pair has a valid bucket with a negative position.
  const std::pair<int, int> cases[] = {{-1, 0}, {table.BucketCount(), 0}, {1 << 30, 0}, {0, -1}};
  for (const auto& c : cases) {
    // Next takes both numbers by reference, so the constant pair is copied into locals first.
    int bucket = c.first;
    int position = c.second;
    EXPECT_EQ(table.Next(bucket, position), nullptr) << c.first << "," << c.second;
  }
}

// A collection made without a hash function holds nothing: an insertion
// answers 0 and calls nothing.
TEST(HashTable, WithoutAHashFunctionNothingIsInserted) {
  KorHashTable table(static_cast<unsigned (*)(Item*)>(nullptr), &CompareItems, 8);
  Item item{5, 1};
  EXPECT_EQ(table.Insert(&item), 0);
  EXPECT_EQ(table.Size(), 0);
}

TEST(HashTable, KeyLocatePositionSetsTheBucketOfTheHash) {
  std::vector<Item> items = Items(200);
  KorHashTable table = MakeTable(16);
  for (Item& item : items) table.Insert(&item);

  // The bucket of every item, as a walk from the start reports it.
  std::map<void*, int> bucketOf;
  int bucket = 0;
  int position = 0;
  while (void* item = table.Next(bucket, position)) bucketOf[item] = bucket;

  for (Item& item : items) {
    int b = -1;
    int p = -1;
    void* found = table.KeyLocatePosition(item.key, b, p);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(static_cast<Item*>(found)->key, item.key);
    EXPECT_EQ(b, bucketOf[&item]);
    EXPECT_EQ(table.Next(b, p), found) << "the position designates the item found";
  }
  // A hash no item has: null, but the bucket is still where it would lie.
  Item stray{7, -1};
  int b = -1;
  int p = 0;
  EXPECT_EQ(table.KeyLocatePosition(stray.key, b, p), nullptr);
  EXPECT_GE(b, 0);
  EXPECT_LT(b, table.BucketCount());
  ASSERT_EQ(table.Insert(&stray), 1);
  int b2 = -1;
  EXPECT_EQ(table.KeyLocatePosition(stray.key, b2, p), &stray);
  EXPECT_EQ(b2, b);

  // Another hash of the same bucket, inserted after it: the position of the
  // first item of stray's hash is then past the bucket's head.
  unsigned other = stray.key + 1;
  for (int ob = -1; other < stray.key + 1000000; ++other) {
    int op = 0;
    if (table.KeyLocatePosition(other, ob, op) == nullptr && ob == b) break;
  }
  Item neighbour{other, -2};
  ASSERT_EQ(table.Insert(&neighbour), 1);
  int b3 = -1;
  int p3 = -1;
  ASSERT_EQ(table.KeyLocatePosition(stray.key, b3, p3), &stray);
  int b4 = -1;
  int p4 = -1;
  ASSERT_EQ(table.KeyLocatePosition(neighbour.key, b4, p4), &neighbour);
  ASSERT_EQ(b3, b4) << "one bucket";
  EXPECT_NE(p3, p4) << "two places in it";
  EXPECT_EQ(table.Next(b3, p3), &stray) << "the position designates the item found";
  EXPECT_EQ(table.Next(b4, p4), &neighbour);
}

TEST(HashTable, AWalkFromABucketAnswersItsItemsThenLeavesTheBucketNumber) {
  std::vector<Item> items = Items(300);
  KorHashTable table = MakeTable(512);
  for (Item& item : items) table.Insert(&item);
  int lastBucket = 0;
  int bucket = 0;
  int position = 0;
  while (table.Next(bucket, position)) lastBucket = bucket;

  // Three items of one hash, in a bucket that some item lies beyond.
  unsigned key = 5000;
  int start = 0;
  while (table.KeyLocatePosition(key, start, position), start >= lastBucket) ++key;
  Item same[3] = {{key, -1}, {key, -2}, {key, -3}};
  const int buckets = table.BucketCount();
  for (Item& item : same) table.Insert(&item);
  ASSERT_EQ(table.BucketCount(), buckets) << "no growth moved the buckets";

  bucket = start;
  position = 0;
  std::set<void*> inBucket;
  void* item = nullptr;
  while ((item = table.Next(bucket, position)) != nullptr && bucket == start) {
    inBucket.insert(item);
    int own = -1;
    int p = 0;
    table.KeyLocatePosition(static_cast<Item*>(item)->key, own, p);
    EXPECT_EQ(own, start) << "answered while the bucket number stays, so of that bucket";
  }
  for (Item& s : same) EXPECT_EQ(inBucket.count(&s), 1u);
  ASSERT_NE(item, nullptr);
  EXPECT_GT(bucket, start) << "an item of a later bucket moves the bucket number on";
  EXPECT_EQ(inBucket.count(item), 0u);
}

// A walk stands at position 3 of a bucket of colliding items when the table
// changes; its next step answers what position 3 holds after the change, as a
// walk of a copy (which shares no memory of past steps) reads it.
TEST(HashTable, AWalkGoesOnByPositionAfterAChangeBetweenItsSteps) {
  enum Change { RemoveAnswered, RemoveEarlier, RemoveNext, RemoveLater, InsertSame, InsertOther, Grow };
  for (Change change : {RemoveAnswered, RemoveEarlier, RemoveNext, RemoveLater, InsertSame,
                        InsertOther, Grow}) {
    // One hash for eight items puts them in a single bucket whatever the bucket count, so the
    // chain stays together through growth as well.
    std::vector<Item> same(8, Item{77, 0});
    for (int i = 0; i < 8; ++i) same[i].id = i;
    std::vector<Item> more = Items(64, 5000);
    Item extra{77, 99};
    KorHashTable table = MakeTable(64);
    for (Item& item : same) table.Insert(&item);
    int start = 0;
    int p = 0;
    ASSERT_NE(table.KeyLocatePosition(77, start, p), nullptr);

    std::vector<void*> chain;
    int bucket = start;
    int position = 0;
    // The order inside the bucket is read from the table instead of being assumed from the order
    // of insertion.
    for (void* item; (item = table.Next(bucket, position)) != nullptr && bucket == start;)
      chain.push_back(item);
    ASSERT_EQ(chain.size(), 8u);
    // The walk is taken again for three steps only, so that the table changes while its latest
    // answer is chain[2] and not the end of the chain.
    bucket = start;
    position = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(table.Next(bucket, position), chain[i]);

    // After three steps chain[2] is the item just answered and chain[3] the next one; chain[0]
    // lies behind the walk and chain[6] ahead of it.
    switch (change) {
      case RemoveAnswered: table.Remove(chain[2]); break;
      case RemoveEarlier: table.Remove(chain[0]); break;
      case RemoveNext: table.Remove(chain[3]); break;
      case RemoveLater: table.Remove(chain[6]); break;
      case InsertSame: table.Insert(&extra); break;
      case InsertOther: table.Insert(&more[0]); break;
      case Grow:
        // With the eight colliding items this makes 72 items for 64 buckets, which forces growth.
        for (Item& item : more) table.Insert(&item);
        break;
    }
    // Growth may move the items to another bucket: the walk then reads that one.
    int now = 0;
    ASSERT_NE(table.KeyLocatePosition(77, now, p), nullptr);
    const KorHashTable copy(table);
    int copyBucket = now;
    int copyPosition = 0;
    void* expected = nullptr;
    // Four steps from position 0 read position 3 of the copy. The expectation therefore does not
    // depend on where an insertion places an item or how a removal closes the gap, only on the
    // copy keeping the order. At least seven colliding items remain, so position 3 is filled.
    for (int i = 0; i < 4; ++i) expected = copy.Next(copyBucket, copyPosition);
    bucket = now;
    position = 3;
    EXPECT_EQ(table.Next(bucket, position), expected) << "change " << change;
    EXPECT_EQ(bucket, copyBucket) << "change " << change;
    EXPECT_EQ(position, copyPosition) << "change " << change;
  }
}

TEST(HashTable, GrowsSoThatBucketsStayShort) {
  std::vector<Item> items = Items(20000);
  KorHashTable table = MakeTable(4);
  for (Item& item : items) ASSERT_EQ(table.Insert(&item), 1);
  EXPECT_GE(table.BucketCount(), table.Size());
  // Clearing the lowest set bit leaves zero only for a power of two, zero itself being ruled out
  // by the line above. For 20000 items the smallest count that passes both checks is 32768.
  EXPECT_EQ(table.BucketCount() & (table.BucketCount() - 1), 0) << "a power of two";

  std::map<int, int> perBucket;
  int bucket = 0;
  int position = 0;
  while (table.Next(bucket, position)) ++perBucket[bucket];
  int longest = 0;
  for (const auto& entry : perBucket) longest = std::max(longest, entry.second);
  EXPECT_LE(longest, 4) << "consecutive keys spread over the buckets";
  // Looks the items up again after the repeated growth, since a node left in the wrong bucket
  // would still be found by a walk.
  for (Item& item : items) ASSERT_EQ(table.Locate(&item), &item);
}

TEST(HashTable, InsertHashesOnceAndOnlyLocateCompares) {
  std::vector<Item> items = Items(100);
  KorHashTable table = MakeTable(2);  // grows several times on the way
  hashCalls = 0;
  compareCalls = 0;
  for (Item& item : items) table.Insert(&item);
  // Exactly one call per insertion means that growth from 2 buckets moves the items without
  // hashing them again.
  EXPECT_EQ(hashCalls, 100);
  WalkAll(table);
  int b = 0;
  int p = 0;
  table.KeyLocatePosition(items[3].key, b, p);
  KorHashTable copy(table);
  EXPECT_TRUE(copy == table);
  table.Remove(&items[0]);
  // Covers insertion with growth, the walk, the lookup by hash, copying, equality and removal,
  // none of which may call the compare function.
  EXPECT_EQ(compareCalls, 0);
  // The twin is never inserted, so Locate must answer the stored item and not the pointer it was
  // asked with.
  Item twin{items[5].key, items[5].id};
  EXPECT_EQ(table.Locate(&twin), &items[5]) << "equal by the compare function";
  EXPECT_GT(compareCalls, 0);
}

TEST(HashTable, RemoveTakesOutTheIdenticalItem) {
  Item a{9, 1};
  Item twin{9, 1};  // equal to a by the compare function, another item
  Item other{10, 2};
  KorHashTable table = MakeTable();
  table.Insert(&a);
  table.Insert(&twin);
  table.Insert(&other);
  EXPECT_EQ(table.Remove(&twin), &twin);
  EXPECT_EQ(table.Remove(&twin), nullptr) << "no longer held";
  // The item a is still held with the same key and id, so a removal that went by the compare
  // function would wrongly take it out here.
  Item stranger{9, 1};
  EXPECT_EQ(table.Remove(&stranger), nullptr) << "equal is not identical";
  EXPECT_EQ(table.Remove(nullptr), nullptr);
  EXPECT_EQ(table.Size(), 2);
  std::vector<void*> seen = WalkAll(table);
  EXPECT_EQ(std::set<void*>(seen.begin(), seen.end()), (std::set<void*>{&a, &other}));
}

TEST(HashTable, RemoveFindsAnItemWhoseHashHasChanged) {
  std::vector<Item> items = Items(500);
  KorHashTable table = MakeTable();
  for (Item& item : items) table.Insert(&item);
  Item& moved = items[123];
  moved.key = 0xDEADBEEFu;
  EXPECT_EQ(table.Remove(&moved), &moved);
  EXPECT_EQ(table.Size(), 499);
  std::vector<void*> seen = WalkAll(table);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), &moved), 0);
  EXPECT_EQ(seen.size(), 499u);
  moved.key = 1000 + 123;
  EXPECT_EQ(table.Locate(&moved), nullptr);
}

#ifdef KOR_RUNTIME_STANDARD
// The standard runtime's own policy.
// An emptying takes out each item just after a walk answered it: that item is
// found without calling the hash function, any other by its hash.
TEST(HashTable, RemoveOfTheItemLastAnsweredCallsNoHash) {
  std::vector<Item> items = Items(64);
  for (Item& item : items) item.key = 7 + 64 * static_cast<unsigned>(item.id % 4);  // 4 chains
  KorHashTable table = MakeTable(64);
  for (Item& item : items) table.Insert(&item);
  int bucket = 0;
  int position = 0;
  int removed = 0;
  while (void* item = table.Next(bucket, position)) {
    hashCalls = 0;
    ASSERT_EQ(table.Remove(item), item);
    EXPECT_EQ(hashCalls, 0);
    ++removed;
    bucket = 0;
    position = 0;
  }
  EXPECT_EQ(removed, 64);
  EXPECT_EQ(table.Size(), 0);

  for (Item& item : items) table.Insert(&item);
  bucket = 0;
  position = 0;
  void* answered = table.Next(bucket, position);
  void* other = answered == &items[0] ? &items[1] : &items[0];
  hashCalls = 0;
  EXPECT_EQ(table.Remove(other), other);
  EXPECT_EQ(hashCalls, 1);
  hashCalls = 0;
  EXPECT_EQ(table.Remove(answered), answered) << "the removal forgot the last answer";
  EXPECT_EQ(hashCalls, 1);
  std::vector<void*> seen = WalkAll(table);
  EXPECT_EQ(seen.size(), 62u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), answered), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), other), 0);

  // Past the head of a chain too: the item a walk answered at its third
  // position comes out with no hash.
  Item& chained = items[5];
  bucket = 0;
  position = 0;
  ASSERT_NE(table.KeyLocatePosition(chained.key, bucket, position), nullptr);
  position = 0;
  void* third = nullptr;
  for (int i = 0; i < 3; ++i) third = table.Next(bucket, position);
  ASSERT_NE(third, nullptr);
  ASSERT_EQ(position, 3);
  hashCalls = 0;
  EXPECT_EQ(table.Remove(third), third);
  EXPECT_EQ(hashCalls, 0);
  EXPECT_EQ(table.Size(), 61);
}
#endif

// A removal by hash finds its item in the bucket of the hash: its cost does
// not grow with the table, in whatever order the items go.
TEST(HashTable, ARemovalCostsBoundedStepsAtAnySize) {
  constexpr int kCount = 20000;
  std::vector<Item> items = Items(kCount);
  KorHashTable table = MakeTable();
  for (Item& item : items) ASSERT_EQ(table.Insert(&item), 1);
  const std::uint64_t before = table.WalkSteps();
  for (int i = kCount - 1; i >= 0; i -= 2) ASSERT_EQ(table.Remove(&items[i]), &items[i]);
  for (int i = 0; i < kCount; i += 2) ASSERT_EQ(table.Remove(&items[i]), &items[i]);
  EXPECT_EQ(table.Size(), 0);
  // A bucket visit and a few nodes each; a search of all the nodes would be
  // thousands.
  EXPECT_LE(table.WalkSteps() - before, 8ull * kCount);
}

TEST(HashTable, RemovedNodesAreReused) {
  std::vector<Item> items = Items(1000);
  KorHashTable table = MakeTable();
  for (Item& item : items) table.Insert(&item);
  const std::size_t bytes = table.StorageBytes();
  for (int round = 0; round < 3; ++round) {
    for (Item& item : items) ASSERT_EQ(table.Remove(&item), &item);
    EXPECT_EQ(table.Size(), 0);
    EXPECT_TRUE(WalkAll(table).empty());
    for (Item& item : items) ASSERT_EQ(table.Insert(&item), 1);
  }
  // Three rounds of 1000 removals and insertions leave the storage as it was after the first
  // filling; without reuse of the nodes it would have grown.
  EXPECT_EQ(table.StorageBytes(), bytes);
  EXPECT_EQ(WalkAll(table).size(), items.size());
}

TEST(HashTable, CopiesAssignmentAndEqualityGoByTheItemsHeld) {
  std::vector<Item> items = Items(300);
  KorHashTable table = MakeTable();
  for (Item& item : items) table.Insert(&item);

  KorHashTable copy(table);
  EXPECT_TRUE(copy == table);
  EXPECT_FALSE(copy != table);
  EXPECT_EQ(copy.Size(), 300);
  copy.Remove(&items[7]);
  EXPECT_TRUE(copy != table);
  EXPECT_EQ(table.Size(), 300) << "the original keeps its items";
  EXPECT_EQ(table.Locate(&items[7]), &items[7]);

  // Same items, other order and other bucket count: equal.
  KorHashTable reversed = MakeTable(1);
  for (auto it = items.rbegin(); it != items.rend(); ++it) reversed.Insert(&*it);
  EXPECT_TRUE(reversed == table);
  // Same size, one item different: not equal.
  Item stranger{items[7].key, items[7].id};
  // The stranger has the key and id of items[7], which the copy lost. Both tables hold 300 items
  // again, yet they differ, because equality goes by address and not by the compare function.
  copy.Insert(&stranger);
  EXPECT_EQ(copy.Size(), table.Size());
  EXPECT_TRUE(copy != table);

  copy = table;
  EXPECT_TRUE(copy == table);
  const KorHashTable& self = copy;  // a self-assignment the compiler lets through
  copy = self;
  EXPECT_TRUE(copy == table);
  EXPECT_EQ(WalkAll(copy).size(), 300u);
  KorHashTable empty = MakeTable();
  copy = empty;
  EXPECT_EQ(copy.Size(), 0);
  EXPECT_TRUE(copy == empty);
  EXPECT_EQ(copy.Insert(&items[0]), 1) << "an assigned table stays usable";
}

}  // namespace
