// What the gdb test scenes write out about a cell, to check the debugger's
// output against: its state's name and the sizes of its rings.
#pragma once

#include "TomCell.h"

namespace kelvane_gdb_test {

inline const char* StateName(const TomCell& cell) {
  switch (cell.LifeState()) {
    case 0:
      return "created";
    case 1:
      return "declared";
    default:
      return "killed";
  }
}

template <class Ring>
int RingSize(TomCell& cell) {
  typename Ring::Element* head = Ring::Head(cell);
  if (head == nullptr) return 0;
  int count = 1;
  for (auto* e = Ring::Next(*head); e != head; e = Ring::Next(*e)) ++count;
  return count;
}

}  // namespace kelvane_gdb_test
