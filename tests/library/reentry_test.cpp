// Components whose GetImpl, IsNull, IsEqual or destructor call back into the
// library in the middle of a lookup, a declaration, a get-back or an emptying.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KorTom.h"
#include "KorTomInSession.h"
#include "TomCell.h"
#include "support/HostWorld.h"
#include "support/LibraryTest.h"
#include "support/StdoutCapture.h"

namespace kelvane_test {
namespace {

using Call = TestComponent::Call;

// What the callback does.
enum class Action {
  WithdrawCompared,  // withdraws the cell IsEqual is comparing with, by a temporary identifier
  WithdrawOwn,       // withdraws the operated component's own cell, by another identifier
  DeclareAnother,    // declares a further colliding component
  EndSession,        // ends the last session: the table empties and lets itself go
};

// The operation the callback interrupts.
enum class Operation {
  Lookup,        // the identifier constructor from a component; nobody holds the table
  Declare,       // DeclareInSession through an interface pointer held on the table
  GetComponent,  // through an identifier of the operated component
  Withdraw,      // RemoveFromSession of the operated component's identifier
};

// What the operation must leave in the identifier it fills.
enum class Answer {
  Target,      // the operated component's own, declared cell from before
  NewDeclared, // a new declared cell, not one of the cells from before
  Empty,       // nothing
  Killed,      // the operated component's cell from before, killed
};

struct Reentry {
  const char* name;
  Call call;
  Action action;
  int equal;            // what IsEqual answers (-1: its own answer)
  bool holdCells;       // identifiers kept on every colliding cell
  bool fresh;           // the operated component was not declared before
  int which;            // otherwise, which colliding component, by order of declaration
  Operation operation;
  Answer answer;
};

// Four colliding components are declared. The stand-in collection answers a
// bucket newest first, so the first compare is with the last one declared:
// operating on the first one leaves cells to visit after the callback, and on
// the third one puts the match right after the compared cell. GetComponent
// works on a component that does not collide: a null implementation gives no
// component back.
//
// A row's name is its test's name, kept short for ctest's report: the
// operation when it is not a look-up (Declare, GetImpl and IsNull for
// GetComponent, Withdraw), the callback (Compare for IsEqual, Hash for
// GetImpl), what it does, and Equal when IsEqual answers equal, Held when
// identifiers are kept on the colliding cells.
const Reentry kReentries[] = {
    {"CompareWithdrawsCompared", Call::IsEqual, Action::WithdrawCompared, -1, false, false, 0,
     Operation::Lookup, Answer::Target},
    {"CompareWithdrawsBeforeMatch", Call::IsEqual, Action::WithdrawCompared, -1, false, false, 2,
     Operation::Lookup, Answer::Target},
    {"CompareWithdrawsEqual", Call::IsEqual, Action::WithdrawCompared, 1, false, false, 0,
     Operation::Lookup, Answer::Target},
    {"DeclareCompareWithdrawsEqual", Call::IsEqual, Action::WithdrawCompared, 1, false, true, 0,
     Operation::Declare, Answer::NewDeclared},
    {"DeclareCompareWithdrawsHeldEqual", Call::IsEqual, Action::WithdrawCompared, 1, true, true, 0,
     Operation::Declare, Answer::NewDeclared},
    {"CompareDeclares", Call::IsEqual, Action::DeclareAnother, -1, false, false, 0,
     Operation::Lookup, Answer::Target},
    {"CompareEndsSession", Call::IsEqual, Action::EndSession, -1, false, false, 0,
     Operation::Lookup, Answer::Empty},
    {"CompareEndsSessionHeld", Call::IsEqual, Action::EndSession, -1, true, false, 0,
     Operation::Lookup, Answer::Empty},
    {"DeclareCompareEndsSession", Call::IsEqual, Action::EndSession, -1, false, false, 0,
     Operation::Declare, Answer::NewDeclared},
    {"HashEndsSession", Call::GetImpl, Action::EndSession, -1, false, false, 0, Operation::Lookup,
     Answer::Empty},
    {"DeclareHashEndsSession", Call::GetImpl, Action::EndSession, -1, false, true, 0,
     Operation::Declare, Answer::NewDeclared},
    {"GetImplWithdrawsOwn", Call::GetImpl, Action::WithdrawOwn, -1, false, false, 0,
     Operation::GetComponent, Answer::Empty},
    {"IsNullWithdrawsOwn", Call::IsNull, Action::WithdrawOwn, -1, false, false, 0,
     Operation::GetComponent, Answer::Empty},
    {"IsNullEndsSession", Call::IsNull, Action::EndSession, -1, false, false, 0,
     Operation::GetComponent, Answer::Empty},
    {"WithdrawHashEndsSession", Call::GetImpl, Action::EndSession, -1, false, false, 0,
     Operation::Withdraw, Answer::Killed},
};

class ReentryTest : public LibraryTest, public ::testing::WithParamInterface<Reentry> {};

KorTomInSession* Access() {
  void* out = nullptr;
  if (FAILED(KorTom::Acces(IID_KorTomInSession, &out))) return nullptr;
  return static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(out));
}

void Withdraw(KorTomComponentId& id) {
  KorTomInSession* table = Access();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->RemoveFromSession(id), S_OK);
  table->Release();
}

