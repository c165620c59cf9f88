// The alternate runtime's hash table (KOR_RUNTIME_VARIANT=alternate): the same
// contract as the standard one's, another inner working. One heap node per
// item, chained by pointers; half the initial buckets the table is asked
// for, at least 8; four times as many once there are more than two items per
// bucket; buckets chosen by a multiplicative hash; a new item at the tail of
// its bucket, except that one comparing equal to the first held item of its
// hash goes just before that item; a removal hashes its item every time,
// even the one a walk has just answered.
#include <cstdlib>
#include <new>

#include "KorHashTable.h"

namespace {

constexpr std::uint32_t kMinBuckets = 8;
constexpr std::uint32_t kMaxBuckets = 1u << 30;  // bucket numbers stay within int
constexpr std::uint32_t kItemsPerBucket = 2;
// Rounds of an insertion's compares that keep finding the table changed by
// the compare function; then the item goes to the tail uncompared.
constexpr int kCompareRounds = 4;

}  // namespace

// Hidden: none of it is the runtime's exported surface.
class __attribute__((visibility("hidden"))) KorHashTable::State {
 public:
  State(AnyFct hash, HashThunk callHash, AnyFct compare, CompareThunk callCompare,
        int initialSize) noexcept
      : hash_(hash),
        callHash_(hash != nullptr ? callHash : nullptr),
        compare_(compare),
        callCompare_(compare != nullptr ? callCompare : nullptr) {
    std::uint32_t wanted = initialSize > 1 ? static_cast<std::uint32_t>(initialSize) / 2 : 1;
    if (wanted > kMaxBuckets) wanted = kMaxBuckets;
    std::uint32_t count = kMinBuckets;
    while (count < wanted) count <<= 1;
    Rebucket(count);  // without memory, Insert makes the buckets
  }
  State(const State& other) noexcept
      : hash_(other.hash_),
        callHash_(other.callHash_),
        compare_(other.compare_),
        callCompare_(other.callCompare_) {
    CopyItems(other);
  }
  State& operator=(const State& other) noexcept {
    if (this == &other) return *this;
    State copy(other);
    Swap(copy);
    return *this;
  }
  ~State() { FreeAll(); }

  static State& Of(KorHashTable& table) noexcept {
    return *std::launder(reinterpret_cast<State*>(table.state_));
  }
  static const State& Of(const KorHashTable& table) noexcept {
    return *std::launder(reinterpret_cast<const State*>(table.state_));
  }

  int Equals(const State& other) const noexcept {
    if (size_ != other.size_) return 0;
    for (std::uint32_t b = 0; b < bucketCount_; ++b) {
      for (const Node* n = heads_[b]; n != nullptr; n = n->next) {
        if (!other.Holds(n->item, n->hash)) return 0;
      }
    }
    return 1;
  }

  int Insert(void* item) noexcept {
    if (!item || !callHash_) return 0;
    // The caller's functions may use this table: the hash runs before
    // anything is reserved, and every compare may find the table changed.
    const std::uint32_t hash = callHash_(hash_, item);
    Node* node = static_cast<Node*>(std::malloc(sizeof(Node)));
    if (!node) return 0;
    if (bucketCount_ == 0 && !Rebucket(kMinBuckets)) {
      std::free(node);
      return 0;
    }
    if (size_ >= kItemsPerBucket * bucketCount_ && bucketCount_ < kMaxBuckets)
      Rebucket(bucketCount_ * 4 <= kMaxBuckets ? bucketCount_ * 4 : kMaxBuckets);
    *node = Node{item, hash, nullptr};
    Link(node, PlaceFor(item, hash));
    return 1;
  }

  void* Remove(void* item) noexcept {
    if (!item || !callHash_) return nullptr;
    const std::uint32_t hash = callHash_(hash_, item);
    if (bucketCount_ == 0) return nullptr;
    if (Unlink(BucketOf(hash), item)) return item;
    // The item's hash has changed since it went in: it is found by identity.
    for (std::uint32_t b = 0; b < bucketCount_; ++b) {
      if (Unlink(b, item)) return item;
    }
    return nullptr;
  }

  void* Locate(void* item) const noexcept {
    if (!item || size_ == 0 || !callCompare_ || !callHash_) return nullptr;
    const std::uint32_t hash = callHash_(hash_, item);
    if (bucketCount_ == 0) return nullptr;
    CountSteps(1);
    for (const Node* n = heads_[BucketOf(hash)]; n != nullptr; n = n->next) {
      CountSteps(1);
      if (n->hash == hash && callCompare_(compare_, item, n->item) == 0) return n->item;
    }
    return nullptr;
  }

