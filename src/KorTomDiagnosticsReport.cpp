// The diagnostics build's report writers (KorTomDiagnosticsReport.h): the
// retention report of an emptying, the exit report, and the counters that
// follow each. Compiled only with KELVANE_DIAGNOSTICS.
//
// The reports allocate (their grouping, demangled names) and write to
// standard error with write(2), line by line.

#include "KorTomDiagnosticsReport.h"

// Tools that read every source (clang-tidy over the ordinary build's
// compilation database) see an empty file outside the diagnostics build.
#ifdef KELVANE_DIAGNOSTICS

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "KorTomComponentId.h"
#include "KorTomDiagnosticsSymboliser.h"
#include "TomCell.h"

namespace KorTomDiagnostics {

// Output: every line of a report starts with this, goes out in one write.
constexpr const char* kPrefix = "kelvane: ";

void Line(const char* format, ...) {
  char text[1024];
  const auto prefix = static_cast<std::size_t>(std::snprintf(text, sizeof text, "%s", kPrefix));
  va_list arguments;
  va_start(arguments, format);
  const int written = std::vsnprintf(text + prefix, sizeof text - prefix - 1, format, arguments);
  va_end(arguments);
  std::size_t length = prefix +
                       (written < 0 ? 0 : std::min<std::size_t>(written, sizeof text - prefix - 2));
  text[length++] = '\n';
  for (std::size_t done = 0; done < length;) {
    const ssize_t step = ::write(STDERR_FILENO, text + done, length - done);
    if (step <= 0) return;
    done += static_cast<std::size_t>(step);
  }
}

const char* Plural(std::uint64_t count, const char* one, const char* many) {
  return count == 1 ? one : many;
}

void WriteStack(Symboliser& names, const Stack& stack, const char* indent) {
  char frame[768];
  for (int i = 0; i < stack.count; ++i) {
    const bool main = names.Describe(stack.frames[i], frame, sizeof frame);
    Line("%s#%d %s", indent, i, frame);
    // What runs the program's main is the C library's, not the host's.
    if (main) break;
  }
  if (stack.count == 0) Line("%s(no stack)", indent);
}

namespace {

// A group of a report: cells of one origin, class and declaring stack.
struct Group {
  bool byAdapter;
  char className[kClassName];
  Stack stack;
  std::uint64_t firstSerial;
  std::uint64_t cells;
  std::uint64_t identifiers;
  std::uint64_t glues;
  Kill kill;

