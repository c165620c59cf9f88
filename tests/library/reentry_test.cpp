// Components whose GetImpl, IsNull, IsEqual or destructor call back into the
// library in the middle of a lookup, a declaration, a get-back or an emptying.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Kelvane.h"
#include "KorTom.h"
#include "KorTomCell.h"
#include "KorTomComponentIdGlue.h"
#include "KorTomGlobals.h"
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
  DeclareThenWithdrawCompared,  // declares a further colliding component, then has the
                                // next compare answer equal and withdraw the compared cell
  WithdrawSecondCompared,       // lets the first compare be, then has the second answer
                                // equal and withdraw the cell it compares with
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
  int which;            // otherwise, which colliding component, counted from the walk's end
  Operation operation;
  Answer answer;
};

// Four colliding components are declared, and `which` counts them in the
// reverse of the order in which a walk of their bucket answers them (the
// runtime's own order: newest first in the standard one, so that `which` is
// then the order of declaration). The first compare is with the cell the walk
// answers first: operating on `which` 0 leaves cells to visit after the
// callback, and on 2 puts the match right after the compared cell. GetComponent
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
    {"HashDeclaresCompareWithdrawsEqual", Call::GetImpl, Action::DeclareThenWithdrawCompared, -1,
     false, false, 0, Operation::Lookup, Answer::Target},
    {"SecondCompareWithdrawsEqual", Call::IsEqual, Action::WithdrawSecondCompared, -1, false,
     false, 0, Operation::Lookup, Answer::Target},
    {"CompareEndsSession", Call::IsEqual, Action::EndSession, -1, false, false, 0,
     Operation::Lookup, Answer::Empty},
    {"CompareEndsSessionHeld", Call::IsEqual, Action::EndSession, -1, true, false, 0,
     Operation::Lookup, Answer::Empty},
    {"DeclareCompareEndsSession", Call::IsEqual, Action::EndSession, -1, false, false, 0,
     Operation::Declare, Answer::Empty},
    {"HashEndsSession", Call::GetImpl, Action::EndSession, -1, false, false, 0, Operation::Lookup,
     Answer::Empty},
    {"DeclareHashEndsSession", Call::GetImpl, Action::EndSession, -1, false, true, 0,
     Operation::Declare, Answer::Empty},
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
  std::array<const TomCell*, kColliding> cells{};
  for (int i = 0; i < kColliding; ++i) {
    colliding[i]->SetNullImpl(true);
    KorTomComponentId id = DeclareNow(colliding[i]->First());
    cells[i] = KorTomIdentifierCell::Of(id);
    if (row.holdCells) held[i] = id;
  }
  // The colliding cells as the walk of their bucket (hash 0: no
  // implementation) answers them.
  std::vector<const TomCell*> walked;
  {
    KorTomInSession* table = Access();
    ASSERT_NE(table, nullptr);
    const KorHashTabTomCell* cellTable =
        static_cast<const Kelvane*>(table->GetImpl(0))->CellTable();
    table->Release();
    ASSERT_NE(cellTable, nullptr);
    int bucket = 0;
    int position = 0;
    ASSERT_NE(cellTable->KeyLocatePosition(0, bucket, position), nullptr);
    const int wanted = bucket;
    position = 0;
    for (const TomCell* cell = cellTable->Next(bucket, position); cell != nullptr && bucket == wanted;
         cell = cellTable->Next(bucket, position))
      walked.push_back(cell);
  }
  ASSERT_EQ(walked.size(), static_cast<std::size_t>(kColliding));
  int which = -1;
  if (row.which >= 0) {
    target = walked[kColliding - 1 - row.which];
    for (int i = 0; i < kColliding; ++i)
      if (cells[i] == target) which = i;
    ASSERT_GE(which, 0);
  }
  KorTomComponentId plainId = DeclareNow(plain->First());
  ASSERT_NE(target, nullptr);

  TestComponent* operated = row.operation == Operation::GetComponent ? plain.get()
                            : row.fresh                              ? fresh.get()
                                                                     : colliding[which].get();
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
    case Action::WithdrawSecondCompared:
      // The walk beyond the bucket's head: the compare there withdraws the
      // cell it compares with, and answers equal.
      hook = [&](const KorBaseUnknown*) {
        operated->OnNext(
            Call::IsEqual,
            [&](const KorBaseUnknown* other) {
              KorTomComponentId victim(AsComponent(other));
              ASSERT_EQ(!victim, 0);
              Withdraw(victim);
            },
            1);
      };
      break;
    case Action::DeclareThenWithdrawCompared:
      // The change in the hash, then the change in the compare that follows:
      // the cell compared is gone once the compare answers.
      hook = [&](const KorBaseUnknown*) {
        DeclareNow(another->First());
        operated->OnNext(
            Call::IsEqual,
            [&](const KorBaseUnknown* other) {
              KorTomComponentId victim(AsComponent(other));
              ASSERT_EQ(!victim, 0);
              Withdraw(victim);
            },
            1);
      };
      break;
  }
  StdoutCapture capture;  // a lookup that finds nothing writes its usage trace
  // The identifier a withdrawal works on, taken before the callback is armed.
  const KorTomComponentId withdrawn(operated->First());
  // The hash table takes out the item its last walk answered without hashing
  // it. Any insertion or removal forgets that item: a component declared and
  // withdrawn meanwhile makes a withdrawal's removal call the hash.
  {
    ComponentRef passing;
    KorTomComponentId passingId = DeclareNow(passing->First());
    Withdraw(passingId);
  }
  operated->OnNext(row.call, hook, row.equal);

  KorTomComponentId result;
  switch (row.operation) {
    case Operation::Lookup:
      result = KorTomComponentId(operated->Second());
      break;
    case Operation::Declare: {
      KorTomInSession* table = Access();
      ASSERT_NE(table, nullptr);
      // A declaration whose search finds the table let go makes no cell: it
      // fails, with the identifier empty.
      EXPECT_EQ(table->DeclareInSession(operated->Second(), result),
                row.answer == Answer::Empty ? E_FAIL : S_OK);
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
      // A new cell keeps the pointer it was declared with; the cells from
      // before hold First().
      EXPECT_EQ(cell->LifeState(), 1);
      EXPECT_TRUE(cell->IsInHashTable());
      EXPECT_EQ(cell->Component(), operated->Second());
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
// changes the hash table under every walk: the lookup still ends, finds the
// one cell, and a declaration under such compares makes no second cell.
using HostileCompareTest = LibraryTest;

TEST_F(HostileCompareTest, ALookupWhoseEveryCompareChangesTheTableFindsTheCell) {
  SessionScope session;
  ComponentRef searched, declared;
  searched->SetNullImpl(true);
  declared->SetNullImpl(true);
  const KorTomComponentId original = DeclareNow(searched->First());
  DeclareNow(declared->First());
  std::vector<std::unique_ptr<ComponentRef>> added;
  // More cells in the bucket than a search copies without allocating.
  for (int i = 0; i < 40; ++i) {
    added.push_back(std::make_unique<ComponentRef>());
    (*added.back())->SetNullImpl(true);
    DeclareNow((*added.back())->First());
  }
  const std::size_t before = added.size();
  std::function<void(const KorBaseUnknown*)> declareAnother = [&](const KorBaseUnknown*) {
    added.push_back(std::make_unique<ComponentRef>());
    (*added.back())->SetNullImpl(true);
    DeclareNow((*added.back())->First());
    searched->OnNext(Call::IsEqual, declareAnother);
  };
  searched->OnNext(Call::IsEqual, declareAnother);
  KorTomComponentId found(searched->Second());
  EXPECT_EQ(found == original, 1);
  EXPECT_GE(added.size(), before + 2) << "the compares changed the table more than once";

  KorTomComponentId again;
  KorTomInSession* table = Access();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->DeclareInSession(searched->Second(), again), S_OK);
  table->Release();
  EXPECT_EQ(again == original, 1) << "no second cell";
  EXPECT_EQ(searched->Refs(), 2u) << "the host's reference and the one cell's";
  searched->OnNext(Call::IsEqual, nullptr);
  session.End();
}

// A declaration of a component not declared yet, whose every compare
// declares a further colliding component: each round of the careful search
// brings new cells in, so after its rounds the search fails rather than
// answer no cell, and the declaration fails with its identifier empty
// (wherever the first compare moved it) and no cell made.
TEST_F(HostileCompareTest, ADeclarationWhoseEveryCompareChangesTheTableFails) {
  SessionScope session;
  ComponentRef fresh, declared;
  fresh->SetNullImpl(true);
  declared->SetNullImpl(true);
  const KorTomComponentId declaredId = DeclareNow(declared->First());
  std::vector<std::unique_ptr<ComponentRef>> added;
  KorTomComponentId id;
  std::function<void(const KorBaseUnknown*)> declareAnother = [&](const KorBaseUnknown*) {
    if (added.size() > 1000) return;  // a search that never ends fails the test, not the machine
    added.push_back(std::make_unique<ComponentRef>());
    (*added.back())->SetNullImpl(true);
    DeclareNow((*added.back())->First());
    fresh->OnNext(Call::IsEqual, declareAnother);
  };
  fresh->OnNext(Call::IsEqual, [&](const KorBaseUnknown* other) {
    id = declaredId;
    declareAnother(other);
  });
  KorTomInSession* table = Access();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->DeclareInSession(fresh->First(), id), E_FAIL);
  table->Release();
  fresh->OnNext(Call::IsEqual, nullptr);
  EXPECT_LT(added.size(), 1000u) << "the search did not stop";
  EXPECT_EQ(!id, 1) << "a failed declaration leaves its identifier empty";
  EXPECT_EQ(fresh->Refs(), 1u) << "no cell was made";
  {
    StdoutCapture capture;  // the lookup of a component not declared writes its usage trace
    const KorTomComponentId gone(fresh->First());
    EXPECT_EQ(!gone, 1);
  }
  session.End();
}

