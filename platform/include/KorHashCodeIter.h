// An iterator over a KorHashTable.
#pragma once

#include "KorTypes.h"

class KorHashTable;

// KorHashCodeIter walks the items of one table in bucket order. It designates
// no item until the first Next. The table must not change during the walk.
class MORDANE_API KorHashCodeIter {
 public:
  explicit KorHashCodeIter(const KorHashTable* table = nullptr) noexcept : table_(table) {}

  // Advances to the next item and answers it; null after the last one.
  void* Next() noexcept;
  // The item designated now, or null.
  void* Current() const noexcept { return current_; }

 private:
  const KorHashTable* table_;
  int bucket_ = 0;
  int position_ = 0;
  void* current_ = nullptr;
};
