// The session binding: the default handle, KorTom::Acces, session holders and
// the identifier constructor from a component.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <KorMetaClass.h>
#include <KorSession.h>

#include <unistd.h>

#include <cstdint>

#include "Kelvane.h"
#include "KorITomHolder.h"
#include "KorTomGlobals.h"
#include "KorTomInSession.h"
#include "KorTomSession.h"
#include "TomCell.h"
#include "support/HostWorld.h"
#include "support/LibraryTest.h"
#include "support/StdoutCapture.h"
#include "support/TraceLines.h"

namespace kelvane_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kSession = "KorTomSession";

// The table's interface through KorTom::Acces, or null.
KorTomInSession* Access() {
  void* out = nullptr;
  if (FAILED(KorTom::Acces(IID_KorTomInSession, &out))) return nullptr;
  return static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(out));
}

KorITomHolder* HolderOf(KorSession* session) {
  void* out = nullptr;
  EXPECT_EQ(session->QueryInterface(IID_KorITomHolder, &out), S_OK);
  return static_cast<KorITomHolder*>(static_cast<KorBaseUnknown*>(out));
}

KorTomComponentId DeclareNow(KorITomComponent* component) {
  KorTomComponentId id;
  KorTomInSession* table = Access();
  EXPECT_NE(table, nullptr);
  if (table != nullptr) {
    EXPECT_EQ(table->DeclareInSession(component, id), S_OK);
    table->Release();
  }
  return id;
}

using AccessTest = LibraryTest;

