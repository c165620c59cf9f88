// Allocation failures along the library's ordinary paths: each allocation
// of a scenario fails in turn, and each failure must give the specified
// result and trace, leak nothing, and leave the library working once memory
// returns.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <KorComponentState.h>
#include <KorHostObject.h>
#include <KorSession.h>

#include <functional>
#include <memory>
#include <iostream>
#include <string>
#include <vector>

#include "support/FailingAllocator.h"
#include "Kelvane.h"
#include "KorITomComponent.h"
#include "KorTomCell.h"
#include "KorTomComponentAdapter.h"
#include "KorTomGlobals.h"
#include "KorTomInSession.h"
#include "KorTomSession.h"
#include "KorTomTrace.h"
#include "TomCell.h"
#include "support/HostWorld.h"
#include "support/LibraryTest.h"
#include "support/TraceLines.h"

namespace kelvane_test {
namespace {

using kelvane_faults::ArmedCount;

// Captures std::cout into a fixed buffer: capturing must not allocate while
// allocations are being failed.
class FixedCapture : public std::streambuf {
 public:
  FixedCapture() : saved_(std::cout.rdbuf(this)) { setp(buffer_, buffer_ + sizeof buffer_); }
  ~FixedCapture() override { std::cout.rdbuf(saved_); }
  FixedCapture(const FixedCapture&) = delete;
  FixedCapture& operator=(const FixedCapture&) = delete;
  std::vector<std::string> Lines() const { return TraceLines(std::string(pbase(), pptr())); }

 private:
  char buffer_[8192];
  std::streambuf* saved_;
};

// What an operation did with allocation `failAt` failing.
struct Outcome {
  HRESULT result = S_OK;
  std::vector<std::string> traces;
  ArmedCount count;
};

Outcome RunFailing(long failAt, const std::function<HRESULT()>& operation) {
  FixedCapture capture;
  kelvane_faults::Arm(failAt);
  const HRESULT result = operation();
  ArmedCount count = kelvane_faults::Disarm();
  return Outcome{result, capture.Lines(), std::move(count)};
}

std::string Sizes(const ArmedCount& count) {
  std::string sizes;
  for (std::size_t size : count.sizes) sizes += std::to_string(size) + " ";
  return sizes;
}

KorTomInSession* Access() {
  void* out = nullptr;
  if (FAILED(KorTom::Acces(IID_KorTomInSession, &out))) return nullptr;
  return static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(out));
}

constexpr const char* kSession = "KorTomSession";
const std::string kNoHolder = Debug("NULL KorITomHolder", kSession);
const std::string kNoTable = Debug("Failed GetTom", kSession);
const std::string kNotDeclared = Failed(" ! DeclaredInSession", "KorTomComponentId");
const std::string kNoCellTable = Debug("ALLOCATION FAILED", "Kelvane");
const std::string kNoCell = Debug("NULL RegisterComponentId", "Kelvane");

// One allocation of a scenario, in the order they are made: what it is, its
// size when the test can name it (0 otherwise), and what its failure gives.
struct Site {
  const char* what;
  std::size_t size;
  HRESULT result;
  std::vector<std::string> traces;
};

// A scenario: `setUp` builds what the operation needs, `operation` is
// failed allocation by allocation, `check` sees the state after a failure
// (site index, -1 for the run without a failure), and `tearDown` releases
// everything. The whole is leak-checked with the allocator's counts.
struct Scenario {
  std::vector<Site> sites;
  std::function<void()> setUp;
  std::function<HRESULT()> operation;
  std::function<void(int site)> check;
  std::function<void()> tearDown;
};

class AllocationFaultTest : public LibraryTest {
 protected:
  void Drive(const Scenario& scenario) {
    // A first run without failures makes what is made once per process
    // (metaclasses, the stream's number formatting cache); the second counts
    // the scenario's allocations.
    {
      FixedCapture warm;
      KorTomDebugFct("warm", const_cast<char*>("stream"), 1);
    }
    Outcome clean;
    for (int pass = 0; pass < 2; ++pass) {
      scenario.setUp();
      clean = RunFailing(-1, scenario.operation);
      scenario.check(-1);
      scenario.tearDown();
    }
    ASSERT_EQ(clean.count.allocations, static_cast<long>(scenario.sites.size()))
        << "allocation sizes: " << Sizes(clean.count);
    for (std::size_t i = 0; i < scenario.sites.size(); ++i) {
      const Site& site = scenario.sites[i];
      if (site.size != 0) {
        EXPECT_EQ(clean.count.sizes[i], site.size) << site.what;
      }
    }

    for (std::size_t i = 0; i < scenario.sites.size(); ++i) {
      const Site& site = scenario.sites[i];
      SCOPED_TRACE(site.what);
      const long before = kelvane_faults::LiveBlocks();
      scenario.setUp();
      {
        const Outcome run = RunFailing(static_cast<long>(i), scenario.operation);
        EXPECT_TRUE(run.count.failed);
        EXPECT_EQ(run.result, site.result);
        EXPECT_EQ(run.traces, site.traces);
      }
      scenario.check(static_cast<int>(i));
      scenario.tearDown();
      EXPECT_EQ(kelvane_faults::LiveBlocks(), before) << "blocks leaked";
    }
  }
};

// The first access of a session makes the holder's tie, the holder, the
// table object and the table's tie.
TEST_F(AllocationFaultTest, FirstAccess) {
  KorSession* session = nullptr;
  KorTomInSession* table = nullptr;
  Scenario scenario;
  scenario.sites = {
      {"the holder's tie", 0, E_FAIL, {kNoHolder}},
      {"the session holder", sizeof(KorTomSession), E_FAIL, {kNoHolder}},
      {"the table object", sizeof(Kelvane), E_FAIL, {kNoTable, kNoTable}},
      {"the table's tie", 0, E_FAIL, {kNoTable}},
  };
  scenario.setUp = [&] { session = KorSession::Open(); };
  scenario.operation = [&] {
    void* out = &session;
    const HRESULT result = KorTom::Acces(IID_KorTomInSession, &out);
    table = static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(out));
    EXPECT_TRUE(SUCCEEDED(result) == (out != nullptr));
    return result;
  };
  scenario.check = [&](int site) {
    if (site == 2) {
      // The holder stays without a table until the session ends: later
      // accesses fail with one line, and the next session makes a table.
      FixedCapture capture;
      EXPECT_EQ(Access(), nullptr);
      EXPECT_THAT(capture.Lines(), ::testing::ElementsAre(kNoTable));
      KorSession::End(session);
      session = KorSession::Open();
    }
    if (table == nullptr) table = Access();
    ASSERT_NE(table, nullptr) << "the next access works";
    KorTomComponentId id;
    ComponentRef component;
    EXPECT_EQ(table->DeclareInSession(component->First(), id), S_OK);
  };
  scenario.tearDown = [&] {
    if (table != nullptr) table->Release();
    table = nullptr;
    KorSession::EndAll();
  };
  Drive(scenario);
}

