#include "KorHashTable.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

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

#ifdef KOR_HASH_TABLE_TEST_SWITCHES
void KorHashTable::RememberLowestBucket(bool on) noexcept { rememberLowest = on; }
#endif

static_assert(sizeof(void*) + 2 * sizeof(std::uint32_t) == 16, "nodes are 16 bytes");

KorHashTable::KorHashTable(AnyFct hash, HashThunk callHash, AnyFct compare,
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

KorHashTable::KorHashTable(const KorHashTable& other) noexcept
    : KorCollecRoot(other),
      hash_(other.hash_),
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

KorHashTable& KorHashTable::operator=(const KorHashTable& other) noexcept {
  if (this == &other) return *this;
  KorHashTable copy(other);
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

KorHashTable::~KorHashTable() {
  std::free(nodes_);
  if (bucketCount_ != 0) std::free(heads_);
}

int KorHashTable::operator==(const KorHashTable& other) const noexcept {
  if (this == &other) return 1;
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

bool KorHashTable::GrowPool() noexcept {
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

bool KorHashTable::Rehash(std::uint32_t newCount) noexcept {
  auto* heads = static_cast<std::uint32_t*>(std::malloc(newCount * sizeof(std::uint32_t)));
  if (!heads) return false;
  for (std::uint32_t b = 0; b < newCount; ++b) heads[b] = kNone;
  // The nodes in use are those holding an item, all below nodeUsed_: they
  // are relinked in the order of the pool, read straight through, with no
  // pass over the old buckets. Free nodes hold none; there are free nodes
  // here only after growths that memory refused. A pool filled in order
  // leaves each bucket newest first. Locals, so that the stores into the
  // nodes and heads leave them in registers.
  const KorHashTableDetail::Modulus modulus = ModulusFor(newCount);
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

int KorHashTable::InsertGrowing(void* item, std::uint32_t hash) noexcept {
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

void* KorHashTable::RemoveElsewhere(void* item, bool hashed) noexcept {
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

void* KorHashTable::Locate(void* item) const noexcept {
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

std::uint32_t KorHashTable::NonEmptyAfter(std::uint32_t bucket) const noexcept {
  const bool settingLowest = rememberLowest && bucket == lowestBucket_;
  // Read once, so that the scan keeps them in registers.
  const std::uint32_t* const heads = heads_;
  const std::uint32_t count = bucketCount_;
  while (++bucket < count && heads[bucket] == kNone) CountSteps(1);
  if (settingLowest) lowestBucket_ = bucket;
  return bucket;
}

KorHashTable::Step KorHashTable::NextFrom(int bucket, int position) const noexcept {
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

std::size_t KorHashTable::StorageBytes() const noexcept {
  return std::size_t{nodeCapacity_} * sizeof(Node) +
         std::size_t{bucketCount_} * sizeof(std::uint32_t);
}
