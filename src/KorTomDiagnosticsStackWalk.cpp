// The diagnostics build's stack walk (KorTomDiagnosticsStackWalk.h).
// Compiled only with KELVANE_DIAGNOSTICS.

#include "KorTomDiagnosticsStackWalk.h"

// Tools that read every source (clang-tidy over the ordinary build's
// compilation database) see an empty file outside the diagnostics build.
#ifdef KELVANE_DIAGNOSTICS

#include <unwind.h>

namespace KorTomDiagnostics {

namespace {

_Unwind_Reason_Code Collect(_Unwind_Context* context, void* data) {
  Walk& walk = *static_cast<Walk*>(data);
  const std::uintptr_t ip = _Unwind_GetIP(context);
  if (walk.count == kWalk || ip == 0) return _URC_END_OF_STACK;
  walk.ip[walk.count] = ip;
  walk.cfa[walk.count] = _Unwind_GetCFA(context);
  ++walk.count;
  return _URC_NO_REASON;
}

}  // namespace

[[gnu::noinline]] void WalkHere(Walk& walk) {
  walk.count = 0;
  _Unwind_Backtrace(&Collect, &walk);
}

Stack Outward(const Walk& walk, std::uintptr_t entry) {
  Stack stack{};
  for (int i = 0; i < walk.count && stack.count < kFrames; ++i)
    if (walk.cfa[i] > entry) stack.frames[stack.count++] = walk.ip[i];
  return stack;
}

}  // namespace KorTomDiagnostics

#endif  // KELVANE_DIAGNOSTICS
