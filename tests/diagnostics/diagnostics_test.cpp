// The diagnostics build: its retention reports, at the table's emptying and
// at exit, read exactly; its counters; its overlap detector, which must stop
// two threads inside the library at once and let a hand-off under a mutex
// and re-entry on one thread pass.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <KorComponentState.h>
#include <KorHostObject.h>
#include <KorSession.h>
#include <pthread.h>

#include <unistd.h>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "Kelvane.h"
#include "KorITomComponent.h"
#include "KorTom.h"
#include "KorTomComponentId.h"
#include "KorTomComponentIdGlue.h"
#include "KorTomDiagnostics.h"
#include "KorTomGlobals.h"
#include "KorTomInSession.h"
#include "TomCell.h"
#include "support/HostWorld.h"
#include "support/LibraryTest.h"
#include "support/TestComponent.h"

// Named functions of the host, out of any anonymous namespace, so that the
// stacks in the reports read the same with every compiler.
namespace diagnostics_host {

// A component with a class name of its own, and a hook that runs inside its
// IsA (the diagnostics build asks it when the component is declared).
class Gear final : public KorITomComponent {
 public:
  explicit Gear(const char* name) : name_(name) {}
  const char* IsA() const override {
    ++isAsked;
    if (onIsA) {
      auto hook = std::move(onIsA);
      onIsA = nullptr;
      hook();
    }
    return name_;
  }
  mutable std::function<void()> onIsA;
  mutable int isAsked = 0;

 private:
  const char* name_;
};

KorTomInSession* Table() {
  void* out = nullptr;
  if (FAILED(KorTom::Acces(IID_KorTomInSession, &out))) return nullptr;
  return static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(out));
}

// Calls `step` under `levels` more frames of its own, so that the six
// frames a report shows are all the host's. The reports name the lines of
// its two calls.
constexpr int kUnderStepLine = __LINE__ + 4;
constexpr int kUnderNestLine = __LINE__ + 5;
[[gnu::noinline]] void Under(int levels, void (*step)(void*), void* data) {
  if (levels == 0)
    step(data);
  else
    Under(levels - 1, step, data);
  asm volatile("");
}

// Components to declare, and the identifiers to declare them with.
struct Declaration {
  KorITomComponent* const* components;
  KorTomComponentId* ids;
  int count;
};

// Declares from one call site, so that the cells share their stack: the
// line the reports name.
constexpr int kDeclareLine = __LINE__ + 4;
[[gnu::noinline]] void Declare(void* data) {
  const auto& d = *static_cast<Declaration*>(data);
  KorTomInSession* table = Table();
  for (int i = 0; i < d.count; ++i) table->DeclareInSession(d.components[i], d.ids[i]);
  table->Release();
  asm volatile("");
}

constexpr int kMakeProductLine = __LINE__ + 2;
[[gnu::noinline]] void MakeProduct(void* object) {
  KorChangeComponentState(static_cast<KorHostObject*>(object), KorComponentCreated,
                          KorComponentCreated, nullptr);
  asm volatile("");
}

// The first thread of the overlap: inside DeclareInSession, it meets the
// second at the barrier from the component's GetImpl and stays inside.
constexpr int kDeclareAndWaitLine = __LINE__ + 4;
[[gnu::noinline]] void DeclareAndWait(KorITomComponent* component) {
  KorTomInSession* table = Table();
  KorTomComponentId id;
  table->DeclareInSession(component, id);
  asm volatile("");
}

// The second thread of the overlap: a look-up while the first is inside.
constexpr int kLookUpMeanwhileLine = __LINE__ + 2;
[[gnu::noinline]] void LookUpMeanwhile(KorITomComponent* component) {
  KorTomComponentId id(component);
  asm volatile("");
}

}  // namespace diagnostics_host

