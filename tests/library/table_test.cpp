// The table object: finding and making cells, declaring, emptying.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "CellSearch.h"
#include "KorTomInSession.h"
#include "TableFixture.h"
#include "support/StdoutCapture.h"
#include "support/TraceLines.h"

namespace kelvane_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using HandleRing = AttachmentRing<KorTomHandleRing>;

using KelvaneTableTest = TableTest;

TEST_F(KelvaneTableTest, FindingBeforeAnyDeclarationAnswersAnEmptyIdentifier) {
  ComponentRef component;
  KorTomComponentId id;
  EXPECT_EQ(table_->FindComponentId(component->First(), id), S_OK);
  EXPECT_EQ(!id, 1);
  EXPECT_EQ(table_->CellTable(), nullptr) << "a lookup never makes the table of cells";
  EXPECT_EQ(component->Calls(), 0) << "without a table of cells the component is not even hashed";
  Declare(component->First());
  EXPECT_NE(table_->CellTable(), nullptr);
  EXPECT_EQ(component->Calls(), 1) << "the first declaration hashes once, to insert";
}

TEST_F(KelvaneTableTest, OneComponentDeclaredThroughTwoPointersHasOneCell) {
  ComponentRef component;
  KorTomComponentId first = Declare(component->First());
  KorTomComponentId second = Declare(component->Second());
  EXPECT_EQ(first == second, 1);
  EXPECT_EQ(CellCount(), 1);
  EXPECT_EQ(component->AddRefs(), 1);
}

TEST_F(KelvaneTableTest, DeclaringWithAnIdentifierOfAnotherCellMovesIt) {
  ComponentRef one, two;
  KorTomComponentId id = Declare(one->First());
  TomCell* first = CellOf(id);
  EXPECT_EQ(table_->DeclareInSession(two->First(), id), S_OK);
  EXPECT_NE(CellOf(id), first);
  EXPECT_EQ(first->FirstIdentifier(), nullptr);
  EXPECT_EQ(CellCount(), 2) << "the first cell is declared and stays";
}

// Implementation addresses 2^37 apart hash alike.
TEST_F(KelvaneTableTest, ComponentsInOneBucketAreEachFoundAgain) {
  PlacedComponent low(0x1000), high((std::uintptr_t{1} << 37) + 0x1000);
  ASSERT_EQ(HashInSession(&low), HashInSession(&high));
  KorTomComponentId idLow = Declare(&low), idHigh = Declare(&high);
  EXPECT_EQ(idLow == idHigh, 0);
  KorTomComponentId found;
  EXPECT_EQ(table_->FindComponentId(&high, found), S_OK);
  EXPECT_EQ(found == idHigh, 1);
  EXPECT_EQ(table_->FindComponentId(&low, found), S_OK);
  EXPECT_EQ(found == idLow, 1);
  table_->ClearTable();  // the placed components must outlive their cells' references
}

TEST_F(KelvaneTableTest, NullComponents) {
  ComponentRef component;
  KorTomComponentId id = Declare(component->First());
  const KorTomComponentId before(id);
  StdoutCapture capture;
  EXPECT_EQ(table_->DeclareInSession(nullptr, id), E_FAIL);
  EXPECT_EQ(id == before, 1) << "left as it was";
  EXPECT_EQ(table_->FindComponentId(nullptr, id), E_FAIL);
  EXPECT_EQ(!id, 1) << "emptied";
  EXPECT_THAT(TraceLines(capture.Text()), ElementsAre(Debug("NULL Register ComponentId", "Kelvane"),
                                                      Debug("NULL RegisterComponentId", "Kelvane")));
}

TEST_F(KelvaneTableTest, AWithdrawnComponentDeclaredAgainGetsANewCell) {
  ComponentRef component;
  KorTomComponentId old = Declare(component->First());
  CellOf(old)->KillCell();
  KorTomComponentId fresh = Declare(component->First());
  EXPECT_EQ(fresh == old, 0);
  EXPECT_EQ(CellOf(old)->LifeState(), -1) << "old identifiers stay on the killed cell";
  EXPECT_EQ(CellOf(fresh)->LifeState(), 1);
  EXPECT_EQ(CellCount(), 1);
}