// A later access, while the table lives but no one holds its interface,
// makes only the tie.
TEST_F(AllocationFaultTest, LaterAccess) {
  KorSession* session = nullptr;
  KorTomInSession* table = nullptr;
  Scenario scenario;
  scenario.sites = {{"the table's tie", 0, E_FAIL, {}}};
  scenario.setUp = [&] {
    session = KorSession::Open();
    Access()->Release();
  };
  scenario.operation = [&] {
    table = Access();
    return table != nullptr ? S_OK : E_FAIL;
  };
  scenario.check = [&](int) {
    if (table == nullptr) table = Access();
    EXPECT_NE(table, nullptr) << "the next access works";
  };
  scenario.tearDown = [&] {
    if (table != nullptr) table->Release();
    table = nullptr;
    KorSession::End(session);
  };
  Drive(scenario);
}

// The first declaration makes the cell table (with its buckets), the cell,
// and the cell table's node storage when the cell goes in.
TEST_F(AllocationFaultTest, FirstDeclaration) {
  KorTomInSession* table = nullptr;
  TestComponent* component = nullptr;
  KorTomComponentId* id = nullptr;
  Scenario scenario;
  scenario.sites = {
      {"the cell table", sizeof(KorHashTabTomCell), E_OUTOFMEMORY, {kNoCellTable}},
      {"the cell table's buckets", 0, S_OK, {}},  // made again by the insertion
      {"the cell", sizeof(TomCell_InSession), E_FAIL, {kNoCell}},
      {"the cell table's nodes", 0, E_OUTOFMEMORY, {kNoCellTable}},
  };
  scenario.setUp = [&] {
    KorSession::Open();
    table = Access();
    component = TestComponent::Make();
    id = new KorTomComponentId;
  };
  scenario.operation = [&] { return table->DeclareInSession(component->First(), *id); };
  scenario.check = [&](int site) {
    const bool declared = site < 0 || scenario.sites[site].result == S_OK;
    EXPECT_EQ(!*id, declared ? 0 : 1);
    EXPECT_EQ(component->Refs(), declared ? 2u : 1u) << "a failed cell released its component";
    if (!declared) {
      EXPECT_EQ(table->DeclareInSession(component->First(), *id), S_OK);
    }
    EXPECT_EQ(component->Refs(), 2u) << "the next declaration works";
  };
  scenario.tearDown = [&] {
    delete id;
    table->Release();
    KorSession::EndAll();
    EXPECT_EQ(component->AddRefs(), component->Releases()) << "one AddRef, one Release per cell";
    component->Release();
  };
  Drive(scenario);
}

