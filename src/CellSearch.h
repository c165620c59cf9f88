// Internal: the search for the cell of a component in a session table, its
// answers and its rules, in one place. The fast path is inline here; the
// careful path is beside it, in CellSearch.cpp.
#pragma once

#include <cassert>
#include <cstdint>

#include "Kelvane.h"
#include "KorITomComponent.h"
#include "KorTomComponentId.h"
#include "TomCell.h"

// What a search for the cell of a component found, and the search itself.
//
// The rules of the search:
// - One hash (none without a hash table of cells), IsEqual on the cells of
//   one bucket only, no allocation on the way that finds the hash table
//   unchanged.
// - Every compare calls out, and a callback may change the hash table: the
//   caller's TableInUse keeps the table object and its hash table of cells,
//   and its change count tells the search whether the walk's place may be
//   gone; then the careful path compares pinned copies of the bucket, round
//   after round while compares bring new cells in, and fails after
//   kSearchRounds rather than answer no cell.
// - Only cells still in the hash table, or registrations' in the making (the
//   table's pending cells), are found: a cell leaving the hash table is no
//   longer its component's. Once the table was let go during the search
//   (or during the operation it runs in), the search answers that, as its
//   own answer: none is found, and a declaration makes no cell from it.
// - What a compare is given outlives it: `component` is the caller's
//   argument, which the caller keeps for the length of its call, as a
//   registration's cells hold theirs; a cell's component, which the table
//   may hold alone, is kept by the caller's TableInUse, since the releases of
//   cells' components wait for the last scope (Kelvane::ReleaseComponent).
// - With `declaredOnly`, only a declared cell is found.
// - The operation decides from the answer, never from an object a callback
//   can change.
class CellSearch {
 public:
  // From kFailed on, the outcomes are those from which no cell is made.
  enum class Outcome : unsigned char {
    kFound,    // `cell`, in the hash table or a registration's in the making
    kMissing,  // no cell
    kNoTable,  // no cell, for want of a hash table of cells: nothing was called out
    kFailed,   // a search that could not be completed: neither a cell nor none
    kLetGo,    // no cell: the table was let go during the search
  };
  Outcome outcome;
  TomCell* cell;  // the cell found; null for every other outcome

  static CellSearch Found(TomCell* cell) noexcept { return {Outcome::kFound, cell}; }
  static CellSearch Missing() noexcept { return {Outcome::kMissing, nullptr}; }
  static CellSearch NoTable() noexcept { return {Outcome::kNoTable, nullptr}; }
  static CellSearch Failed() noexcept { return {Outcome::kFailed, nullptr}; }
  static CellSearch LetGo() noexcept { return {Outcome::kLetGo, nullptr}; }

  // The cell of a non-null `component` in `table`, inside the caller's
  // `scope` on it. Inline, it compares the cell heading the bucket, where a
  // cell of the component's hash usually lies; a walk beyond it goes on out
  // of line.
  static CellSearch FindCell(Kelvane& table, KorITomComponent* component,
                             const Kelvane::ScopeOpening& scope, bool declaredOnly = false);

 private:
  // Rounds of a careful search whose compares keep bringing new cells into
  // the bucket; then it fails rather than answer no cell.
  static constexpr int kSearchRounds = 8;

