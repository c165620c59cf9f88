// The diagnostics build's cell records (KorTomDiagnostics.h, struct
// CellRecord): each cell's serial number, class name, origin and declaring
// stack, and the list of live cells. Compiled only with KELVANE_DIAGNOSTICS.
//
// Nothing here allocates, so that the allocation counts of the ordinary
// build hold: records live in their cells, class names are copied into the
// record. A cell made costs a stack walk.

#include "KorTomDiagnostics.h"

// Tools that read every source (clang-tidy over the ordinary build's
// compilation database) see an empty file outside the diagnostics build.
#ifdef KELVANE_DIAGNOSTICS

#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "KeepAlive.h"
#include "KorITomComponent.h"
#include "KorTomDiagnosticsOverlap.h"
#include "KorTomDiagnosticsReport.h"
#include "KorTomDiagnosticsStackWalk.h"
#include "TomCell.h"

namespace KorTomDiagnostics {

namespace {

// The declaration the adapter is making now, if any.
const KorITomComponent* adapterComponent = nullptr;

// The list of live cells, newest first.
CellRecord* liveCells = nullptr;
std::uint64_t serials = 0;

}  // namespace

AdapterDeclares::AdapterDeclares(const KorITomComponent* component) noexcept
    : outer_(adapterComponent) {
  adapterComponent = component;
}

AdapterDeclares::~AdapterDeclares() { adapterComponent = outer_; }

CellRecord::CellRecord(const TomCell& owner) noexcept
    : cell(owner),
      next(liveCells),
      previous(nullptr),
      serial(++serials),
      stack{},
      className{},
      byAdapter(false),
      declared(false),
      naming(false),
      kill(Kill::None) {
  if (liveCells != nullptr) liveCells->previous = this;
  liveCells = this;
  Born(Cells);
}

CellRecord::~CellRecord() {
  if (previous != nullptr)
    previous->next = next;
  else
    liveCells = next;
  if (next != nullptr) next->previous = previous;
  Ended(Cells);
}

const CellRecord* CellRecord::FirstLive() noexcept { return liveCells; }

void CellMade(TomCell& cell, const KorITomComponent* component) noexcept {
  CellRecord& record = cell.Record();
  Walk walk;
  WalkHere(walk);
  record.stack = Outward(walk, EnteredCfa());
  record.byAdapter = component != nullptr && component == adapterComponent;
}

HRESULT Name(TomCell*& cell, KorTomComponentId& id, HRESULT result) noexcept {
  if (FAILED(result) || cell == nullptr) return result;
  CellRecord& record = cell->Record();
  // Named already, or being named by a declaration further out.
  if (record.className[0] != '\0' || record.naming) return result;
  KorITomComponent* const component = cell->Component();
  if (component == nullptr) return result;

  // The class name: IsA of the component (of the object the adapter extends,
  // for the adapter's), a call out that may do anything. The cell is pinned
  // through it, and the name kept only while the cell still holds the
  // component, which is then alive and so is its answer.
  const KeepAlive<TomCell> protectCell(*cell);
  record.naming = true;
  // The adapter's component is the library's own tie: GetImpl(0) is the
  // runtime's, which leads to the extended object.
  const KorBaseUnknown* const named = record.byAdapter ? component->GetImpl(0) : component;
  const char* name = named != nullptr ? named->IsA() : nullptr;
  record.naming = false;
  if (cell->Component() == component) {
    // The base class's own answer says nothing of the component: its C++
    // type does, kept mangled (demangling allocates) behind a '*'.
    if (name == nullptr || name[0] == '\0' || std::strcmp(name, "KorBaseUnknown") == 0) {
      record.className[0] = '*';
      std::snprintf(record.className + 1, sizeof record.className - 1, "%s",
                    typeid(*named).name());
    } else {
      std::snprintf(record.className, sizeof record.className, "%s", name);
    }
  }
  // The declaration stands only on a cell still alive, not taken out of the
  // hash table (as the emptying of a table let go takes out a cell not yet
  // declared), that `id` still designates; otherwise it fails as one whose
  // callbacks did the same before the mark, with `id` empty wherever a
  // callback put it. The pin keeps the cell through the detach, and nothing
  // of it is read after.
  if (cell->LifeState() >= 0 && (cell->Flags() & TomCell::kLeft) == 0 &&
      KorTomIdentifierCell::Of(id) == cell)
    return result;
  cell = nullptr;
  IdentifierRing::Detach(id);
  return E_FAIL;
}

void Declared(TomCell* cell) noexcept {
  if (cell == nullptr || !cell->IsDeclared()) return;
  CellRecord& record = cell->Record();
  if (record.declared) {
    ++counters.declaredAgain;
    return;
  }
  record.declared = true;
  ++(record.byAdapter ? counters.declaredByAdapter : counters.declaredDirect);
}

void Killing(TomCell& cell, Kill cause) noexcept {
  if (!cell.IsDeclared()) return;
  CellRecord& record = cell.Record();
  record.kill = cause;
  switch (cause) {
    case Kill::Withdrawal:
      ++counters.killedByWithdrawal;
      break;
    case Kill::Adapter:
      ++counters.killedByAdapter;
      break;
    case Kill::Dead:
      ++counters.killedDead;
      break;
    case Kill::Emptying:
      ++counters.killedByEmptying;
      break;
    case Kill::None:
      break;
  }
  if (cause == Kill::Emptying) NoteEmptied(record);
}

}  // namespace KorTomDiagnostics

#endif  // KELVANE_DIAGNOSTICS