// A careful search compares each cell once: a first compare that changes the
// table sends the search the careful way, whose first round compares the
// copy of the bucket, one of those compares brings a further cell in, and the
// second round compares that one alone. The component is not declared, so
// every cell of the bucket is compared.
TEST_F(HostileCompareTest, ACarefulSearchComparesEachCellOnce) {
  SessionScope session;
  ComponentRef fresh, first, second, passing, another;
  for (const ComponentRef* c : {&fresh, &first, &second, &passing, &another})
    (*c)->SetNullImpl(true);
  DeclareNow(first->First());
  DeclareNow(second->First());
  fresh->OnNext(Call::IsEqual, [&](const KorBaseUnknown*) {
    DeclareNow(passing->First());
    fresh->OnNext(Call::IsEqual, [&](const KorBaseUnknown*) { DeclareNow(another->First()); });
  });
  const int before = fresh->Received().isEqual;
  KorTomComponentId found;
  {
    StdoutCapture capture;  // the lookup of a component not declared writes its usage trace
    found = KorTomComponentId(fresh->Second());
  }
  EXPECT_FALSE(fresh->HookArmed()) << "the careful round's compare never ran";
  EXPECT_EQ(!found, 1);
  // The head inline; passing, second and first in the first round; another
  // in the second.
  EXPECT_EQ(fresh->Received().isEqual - before, 5);
  session.End();
}

// Every call out of the library follows four rules. Each test below takes the
// sites of one rule, with a callee that does what the rule guards against.

// A glue under an interface of the test's own, held by an object that a
// callback can destroy.
IID kGluedIid = {0x4E1D2C3B, 0x5A69, 0x4788, {0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0, 0x0F}};
struct GlueHolder {
  KorTomComponentIdGlue glue;
};

IUnknown* AsValue(TestComponent* component) { return component->First(); }

// Rule 1: a field is copied before the call out through it, and the copy is
// what is handed out: the pointer counted is the pointer handed out, whatever
// the callee does to the field.
enum class Handout {
  GluedValueEndsItsGlue,      // the value's AddRef destroys the object holding the glue
  GluedValueRegluesAnother,   // the value's AddRef initialises the glue with another value
  ComponentWithdrawsItsCell,  // GetComponent: the component's AddRef withdraws its cell
  ComponentEndsTheSession,    // GetComponent: the component's AddRef ends the last session
};
struct HandoutCase {
  const char* name;
  Handout site;
};
const HandoutCase kHandouts[] = {
    {"GluedValueEndsItsGlue", Handout::GluedValueEndsItsGlue},
    {"GluedValueRegluesAnother", Handout::GluedValueRegluesAnother},
    {"ComponentWithdrawsItsCell", Handout::ComponentWithdrawsItsCell},
    {"ComponentEndsTheSession", Handout::ComponentEndsTheSession},
};

class CopiedHandoutTest : public LibraryTest, public ::testing::WithParamInterface<HandoutCase> {};

TEST_P(CopiedHandoutTest, ThePointerCountedIsThePointerHandedOut) {
  const Handout site = GetParam().site;
  SessionScope session;
  ComponentRef component, value, other;
  KorTomComponentId id = DeclareNow(component->First());
  auto holder = std::make_unique<GlueHolder>();
  ASSERT_EQ(holder->glue.Init(id, kGluedIid, AsValue(value.get())), S_OK);

  TestComponent* expected = site == Handout::GluedValueEndsItsGlue ||
                                    site == Handout::GluedValueRegluesAnother
                                ? value.get()
                                : component.get();
  switch (site) {
    case Handout::GluedValueEndsItsGlue:
      value->OnNext(Call::AddRef, [&](const KorBaseUnknown*) { holder.reset(); });
      break;
    case Handout::GluedValueRegluesAnother:
      value->OnNext(Call::AddRef, [&](const KorBaseUnknown*) {
        holder->glue.Init(id, kGluedIid, AsValue(other.get()));
      });
      break;
    case Handout::ComponentWithdrawsItsCell:
      component->OnNext(Call::AddRef, [&](const KorBaseUnknown*) {
        KorTomComponentId own = id;
        Withdraw(own);
      });
      break;
    case Handout::ComponentEndsTheSession:
      component->OnNext(Call::AddRef, [&](const KorBaseUnknown*) { EXPECT_EQ(session.End(), S_OK); });
      break;
  }
  void* out = nullptr;
  if (expected == value.get()) {
    EXPECT_EQ(id.QueryInterface(kGluedIid, &out), S_OK);
  } else {
    KorITomComponent* back = nullptr;
    EXPECT_EQ(id.GetComponent(&back), S_OK);
    out = back;
  }
  EXPECT_FALSE(expected->HookArmed()) << "the callback never ran";
  ASSERT_EQ(out, static_cast<void*>(expected->First()));
  EXPECT_EQ(expected->Refs(), 2u) << "the host's and the caller's";
  static_cast<IUnknown*>(out)->Release();
  EXPECT_EQ(other->Refs(), 1u) << "nothing counted on a pointer not handed out";
  holder.reset();
  session.End();
}

