// The runtime's hash table collection of untyped item pointers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KorCollecRoot.h"
#include "KorHashCodeIter.h"

namespace KorHashTableDetail {

// hash % prime by two multiplications: inverse is 2^64 / prime rounded up.
struct Modulus {
  std::uint32_t prime;
  std::uint64_t inverse;
};
constexpr Modulus MakeModulus(std::uint32_t prime) noexcept {
  return Modulus{prime, UINT64_MAX / prime + 1};
}
// The largest prime not above each power of two, indexed by its exponent.
inline constexpr Modulus kModuli[] = {
    MakeModulus(1),         MakeModulus(2),         MakeModulus(3),
    MakeModulus(7),         MakeModulus(13),        MakeModulus(31),
    MakeModulus(61),        MakeModulus(127),       MakeModulus(251),
    MakeModulus(509),       MakeModulus(1021),      MakeModulus(2039),
    MakeModulus(4093),      MakeModulus(8191),      MakeModulus(16381),
    MakeModulus(32749),     MakeModulus(65521),     MakeModulus(131071),
    MakeModulus(262139),    MakeModulus(524287),    MakeModulus(1048573),
    MakeModulus(2097143),   MakeModulus(4194301),   MakeModulus(8388593),
    MakeModulus(16777213),  MakeModulus(33554393),  MakeModulus(67108859),
    MakeModulus(134217689), MakeModulus(268435399), MakeModulus(536870909),
    MakeModulus(1073741789),
};

}  // namespace KorHashTableDetail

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
// bucket number other than b once it has passed into a later bucket. The table
// remembers where its last answer was, so a walk that goes on from there costs
// O(1) per item whatever the length of the bucket, and the removal of the item
// last answered finds its node without calling the hash function; any
// insertion or removal forgets it. A walk restarted at (0, 0) after each
// removal costs O(1) amortised per item, thanks to the lowest non-empty bucket
// that the table also remembers.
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
  // Inline while there is a node to spare and the buckets need not grow.
  int Insert(void* item) noexcept;
  // Takes the item out by identity; answers it, or null when not held.
  // Inline up to the unlinking from the bucket of its hash, which is where
  // the item lies unless the last walk step answered it or its hash changed.
  void* Remove(void* item) noexcept;
  // An item comparing equal to `item` (by the compare function), or null.
  void* Locate(void* item) const noexcept;

  // Sets bucket to the bucket where items of `hash` lie and position to the
  // place of the first such item, and answers it; null when none is held.
  // Inline, as the next item of a bucket is: lookups cost no call.
  void* KeyLocatePosition(unsigned hash, int& bucket, int& position) const noexcept;
  void* Next(int& bucket, int& position) const noexcept;
  // Takes out the item that the last walk step answered when it heads its
  // bucket, which is where an emptying's walk finds every item: inline, with
  // no search and no call of the hash function. False, with nothing done, for
  // any other item; Remove takes those.
  bool RemoveAnswered(const void* item) noexcept {
    // The last step answered a bucket's head exactly when it left its walk at
    // position 1 of that bucket; kNoPlace reads as no position 1.
    const std::uint64_t place = cursorPlace_;
    if (static_cast<std::uint32_t>(place) != 1) return false;
    const std::uint32_t index = cursorNode_;
    if (nodes_[index].item != item) return false;
    // Counted down first, so that the compiler keeps it a store of its own
    // rather than pairing it with the free list's head through a vector.
    --size_;
    heads_[place >> 32] = nodes_[index].next;
    nodes_[index].item = nullptr;
    nodes_[index].next = freeNode_;
    freeNode_ = index;
    ForgetCursor();
    return true;
  }

  int Size() const noexcept { return static_cast<int>(size_); }
  KorHashCodeIter CreateIterator() const noexcept { return KorHashCodeIter(this); }
  void* operator[](const KorHashCodeIter& iter) const noexcept { return iter.Current(); }

  // Diagnostics: the bytes of storage the table holds now, and (test builds
  // only, so that lookups count nothing elsewhere) the bucket steps and link
  // steps taken by walks, lookups and removals so far.
  std::size_t StorageBytes() const noexcept;
  int BucketCount() const noexcept { return static_cast<int>(bucketCount_); }

#ifdef KOR_HASH_TABLE_TEST_SWITCHES
  std::uint64_t WalkSteps() const noexcept { return steps_; }
  // Test builds only: with false, tables no longer remember their lowest
  // non-empty bucket, so that callers can be tried on a collection that keeps
  // only the walks above. Process-wide; set it before making the tables.
  static void RememberLowestBucket(bool on) noexcept;