// A query for KorTomCell makes the withdrawal agent; RemoveFromSession
// makes one too.
class AgentFaultTest : public AllocationFaultTest {
 protected:
  Scenario With(std::vector<Site> sites, std::function<HRESULT()> operation,
                std::function<void(int)> check) {
    Scenario scenario;
    scenario.sites = std::move(sites);
    scenario.setUp = [this] {
      KorSession::Open();
      table_ = Access();
      component_ = TestComponent::Make();
      id_ = new KorTomComponentId;
      table_->DeclareInSession(component_->First(), *id_);
    };
    scenario.operation = std::move(operation);
    scenario.check = std::move(check);
    scenario.tearDown = [this] {
      delete id_;
      table_->Release();
      KorSession::EndAll();
      component_->Release();
    };
    return scenario;
  }

  KorTomInSession* table_ = nullptr;
  TestComponent* component_ = nullptr;
  KorTomComponentId* id_ = nullptr;
};

TEST_F(AgentFaultTest, Query) {
  void* agent = nullptr;
  Drive(With(
      {{"the agent", sizeof(TomCellAgent), E_OUTOFMEMORY, {}}},
      [&] {
        agent = &agent;
        return id_->QueryInterface(IID_KorTomCell, &agent);
      },
      [&](int site) {
        if (site == 0) {
          EXPECT_EQ(agent, nullptr) << "a null agent";
          EXPECT_EQ(id_->QueryInterface(IID_KorTomCell, &agent), S_OK) << "the next query works";
        }
        ASSERT_NE(agent, nullptr);
        static_cast<IUnknown*>(agent)->Release();
      }));
}

TEST_F(AgentFaultTest, RemoveFromSession) {
  Drive(With({{"the agent", sizeof(TomCellAgent), E_FAIL, {Debug("NULL QueryInterface", "Kelvane")}}},
             [&] { return table_->RemoveFromSession(*id_); },
             [&](int site) {
               if (site == 0) {
                 EXPECT_EQ(id_->GetComponent(nullptr), S_OK) << "still declared";
                 EXPECT_EQ(table_->RemoveFromSession(*id_), S_OK) << "the next withdrawal works";
               }
               EXPECT_EQ(component_->Refs(), 1u);
             }));
}

// A change to state 0 of a host object makes the data extension (through a
// tie that is dropped at once), then the adapter's KorITomComponent tie, the
// table's tie and the cell. The cell table exists already.
TEST_F(AllocationFaultTest, AdapterDeclaration) {
  KorTomInSession* table = nullptr;
  TestComponent* other = nullptr;
  HostObject* object = nullptr;
  Scenario scenario;
  scenario.sites = {
      {"the extension's tie", 0, S_OK, {}},
      {"the adapter", sizeof(KorTomComponentAdapter), S_OK, {}},
      {"the adapter's KorITomComponent tie", 0, S_OK, {}},
      {"the table's tie", 0, S_OK, {kNotDeclared}},
      {"the cell", sizeof(TomCell_InSession), S_OK, {kNotDeclared, kNoCell}},
  };
  KorTomComponentId otherId;
  scenario.setUp = [&] {
    KorSession::Open();
    table = Access();
    other = TestComponent::Make();
    table->DeclareInSession(other->First(), otherId);
    table->Release();
    object = new HostObject("ASMPRODUCT");
  };
  scenario.operation = [&] { return object->ChangeState(KorComponentCreated, KorComponentCreated); };
  scenario.check = [&](int site) {
    auto declared = [&] {
      void* out = nullptr;
      object->get()->QueryInterface(IID_KorITomComponent, &out);
      auto* component = static_cast<KorITomComponent*>(static_cast<KorBaseUnknown*>(out));
      FixedCapture quiet;
      KorTomComponentId id(component);
      component->Release();
      void* adapter = nullptr;
      KorTomComponentIdGlueSearch(id, IID_KorTomComponentAdapter, adapter);
      return !id == 0 && adapter != nullptr;
    };
    if (site >= 0) {
      EXPECT_FALSE(declared()) << "nothing declared";
      FixedCapture capture;
      EXPECT_EQ(object->ChangeState(KorComponentCreated, KorComponentCreated), S_OK);
      EXPECT_THAT(capture.Lines(), ::testing::ElementsAre(kNotDeclared));
    }
    EXPECT_TRUE(declared()) << "the next change declares and binds";
    EXPECT_EQ(object->ChangeState(KorComponentCreated, KorComponentDeleted), S_OK);
  };
  scenario.tearDown = [&] {
    delete object;
    otherId = KorTomComponentId();
    KorSession::EndAll();
    other->Release();
  };
  Drive(scenario);
}

