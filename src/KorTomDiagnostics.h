// Internal: the hooks of the diagnostics build (-DKELVANE_DIAGNOSTICS=ON).
//
// Every hook is a macro. The ordinary build compiles each to nothing: no code,
// no data, no branch, no atomic. The diagnostics build defines
// KELVANE_DIAGNOSTICS and compiles the sources named for what they keep:
// - the overlap detector (KorTomDiagnosticsOverlap.cpp): the thread inside
//   the library, its depth, and where its stack stood when it entered (a
//   canonical frame address), read by the stack walk
//   (KorTomDiagnosticsStackWalk.cpp);
// - a record of each cell (KorTomDiagnosticsCellRecord.cpp): serial number,
//   class name, origin, declaring stack;
// - the counters (KorTomDiagnosticsCounters.cpp);
// - the report writers (KorTomDiagnosticsReport.cpp), which name the frames
//   of a stack with the symboliser (KorTomDiagnosticsSymboliser.cpp),
// and writes its reports to standard error only. Around what it calls out of
// the library (IsA on a component, before the cell is marked declared) it
// pins the cell, and reads it again after.
//
//   KELVANE_DIAG_ENTRY()                  at every entry point: notes the thread
//   KELVANE_DIAG_BORN(kind) / _ENDED(kind) an identifier, glue or agent begins or ends
//   KELVANE_DIAG_ADAPTER_DECLARES(c)      the adapter declares its component c
//   KELVANE_DIAG_CELL_MADE(cell)          RegisterComponentId made a cell
//   KELVANE_DIAG_NAME(cell, id, result)   DeclareInSession joined `id` to cell, before
//                                         the mark: asks the class name (a call out)
//   KELVANE_DIAG_DECLARED(cell)           DeclareInSession declared cell (or none)
//   KELVANE_DIAG_KILL(cell, cause)        a declared cell is about to be killed
//   KELVANE_DIAG_LOOKUP(found)            an identifier was made from a component
//   KELVANE_DIAG_GROWTH_WATCH(cells)      counts a growth of *cells at scope end
//   KELVANE_DIAG_EMPTYING()               the table empties until scope end
//   KELVANE_DIAG_MODULE_ENDS()            the default handle ends (process exit)
#pragma once

#ifdef KELVANE_DIAGNOSTICS

#include <KorTypes.h>

#include <cstdint>

class KorHashTabTomCell;
class KorITomComponent;
class KorTomComponentId;
class TomCell;

namespace KorTomDiagnostics {

// Why a declared cell was killed.
enum class Kill : unsigned char { None, Withdrawal, Adapter, Dead, Emptying };

// Objects counted alive, and at most alive.
enum Kind : unsigned char { Cells, Identifiers, Glues, Agents, kKinds };

// The counters, read by the reports and by gdb (`kelvane stats`, or
// `print KorTomDiagnostics::counters`).
struct Counters {
  std::uint64_t declaredDirect;     // cells declared by a DeclareInSession of the host
  std::uint64_t declaredByAdapter;  // cells declared by the adapter at state 0
  std::uint64_t declaredAgain;      // declarations that found their cell declared
  std::uint64_t lookupsFound;       // identifiers made from a declared component
  std::uint64_t lookupsMissed;      // ... from a component not declared
  std::uint64_t killedByWithdrawal;
  std::uint64_t killedByAdapter;  // at state 2
  std::uint64_t killedDead;       // GetComponent found the component dead
  std::uint64_t killedByEmptying;
  std::uint64_t cellTableGrowths;  // the hash table of cells took more buckets
  std::uint64_t alive[kKinds];
  std::uint64_t peak[kKinds];
};
extern Counters counters;

constexpr int kFrames = 6;
constexpr int kClassName = 48;

// The caller's side of a call into the library: return addresses, the
// innermost first, starting in the host's (or the runtime's) calling frame.
struct Stack {
  std::uintptr_t frames[kFrames];
  int count;
};

// What the diagnostics build keeps of each cell, as a member of the cell: it
// links itself into the list of live cells for the exit report.
struct CellRecord {
  explicit CellRecord(const TomCell& owner) noexcept;
  ~CellRecord();
  CellRecord(const CellRecord&) = delete;
  CellRecord& operator=(const CellRecord&) = delete;

  // The newest live cell's record; the others follow through `next`.
  static const CellRecord* FirstLive() noexcept;

