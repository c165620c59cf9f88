/*
 * Walks a hash table item by item, yielding null without one.
 */
#include "KorHashCodeIter.h"

#include "KorHashTable.h"

void* KorHashCodeIter::Next() noexcept {
  current_ = table_ ? table_->Next(bucket_, position_) : nullptr;
  return current_;
}
