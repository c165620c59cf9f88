#include "CellSearch.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

#include "KorHashTabTomCell.h"
#include "TomCell.h"

template <bool declaredOnly>
CellSearch CellSearch::WalkOn(Kelvane& table, KorITomComponent* component, unsigned hash,
                              int bucket, bool headCompared, std::uint64_t changes) {
  // Nothing has called out since the collection located `bucket`.
  const KorHashTable& cells = table.cellTable_->Table();
  // The walk ends when Next passes into a later bucket.
  const int wanted = bucket;
  int walk = 0;
  // The head compared already is the walk's first cell: a step past it.
  if (headCompared) cells.Next(bucket, walk);
  for (void* item = cells.Next(bucket, walk); item != nullptr && bucket == wanted;
       item = cells.Next(bucket, walk)) {
    TomCell* const cell = static_cast<TomCell*>(item);
    KorITomComponent* const held = cell->Component();
    if (held == nullptr) continue;
    const int equal = component->IsEqual(held);
    if (table.changes_ != changes)
      return FindCellCarefully(table, component, hash, false, declaredOnly);
    if (equal == 0) continue;
    if (declaredOnly ? cell->IsDeclaredInHashTable() : cell->IsInHashTable()) return Found(cell);
    break;
  }
  return NoneInBucket(table, component, hash, declaredOnly);
}

template CellSearch CellSearch::WalkOn<true>(Kelvane&, KorITomComponent*, unsigned, int, bool,
                                             std::uint64_t);
template CellSearch CellSearch::WalkOn<false>(Kelvane&, KorITomComponent*, unsigned, int, bool,
                                              std::uint64_t);

// The cells of a bucket, each pinned while the copy lives: what a careful
// search compares, whatever the compares do to the hash table. Small copies
// live inline; a larger one takes its storage from the global allocation, and
// a copy that cannot grow says so.
class CellSearch::PinnedCells {
 public:
  PinnedCells() noexcept = default;
  PinnedCells(const PinnedCells&) = delete;
  PinnedCells& operator=(const PinnedCells&) = delete;
  ~PinnedCells() {
    for (std::size_t i = 0; i < size_; ++i) cells_[i]->Unpin();
    if (cells_ != inline_) delete[] cells_;
  }

  std::size_t Size() const noexcept { return size_; }
  TomCell* operator[](std::size_t i) const noexcept { return cells_[i]; }
  bool Contains(const TomCell* cell) const noexcept {
    return std::find(cells_, cells_ + size_, cell) != cells_ + size_;
  }
  // False when there is no storage for one more.
  bool Add(TomCell* cell) noexcept {
    if (size_ == capacity_ && !Grow()) return false;
    cell->Pin();
    cells_[size_++] = cell;
    return true;
  }

 private:
  bool Grow() noexcept {
    const std::size_t capacity = capacity_ * 2;
    Slot* grown = new (std::nothrow) Slot[capacity];
    if (grown == nullptr) return false;
    std::copy(cells_, cells_ + size_, grown);
    if (cells_ != inline_) delete[] cells_;
    cells_ = grown;
    capacity_ = capacity;
    return true;
  }

  using Slot = TomCell*;
  Slot inline_[16];
  Slot* cells_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 16;
};

CellSearch CellSearch::FindCellCarefully(Kelvane& table, KorITomComponent* component,
                                         unsigned hash, bool bucketCompared, bool declaredOnly) {
  const CellSearch found = CompareCarefully(table, component, hash, bucketCompared);
  if (declaredOnly && found.cell != nullptr && !found.cell->IsDeclared()) return Missing();
  return found;
}

CellSearch CellSearch::CompareCarefully(Kelvane& table, KorITomComponent* component,
                                        unsigned hash, bool bucketCompared) {
  PinnedCells compared;
  for (int round = 0;; ++round) {
    // Let go during the search: it answers from this table no more.
    if (LetGoDuring(table)) return LetGo();
    if (round == kSearchRounds) return Failed();
    const std::uint64_t before = table.changes_;
    if (!bucketCompared) {
      const CellSearch found = CompareBucketCopy(table, component, hash, compared);
      if (found.outcome != Outcome::kMissing) return found;
      // Cells that came in while this round compared may be the component's:
      // another round compares them.
      if (table.changes_ != before) continue;
    }
    bucketCompared = false;
    if (table.pending_ == nullptr) return Missing();
    // The compares with registrations' components call out as well; cells
    // they bring in are compared in another round.
    const CellSearch pending = FindPending(table, component);
    if (pending.outcome == Outcome::kFound || table.changes_ == before) return pending;
  }
}

CellSearch CellSearch::CompareBucketCopy(Kelvane& table, KorITomComponent* component,
                                         unsigned hash, PinnedCells& compared) {
  // A copy of the bucket's cells not compared yet, taken with nothing called
  // out, through the typed wrapper: its extra call per step is the rare
  // careful path's to pay.
  const std::size_t first = compared.Size();
  int bucket = 0;
  int position = 0;
  if (table.cellTable_->KeyLocatePosition(static_cast<int>(hash), bucket, position) != nullptr) {
    const int wanted = bucket;
    int walk = 0;
    for (TomCell* cell = table.cellTable_->Next(bucket, walk);
         cell != nullptr && bucket == wanted; cell = table.cellTable_->Next(bucket, walk)) {
      if (first != 0 && compared.Contains(cell)) continue;
      if (!compared.Add(cell)) return Failed();
    }
  }
  for (std::size_t i = first; i < compared.Size(); ++i) {
    TomCell* cell = compared[i];
    KorITomComponent* held = cell->Component();
    if (held == nullptr || !cell->IsInHashTable()) continue;
    const int equal = component->IsEqual(held);
    if (LetGoDuring(table)) return LetGo();
    // The pin kept the cell; whether it is still the component's cell is
    // read from it now.
    if (equal != 0 && cell->IsInHashTable()) return Found(cell);
  }
  return Missing();
}

CellSearch CellSearch::FindPending(Kelvane& table, KorITomComponent* component) {
  // The cells belong to registrations further up the stack, which pin them
  // and outlive this search; registrations that compares start and end lie
  // above them.
  for (TomCell* cell = table.pending_; cell != nullptr; cell = cell->outerPending_) {
    // A registration's cell holds its component from before any call out
    // until a kill.
    KorITomComponent* const held = cell->Component();
    if (cell->LifeState() < 0 || held == nullptr) continue;
    const int equal = component->IsEqual(held);
    // A compare may have let the table go, or killed the cell.
    if (LetGoDuring(table)) return LetGo();
    if (equal != 0 && cell->LifeState() >= 0) return Found(cell);
  }
  return Missing();
}
