// An iterator over a KorHashTable.
#pragma once

#include "KorTypes.h"

class KorHashTable;

// KorHashCodeIter walks the items of one table in bucket order. It designates
// no item until the first Next. The table must not change during the walk.
// Its state is the runtime's: storage of a fixed size, copied as it is.
class MORDANE_API KorHashCodeIter {
 public:
  explicit KorHashCodeIter(const KorHashTable* table = nullptr) noexcept;

  // Advances to the next item and answers it; null after the last one.
  void* Next() noexcept;
  // The item designated now, or null.
  void* Current() const noexcept;

 private:
  class State;

  // The size of release 1.1.0's iterator.
  alignas(8) unsigned char state_[24];
};
