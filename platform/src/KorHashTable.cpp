// The standard runtime's hash table: one pool of 16-byte nodes linked by
// 32-bit indices plus one 32-bit head per bucket, a power of two of buckets,
// new items at the head of their bucket.
#include "KorHashTable.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace {

// hash % prime by two multiplications: inverse is 2^64 / prime rounded up.
struct Modulus {
  std::uint32_t prime;
  std::uint64_t inverse;
};
constexpr Modulus MakeModulus(std::uint32_t prime) noexcept {
  return Modulus{prime, UINT64_MAX / prime + 1};
}
// The largest prime not above each power of two, indexed by its exponent.
constexpr Modulus kModuli[] = {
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

constexpr std::uint32_t kMaxBuckets = 1u << 30;  // bucket numbers stay within int
constexpr std::uint32_t kMaxNodes = UINT32_MAX;  // every index below kNone is usable
constexpr std::uint32_t kMinNodes = 16;
// Below this many nodes (64 KB of them) the pool doubles; above, it grows by
// half.
constexpr std::uint32_t kDoublingNodes = 4096;

// The one head of every table without buckets: an empty chain, which the
// modulus of no buckets maps every hash to. Never written: nothing is linked
// into a table before it has buckets of its own.
std::uint32_t noBuckets[1] = {UINT32_MAX};

#ifdef KOR_HASH_TABLE_TEST_SWITCHES
bool rememberLowest = true;
#else
constexpr bool rememberLowest = true;
#endif

}  // namespace

// It grows so that a bucket holds O(1) items at any size, keeps each item's
// hash so that growth never calls back into the item and removal finds an
// item whose hash has changed since it went in, and allocates nothing on
// lookups and walks. The table remembers where its last answer was, so a
// walk that goes on from there costs O(1) per item whatever the length of
// the bucket, and the removal of the item last answered finds its node
// without calling the hash function; any insertion or removal forgets it. A
// walk restarted at (0, 0) after each removal costs O(1) amortised per item,
// thanks to the lowest non-empty bucket that the table also remembers.
//
// Laid out as release 1.1.0's table was, whose walks its modules compiled
// inline: they keep working with this one.
// Hidden: none of it is the runtime's exported surface.
class __attribute__((visibility("hidden"))) KorHashTable::State {
 public:
  State(AnyFct hash, HashThunk callHash, AnyFct compare, CompareThunk callCompare,
        int initialSize) noexcept;
  State(const State& other) noexcept;
  State& operator=(const State& other) noexcept;
  ~State();

  static State& Of(KorHashTable& table) noexcept {
    return *std::launder(reinterpret_cast<State*>(table.state_));
  }
  static const State& Of(const KorHashTable& table) noexcept {
    return *std::launder(reinterpret_cast<const State*>(table.state_));
  }

  int Equals(const State& other) const noexcept;
  int Insert(void* item) noexcept;
  void* Remove(void* item) noexcept;
  void* Locate(void* item) const noexcept;
  void* KeyLocatePosition(unsigned hash, int& bucket, int& position) const noexcept;
  void* Next(int& bucket, int& position) const noexcept;
  int Size() const noexcept { return static_cast<int>(size_); }
  std::size_t StorageBytes() const noexcept {
    return std::size_t{nodeCapacity_} * sizeof(Node) +
           std::size_t{bucketCount_} * sizeof(std::uint32_t);
  }
  int BucketCount() const noexcept { return static_cast<int>(bucketCount_); }
  std::uint64_t WalkSteps() const noexcept { return steps_; }

 private:
  struct Node {
    void* item;
    std::uint32_t hash;
    std::uint32_t next;
  };
  static_assert(sizeof(void*) + 2 * sizeof(std::uint32_t) == 16, "nodes are 16 bytes");

  static constexpr std::uint32_t kNone = UINT32_MAX;  // end of a chain or of the free list
  static constexpr std::uint64_t kNoPlace = UINT64_MAX;  // no bucket reaches that number

  // The bucket of a hash among a power-of-two number of buckets: the hash
  // modulo the largest prime not above that number. Keys of consecutive
  // allocations (addresses shifted right, at any stride) spread over all
  // buckets, and in allocation order they fall into neighbouring buckets, so
  // that lookups, walks and removals in that order stay in cache.
  static const Modulus& ModulusFor(std::uint32_t bucketCount) noexcept {
    return kModuli[__builtin_ctz(bucketCount)];
  }
  static std::uint32_t Reduce(std::uint32_t hash, const Modulus& m) noexcept {
    __extension__ using Wide = unsigned __int128;
    // The fraction hash / prime in 64 bits, times the prime: the remainder.
    return static_cast<std::uint32_t>((static_cast<Wide>(m.inverse * hash) * m.prime) >> 64);
  }