namespace kelvane_test {
namespace {

using diagnostics_host::Gear;
using KorTomDiagnostics::counters;

// Whether report[begin, end) is a line number.
bool IsLineNumber(const std::string& report, std::size_t begin, std::size_t end) {
  if (begin >= end) return false;
  for (std::size_t i = begin; i < end; ++i)
    if (!std::isdigit(static_cast<unsigned char>(report[i]))) return false;
  return true;
}

// Offsets within functions and modules change with every build, and so do
// the lines of sources other than this one: the reports are compared with
// them replaced ("+OFF"; "at KorComponentState.cpp:LINE", the file's name
// without its directory). The frames of this file keep their path and line.
std::string WithoutOffsets(const std::string& report) {
  std::string text;
  for (std::size_t i = 0; i < report.size();) {
    if (report.compare(i, 3, "+0x") == 0) {
      std::size_t end = i + 3;
      while (end < report.size() && std::isxdigit(static_cast<unsigned char>(report[end]))) ++end;
      if (end > i + 3) {
        text += "+OFF";
        i = end;
        continue;
      }
    }
    if (report.compare(i, 4, " at ") == 0) {
      const std::size_t start = i + 4;
      const std::size_t end = std::min(report.find('\n', start), report.size());
      const std::size_t colon = report.rfind(':', end);
      if (colon != std::string::npos && colon > start && IsLineNumber(report, colon + 1, end) &&
          report.compare(start, colon - start, __FILE__) != 0) {
        const std::size_t slash = report.rfind('/', colon);
        const std::size_t name = slash == std::string::npos || slash < start ? start : slash + 1;
        text += " at " + report.substr(name, colon - name) + ":LINE";
        i = end;
        continue;
      }
    }
    text += report[i++];
  }
  return text;
}

// A frame of this file as the reports name it: "function at file:line".
std::string Here(const std::string& function, int line) {
  return function + " at " + __FILE__ + ":" + std::to_string(line);
}

// The report with each block of counter lines as one word: their numbers
// depend on everything the process did before.
std::string WithoutCounters(const std::string& report) {
  const std::string counters = "kelvane: counters: ";
  std::string text;
  bool inBlock = false;
  for (std::size_t begin = 0; begin < report.size();) {
    std::size_t end = report.find('\n', begin);
    end = end == std::string::npos ? report.size() : end + 1;
    const bool counter = report.compare(begin, counters.size(), counters) == 0;
    if (!counter)
      text.append(report, begin, end - begin);
    else if (!inBlock)
      text += "COUNTERS";
    inBlock = counter;
    begin = end;
  }
  return text;
}

// The three counter lines as the reports print them, from the counters now.
std::string CounterLines() {
  const auto& c = counters;
  using KorTomDiagnostics::Agents;
  using KorTomDiagnostics::Cells;
  using KorTomDiagnostics::Glues;
  using KorTomDiagnostics::Identifiers;
  const auto n = [](std::uint64_t value) { return std::to_string(value); };
  return "kelvane: counters: declarations: " + n(c.declaredDirect) + " direct, " +
         n(c.declaredByAdapter) + " by the adapter, " + n(c.declaredAgain) +
         " again; lookups: " + n(c.lookupsFound) + " found, " + n(c.lookupsMissed) + " missed\n" +
         "kelvane: counters: kills: " + n(c.killedByWithdrawal) + " by withdrawal, " +
         n(c.killedByAdapter) + " by the adapter, " + n(c.killedDead) + " found dead, " +
         n(c.killedByEmptying) + " by emptying\n" + "kelvane: counters: peak alive: cells " +
         n(c.peak[Cells]) + ", identifiers " + n(c.peak[Identifiers]) + ", glues " +
         n(c.peak[Glues]) + " (the withdrawal agents' own included), withdrawal agents " +
         n(c.peak[Agents]) +
         "; cell table growths: " + n(c.cellTableGrowths) + "\n";
}

// The frames of Under below a host function: `count` of them, the first
// at its call of the step, the others at its call of itself.
std::string UnderFrames(int first, int count) {
  std::string frames;
  for (int i = first; i < first + count; ++i)
    frames += "kelvane:     #" + std::to_string(i) + " " +
              Here("diagnostics_host::Under(int, void (*)(void*), void*)",
                   i == first ? diagnostics_host::kUnderStepLine
                              : diagnostics_host::kUnderNestLine) +
              "\n";
  return frames;
}

// The frames of a declaration through diagnostics_host::Declare under Under(5).
std::string DeclareFrames() {
  return "kelvane:     #0 " +
         Here("diagnostics_host::Declare(void*)", diagnostics_host::kDeclareLine) + "\n" +
         UnderFrames(1, 5);
}

void DeclareUnder(std::vector<KorITomComponent*> components, KorTomComponentId* ids) {
  diagnostics_host::Declaration declaration{components.data(), ids,
                                            static_cast<int>(components.size())};
  diagnostics_host::Under(5, &diagnostics_host::Declare, &declaration);
}

class DiagnosticsTest : public LibraryTest {};

// A host with known leftovers: two gears and a test component declared
// directly, two products and a datum by the adapter, one more gear declared
// and withdrawn. The last session's end withdraws the other six, grouped by
// declaring stack and class, the largest group first, the adapter's apart.
TEST_F(DiagnosticsTest, TheEmptyingReportsWhatWasStillDeclared) {
  SessionScope session;
  auto* first = new Gear("Gear");
  auto* second = new Gear("Gear");
  auto* spare = new Gear("Gear");
  ComponentRef plain;
  HostObject product("ASMPRODUCT");
  HostObject other("ASMPRODUCT");
  HostObject datum("KorData");
  KorTomComponentId ids[4];
  DeclareUnder({first, second, plain.get(), spare}, ids);
  for (HostObject* object : {&product, &other, &datum})
    diagnostics_host::Under(4, &diagnostics_host::MakeProduct, object->get());
  KorTomInSession* table = diagnostics_host::Table();
  ASSERT_EQ(table->RemoveFromSession(ids[3]), S_OK);
  table->Release();

  testing::internal::CaptureStderr();
  session.End();
  const std::string report = WithoutOffsets(testing::internal::GetCapturedStderr());

  const std::string state =
      "kelvane:     #0 KorChangeComponentState(KorBaseUnknown*, ComponentState, ComponentState, "
      "KorSysChangeComponentStateContext*) at KorComponentState.cpp:LINE\n"
      "kelvane:     #1 " +
      Here("diagnostics_host::MakeProduct(void*)", diagnostics_host::kMakeProductLine) + "\n" +
      UnderFrames(2, 4);
  EXPECT_EQ(report,
            "kelvane: the emptying of the table withdrew 6 components still declared: 3 declared "
            "directly, 3 by the adapter\n"
            "kelvane: declared directly:\n"
            "kelvane:   2 x Gear, declared at\n" +
                DeclareFrames() + "kelvane:   1 x kelvane_test::TestComponent, declared at\n" +
                DeclareFrames() +
                "kelvane: declared by the adapter:\n"
                "kelvane:   2 x ASMPRODUCT, declared at\n" +
                state + "kelvane:   1 x KorData, declared at\n" + state + CounterLines());
  for (KorBaseUnknown* gear : {first, second, spare}) gear->Release();
}

// Nothing to report, nothing printed: everything withdrawn before the end,
// also when an identifier still holds a killed cell (that is for the exit).
TEST_F(DiagnosticsTest, NothingIsPrintedWithNothingToReport) {
  SessionScope session;
  auto* gear = new Gear("Gear");
  HostObject product("ASMPRODUCT");
  KorTomComponentId kept;
  KorTomInSession* table = diagnostics_host::Table();
  testing::internal::CaptureStderr();
  table->DeclareInSession(gear, kept);
  product.ChangeState(KorComponentCreated, KorComponentCreated);
  product.ChangeState(KorComponentCreated, KorComponentDeleted);
  table->RemoveFromSession(kept);
  table->Release();
  session.End();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(!kept);
  gear->Release();
}

// A process that exits inside a declaration, from the IsA that names the new
// cell: that cell, created and held by the declaring identifier, was never
// declared and so was never killed, and the exit report lists no cell.
TEST_F(DiagnosticsTest, AnExitInsideADeclarationReportsNoKilledCell) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SessionScope session;
        auto* gear = new Gear("Exiting");
        gear->onIsA = [] { std::exit(0); };
        KorTomComponentId id;
        diagnostics_host::Table()->DeclareInSession(gear, id);
        std::exit(1);
      },
      testing::ExitedWithCode(0), testing::Not(testing::HasSubstr("killed cell")));
}

