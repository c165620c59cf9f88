// Automatic declaration: the component adapter on host objects.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <KorSession.h>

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

class AdapterTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    session_ = KorSession::Open();
    ASSERT_NE(session_, nullptr);
    void* table = nullptr;
    ASSERT_EQ(KorTom::Acces(IID_KorTomInSession, &table), S_OK);  // the current table
    table_ = static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(table));
  }
  void TearDown() override {
    table_->Release();
    LibraryTest::TearDown();
  }

  KorSession* session_ = nullptr;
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

  // The ended glue keeps its pair: a new state 0 declares again without
  // binding, and a state 2 after that kills nothing.
  StdoutCapture capture;
  object.ChangeState(KorComponentDeleted, KorComponentCreated);
  KorTomComponentId again = IdOf(object.get());
  ASSERT_EQ(!again, 0);
  EXPECT_EQ(BoundAdapter(again), nullptr);
  object.ChangeState(KorComponentCreated, KorComponentDeleted);
  EXPECT_EQ(KorTomIdentifierCell::Of(again)->LifeState(), 1);
  EXPECT_THAT(TraceLines(capture.Text()),
              ElementsAre(Failed(" ! DeclaredInSession", "KorTomComponentId")));
  table_->RemoveFromSession(again);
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
  KorSession::EndAll();
  table_->Release();
  table_ = nullptr;
  HostObject object("ASMPRODUCT");
  StdoutCapture capture;
  EXPECT_EQ(object.ChangeState(KorComponentCreated, KorComponentCreated), S_OK);
  EXPECT_THAT(TraceLines(capture.Text()),
              ElementsAre(Debug("NULL KorSession::GetPtrSession", "KorTomSession")));
  // Reopen so the fixture's teardown finds what it expects.
  ASSERT_NE(KorSession::Open(), nullptr);
  void* table = nullptr;
  ASSERT_EQ(KorTom::Acces(IID_KorTomInSession, &table), S_OK);
  table_ = static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(table));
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

TEST_F(AdapterTest, EndingTheLastSessionKillsAutomaticallyDeclaredCells) {
  HostObject object("ASMPRODUCT");
  object.ChangeState(KorComponentCreated, KorComponentCreated);
  KorTomComponentId id = IdOf(object.get());
  table_->Release();
  table_ = nullptr;
  KorSession::EndAll();
  EXPECT_EQ(KorTomIdentifierCell::Of(id)->LifeState(), -1);
  EXPECT_EQ(object.get()->RefCount(), 1u);
  ASSERT_NE(KorSession::Open(), nullptr);
  void* table = nullptr;
  ASSERT_EQ(KorTom::Acces(IID_KorTomInSession, &table), S_OK);
  table_ = static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(table));
}

}  // namespace
}  // namespace kelvane_test