// A lookup compares the searched component with the cells of its own bucket
// only: components whose GetImpl(0) is null share bucket 0, and a lookup of
// one that is not declared compares it with the three declared there, not
// with the components declared in the buckets after it.
TEST_F(KelvaneTableTest, ALookupComparesOnlyTheCellsOfItsBucket) {
  std::vector<std::unique_ptr<ComponentRef>> spread;
  for (int i = 0; i < 64; ++i) {
    spread.push_back(std::make_unique<ComponentRef>());
    Declare((*spread.back())->First());
  }
  ComponentRef a, b, c, searched;
  for (const ComponentRef* null : {&a, &b, &c, &searched}) (*null)->SetNullImpl(true);
  Declare(a->First());
  Declare(b->First());
  Declare(c->First());
  // The cells of the searched component's bucket: the three of hash 0, and
  // any of the spread ones whose address happens to fall into it.
  int inBucket = 0;
  int bucket = 0;
  int position = 0;
  ASSERT_NE(table_->CellTable()->KeyLocatePosition(0, bucket, position), nullptr);
  const int wanted = bucket;
  int walk = 0;
  for (const TomCell* cell = table_->CellTable()->Next(bucket, walk);
       cell != nullptr && bucket == wanted; cell = table_->CellTable()->Next(bucket, walk))
    ++inBucket;
  ASSERT_GE(inBucket, 3);
  const int before = searched->Received().isEqual;
  KorTomComponentId id;
  EXPECT_EQ(table_->FindComponentId(searched->First(), id), S_OK);
  EXPECT_EQ(!id, 1);
  EXPECT_EQ(searched->Received().isEqual - before, inBucket) << "compares beyond its bucket";
  table_->ClearTable();  // before the components go: their cells hold them
}

// A cell that RegisterComponentId made and nothing declared is found by
// FindComponentId, and by neither lookup that wants a declared cell: the
// identifier constructor's (LocateDeclaredFresh) and a table handle's
// (LocateDeclared). Wherever the cell lies: at the head of its bucket, behind
// a declared cell of the same hash, met by a search that a change of the
// table in the lookup's hash sent the careful way, or in the making (the
// lookups run inside the AddRef that a declaration's new cell takes).
enum class CreatedLies { kAtTheHead, kBehindAnother, kAfterAChange, kInTheMaking };
struct CreatedCase {
  const char* name;
  CreatedLies where;
};
const CreatedCase kCreatedCases[] = {
    {"AtTheHead", CreatedLies::kAtTheHead},
    {"BehindAnother", CreatedLies::kBehindAnother},
    {"AfterAChange", CreatedLies::kAfterAChange},
    {"InTheMaking", CreatedLies::kInTheMaking},
};

class CreatedCellTest : public TableTest, public ::testing::WithParamInterface<CreatedCase> {
 protected:
  // The three lookups of `component`, through its second pointer; `created`
  // is the cell FindComponentId must find (null: the cell in the making).
  void Lookups(TestComponent* component, CreatedLies where, const TomCell* created) {
    // For kAfterAChange, each lookup's hash declares and withdraws another
    // component first.
    const auto arm = [&] {
      if (where != CreatedLies::kAfterAChange) return;
      component->OnNext(TestComponent::Call::GetImpl, [this](const KorBaseUnknown*) {
        ComponentRef passing;
        KorTomComponentId id = Declare(passing->First());
        EXPECT_EQ(table_->RemoveComponentId(id), S_OK);
      });
    };
    arm();
    KorTomComponentId fresh;
    EXPECT_FALSE(table_->LocateDeclaredFresh(component->Second(), fresh));
    EXPECT_EQ(!fresh, 1) << "the identifier constructor's lookup found a cell not declared";
    EXPECT_FALSE(component->HookArmed());
    arm();
    KorTomComponentId viaHandle;
    EXPECT_EQ(table_->LocateDeclared(component->Second(), viaHandle), S_OK);
    EXPECT_EQ(!viaHandle, 1) << "a handle's lookup found a cell not declared";
    EXPECT_FALSE(component->HookArmed());
    arm();
    KorTomComponentId found;
    EXPECT_EQ(table_->FindComponentId(component->Second(), found), S_OK);
    ASSERT_NE(CellOf(found), nullptr) << "FindComponentId finds the cell";
    if (created != nullptr) {
      EXPECT_EQ(CellOf(found), created);
    }
    EXPECT_EQ(CellOf(found)->LifeState(), 0);
    EXPECT_FALSE(component->HookArmed());
  }
};

