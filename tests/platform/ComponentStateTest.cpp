// Component state changes: delivered to the object, then to its extensions,
// with the registered data extensions made first.
#include <gtest/gtest.h>

#include <KorComponentState.h>

#include "TestModule.h"
#include "support/HostWorld.h"

namespace platform_test {
namespace {

// The log and the two Addon switches are static state shared by the tests, so the log is emptied
// before a test and the switches are put back after it, even when an assertion ended the test
// early.
class ComponentState : public ::testing::Test {
 protected:
  void SetUp() override { stateLog.clear(); }
  void TearDown() override {
    Addon::releaseOnChange = nullptr;
    Addon::changeResult = S_OK;
  }
};

TEST_F(ComponentState, MakesDataExtensionsThenDeliversToObjectAndExtensions) {
  // Live counts are compared with a baseline taken here, so objects that outlive other tests do
  // not matter.
  const int addons = Addon::live;
  const int ties = liveTies;
  Target* t = Target::Make();
  KorSysChangeComponentStateContext context{"test"};
  EXPECT_EQ(KorChangeComponentState(t, KorComponentCreated, KorComponentCreated, &context), S_OK);
  EXPECT_EQ(stateLog, (std::vector<std::string>{"Target:0", "Addon:0"}));
  EXPECT_EQ(Addon::live, addons + 1) << "made for the change and kept by the object";
  EXPECT_EQ(liveTies, ties) << "the tie that made it is gone";
  EXPECT_EQ(t->RefCount(), 1u);

  // The number in the log is the new state: going from Created to Deleted logs 2, not 0. The log
  // still holds the two entries of the first change, and a null context is accepted.
  EXPECT_EQ(KorChangeComponentState(t, KorComponentCreated, KorComponentDeleted, nullptr), S_OK);
  EXPECT_EQ(stateLog, (std::vector<std::string>{"Target:0", "Addon:0", "Target:2", "Addon:2"}));
  EXPECT_EQ(Addon::live, addons + 1) << "made once";
  t->Release();
  EXPECT_EQ(Addon::live, addons);
}

// Two objects change state but the log gets one entry: Addon extends KorData and not ASMPRODUCT.
TEST_F(ComponentState, HostObjectsOfExtendedClassesGetTheirExtension) {
  const int addons = Addon::live;
  kelvane_test::HostObject data("KorData");
  kelvane_test::HostObject product("ASMPRODUCT");
  EXPECT_EQ(data.ChangeState(KorComponentCreated, KorComponentModified), S_OK);
  EXPECT_EQ(product.ChangeState(KorComponentCreated, KorComponentModified), S_OK);
  EXPECT_EQ(stateLog, (std::vector<std::string>{"Addon:1"}));
  EXPECT_EQ(Addon::live, addons + 1);
  data.Release();
  EXPECT_EQ(Addon::live, addons);
  // Once released, the host object has nothing to deliver to and answers failure.
  EXPECT_EQ(data.ChangeState(KorComponentCreated, KorComponentModified), E_FAIL);
}

TEST_F(ComponentState, AnswersTheFirstFailureAfterCallingEveryReceiver) {
  Target* t = Target::Make();
  // The failure comes from the Addon, the second receiver, and still becomes the answer of the
  // whole call.
  Addon::changeResult = E_OUTOFMEMORY;
  EXPECT_EQ(KorChangeComponentState(t, KorComponentCreated, KorComponentUnloaded, nullptr),
            E_OUTOFMEMORY);
  EXPECT_EQ(stateLog, (std::vector<std::string>{"Target:3", "Addon:3"}));
  t->Release();
}

TEST_F(ComponentState, AHandlerMayDropTheLastOutsideReference) {
  const int targets = Target::live;
  const int addons = Addon::live;
  Target* t = Target::Make();
  // The Addon gives this reference back in the middle of the delivery, so the test neither
  // releases t nor touches it after the call.
  Addon::releaseOnChange = t;  // the caller's only reference
  EXPECT_EQ(KorChangeComponentState(t, KorComponentCreated, KorComponentDeleted, nullptr), S_OK);
  // A cleared pointer shows that the handler did run its release.
  EXPECT_EQ(Addon::releaseOnChange, nullptr);
  EXPECT_EQ(Target::live, targets) << "ended once the change was delivered";
  EXPECT_EQ(Addon::live, addons);
}

}  // namespace
}  // namespace platform_test