// {3E1F2C4D-5B6A-4798-8A9B-0C1D2E3F4A5B}: the IID of the leaked glue.
IID IID_DiagnosticsHeld = {0x3E1F2C4D,
                           0x5B6A,
                           0x4798,
                           {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};

// At exit the killed cells still held are listed with their holders: a
// leaked identifier and glue on a withdrawn gear, two leaked identifiers on
// a gear the emptying withdrew.
TEST_F(DiagnosticsTest, ExitReportsKilledCellsStillHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string expected =
      "kelvane: the emptying of the table withdrew 1 component still declared: 1 declared "
      "directly, 0 by the adapter\n"
      "kelvane: declared directly:\n"
      "kelvane:   1 x Emptied, declared at\n" +
      DeclareFrames() + "COUNTERS" +
      "kelvane: at exit 2 killed cells are still held by 3 identifiers and 1 glue:\n"
      "kelvane: declared directly:\n"
      "kelvane:   1 x Withdrawn, withdrawn, held by 1 identifier and 1 glue; declared at\n" +
      DeclareFrames() +
      "kelvane:   1 x Emptied, withdrawn by the emptying, held by 2 identifiers and 0 glues; "
      "declared at\n" +
      DeclareFrames() + "COUNTERS";
  const auto normalised = [](const std::string& text) {
    return WithoutCounters(WithoutOffsets(text));
  };
  EXPECT_EXIT(
      {
        SessionScope session;
        auto* withdrawn = new Gear("Withdrawn");
        auto* emptied = new Gear("Emptied");
        auto* held = new KorTomComponentId[3];
        DeclareUnder({withdrawn, emptied}, held);
        held[2] = held[1];
        // A glue lives only inside another object: here a leaked holder.
        struct Holder {
          KorTomComponentIdGlue glue;
        };
        auto* holder = new (std::malloc(sizeof(Holder))) Holder;
        holder->glue.Init(held[0], IID_DiagnosticsHeld, holder);
        KorTomInSession* table = diagnostics_host::Table();
        table->RemoveFromSession(held[0]);
        table->Release();
        session.End();
        withdrawn->Release();
        emptied->Release();
        std::exit(0);
      },
      testing::ExitedWithCode(0), testing::ResultOf(normalised, testing::Eq(expected)));
}

// A class name is kept only while the cell still holds its component: a
// gear whose IsA declares it again and withdraws it leaves a killed cell,
// held by the inner identifier (leaked), which the exit lists unnamed.
TEST_F(DiagnosticsTest, ACellWithdrawnInsideItsNamingStaysUnnamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SessionScope session;
        auto* gear = new Gear("Named");
        auto* inner = new KorTomComponentId;
        KorTomInSession* table = diagnostics_host::Table();
        gear->onIsA = [&] {
          table->DeclareInSession(gear, *inner);
          KorTomComponentId copy = *inner;
          table->RemoveFromSession(copy);
        };
        KorTomComponentId id;
        if (table->DeclareInSession(gear, id) != E_FAIL) std::exit(2);
        table->Release();
        session.End();
        gear->Release();
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      testing::HasSubstr("kelvane:   1 x (class unknown), withdrawn, held by 1 identifier"));
}