INSTANTIATE_TEST_SUITE_P(Sites, CopiedHandoutTest, ::testing::ValuesIn(kHandouts), CaseName());

// Rule 2: what an operation uses across a call out stays alive until it is
// done with it. Here the callee withdraws the cell and then empties the very
// identifier the operation runs on, so that nothing else holds the cell; or
// it only empties the identifier, and a get-back, which the identifier holds
// its cell for, answers none rather than read a cell it no longer holds.
struct KeptCase {
  const char* name;
  Call call;
  bool query;      // a query of a glued value instead of GetComponent
  bool withdraw;   // the callee withdraws the cell before it empties the identifier
  HRESULT answer;  // what the operation must answer
};
const KeptCase kKept[] = {
    {"GetImplOfAGetComponent", Call::GetImpl, false, true, E_FAIL},
    {"IsNullOfAGetComponent", Call::IsNull, false, true, E_FAIL},
    {"AddRefOfAGetComponent", Call::AddRef, false, true, S_OK},
    {"AddRefOfAGluedValue", Call::AddRef, true, true, S_OK},
    {"GetImplOfAGetComponentEmptiesItsIdentifier", Call::GetImpl, false, false, E_FAIL},
    {"IsNullOfAGetComponentEmptiesItsIdentifier", Call::IsNull, false, false, E_FAIL},
};

class KeptAliveTest : public LibraryTest, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(KeptAliveTest, AnIdentifierEmptiedByItsOwnCallStaysSafe) {
  const KeptCase& row = GetParam();
  SessionScope session;
  ComponentRef component, value;
  auto id = std::make_unique<KorTomComponentId>(DeclareNow(component->First()));
  KorTomComponentIdGlue glue;
  ASSERT_EQ(glue.Init(*id, kGluedIid, AsValue(value.get())), S_OK);
  TestComponent* callee = row.query ? value.get() : component.get();
  callee->OnNext(row.call, [&](const KorBaseUnknown*) {
    if (row.withdraw) {
      KorTomComponentId own = *id;
      Withdraw(own);
    }
    glue.KillGlue();
    *id = KorTomComponentId();
  });
  void* out = nullptr;
  HRESULT result = E_FAIL;
  if (row.query) {
    result = id->QueryInterface(kGluedIid, &out);
  } else {
    KorITomComponent* back = nullptr;
    result = id->GetComponent(&back);
    out = back;
  }
  EXPECT_FALSE(callee->HookArmed()) << "the callback never ran";
  EXPECT_EQ(result, row.answer);
  if (row.answer == S_OK) {
    ASSERT_EQ(out, static_cast<void*>(callee->First()));
    static_cast<IUnknown*>(out)->Release();
  } else {
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(!*id, 1);
  if (row.withdraw) {
    EXPECT_EQ(component->Refs(), 1u) << "withdrawn: only the host's reference is left";
  } else {
    // Still declared: the cell holds its component, and a lookup finds it.
    EXPECT_EQ(component->Refs(), 2u);
    EXPECT_EQ(!KorTomComponentId(component->First()), 0);
  }
  EXPECT_EQ(value->Refs(), 1u);
  session.End();
}

INSTANTIATE_TEST_SUITE_P(Sites, KeptAliveTest, ::testing::ValuesIn(kKept), CaseName());

// Rule 2 at a withdrawal: inside the removal's hash (GetImpl) or the kill's
// release, the callee withdraws again through the agent it finds glued to
// the cell, which unglues it, and empties the identifier the withdrawal runs
// on. Nothing but the withdrawal's own hold is left on the cell then.
struct WithdrawnCase {
  const char* name;
  Call call;
};
const WithdrawnCase kWithdrawn[] = {
    {"HashOfTheRemoval", Call::GetImpl},
    {"ReleaseOfTheKill", Call::Release},
};

class WithdrawalKeptAliveTest : public LibraryTest,
                                public ::testing::WithParamInterface<WithdrawnCase> {};

TEST_P(WithdrawalKeptAliveTest, ACellLetGoByTheKillsCallsOutStaysSafe) {
  SessionScope session;
  ComponentRef component;
  auto id = std::make_unique<KorTomComponentId>(DeclareNow(component->First()));
  component->OnNext(GetParam().call, [&](const KorBaseUnknown*) {
    void* out = nullptr;
    ASSERT_EQ(id->QueryInterface(IID_KorTomCell, &out), S_OK);
    ASSERT_NE(out, nullptr);
    auto* agent = static_cast<KorTomCell*>(static_cast<IUnknown*>(out));
    EXPECT_EQ(agent->RemoveCell(), S_OK);
    agent->Release();
    *id = KorTomComponentId();
  });
  Withdraw(*id);
  EXPECT_FALSE(component->HookArmed()) << "the callback never ran";
  EXPECT_EQ(!*id, 1);
  EXPECT_EQ(component->Refs(), 1u) << "withdrawn: only the host's reference is left";
  session.End();
}

INSTANTIATE_TEST_SUITE_P(Sites, WithdrawalKeptAliveTest, ::testing::ValuesIn(kWithdrawn),
                         CaseName());

// Rule 2 for what the library passes as an argument: the component a
// search hands to IsEqual is held by the table alone (the host dropped its
// own reference), and the compare's callback withdraws that component's cell
// or ends the last session. The argument outlives the compare all the same:
// the compare reads it after its callback, as a runtime component's IsEqual
// does, and the component goes only once the operation is done.
enum class Compared {
  AtTheBucketsHead,    // the fast path's compare with the cell heading the bucket
  BehindAnother,       // the walk's compare with a cell behind another one
  OnTheBucketsCopy,    // the careful search's compare, on its pinned copy of the bucket
};
struct ComparedCase {
  const char* name;
  Compared site;
  bool endSession;  // the callback ends the last session instead of withdrawing
  bool declare;     // the operation is a declaration rather than a lookup
};
const ComparedCase kCompared[] = {
    {"AtTheBucketsHeadWithdrawn", Compared::AtTheBucketsHead, false, false},
    {"AtTheBucketsHeadEndsSession", Compared::AtTheBucketsHead, true, false},
    {"DeclareAtTheBucketsHeadWithdrawn", Compared::AtTheBucketsHead, false, true},
    {"BehindAnotherWithdrawn", Compared::BehindAnother, false, false},
    {"BehindAnotherEndsSession", Compared::BehindAnother, true, false},
    {"OnTheBucketsCopyWithdrawn", Compared::OnTheBucketsCopy, false, false},
    {"DeclareOnTheBucketsCopyEndsSession", Compared::OnTheBucketsCopy, true, true},
};

class ComparedKeptAliveTest : public LibraryTest,
                              public ::testing::WithParamInterface<ComparedCase> {};

// Whether the runtime's collection answers the items of one hash newest first
// (the standard runtime) rather than oldest first (the alternate one): the
// contract leaves the order inside a bucket to the runtime, so it is asked of
// a collection of its own.
bool BucketNewestFirst() {
  struct Probe {
    static unsigned Hash(int*) { return 7; }
    static int Compare(int* a, int* b) { return a == b ? 0 : 1; }
  };
  int older = 0;
  int newer = 0;
  KorHashTable probe(&Probe::Hash, &Probe::Compare, 8);
  probe.Insert(&older);
  probe.Insert(&newer);
  int bucket = 0;
  int position = 0;
  probe.KeyLocatePosition(7, bucket, position);
  position = 0;
  return probe.Next(bucket, position) == &newer;
}

TEST_P(ComparedKeptAliveTest, TheComparedComponentOutlivesTheCompare) {
  const ComparedCase& row = GetParam();
  SessionScope session;
  // Colliding components, declared so that a walk of their bucket answers
  // `front` (unless `held` is to head the bucket), `held`, then `searched`,
  // whichever order the runtime keeps: `held` is compared first, or after
  // `front`.
  ComponentRef searched, front, added;
  searched->SetNullImpl(true);
  front->SetNullImpl(true);
  added->SetNullImpl(true);
  TestComponent* held = TestComponent::Make();
  held->SetNullImpl(true);
  bool heldGone = false;
  held->OnDestroy([&] { heldGone = true; });
  std::vector<KorITomComponent*> walkOrder;
  if (row.site != Compared::AtTheBucketsHead) walkOrder.push_back(front->First());
  walkOrder.push_back(held->First());
  walkOrder.push_back(searched->First());
  if (BucketNewestFirst()) std::reverse(walkOrder.begin(), walkOrder.end());
  KorTomComponentId searchedId;
  for (KorITomComponent* component : walkOrder) {
    KorTomComponentId id = DeclareNow(component);
    if (component == searched->First()) searchedId = id;
  }
  held->Release();  // the table alone holds it now
  ASSERT_FALSE(heldGone);

  bool compared = false;
  bool goneInCompare = false;
  std::function<int(const KorBaseUnknown*)> onEqual = [&](const KorBaseUnknown* other) {
    if (other != held->First()) {
      // The bucket's copy: the first compare changes the hash table, and the
      // search goes on carefully.
      if (row.site == Compared::OnTheBucketsCopy && other == front->First()) DeclareNow(added->First());
      searched->OnNextEqual(onEqual);
      return -1;
    }
    compared = true;
    if (row.endSession) {
      EXPECT_EQ(session.End(), S_OK);
    } else {
      KorTomComponentId victim(AsComponent(other));
      EXPECT_EQ(!victim, 0);
      Withdraw(victim);
    }
    goneInCompare = heldGone;
    // The compare reads its argument after the callback.
    if (!heldGone) {
      EXPECT_EQ(other->IsNull(), 0);
    }
    return 0;
  };
  searched->OnNextEqual(onEqual);
  KorTomInSession* table = row.declare ? Access() : nullptr;
  KorTomComponentId result;
  if (row.declare) {
    ASSERT_NE(table, nullptr);
    // Let go during its search, the declaration makes no cell.
    EXPECT_EQ(table->DeclareInSession(searched->Second(), result), row.endSession ? E_FAIL : S_OK);
  } else {
    StdoutCapture capture;  // a lookup that finds nothing writes its usage trace
    result = KorTomComponentId(searched->Second());
  }
  EXPECT_TRUE(compared) << "the compare with the held component never ran";
  EXPECT_FALSE(goneInCompare) << "the compared component was destroyed during the compare";
  EXPECT_TRUE(heldGone) << "withdrawn, the component goes once the operation is done";
  if (row.endSession) {
    const TomCell* cell = KorTomIdentifierCell::Of(result);
    EXPECT_TRUE(cell == nullptr || cell->LifeState() == -1) << "nothing, or a killed cell";
  } else {
    EXPECT_EQ(result == searchedId, 1) << "the searched component's one cell";
  }
  if (table != nullptr) table->Release();
  searched->OnNextEqual(nullptr);
  session.End();
}

INSTANTIATE_TEST_SUITE_P(Sites, ComparedKeptAliveTest, ::testing::ValuesIn(kCompared), CaseName());

// Rule 3: after a call out, what was read before it is checked again. A
// withdrawal's removal from the hash table asks the component for its hash;
// a declaration of the same component in that callback must not take the
// cell that is leaving, but make a new one.
// The hash table takes out the item its last walk answered without hashing
// it: a declared component elsewhere, looked up, leaves the walk on its own
// cell, so that the next removal of another cell asks for that cell's hash.
// Made inside the test's session.
struct RemovalAsksTheHash {
  ComponentRef elsewhere;
  const KorTomComponentId declared = DeclareNow(elsewhere->First());
  const KorTomComponentId lookup{elsewhere->First()};
};

using RecheckTest = LibraryTest;

TEST_F(RecheckTest, ADeclarationDuringAWithdrawalsRemovalMakesANewCell) {
  SessionScope session;
  ComponentRef component;
  KorTomComponentId withdrawn = DeclareNow(component->First());
  const RemovalAsksTheHash hashing;
  KorTomComponentId redeclared;
  component->OnNext(Call::GetImpl, [&](const KorBaseUnknown*) {
    redeclared = DeclareNow(component->Second());
  });
  Withdraw(withdrawn);
  ASSERT_FALSE(component->HookArmed()) << "the removal never asked for the hash";
  const TomCell* killed = KorTomIdentifierCell::Of(withdrawn);
  const TomCell* fresh = KorTomIdentifierCell::Of(redeclared);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, killed);
  EXPECT_EQ(killed->LifeState(), -1);
  EXPECT_EQ(fresh->LifeState(), 1);
  EXPECT_TRUE(fresh->IsInHashTable());
  KorTomComponentId again(component->First());
  EXPECT_EQ(again == redeclared, 1);
  KorITomComponent* back = nullptr;
  EXPECT_EQ(redeclared.GetComponent(&back), S_OK);
  if (back != nullptr) back->Release();
  EXPECT_EQ(component->Refs(), 2u) << "the host's and the new cell's";
  session.End();
}