  // Next beyond the fast case: empty buckets, a position past the end of its
  // bucket, walks from below the lowest bucket, and arguments out of range.
  Step NextFrom(int bucket, int position) const noexcept;
  // The first non-empty bucket after the empty `bucket`, not below the
  // lowest non-empty one, or bucketCount_; the new lowest when `bucket` was
  // it.
  std::uint32_t NonEmptyAfter(std::uint32_t bucket) const noexcept;
  // Insert of an item whose hash is known when the pool or the buckets must
  // grow first.
  int InsertGrowing(void* item, std::uint32_t hash) noexcept;
  // Links `item` into the bucket of `hash`, in a node that is there to take.
  void Link(void* item, std::uint32_t hash) noexcept;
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

  AnyFct hash_;
  HashThunk callHash_;  // null when hash_ is: Insert tests this one alone
  AnyFct compare_;
  CompareThunk callCompare_;
  std::uint32_t* heads_;  // a shared empty head, never written, while there are no buckets
  std::uint32_t bucketCount_ = 0;  // a power of two
  // ModulusFor(bucketCount_) once there are buckets; before, {1, 0} maps every
  // hash to bucket 0.
  Modulus modulus_{1, 0};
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
  mutable std::uint64_t steps_ = 0;  // counted in test builds only
};

// ---- The contract's calls, into the state.

#include "KorHashTableCalls.inc"

#ifdef KOR_HASH_TABLE_TEST_SWITCHES
void KorHashTable::RememberLowestBucket(bool on) noexcept { rememberLowest = on; }
#endif

// ---- The state.

KorHashTable::State::State(AnyFct hash, HashThunk callHash, AnyFct compare,
                           CompareThunk callCompare, int initialSize) noexcept
    : hash_(hash),
      callHash_(hash != nullptr ? callHash : nullptr),
      compare_(compare),
      callCompare_(callCompare),
      heads_(noBuckets),
      freeNode_(kNone) {
  std::uint32_t wanted = initialSize > 1 ? static_cast<std::uint32_t>(initialSize) : 1;
  if (wanted > kMaxBuckets) wanted = kMaxBuckets;
  std::uint32_t count = 1;
  while (count < wanted) count <<= 1;
  // Without memory the table starts with no buckets; Insert makes them.
  Rehash(count);
}

KorHashTable::State::State(const State& other) noexcept
    : hash_(other.hash_),
      callHash_(other.callHash_),
      compare_(other.compare_),
      callCompare_(other.callCompare_),
      heads_(noBuckets),
      freeNode_(kNone) {
  if (other.bucketCount_ == 0) return;
  auto* heads =
      static_cast<std::uint32_t*>(std::malloc(other.bucketCount_ * sizeof(std::uint32_t)));
  Node* nodes = nullptr;
  if (other.nodeUsed_ > 0) nodes = static_cast<Node*>(std::malloc(other.nodeUsed_ * sizeof(Node)));
  if (!heads || (other.nodeUsed_ > 0 && !nodes)) {
    std::free(heads);
    std::free(nodes);
    return;  // empty: the copy could not get storage
  }
  std::memcpy(heads, other.heads_, other.bucketCount_ * sizeof(std::uint32_t));
  if (nodes) std::memcpy(nodes, other.nodes_, other.nodeUsed_ * sizeof(Node));
  heads_ = heads;
  bucketCount_ = other.bucketCount_;
  modulus_ = other.modulus_;
  nodes_ = nodes;
  nodeCapacity_ = other.nodeUsed_;
  nodeUsed_ = other.nodeUsed_;
  freeNode_ = other.freeNode_;
  size_ = other.size_;
  lowestBucket_ = other.lowestBucket_;
}

KorHashTable::State& KorHashTable::State::operator=(const State& other) noexcept {
  if (this == &other) return *this;
  State copy(other);
  std::swap(hash_, copy.hash_);
  std::swap(callHash_, copy.callHash_);
  std::swap(compare_, copy.compare_);
  std::swap(callCompare_, copy.callCompare_);
  std::swap(heads_, copy.heads_);
  std::swap(bucketCount_, copy.bucketCount_);
  std::swap(modulus_, copy.modulus_);
  std::swap(nodes_, copy.nodes_);
  std::swap(nodeCapacity_, copy.nodeCapacity_);
  std::swap(nodeUsed_, copy.nodeUsed_);
  std::swap(freeNode_, copy.freeNode_);
  std::swap(size_, copy.size_);
  std::swap(lowestBucket_, copy.lowestBucket_);
  ForgetCursor();
  return *this;
}

KorHashTable::State::~State() {
  std::free(nodes_);
  if (bucketCount_ != 0) std::free(heads_);
}