  bool SameAs(const CellRecord& r, bool byKill) const {
    return byAdapter == r.byAdapter && std::strcmp(className, r.className) == 0 &&
           stack.count == r.stack.count && (!byKill || kill == r.kill) &&
           std::equal(stack.frames, stack.frames + stack.count, r.stack.frames);
  }
};

// Adds the record to its group. Answers false when memory is short.
bool Gather(std::vector<Group>& groups, const CellRecord& r, bool byKill, std::uint64_t identifiers,
            std::uint64_t glues) {
  for (Group& g : groups) {
    if (!g.SameAs(r, byKill)) continue;
    ++g.cells;
    g.identifiers += identifiers;
    g.glues += glues;
    return true;
  }
  try {
    Group g{};
    g.byAdapter = r.byAdapter;
    std::memcpy(g.className, r.className, sizeof g.className);
    g.stack = r.stack;
    g.firstSerial = r.serial;
    g.cells = 1;
    g.identifiers = identifiers;
    g.glues = glues;
    g.kill = r.kill;
    groups.push_back(g);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Largest groups first; among equals, the one declared first.
void Order(std::vector<Group>& groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.byAdapter != b.byAdapter) return !a.byAdapter;
    if (a.cells != b.cells) return a.cells > b.cells;
    return a.firstSerial < b.firstSerial;
  });
}

// A record's class name for printing: the name IsA answered, or the C++
// type's, demangled, which the record keeps mangled after a '*'.
void ClassName(const char* recorded, char* out, std::size_t size) {
  if (recorded[0] == '\0') {
    std::snprintf(out, size, "(class unknown)");
    return;
  }
  if (recorded[0] != '*') {
    std::snprintf(out, size, "%s", recorded);
    return;
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(recorded + 1, nullptr, nullptr, &status);
  std::snprintf(out, size, "%s", demangled != nullptr ? demangled : recorded + 1);
  std::free(demangled);
}

void WriteCounters() {
  const Counters& c = counters;
  const auto n = [](std::uint64_t value) { return static_cast<unsigned long long>(value); };
  Line(
      "counters: declarations: %llu direct, %llu by the adapter, %llu again; lookups: %llu "
      "found, %llu missed",
      n(c.declaredDirect), n(c.declaredByAdapter), n(c.declaredAgain), n(c.lookupsFound),
      n(c.lookupsMissed));
  Line(
      "counters: kills: %llu by withdrawal, %llu by the adapter, %llu found dead, %llu by "
      "emptying",
      n(c.killedByWithdrawal), n(c.killedByAdapter), n(c.killedDead), n(c.killedByEmptying));
  // A withdrawal through an identifier makes an agent of the library's own,
  // which glues itself to the cell: its glue is counted with the host's.
  Line(
      "counters: peak alive: cells %llu, identifiers %llu, glues %llu (the withdrawal agents' "
      "own included), withdrawal agents %llu; cell table growths: %llu",
      n(c.peak[Cells]), n(c.peak[Identifiers]), n(c.peak[Glues]), n(c.peak[Agents]),
      n(c.cellTableGrowths));
}

// The retention report's gathering: the cells the emptying under way killed.
int emptyings = 0;
std::vector<Group>* withdrawn = nullptr;
std::uint64_t withdrawnCount = 0;
std::uint64_t withdrawnUnlisted = 0;

const char* KillText(Kill kill) {
  switch (kill) {
    case Kill::Withdrawal:
      return "withdrawn";
    case Kill::Adapter:
      return "killed by the adapter at state 2";
    case Kill::Dead:
      return "found dead";
    case Kill::Emptying:
      return "withdrawn by the emptying";
    case Kill::None:
      break;
  }
  return "killed";
}

void WriteGroups(Symboliser& names, const std::vector<Group>& groups, bool held) {
  char className[128];
  bool adapterHeading = false;
  for (const Group& g : groups) {
    if (g.byAdapter && !adapterHeading) {
      Line("declared by the adapter:");
      adapterHeading = true;
    }
    ClassName(g.className, className, sizeof className);
    if (held)
      Line("  %llu x %s, %s, held by %llu %s and %llu %s; declared at",
           static_cast<unsigned long long>(g.cells), className, KillText(g.kill),
           static_cast<unsigned long long>(g.identifiers),
           Plural(g.identifiers, "identifier", "identifiers"),
           static_cast<unsigned long long>(g.glues), Plural(g.glues, "glue", "glues"));
    else
      Line("  %llu x %s, declared at", static_cast<unsigned long long>(g.cells), className);
    WriteStack(names, g.stack, "    ");
  }
}

}  // namespace

void NoteEmptied(const CellRecord& record) noexcept {
  if (emptyings == 0) return;
  ++withdrawnCount;
  if (withdrawn == nullptr) withdrawn = new (std::nothrow) std::vector<Group>;
  if (withdrawn == nullptr || !Gather(*withdrawn, record, false, 0, 0)) ++withdrawnUnlisted;
}

Emptying::Emptying() noexcept { ++emptyings; }

Emptying::~Emptying() {
  if (--emptyings != 0 || withdrawnCount == 0) return;
  std::vector<Group> groups;
  if (withdrawn != nullptr) groups.swap(*withdrawn);
  delete withdrawn;
  withdrawn = nullptr;
  const std::uint64_t count = withdrawnCount;
  const std::uint64_t unlisted = withdrawnUnlisted;
  withdrawnCount = 0;
  withdrawnUnlisted = 0;

  std::uint64_t byAdapter = 0;
  for (const Group& g : groups)
    if (g.byAdapter) byAdapter += g.cells;
  Order(groups);
  Line(
      "the emptying of the table withdrew %llu %s still declared: %llu declared directly, %llu "
      "by the adapter",
      static_cast<unsigned long long>(count), Plural(count, "component", "components"),
      static_cast<unsigned long long>(count - byAdapter - unlisted),
      static_cast<unsigned long long>(byAdapter));
  if (count - byAdapter - unlisted != 0) Line("declared directly:");
  Symboliser names;
  WriteGroups(names, groups, false);
  if (unlisted != 0)
    Line("  %llu more, not listed: no memory to list them",
         static_cast<unsigned long long>(unlisted));
  WriteCounters();
}

void ModuleEnds() noexcept {
  std::vector<Group> groups;
  std::uint64_t cells = 0;
  std::uint64_t identifiers = 0;
  std::uint64_t glues = 0;
  std::uint64_t unlisted = 0;
  for (const CellRecord* r = CellRecord::FirstLive(); r != nullptr; r = r->next) {
    if (r->cell.LifeState() >= 0) continue;
    std::uint64_t ids = 0;
    std::uint64_t gs = 0;
    // The rings as the cell holds them; a broken ring stops the count.
    if (const KorTomComponentId* first = r->cell.FirstIdentifier()) {
      const KorTomComponentId* e = first;
      do {
        ++ids;
        e = KorTomIdentifierRing::Next(const_cast<KorTomComponentId&>(*e));
      } while (e != nullptr && e != first && ids < counters.alive[Identifiers]);
    }
    if (const KorTomComponentIdGlue* first = r->cell.FirstGlue()) {
      const KorTomComponentIdGlue* e = first;
      do {
        ++gs;
        e = KorTomGlueRing::Next(const_cast<KorTomComponentIdGlue&>(*e));
      } while (e != nullptr && e != first && gs < counters.alive[Glues]);
    }
    ++cells;
    identifiers += ids;
    glues += gs;
    if (!Gather(groups, *r, true, ids, gs)) ++unlisted;
  }
  if (cells == 0) return;
  Order(groups);
  Line("at exit %llu killed %s still held by %llu %s and %llu %s:",
       static_cast<unsigned long long>(cells), Plural(cells, "cell is", "cells are"),
       static_cast<unsigned long long>(identifiers),
       Plural(identifiers, "identifier", "identifiers"), static_cast<unsigned long long>(glues),
       Plural(glues, "glue", "glues"));
  if (std::any_of(groups.begin(), groups.end(), [](const Group& g) { return !g.byAdapter; }))
    Line("declared directly:");
  Symboliser names;
  WriteGroups(names, groups, true);
  if (unlisted != 0)
    Line("  %llu more, not listed: no memory to list them",
         static_cast<unsigned long long>(unlisted));
  WriteCounters();
}

}  // namespace KorTomDiagnostics

#endif  // KELVANE_DIAGNOSTICS