#endif

 private:
  struct Node {
    void* item;
    std::uint32_t hash;
    std::uint32_t next;
  };

  static constexpr std::uint32_t kNone = UINT32_MAX;  // end of a chain or of the free list
  static constexpr std::uint64_t kNoPlace = UINT64_MAX;  // no bucket reaches that number

  // The bucket of a hash among a power-of-two number of buckets: the hash
  // modulo the largest prime not above that number. Keys of consecutive
  // allocations (addresses shifted right, at any stride) spread over all
  // buckets, and in allocation order they fall into neighbouring buckets, so
  // that lookups, walks and removals in that order stay in cache.
  static const KorHashTableDetail::Modulus& ModulusFor(std::uint32_t bucketCount) noexcept {
    return KorHashTableDetail::kModuli[__builtin_ctz(bucketCount)];
  }
  static std::uint32_t Reduce(std::uint32_t hash, const KorHashTableDetail::Modulus& m) noexcept {
    __extension__ using Wide = unsigned __int128;
    // The fraction hash / prime in 64 bits, times the prime: the remainder.
    return static_cast<std::uint32_t>((static_cast<Wide>(m.inverse * hash) * m.prime) >> 64);
  }

  // Where a walk stands: the item answered and the bucket and position after it.
  struct Step {
    void* item;
    int bucket;
    int position;
  };
  // Next beyond the fast case: empty buckets, a position past the end of its
  // bucket, walks from below the lowest bucket, and arguments out of range.
  // It answers by value, so that the callers' bucket and position stay in
  // registers.
  Step NextFrom(int bucket, int position) const noexcept;
  // The first non-empty bucket after the empty `bucket`, not below the
  // lowest non-empty one, or bucketCount_; the new lowest when `bucket` was
  // it. Out of line, so that the walks that never need it keep their
  // registers.
  std::uint32_t NonEmptyAfter(std::uint32_t bucket) const noexcept;

  // Insert of an item whose hash is known when the pool or the buckets must
  // grow first.
  int InsertGrowing(void* item, std::uint32_t hash) noexcept;
  // Links `item` into the bucket of `hash`, in a node that is there to take.
  void Link(void* item, std::uint32_t hash) noexcept {
    std::uint32_t index = freeNode_;
    if (index != kNone) {
      freeNode_ = nodes_[index].next;
    } else {
      index = nodeUsed_++;
    }
    const std::uint32_t b = Reduce(hash, modulus_);
    nodes_[index] = Node{item, hash, heads_[b]};
    heads_[b] = index;
    ++size_;
    if (b < lowestBucket_) lowestBucket_ = b;
    ForgetCursor();
  }
  bool GrowPool() noexcept;
  bool Rehash(std::uint32_t newCount) noexcept;
  // Takes `item` out of the chain of `bucket`; false when it is not there.
  bool Unlink(std::uint32_t bucket, const void* item) noexcept;
  // Remove of an item that the last walk step answered, or that is not in
  // the bucket of its hash (`hashed`: that bucket was tried already), and of
  // a null item or from an empty table.
  void* RemoveElsewhere(void* item, bool hashed) noexcept;
  // A walk's place as one word: the bucket number above the position.
  static std::uint64_t Place(std::uint32_t bucket, std::uint32_t position) noexcept {
    return std::uint64_t{bucket} << 32 | position;
  }
  // Remembers that node `answered` of `bucket` was answered and that the
  // walk's next step is at `position`: that step follows its link, and a
  // removal of its item finds it without hashing.
  void SetCursor(std::uint32_t bucket, std::uint32_t position, std::uint32_t answered) const noexcept {
    cursorPlace_ = Place(bucket, position);
    cursorNode_ = answered;
  }
  // Every insertion and removal moves positions: the cursor is forgotten.
  void ForgetCursor() const noexcept { cursorPlace_ = kNoPlace; }
  void CountSteps([[maybe_unused]] std::uint64_t steps) const noexcept {
#ifdef KOR_HASH_TABLE_TEST_SWITCHES
    steps_ += steps;
#endif
  }

  template <class T>
  static unsigned CallHash(AnyFct hash, void* item) {
    return reinterpret_cast<unsigned (*)(T*)>(hash)(static_cast<T*>(item));
  }
  template <class T>
  static int CallCompare(AnyFct compare, void* a, void* b) {
    return reinterpret_cast<int (*)(T*, T*)>(compare)(static_cast<T*>(a), static_cast<T*>(b));
  }

  AnyFct hash_;
  HashThunk callHash_;  // null when hash_ is: Insert tests this one alone
  AnyFct compare_;
  CompareThunk callCompare_;
  std::uint32_t* heads_;  // a shared empty head, never written, while there are no buckets
  std::uint32_t bucketCount_ = 0;  // a power of two
  // ModulusFor(bucketCount_) once there are buckets; before, {1, 0} maps every
  // hash to bucket 0.
  KorHashTableDetail::Modulus modulus_{1, 0};
  Node* nodes_ = nullptr;
  std::uint32_t nodeCapacity_ = 0;
  std::uint32_t nodeUsed_ = 0;     // nodes ever handed out from the pool
  std::uint32_t freeNode_;         // head of the free list
  std::uint32_t size_ = 0;
  mutable std::uint32_t lowestBucket_ = 0;  // no item lies in a bucket below
  // Where the last walk step left: it answered node cursorNode_, and the
  // place cursorPlace_ holds the node after it. kNoPlace: nothing known.
  mutable std::uint64_t cursorPlace_ = kNoPlace;
  mutable std::uint32_t cursorNode_ = kNone;
  [[maybe_unused]] mutable std::uint64_t steps_ = 0;  // counted in test builds only
};