  const TomCell& cell;
  CellRecord* next;
  CellRecord* previous;
  std::uint64_t serial;        // 1 for the first cell of the process
  Stack stack;                 // where the host was when the cell was made
  char className[kClassName];  // IsA of the component, or empty
  bool byAdapter;
  bool declared;  // declared at least once
  bool naming;    // its component's IsA is under way
  Kill kill;
};

// Notes the calling thread inside the library for the scope. Re-entry on the
// same thread nests; a second thread entering meanwhile is reported with both
// stacks (the first thread's from where it entered, read by a signal to it),
// and the process aborts.
class Entry {
 public:
  explicit Entry(const char* where) noexcept;
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
};

// Marks the adapter's declaration of `component` for the scope, so that the
// cell it makes is recorded as the adapter's.
class AdapterDeclares {
 public:
  explicit AdapterDeclares(const KorITomComponent* component) noexcept;
  ~AdapterDeclares();
  AdapterDeclares(const AdapterDeclares&) = delete;
  AdapterDeclares& operator=(const AdapterDeclares&) = delete;

 private:
  const KorITomComponent* outer_;
};

// Counts a growth of the hash table of cells that `cells` designates at the
// end of the scope.
class GrowthWatch {
 public:
  explicit GrowthWatch(KorHashTabTomCell* const& cells) noexcept;
  ~GrowthWatch();
  GrowthWatch(const GrowthWatch&) = delete;
  GrowthWatch& operator=(const GrowthWatch&) = delete;

 private:
  KorHashTabTomCell* const& cells_;
  int buckets_;
};

// An emptying of a table for the scope: the declared cells it kills are
// gathered, and the outermost emptying prints the retention report.
class Emptying {
 public:
  Emptying() noexcept;
  ~Emptying();
  Emptying(const Emptying&) = delete;
  Emptying& operator=(const Emptying&) = delete;
};

void Born(Kind kind) noexcept;
void Ended(Kind kind) noexcept;
void CellMade(TomCell& cell, const KorITomComponent* component) noexcept;
// The class name of `cell`'s component, asked (IsA, a call out) the first
// time a declaration joins an identifier to the cell, before the cell is
// marked declared. The declaration's `result` when the cell is still alive
// and `id` still on it afterwards; otherwise E_FAIL, with `id` left empty
// and `cell` null, so that the declaration marks nothing.
HRESULT Name(TomCell*& cell, KorTomComponentId& id, HRESULT result) noexcept;
void Declared(TomCell* cell) noexcept;
void Killing(TomCell& cell, Kill cause) noexcept;
void Lookup(bool found) noexcept;
void ModuleEnds() noexcept;

}  // namespace KorTomDiagnostics

#define KELVANE_DIAG_ENTRY() \
  const KorTomDiagnostics::Entry kelvaneDiagnosticsEntry(__PRETTY_FUNCTION__)
#define KELVANE_DIAG_BORN(kind) KorTomDiagnostics::Born(KorTomDiagnostics::kind)
#define KELVANE_DIAG_ENDED(kind) KorTomDiagnostics::Ended(KorTomDiagnostics::kind)
#define KELVANE_DIAG_ADAPTER_DECLARES(component) \
  const KorTomDiagnostics::AdapterDeclares kelvaneDiagnosticsAdapter(component)
#define KELVANE_DIAG_CELL_MADE(cell, component) KorTomDiagnostics::CellMade(cell, component)
#define KELVANE_DIAG_NAME(cell, id, result) result = KorTomDiagnostics::Name(cell, id, result)
#define KELVANE_DIAG_DECLARED(cell) KorTomDiagnostics::Declared(cell)
#define KELVANE_DIAG_KILL(cell, cause) \
  KorTomDiagnostics::Killing(cell, KorTomDiagnostics::Kill::cause)
#define KELVANE_DIAG_LOOKUP(found) KorTomDiagnostics::Lookup(found)
#define KELVANE_DIAG_GROWTH_WATCH(cells) \
  const KorTomDiagnostics::GrowthWatch kelvaneDiagnosticsGrowth(cells)
#define KELVANE_DIAG_EMPTYING() const KorTomDiagnostics::Emptying kelvaneDiagnosticsEmptying
#define KELVANE_DIAG_MODULE_ENDS() KorTomDiagnostics::ModuleEnds()

#else

#define KELVANE_DIAG_ENTRY() static_cast<void>(0)
#define KELVANE_DIAG_BORN(kind) static_cast<void>(0)
#define KELVANE_DIAG_ENDED(kind) static_cast<void>(0)
#define KELVANE_DIAG_ADAPTER_DECLARES(component) static_cast<void>(0)
#define KELVANE_DIAG_CELL_MADE(cell, component) static_cast<void>(0)
#define KELVANE_DIAG_NAME(cell, id, result) static_cast<void>(0)
#define KELVANE_DIAG_DECLARED(cell) static_cast<void>(0)
#define KELVANE_DIAG_KILL(cell, cause) static_cast<void>(0)
#define KELVANE_DIAG_LOOKUP(found) static_cast<void>(0)
#define KELVANE_DIAG_GROWTH_WATCH(cells) static_cast<void>(0)
#define KELVANE_DIAG_EMPTYING() static_cast<void>(0)
#define KELVANE_DIAG_MODULE_ENDS() static_cast<void>(0)

#endif
