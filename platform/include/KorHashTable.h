// The runtime's hash table collection of untyped item pointers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KorCollecRoot.h"
#include "KorHashCodeIter.h"

// KorHashTable holds item pointers (never owning them) in numbered buckets,
// keyed by a hash function of the item, and compares items with a compare
// function (0 when equal). It never throws: when memory is short Insert
// answers 0 and the table is unchanged.
//
// This header is the collection's contract, not its inner working: every
// operation is a call into the runtime, and the table's state is storage of a
// fixed size that only the runtime reads. How many buckets there are, how
// they grow, the order of the items inside a bucket and where Insert puts an
// item that compares equal to one already held are the runtime's own and may
// differ from one build of it to another.
//
// Walks: Next(bucket, position) answers the item at or after (bucket,
// position), leaving both just past it; started at (0, 0) it reaches every
// item, started at (b, 0) it answers bucket b's items first, and it leaves a
// bucket number other than b once it has passed into a later bucket.
// KeyLocatePosition(hash, ...) sets the bucket where items of that hash lie;
// it answers such an item, never null while one is held.
class MORDANE_API KorHashTable : public KorCollecRoot {
 public:
  using AnyFct = void (*)();
  using HashThunk = unsigned (*)(AnyFct hash, void* item);
  using CompareThunk = int (*)(AnyFct compare, void* a, void* b);

  // hash: item to 32-bit hash; compare: 0 when two items are equal.
  // initialSize: the number of items the table is first meant for.
  template <class T>
  KorHashTable(unsigned (*hash)(T*), int (*compare)(T*, T*), int initialSize) noexcept
      : KorHashTable(reinterpret_cast<AnyFct>(hash), &CallHash<T>,
                     reinterpret_cast<AnyFct>(compare), &CallCompare<T>, initialSize) {}
  // The same with the callers' own thunks: callHash(hash, item) and
  // callCompare(compare, a, b) call the functions given.
  KorHashTable(AnyFct hash, HashThunk callHash, AnyFct compare, CompareThunk callCompare,
               int initialSize) noexcept;
  // Copies hold the same items; a copy that could not get storage is empty.
  KorHashTable(const KorHashTable& other) noexcept;
  KorHashTable& operator=(const KorHashTable& other) noexcept;
  ~KorHashTable() override;

  // Same items (by identity) on both sides.
  int operator==(const KorHashTable& other) const noexcept;
  int operator!=(const KorHashTable& other) const noexcept { return !(*this == other); }

  // 1 when the item was added, 0 when memory was short or item is null. The
  // hash function is called; the compare function may be.
  int Insert(void* item) noexcept;
  // Takes the item out by identity; answers it, or null when not held.
  // Afterwards no walk finds it. The hash function may be called.
  void* Remove(void* item) noexcept;
  // An item comparing equal to `item` (by the compare function), or null.
  void* Locate(void* item) const noexcept;

  // Sets bucket to the bucket where items of `hash` lie and position to the
  // place of the first such item, and answers it; null when none is held.
  void* KeyLocatePosition(unsigned hash, int& bucket, int& position) const noexcept;
  // The item at or after (bucket, position), moving both past it; null after
  // the last item.
  void* Next(int& bucket, int& position) const noexcept;

  // The number of items held.
  int Size() const noexcept;
  // An iterator over the items held, and the item an iterator designates.
  KorHashCodeIter CreateIterator() const noexcept;
  void* operator[](const KorHashCodeIter& iter) const noexcept;

  // Diagnostics of this runtime, which no module may rely on: the bytes of
  // storage the table holds now and its number of buckets; in test builds,
  // the bucket steps and link steps its walks, lookups and removals took.
  std::size_t StorageBytes() const noexcept;
  int BucketCount() const noexcept;
#ifdef KOR_HASH_TABLE_TEST_SWITCHES
  std::uint64_t WalkSteps() const noexcept;
  // Test builds only: with false, a runtime that remembers its lowest
  // non-empty bucket no longer does, so that callers can be tried on a
  // collection that keeps only the walks above. Process-wide; set it before
  // making the tables.
  static void RememberLowestBucket(bool on) noexcept;
#endif

 private:
  // The runtime's state of a table, inside state_.
  class State;

  // Modules built against release 1.1.0 walk through this: it answers what
  // Next answers, by value.
  struct Step {
    void* item;
    int bucket;
    int position;
  };
  Step NextFrom(int bucket, int position) const noexcept;

  template <class T>
  static unsigned CallHash(AnyFct hash, void* item) {
    return reinterpret_cast<unsigned (*)(T*)>(hash)(static_cast<T*>(item));
  }
  template <class T>
  static int CallCompare(AnyFct compare, void* a, void* b) {
    return reinterpret_cast<int (*)(T*, T*)>(compare)(static_cast<T*>(a), static_cast<T*>(b));
  }

  // The size of release 1.1.0's table, less the base: every build of the
  // runtime keeps it.
  alignas(8) unsigned char state_[120];
};