// Rule 3 at the compare with a registration under way: a lookup whose
// compare with a pending, declared cell ends the last session finds none,
// as every search once the table was let go.
TEST_F(RecheckTest, ALookupWhoseCompareWithARegistrationEndsTheSessionFindsNone) {
  SessionScope session;
  ComponentRef component, other;
  // A table of cells exists, so that the lookup hashes and finds the bucket
  // empty.
  const KorTomComponentId otherId = DeclareNow(other->First());
  KorTomComponentId inner;
  bool found = true;
  bool ran = false;
  // The new cell's reference: the cell is pending; the inner declaration
  // finds it and declares it; the lookup then compares with it.
  component->OnNext(Call::AddRef, [&](const KorBaseUnknown*) {
    inner = DeclareNow(component->Second());
    component->OnNext(Call::IsEqual, [&](const KorBaseUnknown*) {
      ran = true;
      EXPECT_EQ(session.End(), S_OK);
    });
    StdoutCapture capture;  // a lookup that finds nothing writes its usage trace
    const KorTomComponentId looked(component->Second());
    found = (!looked) == 0;
  });
  KorTomInSession* table = Access();
  ASSERT_NE(table, nullptr);
  KorTomComponentId id;
  table->DeclareInSession(component->First(), id);
  table->Release();
  EXPECT_TRUE(ran) << "the lookup never compared with the registration's cell";
  EXPECT_FALSE(found) << "a lookup in a table let go during its search finds nothing";
  session.End();
  EXPECT_EQ(component->Refs(), 1u);
}