inline bool KorHashTable::Unlink(std::uint32_t bucket, const void* item) noexcept {
  CountSteps(1);
  for (std::uint32_t* link = &heads_[bucket]; *link != kNone; link = &nodes_[*link].next) {
    CountSteps(1);
    const std::uint32_t index = *link;
    Node& node = nodes_[index];
    if (node.item != item) continue;
    *link = node.next;
    node.item = nullptr;
    node.next = freeNode_;
    freeNode_ = index;
    --size_;
    ForgetCursor();
    return true;
  }
  return false;
}

inline void* KorHashTable::Remove(void* item) noexcept {
  // The item the last walk step answered (an emptying takes out what it has
  // just found) is taken out without calling the hash function; a null item
  // is answered there too. An empty table, which no removal finds, is not
  // tested for here: the bucket of the hash holds nothing, and the rare
  // case pays the hash rather than every removal the test.
  const bool hashed =
      item != nullptr && (cursorPlace_ == kNoPlace || nodes_[cursorNode_].item != item);
  if (hashed) {
    // The hash function is the caller's and may change this table: the
    // bucket is found from what the table is once it has answered.
    const std::uint32_t hash = callHash_(hash_, item);
    if (Unlink(Reduce(hash, modulus_), item)) return item;
  }
  return RemoveElsewhere(item, hashed);
}

inline int KorHashTable::Insert(void* item) noexcept {
  if (!item || !callHash_) return 0;
  // The hash function is the caller's and may use this table: it runs before
  // anything here is reserved or read.
  const std::uint32_t hash = callHash_(hash_, item);
  if (size_ >= bucketCount_ || (freeNode_ == kNone && nodeUsed_ == nodeCapacity_))
    return InsertGrowing(item, hash);
  Link(item, hash);
  return 1;
}

inline void* KorHashTable::KeyLocatePosition(unsigned hash, int& bucket,
                                             int& position) const noexcept {
  // Without buckets the modulus maps every hash to bucket 0, the shared
  // empty head.
  const std::uint32_t b = Reduce(hash, modulus_);
  bucket = static_cast<int>(b);
  CountSteps(1);
  int at = 0;
  for (std::uint32_t i = heads_[b]; i != kNone; i = nodes_[i].next, ++at) {
    CountSteps(1);
    if (nodes_[i].hash == hash) {
      position = at;
      return nodes_[i].item;
    }
  }
  return nullptr;
}

inline void* KorHashTable::Next(int& bucket, int& position) const noexcept {
  // The fast case: the item at the place where the last step left, or the
  // first item of a non-empty bucket. A negative bucket or position reads as
  // out of range here and is refused by NextFrom.
  auto b = static_cast<std::uint32_t>(bucket);
  const auto at = static_cast<std::uint32_t>(position);
  if (b < bucketCount_) {
    std::uint32_t i = kNone;
    if (at == 0) {
      i = heads_[b];
      // A walk that goes on past an empty bucket (an emptying, whose removals
      // leave buckets empty behind it) finds the next non-empty one without
      // NextFrom's general case. Below the lowest non-empty bucket, NextFrom
      // jumps there instead.
      if (i == kNone && b >= lowestBucket_) {
        b = NonEmptyAfter(b);
        bucket = static_cast<int>(b);
        if (b == bucketCount_) return nullptr;
        i = heads_[b];
      }
    } else if (Place(b, at) == cursorPlace_) {
      i = nodes_[cursorNode_].next;
    }
    if (i != kNone) {
      CountSteps(2);  // the bucket and the node
      SetCursor(b, at + 1, i);
      position = static_cast<int>(at + 1);
      return nodes_[i].item;
    }
  }
  const Step step = NextFrom(bucket, position);
  bucket = step.bucket;
  position = step.position;
  return step.item;
}