// Each counter, by the operations that move it.
TEST_F(DiagnosticsTest, CountersFollowTheOperations) {
  SessionScope session;
  KorTomInSession* table = diagnostics_host::Table();
  ComponentRef a, dead, missing;
  HostObject product("ASMPRODUCT");
  KorTomComponentId id;
  KorTomComponentId deadId;
  const KorTomDiagnostics::Counters before = counters;

  table->DeclareInSession(a.get(), id);
  table->DeclareInSession(a->Second(), id);
  table->DeclareInSession(dead.get(), deadId);
  KorTomComponentId found(a.get());
  KorTomComponentId foundAgain(a->Second());
  KorTomComponentId notFound(missing.get());
  dead->MakeDead();
  EXPECT_EQ(deadId.GetComponent(nullptr), E_FAIL);
  product.ChangeState(KorComponentCreated, KorComponentCreated);
  product.ChangeState(KorComponentCreated, KorComponentDeleted);
  product.ChangeState(KorComponentCreated, KorComponentCreated);
  table->RemoveFromSession(id);
  table->Release();
  session.End();

  const KorTomDiagnostics::Counters& after = counters;
  EXPECT_EQ(after.declaredDirect - before.declaredDirect, 2u);
  EXPECT_EQ(after.declaredAgain - before.declaredAgain, 1u);
  EXPECT_EQ(after.declaredByAdapter - before.declaredByAdapter, 2u);
  // Besides the host's three, each declaration by the adapter looks its
  // object up before (a miss) and after (found, to bind its glue).
  EXPECT_EQ(after.lookupsFound - before.lookupsFound, 4u);
  EXPECT_EQ(after.lookupsMissed - before.lookupsMissed, 3u);
  EXPECT_EQ(after.killedDead - before.killedDead, 1u);
  EXPECT_EQ(after.killedByAdapter - before.killedByAdapter, 1u);
  EXPECT_EQ(after.killedByWithdrawal - before.killedByWithdrawal, 1u);
  EXPECT_EQ(after.killedByEmptying - before.killedByEmptying, 1u);
  using KorTomDiagnostics::Cells;
  using KorTomDiagnostics::Identifiers;
  // Killed cells still held: a's by id, found and foundAgain, dead's by deadId, the
  // product's second by its adapter's glue; its first went with its glue.
  EXPECT_EQ(after.alive[Cells] - before.alive[Cells], 3u);
  EXPECT_GE(after.peak[Cells], before.alive[Cells] + 3);
  EXPECT_GE(after.peak[Identifiers], after.alive[Identifiers]);
}

