// The hash table of a session table's cells.
//
// Threading: the library is unguarded; use it from one thread at a time. The
// rule covers the platform calls that enter it as well: the last Release of a
// host object (which ends the object's adapter), and ending a session or
// releasing the session object (the holder's end empties the table and runs
// component destructors).
#pragma once

#include <KorHashTable.h>

#include "KelvaneExport.h"

class KorITomComponent;
class TomCell;

// KorHashTabTomCell is a typed view of one KorHashTable whose items are cells,
// keyed by their component's implementation object. It never creates, owns or
// frees the cells it holds.
class KELVANE_API KorHashTabTomCell {
 public:
  // Makes an empty table of at least `size` buckets, keyed by `hash`; `compare`
  // answers 0 for two cells of one component.
  KorHashTabTomCell(unsigned (*hash)(TomCell*), int (*compare)(TomCell*, TomCell*), int size);
  // Makes a table holding the same cells.
  KorHashTabTomCell(const KorHashTabTomCell& other);
  // Frees the table's storage, never the cells.
  virtual ~KorHashTabTomCell();
  // Makes the table hold the same cells as `other`.
  KorHashTabTomCell& operator=(const KorHashTabTomCell& other);

  // Compares: 1 when both hold the same cells (by identity).
  int operator==(const KorHashTabTomCell& other) const;
  // Compares: 1 when operator== answers 0.
  int operator!=(const KorHashTabTomCell& other) const;

  // Inserts `cell`: 1 when inserted, 0 when memory was short.
  int Insert(TomCell* cell);
  // Removes `cell` (by identity) and answers it, or null when it was not held.
  TomCell* Remove(TomCell* cell);
  // Answers the number of cells held.
  int Size() const;
  // Makes an iterator over the held cells.
  KorHashCodeIter CreateIterator() const;
  // Answers the cell `iter` designates.
  TomCell* operator[](const KorHashCodeIter& iter) const;
  // Finds the first cell of `hash`: sets `bucket` to the bucket where cells of
  // `hash` lie and `position` to the first such cell, and answers it; null
  // when none is held.
  TomCell* KeyLocatePosition(int hash, int& bucket, int& position) const;
  // Steps through the cells: answers the cell at or after (bucket, position),
  // moving both past it; null after the last cell.
  TomCell* Next(int& bucket, int& position) const;

  // Answers the held table, for the table object's lookups and for
  // diagnostics (storage, walk steps).
  const KorHashTable& Table() const { return table_; }
  // Answers the held table, for the table object's emptying and withdrawals.
  KorHashTable& Table() { return table_; }

 private:
  KorHashTable table_;
};

// Hashes a component: answers its implementation address >> 5, low 32 bits;
// 0 for null.
KELVANE_API unsigned HashInSession(const KorITomComponent* component);
// Hashes a cell: answers HashInSession of its component; 0 without one.
KELVANE_API unsigned HashKeyTomCell_InSession(TomCell* cell);
// Compares two cells' components: 0 equal, 1 different, -1 (with a trace)
// when a cell or a component is missing.
KELVANE_API int CompareTomCell_InSession(TomCell* a, TomCell* b);