int KorHashTable::State::Equals(const State& other) const noexcept {
  if (size_ != other.size_) return 0;
  // Whether `other` holds this very pointer: first in the bucket of the hash
  // stored here, then (the tables may hash differently) among all its nodes.
  auto holds = [&other](const Node& mine) {
    if (other.bucketCount_ == 0) return false;
    const std::uint32_t b = Reduce(mine.hash, other.modulus_);
    for (std::uint32_t i = other.heads_[b]; i != kNone; i = other.nodes_[i].next) {
      if (other.nodes_[i].item == mine.item) return true;
    }
    for (std::uint32_t i = 0; i < other.nodeUsed_; ++i) {
      if (other.nodes_[i].item == mine.item) return true;
    }
    return false;
  };
  for (std::uint32_t i = 0; i < nodeUsed_; ++i) {
    if (nodes_[i].item && !holds(nodes_[i])) return 0;
  }
  return 1;
}

bool KorHashTable::State::GrowPool() noexcept {
  if (nodeCapacity_ == kMaxNodes) return false;
  // The first pool has a node for each bucket the table was made with, the
  // items it was sized for, so that filling it to that size copies nothing.
  // A small pool doubles, as the buckets do, so that filling a table copies
  // each node about once while the copies are cheap; the waste is at most
  // 64 KB. A large one grows by half (not doubling), which keeps the pool
  // within 24 bytes per item held and, with at most two bucket heads per
  // item, bounds the storage.
  const std::uint64_t capacity = nodeCapacity_;
  std::uint64_t wanted = capacity < kMinNodes ? (bucketCount_ > kMinNodes ? bucketCount_ : kMinNodes)
                         : capacity < kDoublingNodes ? capacity * 2
                                                     : capacity + capacity / 2;
  if (wanted > kMaxNodes) wanted = kMaxNodes;
  void* grown = std::realloc(nodes_, static_cast<std::size_t>(wanted) * sizeof(Node));
  if (!grown) return false;
  nodes_ = static_cast<Node*>(grown);
  nodeCapacity_ = static_cast<std::uint32_t>(wanted);
  return true;
}

bool KorHashTable::State::Rehash(std::uint32_t newCount) noexcept {
  auto* heads = static_cast<std::uint32_t*>(std::malloc(newCount * sizeof(std::uint32_t)));
  if (!heads) return false;
  for (std::uint32_t b = 0; b < newCount; ++b) heads[b] = kNone;
  // The nodes in use are those holding an item, all below nodeUsed_: they
  // are relinked in the order of the pool, read straight through, with no
  // pass over the old buckets. Free nodes hold none; there are free nodes
  // here only after growths that memory refused. A pool filled in order
  // leaves each bucket newest first. Locals, so that the stores into the
  // nodes and heads leave them in registers.
  const Modulus modulus = ModulusFor(newCount);
  Node* const nodes = nodes_;
  const std::uint32_t used = nodeUsed_;
  for (std::uint32_t i = 0; i < used; ++i) {
    Node& node = nodes[i];
    if (node.item == nullptr) continue;
    const std::uint32_t b = Reduce(node.hash, modulus);
    node.next = heads[b];
    heads[b] = i;
  }
  if (bucketCount_ != 0) std::free(heads_);
  heads_ = heads;
  bucketCount_ = newCount;
  modulus_ = modulus;
  // The lowest non-empty bucket is not looked for here: bucket 0 is a bound
  // that the next walk from the start makes exact, at the cost of one pass
  // over the buckets this growth has already paid for.
  lowestBucket_ = rememberLowest && size_ == 0 ? newCount : 0;
  ForgetCursor();
  return true;
}

