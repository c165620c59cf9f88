// Automatic declaration: the component adapter on host objects.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <KorSession.h>

#include <string>

#include "KorTomCell.h"
#include "KorTomComponentAdapter.h"
#include "KorTomGlobals.h"
#include "KorTomInSession.h"
#include "TomCell.h"
#include "support/HostWorld.h"
#include "support/LibraryTest.h"
#include "support/StdoutCapture.h"
#include "support/TraceLines.h"

namespace kelvane_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The KorITomComponent interface of a host object, with one reference.
KorITomComponent* ComponentOf(KorHostObject* object) {
  void* out = nullptr;
  if (FAILED(object->QueryInterface(IID_KorITomComponent, &out))) return nullptr;
  return static_cast<KorITomComponent*>(static_cast<KorBaseUnknown*>(out));
}

// The identifier of a host object's declared cell (empty when none), looked
// up without a trace.
KorTomComponentId IdOf(KorHostObject* object) {
  KorTomComponentId id;
  KorITomComponent* component = ComponentOf(object);
  if (component == nullptr) return id;
  StdoutCapture quiet;
  KorTomComponentId found(component);
  component->Release();
  return found;
}

// The adapter glued to the cell `id` designates, or null.
void* BoundAdapter(const KorTomComponentId& id) {
  void* value = nullptr;
  KorTomComponentIdGlueSearch(id, IID_KorTomComponentAdapter, value);
  return value;
}

// Every test starts with a session open and the table's interface in table_.
class AdapterTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    OpenSession();
  }
  void TearDown() override {
    EndSessions();
    LibraryTest::TearDown();
  }

  void OpenSession() {
    ASSERT_NE(KorSession::Open(), nullptr);
    void* table = nullptr;
    ASSERT_EQ(KorTom::Acces(IID_KorTomInSession, &table), S_OK);
    table_ = static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(table));
  }
  // Ends every session, which empties the table.
  void EndSessions() {
    if (table_ != nullptr) table_->Release();
    table_ = nullptr;
    KorSession::EndAll();
  }
  void RestartSession() {
    EndSessions();
    OpenSession();
  }

  KorTomInSession* table_ = nullptr;
};

TEST_F(AdapterTest, StateZeroDeclaresTheObjectsOfTheFourClasses) {
  for (const char* className : {"ASMPRODUCT", "KorData", "TESTTYPE", "KorTomPointODT"}) {
    HostObject object(className);
    ASSERT_NE(object.get(), nullptr) << className;
    StdoutCapture capture;
    EXPECT_EQ(object.ChangeState(KorComponentCreated, KorComponentCreated), S_OK);
    EXPECT_THAT(TraceLines(capture.Text()),
                ElementsAre(Failed(" ! DeclaredInSession", "KorTomComponentId")))
        << className;
    KorTomComponentId id = IdOf(object.get());
    ASSERT_EQ(!id, 0) << className;
    EXPECT_EQ(KorTomIdentifierCell::Of(id)->LifeState(), 1);
    void* adapter = BoundAdapter(id);
    ASSERT_NE(adapter, nullptr) << className;
    EXPECT_EQ(static_cast<KorBaseUnknown*>(static_cast<IUnknown*>(adapter))->GetImpl(0),
              object.get());
    // Through an identifier the glued adapter is answered like any glued value.
    void* out = nullptr;
    EXPECT_EQ(id.QueryInterface(IID_KorTomComponentAdapter, &out), S_OK);
    EXPECT_EQ(out, adapter);
    static_cast<IUnknown*>(out)->Release();
    object.ChangeState(KorComponentCreated, KorComponentDeleted);
  }
}

TEST_F(AdapterTest, StateZeroAgainChangesNothing) {
  HostObject object("ASMPRODUCT");
  object.ChangeState(KorComponentCreated, KorComponentCreated);
  KorTomComponentId id = IdOf(object.get());
  void* adapter = BoundAdapter(id);
  StdoutCapture capture;
  EXPECT_EQ(object.ChangeState(KorComponentModified, KorComponentCreated), S_OK);
  EXPECT_THAT(capture.Text(), IsEmpty());
  EXPECT_EQ(IdOf(object.get()) == id, 1);
  EXPECT_EQ(BoundAdapter(id), adapter);
  object.ChangeState(KorComponentCreated, KorComponentDeleted);
}

TEST_F(AdapterTest, ObjectsThatAreNotComponentsAreLeftAlone) {
  HostObject object("KorNull");
  StdoutCapture capture;
  EXPECT_EQ(object.ChangeState(KorComponentCreated, KorComponentCreated), S_OK);
  EXPECT_EQ(object.ChangeState(KorComponentCreated, KorComponentDeleted), S_OK);
  EXPECT_THAT(capture.Text(), IsEmpty());
}