  // FindCell when `bucket`, where the collection located cells of `hash`,
  // must be walked beyond its head, with the change count still `changes`:
  // compares `component` with the cells of the bucket, as the collection
  // answers them (past the head when `headCompared`), while nothing changes
  // the hash table; then the careful search where the walk cannot answer.
  // Made for each `declaredOnly`, which leaves the call its arguments in
  // registers.
  template <bool declaredOnly>
  [[gnu::noinline]] static CellSearch WalkOn(Kelvane& table, KorITomComponent* component,
                                             unsigned hash, int bucket, bool headCompared,
                                             std::uint64_t changes);
  static CellSearch WalkOn(Kelvane& table, KorITomComponent* component, unsigned hash,
                           int bucket, bool headCompared, std::uint64_t changes,
                           bool declaredOnly) {
    return declaredOnly ? WalkOn<true>(table, component, hash, bucket, headCompared, changes)
                        : WalkOn<false>(table, component, hash, bucket, headCompared, changes);
  }
  // What a walk that compared the bucket of `hash` without finding the cell,
  // with nothing changed, answers: no cell, unless registrations are under
  // way.
  static CellSearch NoneInBucket(Kelvane& table, KorITomComponent* component, unsigned hash,
                                 bool declaredOnly);
  // FindCell after the hash table changed under the walk, or when
  // registrations are under way: compares pinned copies of the bucket, then
  // the registrations' cells; `bucketCompared` when a walk has just compared
  // the whole bucket with nothing changing, so that the first round goes
  // straight to the registrations; with `declaredOnly`, a cell found that is
  // not declared is none. Rare, and kept out of the lookups that inline
  // FindCell, even across source files.
  [[gnu::noinline, gnu::cold]] static CellSearch FindCellCarefully(Kelvane& table,
                                                                    KorITomComponent* component,
                                                                    unsigned hash,
                                                                    bool bucketCompared,
                                                                    bool declaredOnly);
  // FindCellCarefully's rounds, whatever the cell's life state.
  static CellSearch CompareCarefully(Kelvane& table, KorITomComponent* component, unsigned hash,
                                     bool bucketCompared);
  // The cells of a bucket, pinned while a careful search compares them.
  class PinnedCells;
  // One round of a careful search: adds the cells of the bucket of `hash`
  // that `compared` lacks, pinned, and compares `component` with them.
  static CellSearch CompareBucketCopy(Kelvane& table, KorITomComponent* component,
                                      unsigned hash, PinnedCells& compared);
  // Whether `table` was let go while the search's scope, the innermost one
  // open, was open (a table let go before it opened is one the caller uses
  // as it is): a careful search then answers LetGo.
  static bool LetGoDuring(const Kelvane& table) noexcept {
    return table.cellTable_ == nullptr ||
           ((table.deferred_ & Kelvane::kRelease) != 0 && table.letGoDepth_ >= table.inUse_);
  }
  // The cell of a registration under way whose component is equal, or none;
  // LetGo when a compare let the table go.
  static CellSearch FindPending(Kelvane& table, KorITomComponent* component);
};

// The lookup runs inline: it is the hottest path of the library.

inline bool Kelvane::LocateDeclaredFresh(KorITomComponent* component,
                                         KorTomComponentId& fresh) noexcept {
  assert(component != nullptr);
  const TableInUse scope(*this);
  // A cell found is intact (nothing has called out since the search), and
  // one that is not declared is not found at all: its last attachment could
  // leave with this identifier, deleting a cell in the making.
  const CellSearch found = CellSearch::FindCell(*this, component, scope, true);
  if (found.cell == nullptr) return false;
  IdentifierRing::AttachFresh(fresh, *found.cell);
  // Releases put off meanwhile are let go before the lookup answers.
  if (deferred_ != 0) return KeptAfterPutOff(fresh, *found.cell);
  return true;
}

inline CellSearch CellSearch::FindCell(Kelvane& table, KorITomComponent* component,
                                       const Kelvane::ScopeOpening& scope, bool declaredOnly) {
  // Without a hash table of cells the component is not even asked for its hash.
  if (table.cellTable_ == nullptr) return NoTable();
  const unsigned hash = TomCell::KeyHash(component);
  if (scope.Changed()) return FindCellCarefully(table, component, hash, false, declaredOnly);
  // The held table directly: the typed wrapper would add a call per step.
  const KorHashTable& cells = table.cellTable_->Table();
  int bucket = 0;
  int position = 0;
  void* const located = cells.KeyLocatePosition(hash, bucket, position);
  // No cell of that hash: the walk has nothing to compare.
  if (located == nullptr) return NoneInBucket(table, component, hash, declaredOnly);
  // Every cell of the bucket is compared, whatever its own hash, in the order
  // of a walk from the start of the bucket. A cell located at position 0 is
  // the one that walk answers first.
  if (position != 0)
    return WalkOn(table, component, hash, bucket, false, scope.ChangesAtOpening(),
                  declaredOnly);
  TomCell* const cell = static_cast<TomCell*>(located);
  KorITomComponent* const held = cell->Component();
  if (held == nullptr)
    return WalkOn(table, component, hash, bucket, true, scope.ChangesAtOpening(),
                  declaredOnly);
  const int equal = component->IsEqual(held);
  // The compare changed the hash table: the cell and the walk's place may be
  // gone.
  if (scope.Changed()) return FindCellCarefully(table, component, hash, false, declaredOnly);
  if (equal == 0)
    return WalkOn(table, component, hash, bucket, true, scope.ChangesAtOpening(),
                  declaredOnly);
  // The component's one cell. One that is leaving the hash table (its removal
  // is asking for the hash) is no longer it; for `declaredOnly`, neither is
  // one not declared.
  if (declaredOnly ? cell->IsDeclaredInHashTable() : cell->IsInHashTable()) return Found(cell);
  return NoneInBucket(table, component, hash, declaredOnly);
}

inline CellSearch CellSearch::NoneInBucket(Kelvane& table, KorITomComponent* component,
                                           unsigned hash, bool declaredOnly) {
  if (table.pending_ == nullptr) return Missing();
  return FindCellCarefully(table, component, hash, true, declaredOnly);
}