// Rule 3 at the emptying: a cell that was made but never declared goes when
// its last identifier leaves; its removal asks the component for the hash,
// which ends the last session. The emptying meets the cell inside its own
// destructor and leaves it alone: it is already leaving.
TEST_F(RecheckTest, TheEmptyingLeavesACellInItsDestructorAlone) {
  SessionScope session;
  ComponentRef component;
  const RemovalAsksTheHash hashing;
  Kelvane* table = CurrentTable();
  ASSERT_NE(table, nullptr);
  auto created = std::make_unique<KorTomComponentId>();
  ASSERT_EQ(table->RegisterComponentId(component->First(), *created), S_OK);
  ASSERT_EQ(KorTomIdentifierCell::Of(*created)->LifeState(), 0);
  component->OnNext(Call::GetImpl, [&](const KorBaseUnknown*) { EXPECT_EQ(session.End(), S_OK); });
  created.reset();
  EXPECT_FALSE(component->HookArmed()) << "the removal never asked for the hash";
  EXPECT_EQ(component->Refs(), 1u) << "the cell released its component as it went";
  EXPECT_EQ(KorTomIdentifierCell::Of(hashing.declared)->LifeState(), -1)
      << "the emptying killed the others";
  EXPECT_EQ(hashing.elsewhere->Refs(), 1u);
}

// Whether the runtime's collection asks for the hash when it removes the
// item its last walk step answered (the contract leaves it to the runtime):
// asked of a collection of its own.
bool RemovalOfTheLastAnswerHashes() {
  static int hashes = 0;
  struct Probe {
    static unsigned Hash(int*) {
      ++hashes;
      return 7;
    }
    static int Compare(int* a, int* b) { return a == b ? 0 : 1; }
  };
  int item = 0;
  KorHashTable probe(&Probe::Hash, &Probe::Compare, 8);
  probe.Insert(&item);
  int bucket = 0;
  int position = 0;
  probe.Next(bucket, position);
  hashes = 0;
  probe.Remove(&item);
  return hashes != 0;
}

// Rule 2 at the emptying: a cell made but never declared, held by one
// identifier, is taken out by the emptying, and where the runtime's removal
// asks for the hash, that call drops the identifier. The cell, left with no
// attachment, goes once the emptying is done with it, and releases its
// component once.
TEST_F(RecheckTest, AnEmptyingWhoseRemovalDropsACreatedCellsLastIdentifierStaysSafe) {
  SessionScope session;
  ComponentRef component, other;
  const KorTomComponentId otherId = DeclareNow(other->First());
  Kelvane* table = CurrentTable();
  ASSERT_NE(table, nullptr);
  auto created = std::make_unique<KorTomComponentId>();
  ASSERT_EQ(table->RegisterComponentId(component->First(), *created), S_OK);
  component->OnNext(Call::GetImpl, [&](const KorBaseUnknown*) { created.reset(); });
  EXPECT_EQ(session.End(), S_OK);
  EXPECT_EQ(component->HookArmed(), !RemovalOfTheLastAnswerHashes())
      << "the removal asks for the hash where the runtime's does";
  created.reset();
  EXPECT_EQ(component->Refs(), 1u) << "the cell released its component as it went";
  EXPECT_EQ(KorTomIdentifierCell::Of(otherId)->LifeState(), -1) << "the emptying killed the others";
}

// Rule 3 at the join: the lookup's hash moves the identifier onto a created
// cell, whose removal, as the identifier leaves it for the cell found, asks
// its component for the hash; that withdraws the found cell. The join sees
// the found cell killed: the declaration fails, with the identifier empty.
// At the top, and inside another lookup's call out, where the releases the
// withdrawal puts off wait for that lookup: the join's own check answers.
class JoinRecheckTest : public LibraryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(JoinRecheckTest, AJoinWhoseOldCellsRemovalWithdrawsTheFoundCellFails) {
  const bool nested = GetParam();
  SessionScope session;
  ComponentRef target, holder, other, outer;
  const KorTomComponentId otherId = DeclareNow(other->First());
  const KorTomComponentId outerId = DeclareNow(outer->First());
  const KorTomComponentId targetId = DeclareNow(target->First());
  Kelvane* table = CurrentTable();
  ASSERT_NE(table, nullptr);
  KorTomComponentId created;
  ASSERT_EQ(table->RegisterComponentId(holder->First(), created), S_OK);
  // The hash table takes out the item its last walk answered without
  // hashing it: a lookup elsewhere makes the created cell's removal hash.
  const KorTomComponentId lookup(other->First());
  KorTomComponentId id;
  target->OnNext(Call::GetImpl, [&](const KorBaseUnknown*) {
    id = created;
    created = KorTomComponentId();
    holder->OnNext(Call::GetImpl, [&](const KorBaseUnknown*) {
      KorTomComponentId victim(target->First());
      EXPECT_EQ(!victim, 0);
      Withdraw(victim);
    });
  });
  const auto declare = [&] {
    KorTomInSession* access = Access();
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->DeclareInSession(target->Second(), id), E_FAIL);
    EXPECT_EQ(!id, 1) << "the identifier joined a withdrawn cell";
    access->Release();
  };
  if (nested) {
    outer->OnNext(Call::GetImpl, [&](const KorBaseUnknown*) { declare(); });
    const KorTomComponentId looked(outer->First());
    EXPECT_EQ(looked == outerId, 1);
  } else {
    declare();
  }
  EXPECT_FALSE(target->HookArmed()) << "the lookup never hashed";
  EXPECT_FALSE(holder->HookArmed()) << "the created cell's removal never hashed";
  EXPECT_EQ(!id, 1);
  EXPECT_EQ(KorTomIdentifierCell::Of(targetId)->LifeState(), -1);
  EXPECT_EQ(target->Refs(), 1u) << "withdrawn: only the host's reference is left";
  EXPECT_EQ(holder->Refs(), 1u) << "the created cell went with its last identifier";
  session.End();
}

INSTANTIATE_TEST_SUITE_P(Depths, JoinRecheckTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "InsideAnotherLookup" : "AtTheTop");
                         });

// Rule 3 at a cell's own end: a cell that was made but never declared goes
// when its last identifier leaves, and its removal asks the component for the
// hash. The identifier leaving still names the cell while the cell goes; a
// withdrawal through it from that hash meets the cell inside its destructor
// and must leave it alone: it is already leaving.
TEST_F(RecheckTest, AWithdrawalDuringACellsEndLeavesTheCellAlone) {
  SessionScope session;
  ComponentRef component;
  const RemovalAsksTheHash hashing;
  Kelvane* table = CurrentTable();
  ASSERT_NE(table, nullptr);
  KorTomComponentId created;
  ASSERT_EQ(table->RegisterComponentId(component->First(), created), S_OK);
  ASSERT_EQ(KorTomIdentifierCell::Of(created)->LifeState(), 0);
  component->OnNext(Call::GetImpl, [&](const KorBaseUnknown*) { Withdraw(created); });
  created = KorTomComponentId();
  EXPECT_FALSE(component->HookArmed()) << "the removal never asked for the hash";
  EXPECT_EQ(KorTomIdentifierCell::Of(created), nullptr);
  EXPECT_EQ(component->Refs(), 1u) << "the cell released its component as it went";
  EXPECT_EQ(KorTomIdentifierCell::Of(hashing.declared)->LifeState(), 1)
      << "the other cell is untouched";
  session.End();
}

// Rule 3 at a get-back: the component's GetImpl withdraws the component's
// cell, whose reference was the component's last, so that the component is
// gone when GetImpl answers. Its implementation object lives apart from it
// and outlives it, as a host's may; the get-back asks nothing more of it and
// answers E_FAIL.
class ApartImplementation final : public KorBaseUnknown {
 public:
  int IsNull() const override {
    if (componentGone) ++askedAfterTheEnd;
    return 0;
  }
  bool componentGone = false;
  mutable int askedAfterTheEnd = 0;
};