TEST_P(CreatedCellTest, OnlyFindComponentIdFindsACellNotDeclared) {
  const CreatedLies where = GetParam().where;
  // Null implementations: the components hash alike, into one bucket, which
  // the stand-in collection answers newest first.
  ComponentRef component, first, later;
  component->SetNullImpl(true);
  first->SetNullImpl(true);
  later->SetNullImpl(true);
  Declare(first->First());
  if (where == CreatedLies::kInTheMaking) {
    KorTomComponentId declared;
    component->OnNext(TestComponent::Call::AddRef, [&](const KorBaseUnknown*) {
      Lookups(component.get(), where, nullptr);
    });
    EXPECT_EQ(table_->DeclareInSession(component->First(), declared), S_OK);
    EXPECT_FALSE(component->HookArmed()) << "the new cell's AddRef never ran";
    EXPECT_EQ(CellOf(declared)->LifeState(), 1);
    return;
  }
  KorTomComponentId registered;
  ASSERT_EQ(table_->RegisterComponentId(component->First(), registered), S_OK);
  ASSERT_EQ(CellOf(registered)->LifeState(), 0);
  if (where == CreatedLies::kBehindAnother) Declare(later->First());
  Lookups(component.get(), where, CellOf(registered));
  EXPECT_EQ(CellOf(registered)->LifeState(), 0);
  EXPECT_EQ(component->Refs(), 2u) << "the host's and the created cell's";
}

INSTANTIATE_TEST_SUITE_P(Places, CreatedCellTest, ::testing::ValuesIn(kCreatedCases), CaseName());