KorTomComponentId DeclareNow(KorITomComponent* component) {
  KorTomComponentId id;
  KorTomInSession* table = Access();
  EXPECT_NE(table, nullptr);
  if (table == nullptr) return id;
  EXPECT_EQ(table->DeclareInSession(component, id), S_OK);
  table->Release();
  return id;
}

KorITomComponent* AsComponent(const KorBaseUnknown* pointer) {
  return const_cast<KorITomComponent*>(static_cast<const KorITomComponent*>(pointer));
}

TEST_P(ReentryTest, TheOperationAnswersSoundly) {
  const Reentry& row = GetParam();
  SessionScope session;
  constexpr int kColliding = 4;
  std::array<ComponentRef, kColliding> colliding;
  ComponentRef fresh, another, plain;
  fresh->SetNullImpl(true);
  another->SetNullImpl(true);
  std::array<KorTomComponentId, kColliding> held;
  const TomCell* target = nullptr;
  for (int i = 0; i < kColliding; ++i) {
    colliding[i]->SetNullImpl(true);
    KorTomComponentId id = DeclareNow(colliding[i]->First());
    if (i == row.which) target = KorTomIdentifierCell::Of(id);
    if (row.holdCells) held[i] = id;
  }
  KorTomComponentId plainId = DeclareNow(plain->First());
  ASSERT_NE(target, nullptr);

  TestComponent* operated = row.operation == Operation::GetComponent ? plain.get()
                            : row.fresh                              ? fresh.get()
                                                                     : colliding[row.which].get();
  std::function<void(const KorBaseUnknown*)> hook;
  switch (row.action) {
    case Action::WithdrawCompared:
      hook = [&](const KorBaseUnknown* other) {
        KorTomComponentId victim(AsComponent(other));
        ASSERT_EQ(!victim, 0);
        Withdraw(victim);
      };
      break;
    case Action::WithdrawOwn:
      hook = [&](const KorBaseUnknown*) {
        KorTomComponentId own = plainId;
        Withdraw(own);
      };
      break;
    case Action::DeclareAnother:
      hook = [&](const KorBaseUnknown*) { DeclareNow(another->First()); };
      break;
    case Action::EndSession:
      hook = [&](const KorBaseUnknown*) { EXPECT_EQ(session.End(), S_OK); };
      break;
  }
  StdoutCapture capture;  // a lookup that finds nothing writes its usage trace
  // The identifier a withdrawal works on, taken before the callback is armed.
  const KorTomComponentId withdrawn(operated->First());
  // The hash table takes out the item its last walk answered without hashing
  // it: a lookup elsewhere makes a withdrawal's removal call the hash.
  const KorTomComponentId elsewhere(plain->First());
  operated->OnNext(row.call, hook, row.equal);

  KorTomComponentId result;
  switch (row.operation) {
    case Operation::Lookup:
      result = KorTomComponentId(operated->Second());
      break;
    case Operation::Declare: {
      KorTomInSession* table = Access();
      ASSERT_NE(table, nullptr);
      EXPECT_EQ(table->DeclareInSession(operated->Second(), result), S_OK);
      table->Release();  // the last reference when the session has ended
      break;
    }
    case Operation::GetComponent: {
      KorITomComponent* out = operated->First();
      EXPECT_EQ(plainId.GetComponent(&out), E_FAIL);
      EXPECT_EQ(out, nullptr);
      break;
    }
    case Operation::Withdraw:
      result = withdrawn;
      Withdraw(result);
      break;
  }

  const TomCell* cell = KorTomIdentifierCell::Of(result);
  switch (row.answer) {
    case Answer::Target:
      EXPECT_EQ(cell, target);
      ASSERT_NE(cell, nullptr);
      EXPECT_EQ(cell->LifeState(), 1);
      break;
    case Answer::NewDeclared:
      ASSERT_NE(cell, nullptr);
      if (row.action == Action::EndSession) {
        // The table let itself go with the session and then with the
        // declaring caller's reference: its cells, this new one too, are
        // killed by now.
        EXPECT_EQ(cell->LifeState(), -1);
      } else {
        // A new cell keeps the pointer it was declared with; the cells from
        // before hold First().
        EXPECT_EQ(cell->LifeState(), 1);
        EXPECT_TRUE(cell->IsInHashTable());
        EXPECT_EQ(cell->Component(), operated->Second());
      }
      break;
    case Answer::Empty:
      EXPECT_EQ(cell, nullptr);
      break;
    case Answer::Killed:
      EXPECT_EQ(cell, target);
      ASSERT_NE(cell, nullptr);
      EXPECT_EQ(cell->LifeState(), -1);
      EXPECT_FALSE(cell->IsInHashTable());
      break;
  }
  EXPECT_FALSE(operated->HookArmed()) << "the callback never ran";
  if (row.action != Action::EndSession && row.operation != Operation::GetComponent &&
      row.operation != Operation::Withdraw) {
    KorTomComponentId again(operated->First());
    EXPECT_EQ(again == result, 1) << "a later lookup finds the same cell";
  }
  session.End();
  // Every cell is killed by now and released its component: only the test's
  // own references are left.
  for (const ComponentRef& component : colliding) EXPECT_EQ(component->Refs(), 1u);
  EXPECT_EQ(fresh->Refs(), 1u);
  EXPECT_EQ(another->Refs(), 1u);
  EXPECT_EQ(plain->Refs(), 1u);
}

