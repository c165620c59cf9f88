// Items for the collection's tests: an item is keyed by `key` (its hash) and
// equal to another with the same `id`; the hash and compare functions count
// their calls, which a test zeroes before the operation it watches.
#ifndef KELVANE_TESTS_PLATFORM_COUNTED_ITEMS_H
#define KELVANE_TESTS_PLATFORM_COUNTED_ITEMS_H

#include <KorHashTable.h>

namespace counted_items {

struct Item {
  unsigned key;
  int id;
};

inline int hashCalls = 0;
inline int compareCalls = 0;

inline unsigned HashItem(Item* item) {
  ++hashCalls;
  return item->key;
}

inline int CompareItems(Item* a, Item* b) {
  ++compareCalls;
  return a->id == b->id ? 0 : 1;
}

inline KorHashTable MakeTable(int initialSize = 8) {
  return KorHashTable(&HashItem, &CompareItems, initialSize);
}

}  // namespace counted_items

#endif  // KELVANE_TESTS_PLATFORM_COUNTED_ITEMS_H