class ApartComponent final : public KorITomComponent {
 public:
  explicit ApartComponent(ApartImplementation& impl) noexcept : impl_(impl) {}
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) {
      impl_.componentGone = true;
      delete this;
    }
    return left;
  }
  KorBaseUnknown* GetImpl(int) const override {
    ApartImplementation* const impl = &impl_;
    // Forgotten first; the hook may end this component.
    const std::function<void()> hook = std::move(onGetImpl_);
    onGetImpl_ = nullptr;
    if (hook) hook();
    return impl;
  }
  int IsNull() const override { return impl_.IsNull(); }
  int IsEqual(const KorBaseUnknown* other) const override {
    return other != nullptr && other->GetImpl(0) == &impl_ ? 1 : 0;
  }
  mutable std::function<void()> onGetImpl_;

 private:
  ~ApartComponent() override = default;
  ApartImplementation& impl_;
  ULONG refs_ = 1;
};

TEST_F(RecheckTest, AGetImplThatEndsTheComponentEndsTheGetBack) {
  SessionScope session;
  ApartImplementation impl;
  auto* component = new ApartComponent(impl);
  auto id = std::make_unique<KorTomComponentId>(DeclareNow(component));
  component->Release();  // the cell's reference is the last
  ASSERT_FALSE(impl.componentGone);
  component->onGetImpl_ = [&] {
    KorTomComponentId own = *id;
    Withdraw(own);
  };
  KorITomComponent* back = component;
  EXPECT_EQ(id->GetComponent(&back), E_FAIL);
  EXPECT_EQ(back, nullptr);
  EXPECT_TRUE(impl.componentGone) << "the withdrawal released the component";
  EXPECT_EQ(impl.askedAfterTheEnd, 0) << "the implementation of a released component was asked";
  EXPECT_EQ(KorTomIdentifierCell::Of(*id)->LifeState(), -1);
  id.reset();
  session.End();
}

// Rule 4: an operation decides from what it found, never from an object a
// callback can change: however the making of a cell is interrupted, a
// component has one cell, and the identifier given ends on it.
enum class Making {
  NewCellsAddRefDeclaresAgain,   // the reference the new cell takes declares the component
  InsertionsHashDeclaresAgain,   // the insertion asks for the hash, which declares it
  LookupsHashMovesTheIdentifier, // the lookup's hash assigns another cell's identifier to it
  NewCellsAddRefWithdrawsIt,     // the new cell's AddRef declares the component and withdraws it
  InsertionsHashWithdrawsIt,     // the insertion's hash declares the component and withdraws it
};
struct MakingCase {
  const char* name;
  Making site;
};
const MakingCase kMakings[] = {
    {"NewCellsAddRefDeclaresAgain", Making::NewCellsAddRefDeclaresAgain},
    {"InsertionsHashDeclaresAgain", Making::InsertionsHashDeclaresAgain},
    {"LookupsHashMovesTheIdentifier", Making::LookupsHashMovesTheIdentifier},
    {"NewCellsAddRefWithdrawsIt", Making::NewCellsAddRefWithdrawsIt},
    {"InsertionsHashWithdrawsIt", Making::InsertionsHashWithdrawsIt},
};

class OneCellTest : public LibraryTest, public ::testing::WithParamInterface<MakingCase> {};

TEST_P(OneCellTest, TheDeclarationEndsOnTheComponentsOneCell) {
  const Making site = GetParam().site;
  SessionScope session;
  ComponentRef component, other;
  // A table of cells exists, so that the lookup hashes first.
  const KorTomComponentId otherId = DeclareNow(other->First());
  KorTomComponentId inner;
  KorTomComponentId id;
  switch (site) {
    case Making::NewCellsAddRefDeclaresAgain:
      component->OnNext(Call::AddRef, [&](const KorBaseUnknown*) {
        inner = DeclareNow(component->Second());
      });
      break;
    case Making::InsertionsHashDeclaresAgain:
      // The first GetImpl is the lookup's, the second the insertion's.
      component->OnNext(Call::GetImpl, [&](const KorBaseUnknown*) {
        component->OnNext(Call::GetImpl, [&](const KorBaseUnknown*) {
          inner = DeclareNow(component->Second());
        });
      });
      break;
    case Making::LookupsHashMovesTheIdentifier:
      component->OnNext(Call::GetImpl, [&](const KorBaseUnknown*) { id = otherId; });
      break;
    // The callback keeps nothing of the cell it withdraws: the declaration
    // under way holds it alone.
    case Making::NewCellsAddRefWithdrawsIt:
      component->OnNext(Call::AddRef, [&](const KorBaseUnknown*) {
        KorTomComponentId declared = DeclareNow(component->Second());
        Withdraw(declared);
      });
      break;
    case Making::InsertionsHashWithdrawsIt:
      component->OnNext(Call::GetImpl, [&](const KorBaseUnknown*) {
        component->OnNext(Call::GetImpl, [&](const KorBaseUnknown*) {
          KorTomComponentId declared = DeclareNow(component->Second());
          Withdraw(declared);
        });
      });
      break;
  }
  const bool withdrawn =
      site == Making::NewCellsAddRefWithdrawsIt || site == Making::InsertionsHashWithdrawsIt;
  KorTomInSession* table = Access();
  ASSERT_NE(table, nullptr);
  // Withdrawn while it was being made, the declaration has nothing to end on.
  EXPECT_EQ(table->DeclareInSession(component->First(), id), withdrawn ? E_FAIL : S_OK);
  table->Release();
  EXPECT_FALSE(component->HookArmed()) << "the callback never ran";
  if (withdrawn) {
    EXPECT_EQ(!id, 1) << "a failed declaration leaves its identifier empty";
    EXPECT_EQ(component->Refs(), 1u) << "only the host's reference is left";
    {
      StdoutCapture capture;  // the lookup of a component not declared writes its usage trace
      const KorTomComponentId gone(component->First());
      EXPECT_EQ(!gone, 1) << "declared nowhere";
    }
    // Declared again, it gets a cell of its own, which the next lookup finds.
    const KorTomComponentId again = DeclareNow(component->Second());
    ASSERT_EQ(!again, 0);
    const KorTomComponentId found(component->First());
    EXPECT_EQ(found == again, 1);
    EXPECT_EQ(component->Refs(), 2u) << "the host's and the new cell's";
    session.End();
    EXPECT_EQ(component->Refs(), 1u);
    return;
  }

  const TomCell* cell = KorTomIdentifierCell::Of(id);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->LifeState(), 1);
  EXPECT_TRUE(cell->IsInHashTable());
  EXPECT_NE(id == otherId, 1);
  if (site != Making::LookupsHashMovesTheIdentifier) {
    EXPECT_EQ(inner == id, 1) << "one cell";
  }
  EXPECT_EQ(component->Refs(), 2u) << "the host's and the one cell's";
  KorTomComponentId found(component->Second());
  EXPECT_EQ(found == id, 1);
  // Withdrawn once, the component is declared nowhere.
  Withdraw(id);
  StdoutCapture capture;  // the lookup of a component not declared writes its usage trace
  KorTomComponentId gone(component->First());
  EXPECT_EQ(!gone, 1);
  EXPECT_EQ(component->Refs(), 1u);
  session.End();
}

INSTANTIATE_TEST_SUITE_P(Sites, OneCellTest, ::testing::ValuesIn(kMakings), CaseName());

