// The diagnostics build's counters (KorTomDiagnostics.h): statics, moved by
// the hooks, read by the reports and by gdb. Compiled only with
// KELVANE_DIAGNOSTICS.

#include "KorTomDiagnostics.h"

// Tools that read every source (clang-tidy over the ordinary build's
// compilation database) see an empty file outside the diagnostics build.
#ifdef KELVANE_DIAGNOSTICS

#include "KorHashTabTomCell.h"

namespace KorTomDiagnostics {

Counters counters = {};

GrowthWatch::GrowthWatch(KorHashTabTomCell* const& cells) noexcept
    : cells_(cells), buckets_(cells != nullptr ? cells->Table().BucketCount() : 0) {}

GrowthWatch::~GrowthWatch() {
  if (buckets_ != 0 && cells_ != nullptr && cells_->Table().BucketCount() > buckets_)
    ++counters.cellTableGrowths;
}

void Born(Kind kind) noexcept {
  if (++counters.alive[kind] > counters.peak[kind]) counters.peak[kind] = counters.alive[kind];
}

void Ended(Kind kind) noexcept { --counters.alive[kind]; }

void Lookup(bool found) noexcept { ++(found ? counters.lookupsFound : counters.lookupsMissed); }

}  // namespace KorTomDiagnostics

#endif  // KELVANE_DIAGNOSTICS