TEST_F(AccessTest, WithoutASessionNothingIsCreated) {
  StdoutCapture capture;
  void* out = &capture;
  EXPECT_EQ(KorTom::Acces(IID_KorTomInSession, &out), E_FAIL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(SessionCount, 0);
  ComponentRef component;
  KorTomComponentId id(component->First());  // no table: empty, silently
  EXPECT_EQ(!id, 1);
  EXPECT_THAT(TraceLines(capture.Text()),
              ElementsAre(Debug("NULL KorSession::GetPtrSession", kSession)));
}

TEST_F(AccessTest, TheFirstAccessCreatesTheHolderAndTheTable) {
  SessionScope session;
  StdoutCapture capture;
  KorTomInSession* table = Access();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(SessionCount, 1);
  ASSERT_TRUE(TableDesignated());
  Kelvane* object = CurrentTable();
  EXPECT_EQ(object->RefCount(), 2u) << "the creation reference and the caller's, through the tie";
  KorTomInSession* again = Access();
  EXPECT_EQ(again, table);
  again->Release();
  table->Release();
  EXPECT_EQ(object->RefCount(), 1u) << "nothing is left counted for the caller";
  EXPECT_THAT(capture.Text(), IsEmpty());
}

TEST_F(AccessTest, OtherInterfacesFailWithAReportOnlyOnAFirstAccess) {
  SessionScope session;
  StdoutCapture capture;
  void* out = &capture;
  EXPECT_EQ(KorTom::Acces(IID_KorTomCell, &out), E_FAIL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(SessionCount, 1) << "the holder was made and kept by the session";
  out = &capture;
  EXPECT_EQ(KorTom::Acces(IID_KorTomCell, &out), E_FAIL);
  EXPECT_EQ(out, nullptr);
  EXPECT_THAT(TraceLines(capture.Text()), ElementsAre(Debug("Failed GetTom", kSession)));
}

TEST_F(AccessTest, IdentifiersFromComponents) {
  SessionScope session;
  ComponentRef declared, other;
  KorTomComponentId id = DeclareNow(declared->First());
  StdoutCapture capture;
  KorTomComponentId byFirst(declared->First()), bySecond(declared->Second());
  EXPECT_EQ(byFirst == id, 1);
  EXPECT_EQ(bySecond == id, 1);
  KorTomComponentId fromNull(nullptr);
  EXPECT_EQ(!fromNull, 1);
  EXPECT_THAT(capture.Text(), IsEmpty());

  KorTomComponentId undeclared(other->First());
  EXPECT_EQ(!undeclared, 1);
  KorTom handle;  // designates no table: used all the same when given
  KorTomComponentId throughHandle(declared->First(), &handle);
  EXPECT_EQ(!throughHandle, 1);
  KorTomComponentId nullThroughHandle(nullptr, &handle);
  EXPECT_THAT(TraceLines(capture.Text()),
              ElementsAre(Failed(" ! DeclaredInSession", "KorTomComponentId"),
                          Failed(" ! DeclaredInSession", "KorTomComponentId")));
}

TEST_F(AccessTest, AKilledCellIsNotFoundThroughTheHandle) {
  SessionScope session;
  ComponentRef component;
  KorTomComponentId id = DeclareNow(component->First());
  KorTomIdentifierCell::Of(id)->KillCell();
  StdoutCapture capture;
  KorTomComponentId again(component->First());
  EXPECT_EQ(!again, 1);
  EXPECT_EQ(capture.Lines().size(), 1u);
}

// A lookup through a handle finds only a declared cell: one that
// RegisterComponentId made and nothing declared is not found, until the
// component is declared.
TEST_F(AccessTest, AHandleFindsOnlyDeclaredCells) {
  SessionScope session;
  ComponentRef component;
  KorTomInSession* access = Access();  // the first access makes the holder and the table
  ASSERT_NE(access, nullptr);
  access->Release();
  Kelvane* table = CurrentTable();
  ASSERT_NE(table, nullptr);
  KorTomComponentId registered;
  ASSERT_EQ(table->RegisterComponentId(component->First(), registered), S_OK);
  {
    StdoutCapture capture;
    const KorTomComponentId viaHandle(component->Second(), &DefaultTom);
    EXPECT_EQ(!viaHandle, 1) << "a cell not declared was found";
    EXPECT_EQ(capture.Lines().size(), 1u) << "the usage trace";
  }
  const KorTomComponentId declared = DeclareNow(component->First());
  EXPECT_EQ(declared == registered, 1);
  const KorTomComponentId viaHandle(component->Second(), &DefaultTom);
  EXPECT_EQ(viaHandle == declared, 1);
}

TEST_F(AccessTest, AssigningHandlesChangesNeither) {
  SessionScope session;
  KorTomInSession* table = Access();
  KorTom other;
  other = DefaultTom;
  EXPECT_EQ(other.Table(), nullptr);
  DefaultTom = other;
  EXPECT_NE(DefaultTom.Table(), nullptr);
  table->Release();
}

TEST_F(AccessTest, TwoSessionsShareOneTableUntilTheLastEnds) {
  ComponentRef component;
  SessionScope first, second;
  KorITomHolder* one = HolderOf(first.get());
  KorITomHolder* two = HolderOf(second.get());
  EXPECT_EQ(SessionCount, 2);
  void* a = nullptr;
  void* b = nullptr;
  EXPECT_EQ(one->GetTom(IID_KorTomInSession, &a), S_OK);
  EXPECT_EQ(two->GetTom(IID_KorTomInSession, &b), S_OK);
  EXPECT_EQ(a, b);
  static_cast<KorBaseUnknown*>(a)->Release();
  static_cast<KorBaseUnknown*>(b)->Release();
  {
    StdoutCapture capture;
    void* out = &capture;
    EXPECT_EQ(one->GetTom(IID_KorTomCell, &out), E_FAIL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(one->GetTom(IID_KorTomInSession, nullptr), E_FAIL);
    EXPECT_THAT(capture.Text(), IsEmpty());
  }
  one->Release();
  two->Release();

  KorTomComponentId id = DeclareNow(component->First());
  ASSERT_EQ(first.End(), S_OK);
  EXPECT_TRUE(TableDesignated());
  EXPECT_EQ(KorTomIdentifierCell::Of(id)->LifeState(), 1);
  ASSERT_EQ(second.End(), S_OK);
  EXPECT_FALSE(TableDesignated());
  EXPECT_EQ(KorTomIdentifierCell::Of(id)->LifeState(), -1);
  EXPECT_EQ(component->Refs(), 1u);
  EXPECT_EQ(component->Releases(), 1);

  // The next session comes with a new, empty table.
  SessionScope third;
  KorTomInSession* table = Access();
  ASSERT_NE(table, nullptr);
  StdoutCapture capture;
  KorTomComponentId notYet(component->First());
  EXPECT_EQ(!notYet, 1);
  table->Release();
}

TEST_F(AccessTest, AHolderCountsItselfAndDescribesItself) {
  KorBaseUnknown* holder = KorTomSession::Create();
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(SessionCount, 1);
  EXPECT_TRUE(TableDesignated()) << "the first holder makes the table";
  EXPECT_STREQ(holder->IsA(), "KorTomSession");
  EXPECT_EQ(holder->IsAKindOf("KorBaseUnknown"), 1);
  EXPECT_EQ(holder->IsAKindOf("Kelvane"), 0);
  const KorMetaClass* meta = holder->GetMetaObject();
  EXPECT_EQ(meta->GetKind(), 2);
  EXPECT_STREQ(meta->GetFWname(), "Halvorn");
  holder->Release();
  EXPECT_EQ(SessionCount, 0);
  EXPECT_FALSE(TableDesignated());
}

// A component that withdraws itself from its destructor, which runs while the
// last holder empties the table; a second session without a holder is open
// meanwhile. The access must answer from the table being emptied instead of
// making a new holder and a new table.
TEST_F(AccessTest, ReentrantAccessDuringTeardownMakesNoNewTable) {
  SessionScope first;
  TestComponent* component = TestComponent::Make();
  auto* own = new KorTomComponentId(DeclareNow(component->First()));
  int answered = 0;
  component->OnDestroy([own, &answered] {
    if (KorTomInSession* table = Access()) {
      ++answered;
      table->RemoveFromSession(*own);
      table->Release();
    }
    delete own;
  });
  component->Release();
  SessionScope second;  // current now, and without a holder
  ASSERT_EQ(first.End(), S_OK);
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(SessionCount, 0);
  EXPECT_FALSE(TableDesignated());
  EXPECT_EQ(TestComponent::Live(), 0);
}

// Component destructors that run while the last holder empties the table
// open a session and ask it for its holder, or also end it again. The
// emptying reports nothing; afterwards a holder that is left has a new, empty
// table, and none is designated when none is left.
TEST_F(AccessTest, HoldersMadeWhileTheTableEmpties) {
  struct Case {
    const char* what;
    bool endsTheSession;
    std::int32_t holdersAfter;
  } cases[] = {{"opens a session with a holder", false, 1},
               {"opens and ends a session with a holder", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionScope first;
    TestComponent* component = TestComponent::Make();
    DeclareNow(component->First());
    KorSession* opened = nullptr;
    component->OnDestroy([&opened, &c] {
      opened = KorSession::Open();
      ASSERT_NE(opened, nullptr);
      KorITomHolder* holder = HolderOf(opened);
      if (holder != nullptr) holder->Release();
      if (c.endsTheSession) {
        EXPECT_EQ(KorSession::End(opened), S_OK);
      }
    });
    component->Release();  // the cell's reference is the last
    {
      StdoutCapture capture;
      ASSERT_EQ(first.End(), S_OK);
      EXPECT_THAT(capture.Text(), IsEmpty());
    }
    ASSERT_NE(opened, nullptr) << "the destructor ran";
    EXPECT_EQ(SessionCount, c.holdersAfter);
    EXPECT_EQ(TableDesignated(), c.holdersAfter > 0);
    if (c.holdersAfter > 0 && TableDesignated()) {
      // The new table is empty and works: a declaration is found again.
      EXPECT_EQ(CurrentTable()->CellTable(), nullptr);
      StdoutCapture capture;
      ComponentRef other;
      KorTomComponentId declared = DeclareNow(other->First());
      KorTomComponentId found(other->First());
      EXPECT_EQ(!found, 0);
      EXPECT_EQ(found == declared, 1);
      EXPECT_THAT(capture.Text(), IsEmpty());
    }
    if (!c.endsTheSession) {
      EXPECT_EQ(KorSession::End(opened), S_OK);
    }
    EXPECT_FALSE(TableDesignated());
  }
}

// At process exit the default handle can be destroyed before a session ends:
// the holder's end then leaves it alone, and accesses fail cleanly.
TEST(AccessExitTest, AHolderEndedAfterTheDefaultHandleLeavesItAlone) {
  EXPECT_EXIT(
      {
        SessionScope session;
        KorTomInSession* table = Access();
        if (table == nullptr) _exit(2);
        table->Release();
        DefaultTom.~KorTom();
        if (session.End() != S_OK) _exit(3);
        StdoutCapture capture;
        void* out = nullptr;
        const bool failed = KorTom::Acces(IID_KorTomInSession, &out) == E_FAIL;
        _exit(failed && capture.Lines().size() == 1 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// A holder asked for the table after the default handle is gone answers
// nothing, and clears what the caller's pointer held.
TEST(AccessExitTest, AHolderWithoutATableClearsItsAnswer) {
  EXPECT_EXIT(
      {
        SessionScope session;
        KorTomInSession* table = Access();
        if (table == nullptr) _exit(2);
        table->Release();
        void* answer = nullptr;
        if (session.get()->QueryInterface(IID_KorITomHolder, &answer) != S_OK) _exit(3);
        auto* holder = static_cast<KorITomHolder*>(static_cast<KorBaseUnknown*>(answer));
        DefaultTom.~KorTom();
        StdoutCapture capture;
        void* out = &answer;
        const bool failed = holder->GetTom(IID_KorTomInSession, &out) == E_FAIL;
        holder->Release();
        _exit(failed && out == nullptr ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvane_test