TEST_F(KelvaneTableTest, AnswersOnlyKorTomInSession) {
  const IID copy = IID_KorTomInSession;
  void* out = nullptr;
  ASSERT_EQ(table_->QueryInterface(copy, &out), S_OK);
  ASSERT_NE(out, nullptr);
  static_cast<KorBaseUnknown*>(out)->Release();
  out = table_;
  EXPECT_EQ(table_->QueryInterface(IID_KorTomCell, &out), E_FAIL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(table_->QueryInterface(IID_IUnknown, &out), E_FAIL);
  EXPECT_STREQ(table_->IsA(), "Kelvane");
  EXPECT_EQ(table_->IsAKindOf("Kelvane"), 1);
  EXPECT_EQ(table_->IsAKindOf("KorBaseUnknown"), 1);
  EXPECT_EQ(table_->IsAKindOf("KorTomSession"), 0);
}

TEST_F(KelvaneTableTest, EmptyingKillsEveryCellAndLeavesTheTableUsable) {
  ComponentRef kept, dropped;
  KorTomComponentId keptId = Declare(kept->First());
  Declare(dropped->First());
  table_->ClearTable();
  EXPECT_EQ(table_->CellTable(), nullptr);
  EXPECT_EQ(CellOf(keptId)->LifeState(), -1);
  EXPECT_EQ(kept->Refs(), 1u);
  EXPECT_EQ(dropped->Refs(), 1u) << "the unheld cell was deleted and released its component";
  KorTomComponentId again = Declare(kept->First());
  EXPECT_EQ(again == keptId, 0);
  EXPECT_EQ(CellCount(), 1);
}

TEST_F(KelvaneTableTest, EmptyingForgetsACellThatIsNotDeclared) {
  ComponentRef component;
  KorTomComponentId id;
  ASSERT_EQ(table_->RegisterComponentId(component->First(), id), S_OK);
  table_->ClearTable();  // must end although the kill leaves a created cell alone
  EXPECT_EQ(CellOf(id)->LifeState(), 0);
  EXPECT_FALSE(CellOf(id)->IsInHashTable());
  EXPECT_EQ(component->Refs(), 2u);
  id = KorTomComponentId();  // its last identifier: the created cell goes
  EXPECT_EQ(component->Refs(), 1u);
}

// Components whose destructors drop the last identifier of their own cell
// while the table empties itself.
TEST_F(KelvaneTableTest, EmptyingSurvivesComponentsThatDropTheirOwnCells) {
  for (int i = 0; i < 8; ++i) {
    TestComponent* component = TestComponent::Make();
    auto* held = new KorTomComponentId(Declare(component->First()));
    component->OnDestroy([held] { delete held; });
    component->Release();
  }
  table_->ClearTable();
  EXPECT_EQ(TestComponent::Live(), 0);
}

TEST_F(KelvaneTableTest, EmptyingDetachesHandlesWithoutNotification) {
  KorTom handle;
  ASSERT_EQ(HandleRing::Set(handle, table_, 1), S_OK);
  table_->ClearTable();
  EXPECT_EQ(handle.Table(), nullptr);
  EXPECT_EQ(table_->RefCount(), 1u) << "the table did not release itself";
}

TEST_F(KelvaneTableTest, TheLastHandleLeavingEmptiesAndReleasesTheTable) {
  ComponentRef component;
  KorTomComponentId id = Declare(component->First());
  KorTom handle;
  HandleRing::Set(handle, table_, 1);
  HandleRing::Set(handle, nullptr, 1);
  table_ = nullptr;  // released itself
  EXPECT_EQ(CellOf(id)->LifeState(), -1);
  EXPECT_EQ(component->Refs(), 1u);
}

// A component destructor that runs in the emptying declares a component
// whose cell lands in a bucket the emptying has passed already: that cell is
// killed as well.
TEST_F(KelvaneTableTest, EmptyingKillsCellsDeclaredMeanwhile) {
  ComponentRef late;
  KorTomComponentId lateId;
  for (int i = 0; i < 64; ++i) {
    TestComponent* component = TestComponent::Make();
    Declare(component->First());
    if (i == 0) component->OnDestroy([&] { lateId = Declare(late->First()); });
    component->Release();
  }
  table_->ClearTable();
  ASSERT_EQ(!lateId, 0) << "the destructor ran in the emptying";
  EXPECT_EQ(CellOf(lateId)->LifeState(), -1);
  EXPECT_EQ(late->Refs(), 1u);
  EXPECT_EQ(table_->CellTable(), nullptr);
}

// The walk steps are counted by the stand-in runtime's test builds alone; built
// against an installed runtime, the two tests below are left out.
#ifdef KOR_HASH_TABLE_TEST_SWITCHES
// Components whose GetImpl(0) is null all hash to 0: 4,096 of them share one
// bucket, and one lookup of the one declared first, which the walk reaches
// last, costs a few walk steps per cell of the bucket, not one walk from the
// bucket's head per cell.
TEST_F(KelvaneTableTest, ALookupInABucketOf4096CellsIsLinear) {
  constexpr int kCells = 4096;
  std::vector<std::unique_ptr<ComponentRef>> components;
  for (int i = 0; i < kCells; ++i) {
    components.push_back(std::make_unique<ComponentRef>());
    (*components.back())->SetNullImpl(true);
    Declare((*components.back())->First());
  }
  ASSERT_EQ(CellCount(), kCells);
  TestComponent* first = components.front()->get();
  const std::uint64_t before = table_->CellTable()->Table().WalkSteps();
  KorTomComponentId found;
  ASSERT_EQ(table_->FindComponentId(first->Second(), found), S_OK);
  const std::uint64_t walked = table_->CellTable()->Table().WalkSteps() - before;
  ASSERT_EQ(!found, 0);
  EXPECT_EQ(CellOf(found)->Component(), first->First());
  std::cout << "[ figures  ] one lookup in a bucket of " << kCells << " cells: " << walked
            << " walk steps\n";
  EXPECT_LE(walked, std::uint64_t{4} * kCells);
  table_->ClearTable();
}

// Emptying a table of a million cells is linear, also on a collection that
// does not remember its lowest non-empty bucket: the walk steps counted while
// the cells are killed stay within a small constant times the number of cells
// (a walk restarted at bucket 0 after each kill would take about cells times
// buckets / 2 there). Counted up to the last kill; the closing pass that finds
// nothing adds one step per bucket.
TEST_F(KelvaneTableTest, EmptyingAMillionCellsIsLinear) {
  struct Remembering {
    Remembering() { KorHashTable::RememberLowestBucket(false); }
    ~Remembering() { KorHashTable::RememberLowestBucket(true); }
  } forgetful;  // before the first declaration makes the hash table of cells
  constexpr int kCells = 1000000;
  std::uint64_t steps = 0;
  std::uint64_t startSteps = 0;
  for (int i = 0; i < kCells; ++i) {
    TestComponent* component = TestComponent::Make();
    {
      KorTomComponentId id;
      ASSERT_EQ(table_->DeclareInSession(component->First(), id), S_OK);
    }
    component->OnDestroy([this, &steps] { steps = table_->CellTable()->Table().WalkSteps(); });
    component->Release();
  }
  ASSERT_EQ(CellCount(), kCells);
  startSteps = table_->CellTable()->Table().WalkSteps();
  table_->ClearTable();
  EXPECT_EQ(TestComponent::Live(), 0);
  const std::uint64_t walked = steps - startSteps;
  std::cout << "[ figures  ] emptying " << kCells << " cells: " << walked << " walk steps\n";
  EXPECT_LE(walked, std::uint64_t{8} * kCells) << walked << " steps for " << kCells << " cells";
}
#endif  // KOR_HASH_TABLE_TEST_SWITCHES

}  // namespace
}  // namespace kelvane_test
