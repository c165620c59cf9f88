// The benchmarks' LeastWork (bench/LeastWorkRegistry.h) is a yardstick only
// while it makes the calls into the component that the library makes, no
// fewer and no more: each case below runs the same steps on the library and
// on LeastWork, with components of its own for each, and compares what every
// component received, operation by operation, and what the handles hold.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "KelvaneRegistry.h"
#include "LeastWorkRegistry.h"
#include "RuntimeCalls.h"
#include "support/LibraryTest.h"
#include "support/StdoutCapture.h"

namespace {

using kelvane_bench::KelvaneRegistry;
using kelvane_bench::LeastWorkRegistry;
using kelvane_test::TestComponent;

enum class Steps {
  kDeclare,             // three components declared
  kDeclareAgain,        // one declared through each pointer, and a second one
  kLookup,              // three declared, each looked up through its second pointer
  kLookupUndeclared,    // one declared, another looked up
  kSharedKey,           // two components with one implementation object: one bucket
  kGetComponent,        // declared, handed back and released
  kGetComponentDead,    // declared, dead, asked twice
  kGetComponentNoImpl,  // declared, GetImpl(0) answering null, asked
  kRemove,              // two declared, one withdrawn twice
  kDeclareAfterRemove,  // declared, withdrawn, declared again
  kClear,               // three declared, emptied while the handles stay
};

struct Case {
  Steps steps;
  const char* name;
};

const Case kCases[] = {
    {Steps::kDeclare, "Declare"},
    {Steps::kDeclareAgain, "DeclareAgain"},
    {Steps::kLookup, "Lookup"},
    {Steps::kLookupUndeclared, "LookupUndeclared"},
    {Steps::kSharedKey, "SharedKey"},
    {Steps::kGetComponent, "GetComponent"},
    {Steps::kGetComponentDead, "GetComponentDead"},
    {Steps::kGetComponentNoImpl, "GetComponentNoImpl"},
    {Steps::kRemove, "Remove"},
    {Steps::kDeclareAfterRemove, "DeclareAfterRemove"},
    {Steps::kClear, "Clear"},
};

constexpr std::size_t kComponents = 4;

// What one run leaves: each component's tally, once when the steps are done
// and once after the registry and its handles are gone, and whether each
// handle held a component at the end of the steps.
struct Outcome {
  std::vector<TestComponent::Tally> afterSteps;
  std::vector<TestComponent::Tally> afterEnd;
  std::vector<bool> held;
  // The calls into the runtime's collection and tie call context made by the
  // steps, and by the registry's end.
  kelvane_test::RuntimeCalls stepCalls;
  kelvane_test::RuntimeCalls endCalls;
};

// Runs `steps` on a fresh Registry with fresh components. Component 3 serves
// as the shared implementation object of kSharedKey and is never declared.
template <class Registry>
Outcome RunSteps(Steps steps) {
  std::vector<TestComponent*> components;
  for (std::size_t i = 0; i < kComponents; ++i) components.push_back(TestComponent::Make());
  Outcome outcome;
  kelvane_test::RuntimeCalls before;
  {
    Registry registry;
    before = kelvane_test::RuntimeCalls::Counted();
    EXPECT_TRUE(registry.Ready());
    std::vector<typename Registry::Handle> handles(kComponents);
    auto declare = [&](std::size_t i) { registry.Declare(components[i]->First(), handles[i]); };
    auto look = [&](std::size_t i) {
      return Registry::Holds(Registry::Lookup(components[i]->Second()));
    };
    switch (steps) {
      case Steps::kDeclare:
        for (std::size_t i = 0; i < 3; ++i) declare(i);
        break;
      case Steps::kDeclareAgain:
        declare(0);
        registry.Declare(components[0]->Second(), handles[1]);
        declare(2);
        break;
      case Steps::kLookup:
        for (std::size_t i = 0; i < 3; ++i) declare(i);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(look(i));
        break;
      case Steps::kLookupUndeclared: {
        declare(0);
        kelvane_test::StdoutCapture capture;
        EXPECT_FALSE(look(1));
        break;
      }
      case Steps::kSharedKey:
        components[0]->PlaceImpl(components[3]);
        components[1]->PlaceImpl(components[3]);
        declare(0);
        declare(1);
        EXPECT_TRUE(look(0));
        EXPECT_TRUE(look(1));
        break;
      case Steps::kGetComponent:
        declare(0);
        if (KorITomComponent* component = Registry::GetComponent(handles[0])) component->Release();
        else ADD_FAILURE() << "no component back";
        break;
      case Steps::kGetComponentDead:
        declare(0);
        components[0]->MakeDead();
        EXPECT_EQ(Registry::GetComponent(handles[0]), nullptr);
        EXPECT_EQ(Registry::GetComponent(handles[0]), nullptr);
        break;
      case Steps::kGetComponentNoImpl:
        declare(0);
        components[0]->SetNullImpl(true);
        EXPECT_EQ(Registry::GetComponent(handles[0]), nullptr);
        components[0]->SetNullImpl(false);
        break;
      case Steps::kRemove:
        declare(0);
        declare(1);
        registry.Remove(handles[0]);
        registry.Remove(handles[0]);
        break;
      case Steps::kDeclareAfterRemove:
        declare(0);
        registry.Remove(handles[0]);
        registry.Declare(components[0]->Second(), handles[1]);
        break;
      case Steps::kClear:
        for (std::size_t i = 0; i < 3; ++i) declare(i);
        registry.Clear();
        break;
    }
    for (TestComponent* component : components) outcome.afterSteps.push_back(component->Received());
    outcome.stepCalls = kelvane_test::RuntimeCalls::Counted() - before;
    before = kelvane_test::RuntimeCalls::Counted();
    for (std::size_t i = 0; i < kComponents; ++i) {
      KorITomComponent* component = Registry::GetComponent(handles[i]);
      outcome.held.push_back(component != nullptr);
      if (component != nullptr) component->Release();
    }
  }
  outcome.endCalls = kelvane_test::RuntimeCalls::Counted() - before;
  for (TestComponent* component : components) {
    outcome.afterEnd.push_back(component->Received());
    EXPECT_EQ(component->Refs(), 1u) << "the registry keeps a reference";
    component->Release();
  }
  return outcome;
}

// The calls into the runtime that the behaviour fixes are the same on both
// sides: one Insert per cell made, one Remove per cell taken out, one Run per
// call through the tie. The walks are LeastWork's least: it locates and steps
// no more than the library, which may do more for its guarantees (the
// emptying ends with a pass from bucket 0 and asks the collection's size).
void ExpectLeastCalls(const kelvane_test::RuntimeCalls& least,
                      const kelvane_test::RuntimeCalls& library, const char* when) {
  EXPECT_EQ(least.insert, library.insert) << "Insert " << when;
  EXPECT_EQ(least.remove, library.remove) << "Remove " << when;
  EXPECT_EQ(least.run, library.run) << "Tie_StackCtx::Run " << when;
  EXPECT_LE(least.keyLocatePosition, library.keyLocatePosition) << "KeyLocatePosition " << when;
  EXPECT_LE(least.next, library.next) << "Next " << when;
  EXPECT_LE(least.size, library.size) << "Size " << when;
}

class LeastWorkCalls : public kelvane_test::LibraryTest,
                       public ::testing::WithParamInterface<Case> {};

TEST_P(LeastWorkCalls, MatchTheLibrarys) {
  const Steps steps = GetParam().steps;
  const Outcome library = RunSteps<KelvaneRegistry>(steps);
  const Outcome least = RunSteps<LeastWorkRegistry>(steps);
  for (std::size_t i = 0; i < kComponents; ++i) {
    EXPECT_EQ(least.afterSteps[i], library.afterSteps[i]) << "component " << i << " after the steps";
    EXPECT_EQ(least.afterEnd[i], library.afterEnd[i]) << "component " << i << " at the end";
    EXPECT_EQ(least.held[i], library.held[i]) << "handle " << i;
  }
  ExpectLeastCalls(least.stepCalls, library.stepCalls, "by the steps");
  ExpectLeastCalls(least.endCalls, library.endCalls, "at the end");
}

INSTANTIATE_TEST_SUITE_P(Steps, LeastWorkCalls, ::testing::ValuesIn(kCases),
                         kelvane_test::CaseName());

}  // namespace