TEST_F(AdapterTest, StateTwoKillsTheBoundCellAndEndsTheGlue) {
  HostObject object("ASMPRODUCT");
  object.ChangeState(KorComponentCreated, KorComponentCreated);
  KorTomComponentId id = IdOf(object.get());
  EXPECT_EQ(object.ChangeState(KorComponentCreated, KorComponentDeleted), S_OK);
  EXPECT_EQ(KorTomIdentifierCell::Of(id)->LifeState(), -1);
  EXPECT_EQ(BoundAdapter(id), nullptr);
  EXPECT_EQ(object.get()->RefCount(), 1u) << "only the host's reference is left";
}

// Every declaration the adapter makes or finds is withdrawn by the next state
// 2, whatever ended the one before: a state 2, the end of the last session
// (R) or a withdrawal through the table (W). Each script runs on an object of
// each class; after every step the object is declared exactly when the last
// step was a 0, with the adapter glued to that cell and the cell's reference
// on the object, and not declared otherwise, with only the host's reference.
TEST_F(AdapterTest, EveryDeclarationIsWithdrawnByTheNextStateTwo) {
  const char* const scripts[] = {
      "020202",  // repeated cycles: the ended glue binds again
      "0R02",    // a restart, then the glue left on the killed cell moves
      "0R202",   // a restart, state 2 ends the glue, state 0 binds it again
      "0W02",    // a withdrawal, then the glue moves off the killed cell
      "0W20R02",  // all of them in a row
  };
  for (const char* className : {"ASMPRODUCT", "KorData", "TESTTYPE", "KorTomPointODT"}) {
    for (const char* script : scripts) {
      SCOPED_TRACE(std::string(className) + " " + script);
      HostObject object(className);
      KorTomComponentId previous;  // keeps the last declared cell in existence
      for (const char* step = script; *step != '\0'; ++step) {
        SCOPED_TRACE(std::string("after step ") + *step);
        StdoutCapture capture;
        switch (*step) {
          case '0': EXPECT_EQ(object.ChangeState(KorComponentCreated, KorComponentCreated), S_OK); break;
          case '2': EXPECT_EQ(object.ChangeState(KorComponentCreated, KorComponentDeleted), S_OK); break;
          case 'R': RestartSession(); break;
          case 'W': EXPECT_EQ(table_->RemoveFromSession(previous), S_OK); break;
        }
        // Only the adapter's look-up of an object not declared yet writes.
        if (*step == '0') {
          EXPECT_THAT(TraceLines(capture.Text()),
                      ElementsAre(Failed(" ! DeclaredInSession", "KorTomComponentId")));
        } else {
          EXPECT_THAT(capture.Text(), IsEmpty());
        }
        KorTomComponentId id = IdOf(object.get());
        if (*step == '0') {
          ASSERT_EQ(!id, 0);
          EXPECT_EQ(KorTomIdentifierCell::Of(id)->LifeState(), 1);
          void* adapter = BoundAdapter(id);
          ASSERT_NE(adapter, nullptr);
          EXPECT_EQ(static_cast<KorBaseUnknown*>(static_cast<IUnknown*>(adapter))->GetImpl(0),
                    object.get());
          // The glue is on this cell only: the cell declared before (killed
          // by now) has lost it.
          if (!previous == 0) {
            EXPECT_NE(previous, id);
            EXPECT_EQ(BoundAdapter(previous), nullptr);
          }
          EXPECT_EQ(object.get()->RefCount(), 2u);
          previous = id;
        } else {
          EXPECT_EQ(!id, 1);
          EXPECT_EQ(object.get()->RefCount(), 1u);
        }
      }
    }
  }
}

// The adapter binds again on the same condition as the first time: not to a
// cell that already carries a glue under IID_KorTomComponentAdapter. Its own
// glue still leaves the killed cell, and state 2 then kills nothing.
TEST_F(AdapterTest, TheGlueBindsAgainOnlyToACellWithoutAnAdaptersGlue) {
  HostObject object("KorData");
  object.ChangeState(KorComponentCreated, KorComponentCreated);
  KorTomComponentId first = IdOf(object.get());
  ASSERT_EQ(table_->RemoveFromSession(first), S_OK);
  ASSERT_NE(BoundAdapter(first), nullptr);

  KorITomComponent* component = ComponentOf(object.get());
  ASSERT_NE(component, nullptr);
  KorTomComponentId second;
  ASSERT_EQ(table_->DeclareInSession(component, second), S_OK);
  component->Release();
  int foreign = 0;
  KorTomComponentIdGlue glue;
  ASSERT_EQ(glue.Init(second, IID_KorTomComponentAdapter, &foreign), S_OK);

  StdoutCapture capture;
  EXPECT_EQ(object.ChangeState(KorComponentCreated, KorComponentCreated), S_OK);
  EXPECT_EQ(BoundAdapter(first), nullptr) << "the glue left the killed cell";
  EXPECT_EQ(BoundAdapter(second), &foreign);
  EXPECT_EQ(object.ChangeState(KorComponentCreated, KorComponentDeleted), S_OK);
  EXPECT_EQ(KorTomIdentifierCell::Of(second)->LifeState(), 1);
  EXPECT_THAT(capture.Text(), IsEmpty());
  glue.KillGlue();
  table_->RemoveFromSession(second);
}