// A growth of the hash table of cells is counted once each time its bucket
// count rises, as the table itself shows it.
TEST_F(DiagnosticsTest, CountsEachGrowthOfTheCellTable) {
  auto* table = new Kelvane;
  std::vector<ComponentRef> components(3000);
  std::vector<KorTomComponentId> ids(components.size());
  const std::uint64_t before = counters.cellTableGrowths;
  std::uint64_t rises = 0;
  int buckets = 0;
  for (std::size_t i = 0; i < components.size(); ++i) {
    table->DeclareInSession(components[i].get(), ids[i]);
    const int now = table->CellTable()->Table().BucketCount();
    if (buckets != 0 && now > buckets) ++rises;
    buckets = now;
  }
  EXPECT_GT(rises, 0u);
  EXPECT_EQ(counters.cellTableGrowths - before, rises);
  testing::internal::CaptureStderr();
  table->Release();
  // The table object's own emptying reports too.
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::StartsWith("kelvane: the emptying of the table withdrew 3000 components"));
}

// The class name is asked once per cell: a declaration of a component
// declared already makes no call of IsA.
TEST_F(DiagnosticsTest, ADeclarationAgainAsksNoClassName) {
  SessionScope session;
  auto* gear = new Gear("Gear");
  KorTomInSession* table = diagnostics_host::Table();
  ASSERT_NE(table, nullptr);
  KorTomComponentId first, again;
  EXPECT_EQ(table->DeclareInSession(gear, first), S_OK);
  EXPECT_EQ(table->DeclareInSession(gear, again), S_OK);
  EXPECT_EQ(gear->isAsked, 1);
  EXPECT_EQ(table->RemoveFromSession(first), S_OK);
  table->Release();
  session.End();
  gear->Release();
}

// A cell made deeper inside the library than the stack walk reaches (each
// component's new cell takes a reference that declares the next component,
// forty deep) has no frame of the host's: its group says so.
TEST_F(DiagnosticsTest, ACellMadeBeyondTheWalksReachHasNoStack) {
  SessionScope session;
  constexpr int kDepth = 40;
  std::vector<ComponentRef> chain(kDepth);
  std::vector<KorTomComponentId> ids(kDepth);
  KorTomInSession* table = diagnostics_host::Table();
  ASSERT_NE(table, nullptr);
  for (int i = 0; i + 1 < kDepth; ++i) {
    chain[i]->OnNext(kelvane_test::TestComponent::Call::AddRef, [&, i](const KorBaseUnknown*) {
      table->DeclareInSession(chain[i + 1].get(), ids[i + 1]);
    });
  }
  EXPECT_EQ(table->DeclareInSession(chain[0].get(), ids[0]), S_OK);
  for (int i = 0; i < kDepth; ++i) EXPECT_FALSE(!ids[i]) << "component " << i;
  table->Release();
  testing::internal::CaptureStderr();
  session.End();
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_THAT(report, testing::HasSubstr("kelvane:     (no stack)\n")) << report;
}

