// The diagnostics build's counters (KorTomDiagnostics.h): statics, moved by
// the hooks, read by the reports and by gdb. Compiled only with
// KELVANE_DIAGNOSTICS.

#include "KorTomDiagnostics.h"

// Tools that read every source (clang-tidy over the ordinary build's
// compilation database) see an empty file outside the diagnostics build.
#ifdef KELVANE_DIAGNOSTICS

#include <dlfcn.h>

#include "KorHashTabTomCell.h"

namespace KorTomDiagnostics {

Counters counters = {};

namespace {

// The number of buckets of a collection, where the runtime tells it: the
// stand-in's KorHashTable::BucketCount, a diagnostic of its own and no part
// of the collection's contract. Looked up at run time, so that the library
// imports nothing from the runtime beyond the contract; 0 on a runtime
// without it, which leaves the growths uncounted.
int BucketsOf(const KorHashTabTomCell* cells) noexcept {
  using Count = int (*)(const KorHashTable*);
  static const Count count =
      reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "_ZNK12KorHashTable11BucketCountEv"));
  return cells != nullptr && count != nullptr ? count(&cells->Table()) : 0;
}

}  // namespace

GrowthWatch::GrowthWatch(KorHashTabTomCell* const& cells) noexcept
    : cells_(cells), buckets_(BucketsOf(cells)) {}

GrowthWatch::~GrowthWatch() {
  if (buckets_ != 0 && BucketsOf(cells_) > buckets_) ++counters.cellTableGrowths;
}

void Born(Kind kind) noexcept {
  if (++counters.alive[kind] > counters.peak[kind]) counters.peak[kind] = counters.alive[kind];
}

void Ended(Kind kind) noexcept { --counters.alive[kind]; }

void Lookup(bool found) noexcept { ++(found ? counters.lookupsFound : counters.lookupsMissed); }

}  // namespace KorTomDiagnostics

#endif  // KELVANE_DIAGNOSTICS
