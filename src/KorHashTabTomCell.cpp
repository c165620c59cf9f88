/*
 * Wraps the runtime's untyped KorHashTable as a table of TomCell pointers, and supplies the hash
 * and comparison that key a cell by its component. The constructor hands the table both functions
 * with their types erased, each beside a caller that restores the type. The members then forward
 * to the table and cast its answers back to cells.
 */
#include "KorHashTabTomCell.h"

#include "KorTomDiagnostics.h"
#include "KorTomReport.h"
#include "TomCell.h"

namespace {

using AnyFct = KorHashTable::AnyFct;

// How the collection calls the functions it was given, on cells.
unsigned CallCellHash(AnyFct hash, void* item) {
  // The cast undoes the one made in the constructor: a function may only be called through its own
  // type.
  return reinterpret_cast<unsigned (*)(TomCell*)>(hash)(static_cast<TomCell*>(item));
}
int CallCellCompare(AnyFct compare, void* a, void* b) {
  return reinterpret_cast<int (*)(TomCell*, TomCell*)>(compare)(static_cast<TomCell*>(a),
                                                               static_cast<TomCell*>(b));
}
// CallCellHash for the session table's own hash, HashKeyTomCell_InSession,
// whose key it computes inline: every insertion and removal then makes one
// call out for its hash rather than two.
unsigned CallSessionCellHash(AnyFct, void* item) {
  return HashKeyTomCell_InSession(static_cast<TomCell*>(item));
}

}  // namespace

KorHashTabTomCell::KorHashTabTomCell(unsigned (*hash)(TomCell*), int (*compare)(TomCell*, TomCell*),
                                     int size)
    : table_(reinterpret_cast<AnyFct>(hash),
             hash == &HashKeyTomCell_InSession ? &CallSessionCellHash : &CallCellHash,
             reinterpret_cast<AnyFct>(compare), &CallCellCompare, size) {
  KELVANE_DIAG_ENTRY();
}

KorHashTabTomCell::KorHashTabTomCell(const KorHashTabTomCell& other) : table_(other.table_) {
  KELVANE_DIAG_ENTRY();
}

KorHashTabTomCell::~KorHashTabTomCell() { KELVANE_DIAG_ENTRY(); }

KorHashTabTomCell& KorHashTabTomCell::operator=(const KorHashTabTomCell& other) {
  KELVANE_DIAG_ENTRY();
  if (&other != this) table_ = other.table_;
  return *this;
}

int KorHashTabTomCell::operator==(const KorHashTabTomCell& other) const {
  KELVANE_DIAG_ENTRY();
  return table_ == other.table_;
}

int KorHashTabTomCell::operator!=(const KorHashTabTomCell& other) const {
  KELVANE_DIAG_ENTRY();
  return table_ != other.table_;
}

int KorHashTabTomCell::Insert(TomCell* cell) {
  KELVANE_DIAG_ENTRY();
  return table_.Insert(cell);
}

TomCell* KorHashTabTomCell::Remove(TomCell* cell) {
  KELVANE_DIAG_ENTRY();
  // Casting back is sound because elements enter through Insert, which takes nothing but TomCell
  // pointers, or by copying another such table.
  return static_cast<TomCell*>(table_.Remove(cell));
}

int KorHashTabTomCell::Size() const {
  KELVANE_DIAG_ENTRY();
  return table_.Size();
}

KorHashCodeIter KorHashTabTomCell::CreateIterator() const {
  KELVANE_DIAG_ENTRY();
  // The runtime's iterator over the held table, made by its own constructor.
  return KorHashCodeIter(&table_);
}

TomCell* KorHashTabTomCell::operator[](const KorHashCodeIter& iter) const {
  KELVANE_DIAG_ENTRY();
  return static_cast<TomCell*>(table_[iter]);
}

// Only a hash is given, so the cell found may hold another component with the same hash: the
// caller compares, and goes on with Next using the same bucket and position.
TomCell* KorHashTabTomCell::KeyLocatePosition(int hash, int& bucket, int& position) const {
  KELVANE_DIAG_ENTRY();
  return static_cast<TomCell*>(
      table_.KeyLocatePosition(static_cast<unsigned>(hash), bucket, position));
}

TomCell* KorHashTabTomCell::Next(int& bucket, int& position) const {
  KELVANE_DIAG_ENTRY();
  return static_cast<TomCell*>(table_.Next(bucket, position));
}

// Hashes a bare component exactly as the cell holding it, so a lookup needs no cell.
unsigned HashInSession(const KorITomComponent* component) {
  KELVANE_DIAG_ENTRY();
  return TomCell::KeyHash(component);
}

unsigned HashKeyTomCell_InSession(TomCell* cell) {
  KELVANE_DIAG_ENTRY();
  // The component is read afresh at each call: a cell that loses it hashes to 0 from then on, so
  // it has to leave the table first.
  if (cell == nullptr || cell->Component() == nullptr) return 0;
  return HashInSession(cell->Component());
}

// Answers 0 for equal, 1 for different and -1 when either side has nothing to compare; the sign
// gives no ordering.
int CompareTomCell_InSession(TomCell* a, TomCell* b) {
  KELVANE_DIAG_ENTRY();
  // The null tests come first: a cell without a component is not even equal
  // to itself.
  if (a == nullptr || b == nullptr) {
    KOR_TOM_REPORT(KorTomDebugFct, "TomCell_InSession", "KorHashTabTomCell");
    return -1;
  }
  KorITomComponent* first = a->Component();
  KorITomComponent* second = b->Component();
  if (first == nullptr || second == nullptr) {
    KOR_TOM_REPORT(KorTomDebugFct, "TomCell_InSession", "KorHashTabTomCell");
    return -1;
  }
  if (a == b || first == second) return 0;
  // Distinct pointers can still be equal here, so such components must also share a hash to meet
  // in the table.
  return first->IsEqual(second) != 0 ? 0 : 1;
}
