// Internal, diagnostics build only: the stack walk of the overlap detector
// and of the cell records (KorTomDiagnostics.h).
//
// Stacks are read with the unwinder, frame by frame with canonical frame
// addresses (CFA): the caller's side of a call into the library lies above
// the CFA its Entry had, which is all an entry needs to note. The unwinder
// allocates nothing.
#pragma once

#ifdef KELVANE_DIAGNOSTICS

#include <cstdint>

#include "KorTomDiagnostics.h"

namespace KorTomDiagnostics {

constexpr int kWalk = 64;
struct Walk {
  std::uintptr_t ip[kWalk];
  std::uintptr_t cfa[kWalk];
  int count;
};

// The calling thread's stack, innermost first.
[[gnu::noinline]] void WalkHere(Walk& walk);

// The caller's side of a call into the library whose Entry had the CFA
// `entry`. The unwinder gives with each return address the CFA of the frame
// it returns from: the entry point's address comes with the stack pointer
// it called from, the Entry's CFA, so the first frame above it is the
// caller's.
Stack Outward(const Walk& walk, std::uintptr_t entry);

}  // namespace KorTomDiagnostics

#endif  // KELVANE_DIAGNOSTICS
