// Interface queries through identifiers, the withdrawal agent, and
// RemoveFromSession.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KorTomCell.h"
#include "KorTomInSession.h"
#include "TableFixture.h"
#include "support/StdoutCapture.h"
#include "support/TraceLines.h"

namespace kelvane_test {
namespace {

using ::testing::ElementsAre;

// The test component does not answer this interface itself, so a successful query for it can only
// come from a glue.
IID kX = {0x77777777, 0x1111, 0x2222, {9, 8, 7, 6, 5, 4, 3, 2}};

class QueryTest : public TableTest {
 protected:
  // The caller owns the reference returned and must release it. The void pointer goes back through
  // IUnknown, the type it was handed out as, before the downcast; a direct cast could give a wrong
  // address.
  KorTomCell* Agent(const KorTomComponentId& id) {
    void* out = nullptr;
    EXPECT_EQ(id.QueryInterface(IID_KorTomCell, &out), S_OK);
    return static_cast<KorTomCell*>(static_cast<IUnknown*>(out));
  }
  KorTomInSession* InSession() {
    void* out = nullptr;
    EXPECT_EQ(table_->QueryInterface(IID_KorTomInSession, &out), S_OK);
    return static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(out));
  }
};

TEST_F(QueryTest, AGluedValueIsAnsweredWithOneMoreReference) {
  ComponentRef component, value;
  KorTomComponentId id = Declare(component->First());
  KorTomComponentIdGlue glue;
  glue.Init(id, kX, static_cast<IUnknown*>(value->First()));
  const IID copy = kX;
  void* out = nullptr;
  EXPECT_EQ(id.QueryInterface(copy, &out), S_OK);
  EXPECT_EQ(out, static_cast<IUnknown*>(value->First()));
  // One reference is the test's and one belongs to out. The glue counts none, so whoever glues a
  // value must keep it alive.
  EXPECT_EQ(value->Refs(), 2u);
  value->Release();
  EXPECT_EQ(id.QueryInterface(kX, nullptr), S_OK);
  EXPECT_EQ(value->Refs(), 1u) << "a null out takes no reference";
}

TEST_F(QueryTest, AGlueWithoutAValueEndsTheWalkAndTheComponentAnswers) {
  ComponentRef component, value;
  KorTomComponentId id = Declare(component->First());
  KorTomComponentIdGlue empty, later;
  // Glued first, so the walk meets this null value before the usable one.
  empty.Init(id, IID_TestSecond, nullptr);
  later.Init(id, IID_TestSecond, static_cast<IUnknown*>(value->First()));
  void* out = nullptr;
  EXPECT_EQ(id.QueryInterface(IID_TestSecond, &out), S_OK);
  EXPECT_EQ(out, component->Second()) << "the later glue is not looked at";
  component->Release();
  EXPECT_EQ(value->Refs(), 1u);
}

TEST_F(QueryTest, ANullOutAsksTheComponentWithoutTakingAReference) {
  ComponentRef component;
  KorTomComponentId id = Declare(component->First());
  EXPECT_EQ(id.QueryInterface(IID_TestSecond, nullptr), S_OK);
  EXPECT_EQ(id.QueryInterface(kX, nullptr), E_FAIL);
  // The test's reference and the cell's; neither query added a third.
  EXPECT_EQ(component->Refs(), 2u);
}

TEST_F(QueryTest, AKilledCellAnswersOnlyItsGluesAndAgent) {
  ComponentRef component;
  KorTomComponentId id = Declare(component->First());
  CellOf(id)->KillCell();
  // A non-null marker, to tell an output left alone from one that was cleared.
  void* out = &kX;
  EXPECT_EQ(id.QueryInterface(IID_TestSecond, &out), E_FAIL);
  EXPECT_EQ(out, &kX) << "left as it was";
  KorTomCell* agent = Agent(id);
  ASSERT_NE(agent, nullptr);
  // Succeeds although the cell was killed already.
  EXPECT_EQ(agent->RemoveCell(), S_OK);
  agent->Release();
}

TEST_F(QueryTest, TheAgentIsFoundAgainUntilItRemovesTheCell) {
  ComponentRef component;
  KorTomComponentId id = Declare(component->First());
  KorTomCell* first = Agent(id);
  ASSERT_NE(first, nullptr);
  // The first query glued its agent to the cell, so this one finds it there and adds a reference:
  // the count is 2, AddRef makes it 3, and the two releases below leave 1 for first.
  KorTomCell* again = Agent(id);
  EXPECT_EQ(again, first);
  EXPECT_EQ(first->AddRef(), 3u);
  EXPECT_EQ(first->Release(), 2u);
  again->Release();

  void* out = &kX;
  // The agent does not answer even its own interface, and unlike a failed query through an
  // identifier it clears the output.
  EXPECT_EQ(first->QueryInterface(IID_KorTomCell, &out), E_FAIL);
  EXPECT_EQ(out, nullptr);

  EXPECT_EQ(first->RemoveCell(), S_OK);
  EXPECT_EQ(CellOf(id)->LifeState(), -1);
  EXPECT_EQ(component->Refs(), 1u);
  // RemoveCell unglued the first agent, so this query has to make another. The first is still held
  // here; once freed, its address could be used again and the comparison would prove nothing.
  KorTomCell* next = Agent(id);
  EXPECT_NE(next, first);
  EXPECT_EQ(first->RemoveCell(), S_OK) << "an unglued agent kills nothing";
  next->Release();
  first->Release();
  EXPECT_EQ(CellOf(id)->FirstGlue(), nullptr) << "released agents unglue themselves";
}

TEST_F(QueryTest, AnAgentReleasedByTheComponentItKillsFinishesItsRemoval) {
  // A plain pointer instead of a ComponentRef, because the test must give up its own reference
  // before the cell is killed.
  TestComponent* component = TestComponent::Make();
  KorTomComponentId id = Declare(component->First());
  KorTomCell* agent = Agent(id);
  ASSERT_NE(agent, nullptr);
  // This gives back the agent's only reference while its RemoveCell is still running: the kill
  // releases the component, whose destruction releases the agent. RemoveCell must therefore keep
  // what it still needs alive, and the test may not touch the agent afterwards.
  component->OnDestroy([agent] { agent->Release(); });
  component->Release();  // the cell holds the only reference now
  EXPECT_EQ(agent->RemoveCell(), S_OK);
  EXPECT_EQ(TestComponent::Live(), 0);
  EXPECT_EQ(CellOf(id)->LifeState(), -1);
  EXPECT_EQ(CellOf(id)->FirstGlue(), nullptr) << "the agent unglued itself on its way";
}

TEST_F(QueryTest, ANullOutForKorTomCellMakesNoAgent) {
  ComponentRef component;
  KorTomComponentId id = Declare(component->First());
  // With a null out the query only tells whether the interface is answered.
  EXPECT_EQ(id.QueryInterface(IID_KorTomCell, nullptr), S_OK);
  EXPECT_EQ(CellOf(id)->FirstGlue(), nullptr);
}

TEST_F(QueryTest, AGlueCanStandInForTheAgent) {
  ComponentRef component, value;
  KorTomComponentId id = Declare(component->First());
  KorTomComponentIdGlue glue;
  // Glues are searched before an agent is made, so this value takes its place. It is no
  // KorTomCell, so the Agent helper, which downcasts, must not be used here.
  glue.Init(id, IID_KorTomCell, static_cast<IUnknown*>(value->First()));
  void* out = nullptr;
  EXPECT_EQ(id.QueryInterface(IID_KorTomCell, &out), S_OK);
  EXPECT_EQ(out, static_cast<IUnknown*>(value->First()));
  value->Release();
}

TEST_F(QueryTest, RemoveFromSessionWithdrawsTheComponent) {
  ComponentRef component;
  KorTomComponentId id = Declare(component->First());
  TomCell* cell = CellOf(id);
  KorTomInSession* session = InSession();
  EXPECT_EQ(session->RemoveFromSession(id), S_OK);
  EXPECT_EQ(cell->LifeState(), -1);
  EXPECT_EQ(CellCount(), 0);
  EXPECT_EQ(component->Refs(), 1u);
  // The identifier is not emptied: it stays on the killed cell, which the table no longer counts.
  EXPECT_EQ(CellOf(id), cell);
  EXPECT_EQ(cell->FirstGlue(), nullptr) << "the agent is gone before the call returns";

  // Covers both removals below, and exactly one line is expected: the repeated one is silent, the
  // empty identifier writes the trace.
  StdoutCapture capture;
  EXPECT_EQ(session->RemoveFromSession(id), S_OK) << "again: nothing to kill";
  KorTomComponentId empty;
  EXPECT_EQ(session->RemoveFromSession(empty), E_FAIL);
  EXPECT_THAT(TraceLines(capture.Text()), ElementsAre(Debug("NULL QueryInterface", "Kelvane")));
  session->Release();
}

}  // namespace
}  // namespace kelvane_test