// Whether the runtime's insertion calls the compare function when an item of
// the same hash is held (the contract leaves it to the runtime): asked of a
// collection of its own.
int InsertionCompares() {
  static int compares = 0;
  struct Probe {
    static unsigned Hash(int*) { return 7; }
    static int Compare(int*, int*) {
      ++compares;
      return 1;
    }
  };
  int a = 0;
  int b = 0;
  KorHashTable probe(&Probe::Hash, &Probe::Compare, 8);
  compares = 0;
  probe.Insert(&a);
  probe.Insert(&b);
  return compares;
}

// Rule 4 when the table is let go during a declaration: the host holds the
// table, and a callback of the declaration ends the last session, then
// declares the component again through the held table. The component ends
// with one cell: the declaration answers that cell, or E_FAIL with the
// identifier empty. When the callback only ends the session, the declaration
// fails and leaves the component held by no cell, also when the table's hash
// table of cells was empty already, so that the emptying changed nothing in
// it.
enum class LetGo {
  LookupsHash,     // the declaration's search asks for the hash
  NewCellsAddRef,  // the reference the new cell takes
};
struct LetGoCase {
  const char* name;
  LetGo site;
  bool declaresAgain;  // the callback declares the component after ending the session
  bool emptiedBefore;  // the hash table of cells holds no cell when the declaration starts
};
const LetGoCase kLetGo[] = {
    {"LookupsHashEndsAndDeclares", LetGo::LookupsHash, true, false},
    {"NewCellsAddRefEndsAndDeclares", LetGo::NewCellsAddRef, true, false},
    {"LookupsHashEnds", LetGo::LookupsHash, false, false},
    {"LookupsHashEndsOnAnEmptiedTable", LetGo::LookupsHash, false, true},
};

class LetGoDeclarationTest : public LibraryTest, public ::testing::WithParamInterface<LetGoCase> {};

TEST_P(LetGoDeclarationTest, TheComponentKeepsAtMostOneCell) {
  const LetGoCase& row = GetParam();
  SessionScope session;
  ComponentRef component, other;
  // A table of cells exists, so that the lookup hashes first.
  KorTomComponentId otherId = DeclareNow(other->First());
  if (row.emptiedBefore) Withdraw(otherId);
  KorTomInSession* table = Access();
  ASSERT_NE(table, nullptr);
  KorTomComponentId inner;
  HRESULT innerResult = S_OK;
  const auto endAndDeclare = [&](const KorBaseUnknown*) {
    EXPECT_EQ(session.End(), S_OK);
    if (row.declaresAgain) innerResult = table->DeclareInSession(component->Second(), inner);
  };
  component->OnNext(row.site == LetGo::LookupsHash ? Call::GetImpl : Call::AddRef, endAndDeclare);
  KorTomComponentId id;
  const HRESULT result = table->DeclareInSession(component->First(), id);
  EXPECT_FALSE(component->HookArmed()) << "the callback never ran";
  if (!row.declaresAgain) {
    EXPECT_EQ(result, E_FAIL) << "a declaration whose table was let go fails";
    EXPECT_EQ(!id, 1);
    EXPECT_EQ(component->Refs(), 1u) << "no cell holds the component";
    table->Release();
    return;
  }
  const bool innerApart = (!inner) == 0 && (inner == id) == 0;
  const int cells = ((!id) == 0 ? 1 : 0) + (innerApart ? 1 : 0);
  EXPECT_EQ(cells, 1) << "one cell for the component";
  if (FAILED(result)) {
    EXPECT_EQ(!id, 1) << "a failed declaration leaves the identifier empty";
  }
  if (FAILED(innerResult)) {
    EXPECT_EQ(!inner, 1);
  }
  // The host's reference, and the one cell's while that cell is not killed.
  const TomCell* cell = KorTomIdentifierCell::Of((!id) == 0 ? id : inner);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(component->Refs(), cell->LifeState() == 1 ? 2u : 1u);
  table->Release();
  EXPECT_EQ(component->Refs(), 1u) << "the table let go: every cell is killed by now";
}

INSTANTIATE_TEST_SUITE_P(Sites, LetGoDeclarationTest, ::testing::ValuesIn(kLetGo), CaseName());

// Rule 2 at the join: the lookup's hash moves the identifier onto a created
// cell that alone holds its component, and that component's destructor
// withdraws the cell the search is finding. A created cell of the table in
// use lets go of its component when the operation's scope ends; one left from
// an ended session's table (the emptying killed it and took it out, and it
// keeps its component for its identifiers) lets go at once, inside the join.
// Either way the found cell is killed (and let go by every other hold) before
// the operation answers, which leaves the identifier empty. A declaration
// then fails; a lookup answers no cell.
enum class Joining { kDeclaration, kLookup, kNewCell };
struct JoinCase {
  const char* name;
  Joining operation;
  bool endedSession;  // the created cell is left from an ended session's table
};
const JoinCase kJoins[] = {
    {"Declaration", Joining::kDeclaration, false},
    {"Lookup", Joining::kLookup, false},
    // The component is not declared yet: the destructor declares it, which
    // finds the declaration's cell in the making, and withdraws it.
    {"NewCell", Joining::kNewCell, false},
    {"DeclarationFromEndedSession", Joining::kDeclaration, true},
    {"LookupFromEndedSession", Joining::kLookup, true},
    {"NewCellFromEndedSession", Joining::kNewCell, true},
};

class JoinKeptAliveTest : public LibraryTest, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(JoinKeptAliveTest, ACellWithdrawnWhileTheIdentifierLeavesItsOldCellIsNotJoined) {
  const Joining operation = GetParam().operation;
  // Held by its created cell alone.
  TestComponent* holder = TestComponent::Make();
  KorTomComponentId created;
  if (GetParam().endedSession) {
    SessionScope ended;
    ComponentRef declared;
    DeclareNow(declared->First());  // the session's first access makes its table
    Kelvane* first = CurrentTable();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->RegisterComponentId(holder->First(), created), S_OK);
    holder->Release();
    ASSERT_EQ(ended.End(), S_OK);
    ASSERT_EQ(holder->Refs(), 1u) << "the killed created cell keeps its component";
  }
  SessionScope session;
  ComponentRef target, other;
  DeclareNow(other->First());  // a hash table of cells, so that the search hashes
  if (operation != Joining::kNewCell) DeclareNow(target->First());  // no identifier left on it
  Kelvane* table = CurrentTable();
  ASSERT_NE(table, nullptr);
  bool holderGone = false;
  holder->OnDestroy([&] {
    holderGone = true;
    KorTomComponentId victim;
    if (operation == Joining::kNewCell) {
      victim = DeclareNow(target->First());
    } else {
      victim = KorTomComponentId(target->First());
    }
    EXPECT_EQ(!victim, 0);
    Withdraw(victim);
  });
  if (!GetParam().endedSession) {
    ASSERT_EQ(table->RegisterComponentId(holder->First(), created), S_OK);
    holder->Release();
  }
  KorTomComponentId id;
  target->OnNext(Call::GetImpl, [&](const KorBaseUnknown*) {
    id = created;
    created = KorTomComponentId();
  });
  if (operation != Joining::kLookup) {
    KorTomInSession* access = Access();
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->DeclareInSession(target->Second(), id), E_FAIL);
    access->Release();
  } else {
    EXPECT_EQ(table->FindComponentId(target->Second(), id), S_OK);
  }
  EXPECT_FALSE(target->HookArmed()) << "the lookup never hashed";
  EXPECT_TRUE(holderGone) << "the created cell outlived the join";
  EXPECT_EQ(!id, 1) << "the identifier joined a withdrawn cell";
  EXPECT_EQ(target->Refs(), 1u) << "withdrawn: only the host's reference is left";
  {
    StdoutCapture capture;  // the lookup of a component not declared writes its usage trace
    const KorTomComponentId gone(target->First());
    EXPECT_EQ(!gone, 1) << "declared nowhere";
  }
  session.End();
}

