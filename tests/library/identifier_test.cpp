// Identifiers: copies and assignments join rings, never share links.

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

#include "TableFixture.h"

namespace kelvane_test {
namespace {

using IdentifierTest = TableTest;

// A component pointer never turns into a lookup by accident.
static_assert(!std::is_convertible<KorITomComponent*, KorTomComponentId>::value,
              "the constructor from a component is explicit");

TEST_F(IdentifierTest, EmptyIdentifiers) {
  KorTomComponentId a, b;
  EXPECT_EQ(!a, 1);
  EXPECT_EQ(a == b, 0) << "two empty identifiers are not equal";
  EXPECT_EQ(a != b, 1);
  EXPECT_EQ(a == a, 0);
  KorTomComponentId copy(a);
  EXPECT_EQ(!copy, 1);
  EXPECT_EQ(a.QueryInterface(IID_KorITomComponent, nullptr), E_FAIL);
}

TEST_F(IdentifierTest, CopiesJoinTheRingAtTheTailAndTheHeadMovesOn) {
  ComponentRef component;
  auto a = std::make_unique<KorTomComponentId>(Declare(component->First()));
  TomCell* cell = CellOf(*a);
  auto b = std::make_unique<KorTomComponentId>(*a);
  auto c = std::make_unique<KorTomComponentId>(*b);
  EXPECT_EQ(cell->FirstIdentifier(), a.get());
  EXPECT_EQ(*a == *b, 1);
  EXPECT_EQ(*b == *c, 1);
  EXPECT_EQ(*a != *c, 0);
  a.reset();
  EXPECT_EQ(cell->FirstIdentifier(), b.get());
  c.reset();
  EXPECT_EQ(cell->FirstIdentifier(), b.get());
  EXPECT_EQ(!*b, 0);
}

TEST_F(IdentifierTest, SelfAndSameCellAssignmentChangeNothing) {
  ComponentRef component;
  KorTomComponentId head = Declare(component->First());
  KorTomComponentId tail(head);
  TomCell* cell = CellOf(head);
  const KorTomComponentId& self = head;  // a self-assignment the compiler lets through
  head = self;
  head = tail;  // same cell: head keeps its place
  EXPECT_EQ(cell->FirstIdentifier(), &head);
  EXPECT_EQ(head == tail, 1);
}

TEST_F(IdentifierTest, AssigningMovesBetweenCellsAndEmptyDetaches) {
  ComponentRef one, two;
  KorTomComponentId onOne;
  ASSERT_EQ(table_->RegisterComponentId(one->First(), onOne), S_OK);  // created, not declared
  KorTomComponentId onTwo = Declare(two->First());
  EXPECT_EQ(onOne == onTwo, 0);

  // Leaving the created cell deletes it (its component is released) before
  // joining the other cell at its tail.
  onOne = onTwo;
  EXPECT_EQ(onOne == onTwo, 1);
  EXPECT_EQ(one->Refs(), 1u);
  EXPECT_EQ(CellOf(onTwo)->FirstIdentifier(), &onTwo);
  EXPECT_EQ(CellCount(), 1);

  onOne = KorTomComponentId();
  EXPECT_EQ(!onOne, 1);
  EXPECT_EQ(!onTwo, 0);
}

TEST_F(IdentifierTest, IdentifiersOfAKilledCellStayEqual) {
  ComponentRef component;
  KorTomComponentId a = Declare(component->First());
  KorTomComponentId b(a);
  CellOf(a)->KillCell();
  EXPECT_EQ(!a, 0);
  EXPECT_EQ(!b, 0);
  EXPECT_EQ(a == b, 1);
  KorITomComponent* out = component->First();
  EXPECT_EQ(b.GetComponent(&out), E_FAIL);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace kelvane_test
