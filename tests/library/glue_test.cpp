// Glue records: gluing order, storage rules and results.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TableFixture.h"
#include "support/StdoutCapture.h"
#include "support/TraceLines.h"

namespace kelvane_test {
namespace {

using GlueTest = TableTest;
using ::testing::ElementsAre;

// The two IIDs differ in their last byte alone, 8 against 9, so a search that compared less than
// the whole IID would take one for the other.
IID kX = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
IID kY = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
// Only the addresses serve, as two distinct non-null values to glue; the integers are not read.
int valueA, valueB;

TEST_F(GlueTest, ANewGlueIsUnset) {
  KorTomComponentIdGlue glue;
  EXPECT_EQ(!glue, 1);
  // Starts non-null, so the nullptr checked below shows that a failing GetValue still writes its
  // output.
  void* value = &valueA;
  EXPECT_EQ(glue.GetValue(value), E_FAIL);
  EXPECT_EQ(value, nullptr);
  ComponentRef component;
  KorTomComponentId id = Declare(component->First());
  EXPECT_EQ(glue.GetComponentId(id), S_OK);
  EXPECT_EQ(!id, 1) << "an unglued glue empties the identifier";
}

// Two glues may share a cell and an IID: the second Init is not refused, but its value stays
// hidden until the first glue leaves the ring.
TEST_F(GlueTest, TheEarliestGluedWinsAndACopyOfTheIidMatches) {
  ComponentRef component;
  KorTomComponentId id = Declare(component->First());
  KorTomComponentIdGlue a, b;
  ASSERT_EQ(a.Init(id, kX, &valueA), S_OK);
  ASSERT_EQ(b.Init(id, kX, &valueB), S_OK);
  // Lies at another address than kX, so the match has to come from the contents of the IID.
  const IID copy = kX;
  void* value = nullptr;
  EXPECT_EQ(KorTomComponentIdGlueSearch(id, copy, value), S_OK);
  EXPECT_EQ(value, &valueA);
  a.KillGlue();
  EXPECT_EQ(KorTomComponentIdGlueSearch(id, kX, value), S_OK);
  EXPECT_EQ(value, &valueB);
  // The value still holds &valueB from the search before, so the null that follows shows a miss
  // clearing it.
  EXPECT_EQ(KorTomComponentIdGlueSearch(id, kY, value), E_FAIL);
  EXPECT_EQ(value, nullptr);
}

TEST_F(GlueTest, NullValues) {
  ComponentRef component;
  KorTomComponentId id = Declare(component->First());
  KorTomComponentIdGlue glue;
  ASSERT_EQ(glue.Init(id, kX, nullptr), S_OK);
  EXPECT_EQ(!glue, 1) << "a glue without a value reads as unset, glued or not";
  void* value = &valueA;
  // S_OK with a null value means found; a miss gives E_FAIL with the same null. Only the result
  // code tells them apart.
  EXPECT_EQ(KorTomComponentIdGlueSearch(id, kX, value), S_OK);
  EXPECT_EQ(value, nullptr);
}

TEST_F(GlueTest, SearchResults) {
  ComponentRef component;
  KorTomComponentId id = Declare(component->First());
  KorTomComponentId empty;
  void* value = &valueA;
  EXPECT_EQ(KorTomComponentIdGlueSearch(empty, kX, value), E_FAIL);
  EXPECT_EQ(value, &valueA) << "an empty identifier leaves the value as it was";
  EXPECT_EQ(KorTomComponentIdGlueSearch(id, kX, value), E_FAIL);
  EXPECT_EQ(value, nullptr) << "a cell without glues clears it";
}

TEST_F(GlueTest, KillGlueKeepsThePair) {
  ComponentRef component;
  KorTomComponentId id = Declare(component->First());
  KorTomComponentIdGlue glue;
  glue.Init(id, kX, &valueA);
  glue.KillGlue();
  // The negation looks at the stored value and not at the ring, so a killed glue still reads as
  // set.
  EXPECT_EQ(!glue, 0);
  void* value = nullptr;
  // The value is written even though the call fails: E_FAIL says the glue is on no cell, &valueA
  // is what it kept.
  EXPECT_EQ(glue.GetValue(value), E_FAIL);
  EXPECT_EQ(value, &valueA);
  EXPECT_EQ(KorTomComponentIdGlueSearch(id, kX, value), E_FAIL);
  // It can be glued again.
  EXPECT_EQ(glue.Init(id, kY, &valueB), S_OK);
  EXPECT_EQ(KorTomComponentIdGlueSearch(id, kY, value), S_OK);
  EXPECT_EQ(value, &valueB);
}

TEST_F(GlueTest, InitWithAnEmptyIdentifierChangesNothing) {
  ComponentRef component;
  KorTomComponentId id = Declare(component->First());
  KorTomComponentIdGlue glue;
  glue.Init(id, kX, &valueA);
  // The refusal must come before the glue leaves its present cell, or the search below would no
  // longer find &valueA.
  EXPECT_EQ(glue.Init(KorTomComponentId(), kY, &valueB), E_FAIL);
  void* value = nullptr;
  EXPECT_EQ(KorTomComponentIdGlueSearch(id, kX, value), S_OK);
  EXPECT_EQ(value, &valueA);
}

TEST_F(GlueTest, InitOnAnotherCellLeavesTheFirst) {
  ComponentRef one, two;
  KorTomComponentId onTwo = Declare(two->First());
  KorTomComponentIdGlue glue;
  {
    KorTomComponentId onOne = Declare(one->First());
    glue.Init(onOne, kX, &valueA);
    CellOf(onOne)->KillCell();
  }
  // The killed first cell is held by the glue alone; moving the glue deletes it.
  EXPECT_EQ(glue.Init(onTwo, kX, &valueB), S_OK);
  void* value = nullptr;
  EXPECT_EQ(KorTomComponentIdGlueSearch(onTwo, kX, value), S_OK);
  EXPECT_EQ(value, &valueB);
  // The one reference left is the test's own.
  EXPECT_EQ(one->Refs(), 1u);
}

TEST_F(GlueTest, AGlueOnABrokenRingReportsAndInitFails) {
  ComponentRef component;
  KorTomComponentId id = Declare(component->First());
  KorTomComponentIdGlue first, second;
  first.Init(id, kX, &valueA);
  // Break the cell's glue ring: its head loses its previous link.
  KorTomComponentIdGlue* head = const_cast<KorTomComponentIdGlue*>(CellOf(id)->FirstGlue());
  // A glue alone in its ring is its own previous, which is why the repair below writes head back.
  // Init needs this link to join at the tail.
  KorTomGlueRing::Previous(*head) = nullptr;
  StdoutCapture capture;
  EXPECT_EQ(second.Init(id, kY, &valueB), E_FAIL);
  EXPECT_THAT(TraceLines(capture.Text()), ElementsAre(Debug("ItfPrev", "KorTomComponentIdGlue")));
  // Repair, so that the teardown detaches cleanly.
  KorTomGlueRing::Previous(*head) = head;
}

TEST_F(GlueTest, AGlueCannotLiveOnTheFreeStore) {
  // The class's operator new gives null, and a non-throwing one that does so makes the new
  // expression skip the constructor.
  EXPECT_EQ(new KorTomComponentIdGlue, nullptr);
  KorTomComponentIdGlue::operator delete(nullptr);
}

}  // namespace
}  // namespace kelvane_test