INSTANTIATE_TEST_SUITE_P(Operations, JoinKeptAliveTest, ::testing::ValuesIn(kJoins), CaseName());

// A search while a registration is under way compares the cells of its
// bucket once, then the registration's component: no compare is repeated.
// The insertion's own compares, where the runtime makes them, come on top.
TEST_F(OneCellTest, ASearchDuringARegistrationComparesEachCellOnce) {
  SessionScope session;
  ComponentRef component, colliding;
  component->SetNullImpl(true);
  colliding->SetNullImpl(true);
  const KorTomComponentId collidingId = DeclareNow(colliding->First());
  KorTomComponentId inner;
  component->OnNext(Call::AddRef, [&](const KorBaseUnknown*) {
    inner = DeclareNow(component->Second());
  });
  const int before = component->Received().isEqual;
  const KorTomComponentId id = DeclareNow(component->First());
  EXPECT_FALSE(component->HookArmed()) << "the callback never ran";
  EXPECT_EQ(inner == id, 1);
  // The outer search with the colliding cell; the inner one with it and with
  // the registration's component; the insertion of the one cell with the
  // colliding cell.
  EXPECT_EQ(component->Received().isEqual - before, 3 + InsertionCompares());
  session.End();
}

// A cell of the component that a compare of the careful search's round
// declares is not in the copy that round compares: the next round compares
// it, and the declaration ends on that one cell. The first compare changes
// the table, which sends the search the careful way.
TEST_F(OneCellTest, ACellDeclaredDuringACarefulRoundIsFoundByTheNext) {
  SessionScope session;
  ComponentRef component, first, second, passing;
  for (const ComponentRef* c : {&component, &first, &second, &passing}) (*c)->SetNullImpl(true);
  DeclareNow(first->First());
  DeclareNow(second->First());
  KorTomComponentId inner;
  component->OnNext(Call::IsEqual, [&](const KorBaseUnknown*) {
    DeclareNow(passing->First());
    component->OnNext(Call::IsEqual,
                      [&](const KorBaseUnknown*) { inner = DeclareNow(component->Second()); });
  });
  const KorTomComponentId id = DeclareNow(component->First());
  EXPECT_FALSE(component->HookArmed()) << "the careful round's compare never ran";
  ASSERT_EQ(!inner, 0);
  EXPECT_EQ(inner == id, 1) << "one cell";
  EXPECT_EQ(component->Refs(), 2u) << "the host's and the one cell's";
  session.End();
}

// A registration's cell that the compare with it kills is not the one cell:
// inside the new cell's AddRef a second declaration compares the component
// with the cell in the making, and that compare declares the cell (through
// a third declaration, which finds it) and withdraws it. The second
// declaration then makes a cell of its own, and the first one fails.
TEST_F(OneCellTest, ARegistrationsCellKilledByTheCompareWithItIsNotJoined) {
  SessionScope session;
  ComponentRef component, other;
  const KorTomComponentId otherId = DeclareNow(other->First());  // a hash table of cells
  KorTomComponentId inner;
  component->OnNext(Call::AddRef, [&](const KorBaseUnknown*) {
    component->OnNext(Call::IsEqual, [&](const KorBaseUnknown*) {
      KorTomComponentId making = DeclareNow(component->First());
      Withdraw(making);
    });
    inner = DeclareNow(component->Second());
  });
  KorTomComponentId id;
  KorTomInSession* table = Access();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->DeclareInSession(component->First(), id), E_FAIL);
  table->Release();
  EXPECT_FALSE(component->HookArmed()) << "the compare with the registration never ran";
  EXPECT_EQ(!id, 1);
  const TomCell* cell = KorTomIdentifierCell::Of(inner);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->LifeState(), 1) << "the second declaration joined a killed cell";
  const KorTomComponentId found(component->First());
  EXPECT_EQ(found == inner, 1);
  EXPECT_EQ(component->Refs(), 2u) << "the host's and the one live cell's";
  session.End();
}

// Registrations nest: inside the AddRef of the cell that a declaration of
// one component makes, a second component is declared, and inside the AddRef
// of its cell the first component is declared again. The search of that
// innermost declaration finds the outer registration's cell, under the inner
// one's: the first component has one cell.
TEST_F(OneCellTest, ADeclarationInsideANestedRegistrationFindsTheOuterCell) {
  SessionScope session;
  ComponentRef component, second, other;
  const KorTomComponentId otherId = DeclareNow(other->First());  // a hash table of cells
  KorTomComponentId inner, secondId;
  component->OnNext(Call::AddRef, [&](const KorBaseUnknown*) {
    second->OnNext(Call::AddRef,
                   [&](const KorBaseUnknown*) { inner = DeclareNow(component->Second()); });
    secondId = DeclareNow(second->First());
  });
  const KorTomComponentId id = DeclareNow(component->First());
  EXPECT_FALSE(component->HookArmed());
  EXPECT_FALSE(second->HookArmed()) << "the nested registration's AddRef never ran";
  ASSERT_EQ(!inner, 0);
  EXPECT_EQ(inner == id, 1) << "one cell";
  EXPECT_EQ(component->Refs(), 2u) << "the host's and the one cell's";
  EXPECT_EQ(second->Refs(), 2u);
  session.End();
}

// Rule 4 at the compare with a registration under way: a runtime component's
// IsEqual asks the other component for its implementation, so a search that
// compares it with a cell in the making calls out there too, and a cell of the
// searched component that the callback makes is the one cell.
using PendingCompareTest = LibraryTest;

TEST_F(PendingCompareTest, ACellMadeWhileComparingWithARegistrationIsFound) {
  SessionScope session;
  HostObject object("KorData");
  ASSERT_NE(object.get(), nullptr);
  void* out = nullptr;
  ASSERT_EQ(object.get()->QueryInterface(IID_KorITomComponent, &out), S_OK);
  auto* host = static_cast<KorITomComponent*>(static_cast<KorBaseUnknown*>(out));
  ComponentRef made;
  KorTomComponentId outer, inner;
  // The table has no cells yet: the first GetImpl of `made` is its insertion's
  // hash. It declares the host object, whose search compares the host with
  // `made`, in the making; that compare's GetImpl declares the host again.
  made->OnNext(Call::GetImpl, [&](const KorBaseUnknown*) {
    made->OnNext(Call::GetImpl, [&](const KorBaseUnknown*) { inner = DeclareNow(host); });
    outer = DeclareNow(host);
  });
  const KorTomComponentId madeId = DeclareNow(made->First());
  EXPECT_FALSE(made->HookArmed()) << "the compare never asked for the implementation";
  ASSERT_EQ(!inner, 0);
  ASSERT_EQ(!outer, 0);
  EXPECT_EQ(outer == inner, 1) << "one cell for the host object";
  // Withdrawn once, the host object is declared nowhere.
  Withdraw(outer);
  {
    StdoutCapture capture;  // the lookup of a component not declared writes its usage trace
    const KorTomComponentId gone(host);
    EXPECT_EQ(!gone, 1);
  }
  host->Release();
  session.End();
}

INSTANTIATE_TEST_SUITE_P(Callbacks, ReentryTest, ::testing::ValuesIn(kReentries), CaseName());

}  // namespace
}  // namespace kelvane_test