// A compare that declares a further colliding component every time it runs
// changes the hash table under every walk: the lookup gives up after a few
// starts instead of walking for ever, and answers no cell.
using HostileCompareTest = LibraryTest;

TEST_F(HostileCompareTest, ALookupWhoseEveryCompareChangesTheTableEnds) {
  SessionScope session;
  ComponentRef searched, declared;
  searched->SetNullImpl(true);
  declared->SetNullImpl(true);
  DeclareNow(searched->First());
  DeclareNow(declared->First());
  std::vector<std::unique_ptr<ComponentRef>> added;
  std::function<void(const KorBaseUnknown*)> declareAnother = [&](const KorBaseUnknown*) {
    added.push_back(std::make_unique<ComponentRef>());
    (*added.back())->SetNullImpl(true);
    DeclareNow((*added.back())->First());
    searched->OnNext(Call::IsEqual, declareAnother);
  };
  searched->OnNext(Call::IsEqual, declareAnother);
  StdoutCapture capture;
  KorTomComponentId id(searched->Second());
  EXPECT_EQ(!id, 1);
  EXPECT_GE(added.size(), 2u) << "the walk started again after a change";
  EXPECT_LE(added.size(), 64u);
  searched->OnNext(Call::IsEqual, nullptr);
  session.End();
}

INSTANTIATE_TEST_SUITE_P(Callbacks, ReentryTest, ::testing::ValuesIn(kReentries),
                         [](const ::testing::TestParamInfo<Reentry>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kelvane_test
