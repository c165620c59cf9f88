// The typed hash table of cells and its key and equality functions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "KorHashTabTomCell.h"
#include "TableFixture.h"
#include "support/StdoutCapture.h"
#include "support/TraceLines.h"

namespace kelvane_test {
namespace {

using ::testing::ElementsAre;

TEST(CellHash, IsTheImplementationAddressShiftedBy5AndTruncated) {
  EXPECT_EQ(HashInSession(nullptr), 0u);
  EXPECT_EQ(HashKeyTomCell_InSession(nullptr), 0u);
  // Shifting right by 5 divides by 32, so 64 gives 2. The high address, 2^37 + 64, gives 2^32 + 2,
  // and cutting that to 32 bits leaves 2 as well: different addresses may share a hash.
  PlacedComponent low(64), high((std::uintptr_t{1} << 37) + 64), none(0);
  EXPECT_EQ(HashInSession(&low), 2u);
  EXPECT_EQ(HashInSession(&high), 2u);
  EXPECT_EQ(HashInSession(&none), 0u);
  TomCell_InSession empty(nullptr, nullptr);
  EXPECT_EQ(HashKeyTomCell_InSession(&empty), 0u);
}

TEST(CellHash, AllInterfacePointersOfOneComponentHashAndCompareAlike) {
  ComponentRef component, other;
  EXPECT_EQ(HashInSession(component->First()), HashInSession(component->Second()));
  // The first two cells hold different interface pointers of one component, the third a pointer of
  // another component.
  TomCell_InSession first(component->First(), nullptr), second(component->Second(), nullptr);
  TomCell_InSession third(other->First(), nullptr);
  EXPECT_EQ(HashKeyTomCell_InSession(&second), HashInSession(component->First()));
  EXPECT_EQ(CompareTomCell_InSession(&first, &second), 0);
  EXPECT_EQ(CompareTomCell_InSession(&first, &first), 0);
  EXPECT_EQ(CompareTomCell_InSession(&first, &third), 1);
}

// The comparison has three results: 0 for the same component, 1 for different ones and -1 when a
// cell or its component is missing. Each -1 here also writes one trace line.
TEST(CellHash, CompareReportsMissingCellsAndComponents) {
  ComponentRef component;
  TomCell_InSession empty(nullptr, nullptr), full(component->First(), nullptr);
  StdoutCapture capture;
  EXPECT_EQ(CompareTomCell_InSession(&empty, &empty), -1) << "not even equal to itself";
  EXPECT_EQ(CompareTomCell_InSession(&full, nullptr), -1);
  EXPECT_EQ(CompareTomCell_InSession(nullptr, &full), -1);
  EXPECT_THAT(TraceLines(capture.Text()),
              ElementsAre(Debug("TomCell_InSession", "KorHashTabTomCell"),
                          Debug("TomCell_InSession", "KorHashTabTomCell"),
                          Debug("TomCell_InSession", "KorHashTabTomCell")));
}

TEST(CellHashTable, ForwardsToItsTable) {
  ComponentRef one, two;
  TomCell_InSession a(one->First(), nullptr), b(two->First(), nullptr);
  KorHashTabTomCell table(HashKeyTomCell_InSession, CompareTomCell_InSession, 256);
  EXPECT_EQ(table.Insert(&a), 1);
  EXPECT_EQ(table.Insert(&b), 1);
  EXPECT_EQ(table.Size(), 2);

  int bucket = -1, position = -1;
  // The look-up takes the hash value itself as its key, not a cell, and sets bucket and position
  // by reference.
  EXPECT_EQ(table.KeyLocatePosition(static_cast<int>(HashInSession(two->First())), bucket, position),
            &b);
  int walkBucket = 0, walkPosition = 0, seen = 0;
  while (table.Next(walkBucket, walkPosition) != nullptr) ++seen;
  EXPECT_EQ(seen, 2);
  KorHashCodeIter iter = table.CreateIterator();
  iter.Next();
  // The order of the cells follows from their components' addresses, so either one may come first.
  EXPECT_TRUE(table[iter] == &a || table[iter] == &b);

  KorHashTabTomCell copy(table);
  EXPECT_EQ(copy == table, 1);
  // Removing from the copy must leave the original with both cells, which is what makes the two
  // unequal below.
  EXPECT_EQ(copy.Remove(&a), &a);
  EXPECT_EQ(copy.Remove(&a), nullptr);
  EXPECT_EQ(copy != table, 1);
  copy = table;
  EXPECT_EQ(copy == table, 1);
  const KorHashTabTomCell& self = copy;
  copy = self;
  EXPECT_EQ(copy.Size(), 2);
}

// A table made with functions of the caller's own keys and compares cells
// by those, not by the session's.
int customHashes = 0;
int customCompares = 0;
// One constant hash makes all cells collide, so only the comparison can tell them apart.
unsigned CustomHash(TomCell*) {
  ++customHashes;
  return 7;
}
int CustomCompare(TomCell* a, TomCell* b) {
  ++customCompares;
  return a == b ? 0 : 1;
}

TEST(CellHashTable, CallsTheFunctionsItWasMadeWith) {
  ComponentRef one, two;
  TomCell_InSession a(one->First(), nullptr), b(two->First(), nullptr);
  KorHashTabTomCell table(CustomHash, CustomCompare, 256);
  // The counters are shared globals, zeroed after the table is built so that only the calls below
  // count.
  customHashes = 0;
  customCompares = 0;
  EXPECT_EQ(table.Insert(&a), 1);
  EXPECT_EQ(table.Insert(&b), 1);
  EXPECT_EQ(customHashes, 2);
  int bucket = -1, position = -1;
  // Both cells have the key 7, so the test accepts either. The look-up calls no hash function: the
  // count goes from 2 to 3 through Locate alone.
  EXPECT_NE(table.KeyLocatePosition(7, bucket, position), nullptr);
  EXPECT_EQ(table.Table().Locate(&b), &b);
  EXPECT_EQ(customHashes, 3);
  EXPECT_GT(customCompares, 0);
  EXPECT_EQ(table.Remove(&a), &a);
  EXPECT_EQ(customHashes, 4);
  EXPECT_EQ(table.Size(), 1);
}

}  // namespace
}  // namespace kelvane_test