TEST_F(AdapterTest, StateTwoWithoutABindingOrForOtherStatesDoesNothing) {
  HostObject object("KorData");
  StdoutCapture capture;
  EXPECT_EQ(object.ChangeState(KorComponentCreated, KorComponentDeleted), S_OK);
  EXPECT_EQ(object.ChangeState(KorComponentCreated, KorComponentModified), S_OK);
  EXPECT_EQ(object.ChangeState(KorComponentCreated, static_cast<ComponentState>(7)), S_OK);
  EXPECT_THAT(capture.Text(), IsEmpty());
  EXPECT_EQ(!IdOf(object.get()), 1);
}

TEST_F(AdapterTest, StateTwoAfterWithdrawalEndsTheGlueWithoutKillingAgain) {
  HostObject object("TESTTYPE");
  object.ChangeState(KorComponentCreated, KorComponentCreated);
  KorTomComponentId id = IdOf(object.get());
  EXPECT_EQ(table_->RemoveFromSession(id), S_OK);
  EXPECT_NE(BoundAdapter(id), nullptr) << "withdrawal leaves the adapter glued to the killed cell";
  EXPECT_EQ(object.ChangeState(KorComponentCreated, KorComponentDeleted), S_OK);
  EXPECT_EQ(BoundAdapter(id), nullptr);
}

TEST_F(AdapterTest, DestroyingABoundAdapterTakesItsGlueOffTheCell) {
  HostObject object("ASMPRODUCT");
  object.ChangeState(KorComponentCreated, KorComponentCreated);
  KorTomComponentId id = IdOf(object.get());
  table_->RemoveFromSession(id);  // the cell lets the object go; the glue stays
  object.Release();                // the object and its adapter go
  EXPECT_EQ(BoundAdapter(id), nullptr);
}

TEST_F(AdapterTest, WithoutATableNothingIsDeclared) {
  EndSessions();
  HostObject object("ASMPRODUCT");
  StdoutCapture capture;
  EXPECT_EQ(object.ChangeState(KorComponentCreated, KorComponentCreated), S_OK);
  EXPECT_THAT(TraceLines(capture.Text()),
              ElementsAre(Debug("NULL KorSession::GetPtrSession", "KorTomSession")));
}

// The host drops its last reference while the object is declared; the state
// change to 2 then releases the last outside reference by killing the cell.
TEST_F(AdapterTest, StateTwoMayReleaseTheLastOutsideReference) {
  HostObject object("ASMPRODUCT");
  object.ChangeState(KorComponentCreated, KorComponentCreated);
  KorHostObject* raw = object.get();
  KorTomComponentId id = IdOf(raw);
  object.Release();  // the cell's reference keeps the object alive
  EXPECT_EQ(KorChangeComponentState(raw, KorComponentCreated, KorComponentDeleted, nullptr), S_OK);
  EXPECT_EQ(KorTomIdentifierCell::Of(id)->LifeState(), -1);
}

// The same, with the adapter called as a runtime may call an extension:
// without a reference held on the object across the call (the stand-in
// runtime's KorChangeComponentState holds one). Killing the cell releases the
// object's last reference inside the call; the adapter still finishes it.
TEST_F(AdapterTest, StateTwoFinishesWhenTheCallerHoldsNothing) {
  HostObject object("ASMPRODUCT");
  object.ChangeState(KorComponentCreated, KorComponentCreated);
  KorHostObject* raw = object.get();
  KorTomComponentId id = IdOf(raw);
  auto* adapter = static_cast<KorTomComponentAdapter*>(static_cast<IUnknown*>(BoundAdapter(id)));
  ASSERT_NE(adapter, nullptr);
  object.Release();  // the cell's reference keeps the object alive
  EXPECT_EQ(adapter->ChangeComponentState(KorComponentCreated, KorComponentDeleted, nullptr), S_OK);
  EXPECT_EQ(KorTomIdentifierCell::Of(id)->LifeState(), -1);
  EXPECT_EQ(BoundAdapter(id), nullptr) << "the glue ended with the object";
}

TEST_F(AdapterTest, EndingTheLastSessionKillsAutomaticallyDeclaredCells) {
  HostObject object("ASMPRODUCT");
  object.ChangeState(KorComponentCreated, KorComponentCreated);
  KorTomComponentId id = IdOf(object.get());
  EndSessions();
  EXPECT_EQ(KorTomIdentifierCell::Of(id)->LifeState(), -1);
  EXPECT_EQ(object.get()->RefCount(), 1u);
}

}  // namespace
}  // namespace kelvane_test