inline void KorHashTable::State::Link(void* item, std::uint32_t hash) noexcept {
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

int KorHashTable::State::Insert(void* item) noexcept {
  if (!item || !callHash_) return 0;
  // The hash function is the caller's and may use this table: it runs before
  // anything here is reserved or read.
  const std::uint32_t hash = callHash_(hash_, item);
  if (size_ >= bucketCount_ || (freeNode_ == kNone && nodeUsed_ == nodeCapacity_))
    return InsertGrowing(item, hash);
  Link(item, hash);
  return 1;
}

int KorHashTable::State::InsertGrowing(void* item, std::uint32_t hash) noexcept {
  if (freeNode_ == kNone && nodeUsed_ == nodeCapacity_ && !GrowPool()) return 0;
  if (bucketCount_ == 0) {
    if (!Rehash(1)) return 0;
  } else if (size_ >= bucketCount_ && bucketCount_ < kMaxBuckets) {
    // Without memory for more buckets the old ones serve, with longer chains.
    Rehash(bucketCount_ * 2);
  }
  Link(item, hash);
  return 1;
}

inline bool KorHashTable::State::Unlink(std::uint32_t bucket, const void* item) noexcept {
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

void* KorHashTable::State::Remove(void* item) noexcept {
  // The item the last walk step answered (an emptying takes out what it has
  // just found) is taken out without calling the hash function; a null item
  // is answered there too. An empty table, which no removal finds, is not
  // tested for here: the bucket of the hash holds nothing, and the rare
  // case pays the hash rather than every removal the test.
  const bool hashed =
      item != nullptr && (cursorPlace_ == kNoPlace || nodes_[cursorNode_].item != item);
  if (!hashed && item != nullptr && static_cast<std::uint32_t>(cursorPlace_) == 1) {
    // The last step answered the head of its bucket (it left its walk at
    // position 1), which is where an emptying's walk finds every item: it
    // comes out with no search.
    const std::uint32_t index = cursorNode_;
    --size_;
    heads_[cursorPlace_ >> 32] = nodes_[index].next;
    nodes_[index].item = nullptr;
    nodes_[index].next = freeNode_;
    freeNode_ = index;
    ForgetCursor();
    return item;
  }
  if (hashed) {
    // The hash function is the caller's and may change this table: the
    // bucket is found from what the table is once it has answered.
    const std::uint32_t hash = callHash_(hash_, item);
    if (Unlink(Reduce(hash, modulus_), item)) return item;
  }
  return RemoveElsewhere(item, hashed);
}

void* KorHashTable::State::RemoveElsewhere(void* item, bool hashed) noexcept {
  if (item == nullptr || size_ == 0) return nullptr;
  if (!hashed) {
    if (Unlink(static_cast<std::uint32_t>(cursorPlace_ >> 32), item)) return item;
    if (Unlink(Reduce(callHash_(hash_, item), modulus_), item)) return item;
  }
  // The item's hash has changed since it went in: find its node by identity
  // and unlink it from the bucket of the hash stored there.
  for (std::uint32_t i = 0; i < nodeUsed_; ++i) {
    CountSteps(1);
    if (nodes_[i].item == item) {
      Unlink(Reduce(nodes_[i].hash, modulus_), item);
      return item;
    }
  }
  return nullptr;
}

void* KorHashTable::State::Locate(void* item) const noexcept {
  if (!item || size_ == 0 || !compare_ || !callCompare_) return nullptr;
  const std::uint32_t hash = callHash_(hash_, item);
  CountSteps(1);
  for (std::uint32_t i = heads_[Reduce(hash, modulus_)]; i != kNone; i = nodes_[i].next) {
    CountSteps(1);
    const Node& node = nodes_[i];
    if (node.hash == hash && callCompare_(compare_, item, node.item) == 0) return node.item;
  }
  return nullptr;
}

void* KorHashTable::State::KeyLocatePosition(unsigned hash, int& bucket,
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

void* KorHashTable::State::Next(int& bucket, int& position) const noexcept {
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

std::uint32_t KorHashTable::State::NonEmptyAfter(std::uint32_t bucket) const noexcept {
  const bool settingLowest = rememberLowest && bucket == lowestBucket_;
  // Read once, so that the scan keeps them in registers.
  const std::uint32_t* const heads = heads_;
  const std::uint32_t count = bucketCount_;
  while (++bucket < count && heads[bucket] == kNone) CountSteps(1);
  if (settingLowest) lowestBucket_ = bucket;
  return bucket;
}

KorHashTable::Step KorHashTable::State::NextFrom(int bucket, int position) const noexcept {
  if (bucket < 0 || position < 0 || static_cast<std::uint32_t>(bucket) >= bucketCount_)
    return Step{nullptr, bucket, position};
  std::uint32_t b = static_cast<std::uint32_t>(bucket);
  std::uint32_t skip = static_cast<std::uint32_t>(position);
  // No item lies below lowestBucket_. A walk that starts at or below it finds
  // the first non-empty bucket on its way and keeps it as the new bound, so
  // walks restarted at (0, 0) never scan the same empty buckets twice.
  bool settingLowest = rememberLowest && b <= lowestBucket_;
  if (b < lowestBucket_) {
    b = lowestBucket_;
    skip = 0;
  }
  for (; b < bucketCount_; ++b, skip = 0) {
    CountSteps(1);
    std::uint32_t i = heads_[b];
    if (i == kNone) continue;
    if (settingLowest) {
      lowestBucket_ = b;
      settingLowest = false;
    }
    // Where the last step left this bucket, the walk goes on from there.
    std::uint32_t at = 0;
    if (skip != 0 && Place(b, skip) == cursorPlace_) {
      at = skip;
      i = nodes_[cursorNode_].next;
    }
    for (; i != kNone; i = nodes_[i].next, ++at) {
      CountSteps(1);
      if (at == skip) {
        SetCursor(b, at + 1, i);
        return Step{nodes_[i].item, static_cast<int>(b), static_cast<int>(at + 1)};
      }
    }
  }
  if (settingLowest) lowestBucket_ = bucketCount_;
  return Step{nullptr, static_cast<int>(bucketCount_), 0};
}
