// Internal, diagnostics build only: the overlap detector (KorTomDiagnostics.h,
// class Entry), and what its outermost entry noted.
#pragma once

#ifdef KELVANE_DIAGNOSTICS

#include <cstdint>

namespace KorTomDiagnostics {

// The canonical frame address of the outermost Entry of the thread inside the
// library: the caller's side of its stack lies above it.
std::uintptr_t EnteredCfa() noexcept;

}  // namespace KorTomDiagnostics

#endif  // KELVANE_DIAGNOSTICS
