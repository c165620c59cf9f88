#include "KorHashTabTomCell.h"

#include "KorTomReport.h"
#include "TomCell.h"

KorHashTabTomCell::KorHashTabTomCell(unsigned (*hash)(TomCell*),
                                     int (*compare)(TomCell*, TomCell*), int size)
    : table_(hash, compare, size) {}

KorHashTabTomCell::KorHashTabTomCell(const KorHashTabTomCell& other) : table_(other.table_) {}

KorHashTabTomCell::~KorHashTabTomCell() = default;

KorHashTabTomCell& KorHashTabTomCell::operator=(const KorHashTabTomCell& other) {
  if (&other != this) table_ = other.table_;
  return *this;
}

int KorHashTabTomCell::operator==(const KorHashTabTomCell& other) const {
  return table_ == other.table_;
}

int KorHashTabTomCell::operator!=(const KorHashTabTomCell& other) const {
  return table_ != other.table_;
}

int KorHashTabTomCell::Insert(TomCell* cell) { return table_.Insert(cell); }

TomCell* KorHashTabTomCell::Remove(TomCell* cell) {
  return static_cast<TomCell*>(table_.Remove(cell));
}

int KorHashTabTomCell::Size() const { return table_.Size(); }

KorHashCodeIter KorHashTabTomCell::CreateIterator() const { return table_.CreateIterator(); }

TomCell* KorHashTabTomCell::operator[](const KorHashCodeIter& iter) const {
  return static_cast<TomCell*>(table_[iter]);
}

TomCell* KorHashTabTomCell::KeyLocatePosition(int hash, int& bucket, int& position) const {
  return static_cast<TomCell*>(
      table_.KeyLocatePosition(static_cast<unsigned>(hash), bucket, position));
}

TomCell* KorHashTabTomCell::Next(int& bucket, int& position) const {
  return static_cast<TomCell*>(table_.Next(bucket, position));
}

unsigned HashInSession(const KorITomComponent* component) { return TomCell::KeyHash(component); }

unsigned HashKeyTomCell_InSession(TomCell* cell) {
  if (cell == nullptr || cell->Component() == nullptr) return 0;
  return HashInSession(cell->Component());
}

int CompareTomCell_InSession(TomCell* a, TomCell* b) {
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
  return first->IsEqual(second) != 0 ? 0 : 1;
}