// IsA, asked when a component is declared, is a call out like any other:
// what it does to the table is survived, and a class name is kept only
// while the cell still holds its component. It is asked before the cell is
// marked declared: a cell that its callbacks killed, or took the identifier
// from, is not declared, and the declaration fails with the identifier
// empty, as the ordinary build's does when a callback before the mark does
// the same.
struct ReentrantIsA {
  const char* name;
  std::function<void(KorTomComponentId& id, KorITomComponent* gear)> inside;
  HRESULT answer;      // what DeclareInSession answers
  const char* report;  // how the session's end report begins; "": no report
};

void PrintTo(const ReentrantIsA& c, std::ostream* out) { *out << c.name; }

class DiagnosticsReentryTest : public LibraryTest,
                               public testing::WithParamInterface<ReentrantIsA> {};

TEST_P(DiagnosticsReentryTest, IsASurvivesWhatItDoes) {
  const ReentrantIsA& c = GetParam();
  KorSession::Open();
  KorTomInSession* table = diagnostics_host::Table();
  auto* gear = new Gear("Gear");
  KorTomComponentId id;
  testing::internal::CaptureStderr();
  gear->onIsA = [&] { c.inside(id, gear); };
  EXPECT_EQ(table->DeclareInSession(gear, id), c.answer);
  // Declared: the identifier designates the declared cell, which a lookup
  // finds. Failed: the identifier is empty, and the component is not
  // declared.
  const KorTomComponentId looked(gear);
  if (SUCCEEDED(c.answer)) {
    EXPECT_FALSE(!id);
    EXPECT_EQ(looked == id, 1);
  } else {
    EXPECT_EQ(!id, 1);
    EXPECT_EQ(!looked, 1);
  }
  table->Release();
  KorSession::EndAll();
  const std::string report = testing::internal::GetCapturedStderr();
  if (c.report[0] == '\0')
    EXPECT_EQ(report, "");
  else
    EXPECT_THAT(report, testing::StartsWith(c.report));
  // The table holds no reference of the component's any more.
  gear->AddRef();
  EXPECT_EQ(gear->Release(), 1u);
  gear->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosticsReentryTest,
    testing::Values(
        // Not declared yet, the cell is left alone by the withdrawal (as any
        // cell not declared is): the declaration goes on.
        ReentrantIsA{"Withdraws",
                     [](KorTomComponentId& id, KorITomComponent*) {
                       KorTomInSession* table = diagnostics_host::Table();
                       EXPECT_EQ(table->RemoveFromSession(id), S_OK);
                       table->Release();
                     },
                     S_OK,
                     "kelvane: the emptying of the table withdrew 1 component still declared: 1 "
                     "declared directly, 0 by the adapter\nkelvane: declared directly:\n"
                     "kelvane:   1 x Gear, declared at\n"},
        ReentrantIsA{"WithdrawsAndLetsGo",
                     [](KorTomComponentId& id, KorITomComponent*) {
                       KorTomInSession* table = diagnostics_host::Table();
                       table->RemoveFromSession(id);
                       table->Release();
                       id = KorTomComponentId();
                     },
                     E_FAIL, ""},
        // The emptying takes the cell, not declared yet, out of the table.
        ReentrantIsA{"EndsTheSession",
                     [](KorTomComponentId&, KorITomComponent*) { KorSession::EndAll(); }, E_FAIL,
                     ""},
        ReentrantIsA{"LetsGoOfTheIdentifier",
                     [](KorTomComponentId& id, KorITomComponent*) { id = KorTomComponentId(); },
                     E_FAIL, ""},
        // A declaration of the same component inside: the cell is declared
        // by it, and then by the outer one again.
        ReentrantIsA{"DeclaresItAgain",
                     [](KorTomComponentId&, KorITomComponent* gear) {
                       KorTomInSession* table = diagnostics_host::Table();
                       KorTomComponentId inner;
                       EXPECT_EQ(table->DeclareInSession(gear, inner), S_OK);
                       table->Release();
                     },
                     S_OK,
                     "kelvane: the emptying of the table withdrew 1 component still declared: 1 "
                     "declared directly, 0 by the adapter\nkelvane: declared directly:\n"
                     "kelvane:   1 x Gear, declared at\n"}),
    [](const testing::TestParamInfo<ReentrantIsA>& info) { return info.param.name; });

