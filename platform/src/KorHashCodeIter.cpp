/*
 * Walks a hash table by keeping a bucket and position between calls and passing both to the
 * table's Next, with that state built in place inside the iterator's own bytes.
 */
#include "KorHashCodeIter.h"

#include <new>

#include "KorHashTable.h"

// Laid out as release 1.1.0's iterator was, whose construction and Current
// its modules compiled inline: they keep working with this one.
class __attribute__((visibility("hidden"))) KorHashCodeIter::State {
 public:
  explicit State(const KorHashTable* table) noexcept : table_(table) {}

  static State& Of(KorHashCodeIter& iter) noexcept {
    // The State was made by placement new in a byte array, so launder is needed to reach it from
    // the array's address.
    return *std::launder(reinterpret_cast<State*>(iter.state_));
  }
  static const State& Of(const KorHashCodeIter& iter) noexcept {
    return *std::launder(reinterpret_cast<const State*>(iter.state_));
  }

  void* Next() noexcept {
    // The table moves both numbers past its answer; after the last item bucket_ equals the bucket
    // count, so further calls answer null again.
    current_ = table_ ? table_->Next(bucket_, position_) : nullptr;
    return current_;
  }
  void* Current() const noexcept { return current_; }

 private:
  const KorHashTable* table_;
  int bucket_ = 0;
  int position_ = 0;
  void* current_ = nullptr;
};

KorHashCodeIter::KorHashCodeIter(const KorHashTable* table) noexcept {
  // With 8-byte pointers the fields take 8 + 4 + 4 + 8 = 24 bytes, all of state_: one more field
  // would not fit.
  static_assert(sizeof(State) <= sizeof(state_) && alignof(State) <= alignof(KorHashCodeIter),
                "the iterator's state fits its storage");
  new (state_) State(table);
}

void* KorHashCodeIter::Next() noexcept { return State::Of(*this).Next(); }

void* KorHashCodeIter::Current() const noexcept { return State::Of(*this).Current(); }
