// Cells: their life apart from the component's stay in the table, and
// GetComponent.

#include <gtest/gtest.h>

#include "TableFixture.h"

namespace kelvane_test {
namespace {

using CellTest = TableTest;

TEST_F(CellTest, ADeclaredCellOutlivesItsIdentifiers) {
  ComponentRef component;
  TomCell* cell = nullptr;
  {
    KorTomComponentId id = Declare(component->First());
    cell = CellOf(id);
    EXPECT_EQ(cell->LifeState(), 1);
  }
  EXPECT_EQ(CellCount(), 1);
  EXPECT_EQ(component->Refs(), 2u) << "the cell still holds its component";
  KorTomComponentId again;
  EXPECT_EQ(table_->FindComponentId(component->Second(), again), S_OK);
  EXPECT_EQ(CellOf(again), cell);
  EXPECT_EQ(cell->LifeState(), 1);
  EXPECT_TRUE(cell->IsInHashTable());
}

TEST_F(CellTest, AKilledCellKeepsItsAttachmentsAndGoesWithTheLastOfThem) {
  ComponentRef component;
  KorTomComponentId first = Declare(component->First());
  KorTomComponentId second(first);
  KorTomComponentIdGlue glue;
  ASSERT_EQ(glue.Init(first, IID_TestSecond, component.get()), S_OK);
  TomCell* cell = CellOf(first);

  cell->KillCell();
  EXPECT_EQ(cell->LifeState(), -1);
  EXPECT_FALSE(cell->IsInHashTable());
  EXPECT_EQ(cell->Flags() & 12, 12);
  EXPECT_EQ(CellCount(), 0);
  EXPECT_EQ(component->Refs(), 1u) << "the component is released at once";
  KorITomComponent* out = component->First();
  EXPECT_EQ(second.GetComponent(&out), E_FAIL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(first == second, 1);

  // The glue alone keeps the killed cell: once both identifiers are gone it is
  // still glued and still found through an identifier it gives.
  first = KorTomComponentId();
  second = KorTomComponentId();
  void* value = nullptr;
  EXPECT_EQ(glue.GetValue(value), S_OK);
  KorTomComponentId fromGlue;
  glue.GetComponentId(fromGlue);
  EXPECT_EQ(CellOf(fromGlue), cell);
  fromGlue = KorTomComponentId();
  glue.KillGlue();  // the last attachment: the cell deletes itself (leak-checked)
  EXPECT_EQ(glue.GetValue(value), E_FAIL);
}

TEST_F(CellTest, ACreatedCellGoesWithItsLastIdentifierAndReleasesItsComponent) {
  ComponentRef component;
  {
    KorTomComponentId id;
    ASSERT_EQ(table_->RegisterComponentId(component->First(), id), S_OK);
    EXPECT_EQ(CellOf(id)->LifeState(), 0);
    EXPECT_EQ(component->Refs(), 2u);
    // Killing a created cell does nothing at all.
    CellOf(id)->KillCell();
    EXPECT_EQ(CellOf(id)->LifeState(), 0);
    EXPECT_EQ(CellCount(), 1);
  }
  EXPECT_EQ(CellCount(), 0) << "it took itself out of the table";
  EXPECT_EQ(component->Refs(), 1u);
  EXPECT_EQ(component->AddRefs(), 1);
  EXPECT_EQ(component->Releases(), 1);
}

TEST_F(CellTest, GetComponentHandsOutOneReferenceOnlyWhenAsked) {
  ComponentRef component;
  KorTomComponentId id = Declare(component->Second());
  KorITomComponent* out = nullptr;
  EXPECT_EQ(id.GetComponent(&out), S_OK);
  EXPECT_EQ(out, component->Second()) << "the pointer the component was declared with";
  EXPECT_EQ(component->Refs(), 3u);
  out->Release();
  EXPECT_EQ(id.GetComponent(nullptr), S_OK);
  EXPECT_EQ(component->Refs(), 2u);

  KorTomComponentId empty;
  out = component->First();
  EXPECT_EQ(empty.GetComponent(&out), E_FAIL);
  EXPECT_EQ(out, nullptr);
}

TEST_F(CellTest, GetComponentWithoutAnImplementationFailsAndChangesNothing) {
  ComponentRef component;
  KorTomComponentId id = Declare(component->First());
  component->SetNullImpl(true);
  KorITomComponent* out = component->First();
  EXPECT_EQ(id.GetComponent(&out), E_FAIL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CellOf(id)->LifeState(), 1);
  EXPECT_TRUE(CellOf(id)->IsInHashTable());
  EXPECT_EQ(component->Refs(), 2u);
  component->SetNullImpl(false);
  EXPECT_EQ(id.GetComponent(nullptr), S_OK);
}

TEST_F(CellTest, GetComponentOfADeadComponentKillsTheCell) {
  ComponentRef component;
  KorTomComponentId id = Declare(component->First());
  component->MakeDead();
  EXPECT_EQ(id.GetComponent(nullptr), E_FAIL);
  EXPECT_EQ(CellOf(id)->LifeState(), -1);
  EXPECT_EQ(CellCount(), 0);
  EXPECT_EQ(component->Refs(), 1u);
  const int calls = component->Calls();
  EXPECT_EQ(id.GetComponent(nullptr), E_FAIL);
  EXPECT_EQ(component->Calls(), calls) << "the second call does not reach the component";
}

TEST_F(CellTest, OverItsLifeTheComponentGetsOneAddRefAndOneReleaseFromItsCell) {
  ComponentRef component;
  {
    KorTomComponentId id = Declare(component->First());
    KorTomComponentId more;
    table_->DeclareInSession(component->Second(), more);  // same cell again
    CellOf(id)->KillCell();
    CellOf(id)->KillCell();
  }
  EXPECT_EQ(component->AddRefs(), 1);
  EXPECT_EQ(component->Releases(), 1);
}

// A component that holds an identifier of its own cell: releasing it runs its
// destructor, which drops the cell's last attachment while the cell is still
// killing itself.
TEST_F(CellTest, KillingACellWhoseComponentHoldsItsLastIdentifier) {
  TestComponent* component = TestComponent::Make();
  auto* held = new KorTomComponentId(Declare(component->First()));
  component->OnDestroy([held] { delete held; });
  component->Release();  // the cell holds the only reference now
  TomCell* cell = CellOf(*held);
  ASSERT_EQ(cell->FirstIdentifier(), held);
  cell->KillCell();  // deletes the component, its identifier and the cell
  EXPECT_EQ(TestComponent::Live(), 0);
  EXPECT_EQ(CellCount(), 0);
}

}  // namespace
}  // namespace kelvane_test