  void* KeyLocatePosition(unsigned hash, int& bucket, int& position) const noexcept {
    const std::uint32_t b = bucketCount_ == 0 ? 0 : BucketOf(hash);
    bucket = static_cast<int>(b);
    if (bucketCount_ == 0) return nullptr;
    CountSteps(1);
    int at = 0;
    for (const Node* n = heads_[b]; n != nullptr; n = n->next, ++at) {
      CountSteps(1);
      if (n->hash == hash) {
        position = at;
        return n->item;
      }
    }
    return nullptr;
  }

  void* Next(int& bucket, int& position) const noexcept {
    if (bucket < 0 || position < 0 || static_cast<std::uint32_t>(bucket) >= bucketCount_)
      return nullptr;
    auto b = static_cast<std::uint32_t>(bucket);
    int skip = position;
    // A walk that goes on from its last answer, with nothing changed since,
    // follows that answer's link.
    if (skip != 0 && cursorChanges_ == changes_ && cursorBucket_ == b && cursorPosition_ == skip) {
      CountSteps(1);
      if (const Node* n = cursorNode_->next) return Answer(n, b, skip, bucket, position);
      ++b;
      skip = 0;
    }
    for (; b < bucketCount_; ++b, skip = 0) {
      CountSteps(1);
      int at = 0;
      for (const Node* n = heads_[b]; n != nullptr; n = n->next, ++at) {
        CountSteps(1);
        if (at == skip) return Answer(n, b, at, bucket, position);
      }
    }
    bucket = static_cast<int>(bucketCount_);
    position = 0;
    return nullptr;
  }

  int Size() const noexcept { return static_cast<int>(size_); }
  std::size_t StorageBytes() const noexcept {
    // The heads are an array of pointers.
    // NOLINTNEXTLINE(bugprone-sizeof-expression)
    return std::size_t{size_} * sizeof(Node) + std::size_t{bucketCount_} * sizeof(Node*);
  }
  int BucketCount() const noexcept { return static_cast<int>(bucketCount_); }
  std::uint64_t WalkSteps() const noexcept { return steps_; }

 private:
  struct Node {
    void* item;
    std::uint32_t hash;
    Node* next;
  };

  // Answers node `n`, at position `at` of bucket `b`, and remembers it.
  void* Answer(const Node* n, std::uint32_t b, int at, int& bucket, int& position) const noexcept {
    bucket = static_cast<int>(b);
    position = at + 1;
    cursorNode_ = n;
    cursorBucket_ = b;
    cursorPosition_ = at + 1;
    cursorChanges_ = changes_;
    return n->item;
  }

  std::uint32_t BucketOf(std::uint32_t hash) const noexcept {
    if (shift_ == 64) return 0;
    return static_cast<std::uint32_t>((hash * UINT64_C(0x9E3779B97F4A7C15)) >> shift_);
  }

  // Where a new node of `item` goes in the bucket of `hash`: the link to
  // replace. Before the first item of the same hash when it compares equal
  // (one compare at most), else at the tail.
  Node** PlaceFor(void* item, std::uint32_t hash) noexcept {
    for (int round = 0; round < kCompareRounds && callCompare_; ++round) {
      const std::uint64_t seen = changes_;
      Node** link = &heads_[BucketOf(hash)];
      while (*link != nullptr && (*link)->hash != hash) link = &(*link)->next;
      if (*link == nullptr) return link;
      const int equal = callCompare_(compare_, item, (*link)->item);
      if (changes_ != seen) continue;
      if (equal == 0) return link;
      while (*link != nullptr) link = &(*link)->next;
      return link;
    }
    Node** link = &heads_[BucketOf(hash)];
    while (*link != nullptr) link = &(*link)->next;
    return link;
  }

  void Link(Node* node, Node** link) noexcept {
    node->next = *link;
    *link = node;
    ++size_;
    ++changes_;
  }

  bool Unlink(std::uint32_t bucket, const void* item) noexcept {
    CountSteps(1);
    for (Node** link = &heads_[bucket]; *link != nullptr; link = &(*link)->next) {
      CountSteps(1);
      Node* const node = *link;
      if (node->item != item) continue;
      *link = node->next;
      std::free(node);
      --size_;
      ++changes_;
      return true;
    }
    return false;
  }

  bool Holds(const void* item, std::uint32_t hash) const noexcept {
    if (bucketCount_ == 0) return false;
    for (const Node* n = heads_[BucketOf(hash)]; n != nullptr; n = n->next) {
      if (n->item == item) return true;
    }
    for (std::uint32_t b = 0; b < bucketCount_; ++b) {
      for (const Node* n = heads_[b]; n != nullptr; n = n->next) {
        if (n->item == item) return true;
      }
    }
    return false;
  }