// The first thread declares a component whose GetImpl meets the second
// thread at a barrier and stays there, inside the library; the second then
// looks a component up.
void TwoThreadsInside() {
  KorSession::Open();
  ComponentRef inside;
  ComponentRef looked;
  pthread_barrier_t barrier;
  pthread_barrier_init(&barrier, nullptr, 2);
  inside->OnNext(TestComponent::Call::GetImpl, [&](const KorBaseUnknown*) {
    pthread_barrier_wait(&barrier);
    for (;;) pause();
  });
  std::thread first([&] { diagnostics_host::DeclareAndWait(inside.get()); });
  first.detach();
  pthread_barrier_wait(&barrier);
  diagnostics_host::LookUpMeanwhile(looked.get());
}

// Two threads inside the library at once: the second is stopped at its
// entry, with both stacks, the first one's as it entered.
TEST_F(DiagnosticsTest, SecondThreadInsideAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each stack begins at the host's call into the library, named by this
  // file and line.
  EXPECT_DEATH(
      TwoThreadsInside(),
      "kelvane: two threads inside the library at once: the library is used from one thread "
      "at a time\n"
      // The entry point as the compiler names it: clang puts a blank before '*'.
      "kelvane: thread [0-9]+ entered KorTomComponentId::KorTomComponentId\\(KorITomComponent ?\\*, "
      "KorTom ?\\*\\)\n"
      "kelvane:   #0 diagnostics_host::LookUpMeanwhile\\(KorITomComponent\\*\\) at "
      "[^\n]*diagnostics_test\\.cpp:" +
          std::to_string(diagnostics_host::kLookUpMeanwhileLine) +
          "\n"
          "(kelvane:   #[1-5] [^\n]*\n)*"
          "kelvane: while thread [0-9]+ was inside since it entered [^\n]*DeclareInSession[^\n]*\n"
          "kelvane:   #0 diagnostics_host::DeclareAndWait\\(KorITomComponent\\*\\) at "
          "[^\n]*diagnostics_test\\.cpp:" +
          std::to_string(diagnostics_host::kDeclareAndWaitLine) +
          "\n"
          "(kelvane:   #[1-5] [^\n]*\n)*"
          "kelvane: aborting\n");
}

// Serialised use from two threads, handed off under a mutex, with re-entry
// from component callbacks on each: nothing is reported.
TEST_F(DiagnosticsTest, HandOffUnderAMutexPasses) {
  SessionScope session;
  std::mutex library;
  constexpr int kRounds = 500;
  const auto work = [&] {
    for (int round = 0; round < kRounds; ++round) {
      const std::lock_guard<std::mutex> hold(library);
      ComponentRef component;
      KorTomComponentId id;
      KorTomInSession* table = diagnostics_host::Table();
      // Re-entry on this thread, from inside the component's GetImpl.
      component->OnNext(TestComponent::Call::GetImpl, [&](const KorBaseUnknown*) {
        KorTomComponentId inner(id);
        EXPECT_EQ(!inner, 1);
      });
      table->DeclareInSession(component.get(), id);
      KorTomComponentId again(component.get());
      EXPECT_EQ(again == id, 1);
      table->RemoveFromSession(id);
      table->Release();
    }
  };
  const std::uint64_t before = counters.killedByWithdrawal;
  testing::internal::CaptureStderr();
  std::thread other(work);
  work();
  other.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(counters.killedByWithdrawal - before, 2u * kRounds);
}

}  // namespace
}  // namespace kelvane_test