// The first query of a host object for KorITomComponent makes the adapter
// and its tie: when either cannot be had the query fails with nothing
// answered, rather than answer a tie with no adapter behind it.
TEST_F(AllocationFaultTest, ComponentQuery) {
  HostObject* object = nullptr;
  void* out = nullptr;
  Scenario scenario;
  scenario.sites = {
      {"the adapter's KorITomComponent tie", 0, E_FAIL, {}},
      {"the adapter", sizeof(KorTomComponentAdapter), E_FAIL, {}},
  };
  scenario.setUp = [&] { object = new HostObject("KorData"); };
  scenario.operation = [&] {
    out = &object;
    return object->get()->QueryInterface(IID_KorITomComponent, &out);
  };
  scenario.check = [&](int site) {
    if (site >= 0) {
      EXPECT_EQ(out, nullptr) << "a failed query answers nothing";
      EXPECT_EQ(object->get()->QueryInterface(IID_KorITomComponent, &out), S_OK)
          << "the next query works";
    }
    ASSERT_NE(out, nullptr);
    auto* component = static_cast<KorITomComponent*>(static_cast<KorBaseUnknown*>(out));
    EXPECT_EQ(component->GetImpl(0), object->get()->GetImpl(0));
    component->Release();
    out = nullptr;
  };
  scenario.tearDown = [&] {
    delete object;
    object = nullptr;
  };
  Drive(scenario);
}

// A careful search copies the cells of a bucket, pinned; past 16 the copy
// takes storage of its own. When that storage cannot be had the search fails
// rather than compare part of the bucket: a declaration of a component whose
// cell lies past the 16th fails, leaving its identifier empty, and makes no
// second cell. The first compare changes the table (another declaration),
// which sends the search the careful way; the copy's storage is then the
// next allocation.
TEST_F(AllocationFaultTest, ACarefulSearchWithoutStorageForItsCopyFails) {
  SessionScope session;
  std::vector<std::unique_ptr<ComponentRef>> colliding;
  ComponentRef target, passing;
  target->SetNullImpl(true);
  passing->SetNullImpl(true);
  KorTomInSession* table = Access();
  ASSERT_NE(table, nullptr);
  KorTomComponentId original;
  ASSERT_EQ(table->DeclareInSession(target->First(), original), S_OK);  // the last one walked
  for (int i = 0; i < 20; ++i) {
    colliding.push_back(std::make_unique<ComponentRef>());
    (*colliding.back())->SetNullImpl(true);
    KorTomComponentId id;
    ASSERT_EQ(table->DeclareInSession((*colliding.back())->First(), id), S_OK);
  }
  target->OnNext(TestComponent::Call::IsEqual, [&](const KorBaseUnknown*) {
    KorTomComponentId id;
    EXPECT_EQ(table->DeclareInSession(passing->First(), id), S_OK);
    kelvane_faults::Arm(0);
  });
  KorTomComponentId again;
  const HRESULT result = table->DeclareInSession(target->Second(), again);
  const ArmedCount count = kelvane_faults::Disarm();
  EXPECT_FALSE(target->HookArmed()) << "the first compare never ran";
  EXPECT_TRUE(count.failed) << "the copy took no storage";
  EXPECT_EQ(result, E_FAIL);
  EXPECT_EQ(!again, 1);
  EXPECT_EQ(target->Refs(), 2u) << "the host's and the one cell's: no second cell";
  ASSERT_EQ(table->DeclareInSession(target->Second(), again), S_OK);
  EXPECT_EQ(again == original, 1) << "once memory returns the search finds the one cell";
  table->Release();
}

// At process exit the default handle can be destroyed before a host's
// static destructor opens a session: the holder that the session's first
// access makes then attaches no table to the handle, and whatever the access
// and the session's end allocate is freed again. A first session, while the
// handle lives, makes what stays for the life of the process (the ties'
// metaclasses).
TEST(AllocationExitTest, AHolderMadeAfterTheDefaultHandleLeavesNoBlockBehind) {
  EXPECT_EXIT(
      {
        KorSession* first = KorSession::Open();
        if (first == nullptr) _exit(2);
        KorTomInSession* table = Access();
        if (table == nullptr) _exit(3);
        table->Release();
        if (KorSession::End(first) != S_OK) _exit(4);
        DefaultTom.~KorTom();
        const long before = kelvane_faults::LiveBlocks();
        KorSession* session = KorSession::Open();
        if (session == nullptr) _exit(5);
        {
          FixedCapture quiet;
          void* out = nullptr;
          if (KorTom::Acces(IID_KorTomInSession, &out) != E_FAIL || out != nullptr) _exit(6);
        }
        if (KorSession::End(session) != S_OK) _exit(7);
        _exit(kelvane_faults::LiveBlocks() == before ? 0 : 8);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvane_test