  // Moves every node into `count` new buckets, each bucket keeping the order
  // its nodes had among themselves. False, with nothing changed, without
  // memory.
  bool Rebucket(std::uint32_t count) noexcept {
    // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers
    auto* heads = static_cast<Node**>(std::calloc(count, sizeof(Node*)));
    if (!heads) return false;
    auto* tails = static_cast<Node***>(std::malloc(count * sizeof(Node**)));
    if (!tails) {
      std::free(heads);
      return false;
    }
    for (std::uint32_t b = 0; b < count; ++b) tails[b] = &heads[b];
    std::uint32_t bits = 0;
    while ((std::uint32_t{1} << bits) < count) ++bits;
    const std::uint32_t oldCount = bucketCount_;
    Node** const old = heads_;
    shift_ = 64 - bits;
    for (std::uint32_t b = 0; b < oldCount; ++b) {
      for (Node* n = old[b]; n != nullptr;) {
        Node* const next = n->next;
        n->next = nullptr;
        const std::uint32_t to = BucketOf(n->hash);
        *tails[to] = n;
        tails[to] = &n->next;
        n = next;
      }
    }
    std::free(tails);
    std::free(old);
    heads_ = heads;
    bucketCount_ = count;
    ++changes_;
    return true;
  }

  void CopyItems(const State& other) noexcept {
    if (other.bucketCount_ == 0) return;
    if (!Rebucket(other.bucketCount_)) return;
    for (std::uint32_t b = 0; b < other.bucketCount_; ++b) {
      Node** tail = &heads_[b];
      for (const Node* n = other.heads_[b]; n != nullptr; n = n->next) {
        Node* copy = static_cast<Node*>(std::malloc(sizeof(Node)));
        if (!copy) {
          FreeAll();  // empty: the copy could not get storage
          return;
        }
        *copy = Node{n->item, n->hash, nullptr};
        *tail = copy;
        tail = &copy->next;
        ++size_;
      }
    }
  }

  void FreeAll() noexcept {
    for (std::uint32_t b = 0; b < bucketCount_; ++b) {
      for (Node* n = heads_[b]; n != nullptr;) {
        Node* const next = n->next;
        std::free(n);
        n = next;
      }
    }
    std::free(heads_);
    heads_ = nullptr;
    bucketCount_ = 0;
    shift_ = 64;
    size_ = 0;
    ++changes_;
  }

  void Swap(State& other) noexcept {
    State* const a = this;
    State* const b = &other;
    auto swap = [](auto& x, auto& y) {
      auto t = x;
      x = y;
      y = t;
    };
    swap(a->hash_, b->hash_);
    swap(a->callHash_, b->callHash_);
    swap(a->compare_, b->compare_);
    swap(a->callCompare_, b->callCompare_);
    swap(a->heads_, b->heads_);
    swap(a->bucketCount_, b->bucketCount_);
    swap(a->shift_, b->shift_);
    swap(a->size_, b->size_);
    ++a->changes_;
    ++b->changes_;
  }

  void CountSteps([[maybe_unused]] std::uint64_t steps) const noexcept {
#ifdef KOR_HASH_TABLE_TEST_SWITCHES
    steps_ += steps;
#endif
  }

  AnyFct hash_;
  HashThunk callHash_;  // null when hash_ is
  AnyFct compare_;
  CompareThunk callCompare_;  // null when compare_ is
  Node** heads_ = nullptr;
  std::uint32_t bucketCount_ = 0;  // a power of two, or 0 without memory
  std::uint32_t shift_ = 64;       // 64 - log2(bucketCount_)
  std::uint32_t size_ = 0;
  std::uint64_t changes_ = 0;  // every link, unlink and rebucketing
  // The walk's last answer: node cursorNode_, position cursorPosition_ - 1 of
  // bucket cursorBucket_, while changes_ is still cursorChanges_.
  mutable const Node* cursorNode_ = nullptr;
  mutable std::uint64_t cursorChanges_ = UINT64_MAX;
  mutable std::uint32_t cursorBucket_ = 0;
  mutable int cursorPosition_ = 0;
  mutable std::uint64_t steps_ = 0;  // counted in test builds only
};

#include "KorHashTableCalls.inc"

#ifdef KOR_HASH_TABLE_TEST_SWITCHES
// This runtime remembers no bucket: the switch changes nothing.
void KorHashTable::RememberLowestBucket(bool) noexcept {}
#endif
