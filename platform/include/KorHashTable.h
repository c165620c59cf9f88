// The runtime's hash table collection of untyped item pointers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KorCollecRoot.h"
#include "KorHashCodeIter.h"

// KorHashTable holds item pointers (never owning them) in numbered buckets,
// keyed by a hash function of the item. It grows so that a bucket holds O(1)
// items at any size, keeps each item's hash so that growth never calls back
// into the item and removal finds an item whose hash has changed since it went
// in, and allocates nothing on lookups and walks. Its own
// storage is one pool of 16-byte nodes linked by 32-bit indices plus one
// 32-bit head per bucket. It never throws: when memory is short Insert answers
// 0 and the table is unchanged.
//
// Walks: Next(bucket, position) answers the item at or after (bucket,
// position), leaving both just past it; started at (0, 0) it reaches every
// item, started at (b, 0) it answers bucket b's items first, and it leaves a
// bucket number other than b once it has passed into a later bucket. A walk
// restarted at (0, 0) after each removal costs O(1) amortised per item.
class MORDANE_API KorHashTable : public KorCollecRoot {
 public:
  using AnyFct = void (*)();
  using HashThunk = unsigned (*)(AnyFct hash, void* item);
  using CompareThunk = int (*)(AnyFct compare, void* a, void* b);

  // hash: item to 32-bit hash; compare: 0 when two items are equal.
  template <class T>
  KorHashTable(unsigned (*hash)(T*), int (*compare)(T*, T*), int initialSize) noexcept
      : KorHashTable(reinterpret_cast<AnyFct>(hash), &CallHash<T>,
                     reinterpret_cast<AnyFct>(compare), &CallCompare<T>, initialSize) {}
  KorHashTable(AnyFct hash, HashThunk callHash, AnyFct compare, CompareThunk callCompare,
               int initialSize) noexcept;
  // Copies hold the same items; a copy that could not get storage is empty.
  KorHashTable(const KorHashTable& other) noexcept;
  KorHashTable& operator=(const KorHashTable& other) noexcept;
  ~KorHashTable() override;

  // Same items (by identity) on both sides.
  int operator==(const KorHashTable& other) const noexcept;
  int operator!=(const KorHashTable& other) const noexcept { return !(*this == other); }

  // 1 when the item was added, 0 when memory was short or item is null.
  int Insert(void* item) noexcept;
  // Takes the item out by identity; answers it, or null when not held.
  void* Remove(void* item) noexcept;
  // An item comparing equal to `item` (by the compare function), or null.
  void* Locate(void* item) const noexcept;

  // Sets bucket to the bucket where items of `hash` lie and position to the
  // place of the first such item, and answers it; null when none is held.
  void* KeyLocatePosition(unsigned hash, int& bucket, int& position) const noexcept;
  void* Next(int& bucket, int& position) const noexcept;

  int Size() const noexcept { return static_cast<int>(size_); }
  KorHashCodeIter CreateIterator() const noexcept { return KorHashCodeIter(this); }
  void* operator[](const KorHashCodeIter& iter) const noexcept { return iter.Current(); }

  // Diagnostics: bucket steps and link steps taken by walks and lookups so
  // far, and the bytes of storage the table holds now.
  std::uint64_t WalkSteps() const noexcept { return steps_; }
  std::size_t StorageBytes() const noexcept;
  int BucketCount() const noexcept { return static_cast<int>(bucketCount_); }

 private:
  struct Node {
    void* item;
    std::uint32_t hash;
    std::uint32_t next;
  };

  bool GrowPool() noexcept;
  bool Rehash(std::uint32_t newCount) noexcept;
  // Takes `item` out of the chain of `bucket`; false when it is not there.
  bool Unlink(std::uint32_t bucket, const void* item) noexcept;

  template <class T>
  static unsigned CallHash(AnyFct hash, void* item) {
    return reinterpret_cast<unsigned (*)(T*)>(hash)(static_cast<T*>(item));
  }
  template <class T>
  static int CallCompare(AnyFct compare, void* a, void* b) {
    return reinterpret_cast<int (*)(T*, T*)>(compare)(static_cast<T*>(a), static_cast<T*>(b));
  }

  AnyFct hash_;
  HashThunk callHash_;
  AnyFct compare_;
  CompareThunk callCompare_;
  std::uint32_t* heads_ = nullptr;
  std::uint32_t bucketCount_ = 0;  // a power of two
  Node* nodes_ = nullptr;
  std::uint32_t nodeCapacity_ = 0;
  std::uint32_t nodeUsed_ = 0;     // nodes ever handed out from the pool
  std::uint32_t freeNode_;         // head of the free list
  std::uint32_t size_ = 0;
  mutable std::uint32_t lowestBucket_ = 0;  // no item lies in a bucket below
  mutable std::uint64_t steps_ = 0;
};
