// Objects of the runtime: counting, identity through objects, extensions and
// ties, copies, and the failure answers of the entry points.
#include <gtest/gtest.h>

#include <KorBaseUnknown_var.h>
#include <KorComponentState.h>
#include <KorHostObject.h>

#include "TestModule.h"

namespace platform_test {
namespace {

TEST(ObjectCounting, BalancedCountsAndTheLastReleaseDestroys) {
  // The live count is compared with its value at the start, so objects left over from elsewhere do
  // not disturb the test.
  const int before = Target::live;
  Target* t = Target::Make();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->RefCount(), 1u);
  EXPECT_EQ(t->AddRef(), 2u);
  EXPECT_EQ(t->Release(), 1u);
  EXPECT_EQ(Target::live, before + 1);
  // This release destroys the object, so t must not be used afterwards; the last check reads only
  // the static counter.
  EXPECT_EQ(t->Release(), 0u);
  EXPECT_EQ(Target::live, before);
}

TEST(ObjectIdentity, IUnknownAnswersTheObjectWithOneMoreReference) {
  Target* t = Target::Make();
  const IID copy = IID_IUnknown;  // another address, same words
  void* out = nullptr;
  ASSERT_EQ(t->QueryInterface(copy, &out), S_OK);
  // The answer comes back as a void pointer, so t is converted to the base type first to compare
  // the same address.
  EXPECT_EQ(out, static_cast<KorBaseUnknown*>(t));
  EXPECT_EQ(t->RefCount(), 2u);
  // One release for the reference gained by the query, one for the reference Make returned.
  t->Release();
  t->Release();
}

TEST(ObjectIdentity, ObjectExtensionAndTiesLeadToOneComponent) {
  Target* t = Target::Make();
  Target* other = Target::Make();
  ITestProbe* probe = Query<ITestProbe>(t);
  ITestExtra* extra = Query<ITestExtra>(t);
  ASSERT_NE(probe, nullptr);
  ASSERT_NE(extra, nullptr);
  // The extra interface is implemented by a separate object reached through its tie. The pointer
  // is not released below, unlike the two query answers.
  KorBaseUnknown* addon = static_cast<ExtraTie*>(extra)->implementation();
  ASSERT_NE(addon, nullptr);
  ASSERT_NE(addon, static_cast<KorBaseUnknown*>(t));

  // The component, a tie to it, a tie to its extension and the extension object itself must act as
  // one identity.
  KorBaseUnknown* const views[] = {t, probe, extra, addon};
  for (KorBaseUnknown* view : views) {
    EXPECT_EQ(view->GetImpl(0), t);
    EXPECT_EQ(view->IsNull(), 0);
    // Equality is asked from both sides, since the view and the component may answer through
    // different code. Nonzero means equal.
    EXPECT_NE(view->IsEqual(t), 0);
    EXPECT_NE(t->IsEqual(view), 0);
    EXPECT_EQ(view->IsEqual(other), 0);
    EXPECT_EQ(view->IsEqual(nullptr), 0);
  }
  // Marking the component alone must show through the other three views, so being null is a state
  // of the component; the unrelated object stays alive.
  t->MarkDead();
  for (KorBaseUnknown* view : views) {
    EXPECT_NE(view->IsNull(), 0);
    EXPECT_EQ(view->GetImpl(0), t) << "stable once dead";
  }
  EXPECT_EQ(other->IsNull(), 0);

  probe->Release();
  extra->Release();
  other->Release();
  t->Release();
}

TEST(ObjectCopy, CopyIsAFreshObjectAndAssignmentKeepsRuntimeState) {
  const int ties = liveTies;
  Target* t = Target::Make();
  ITestProbe* probe = Query<ITestProbe>(t);
  ASSERT_NE(probe, nullptr);
  // One reference comes from Make and one is held through the probe.
  ASSERT_EQ(t->RefCount(), 2u);

  Target* copy = new Target(*t);
  ASSERT_NE(copy, nullptr);
  // The source stands at 2 at this moment, so a count of 1 shows that the copy starts its own
  // instead of taking over the source's.
  EXPECT_EQ(copy->RefCount(), 1u);
  EXPECT_EQ(copy->GetImpl(0), copy);
  EXPECT_EQ(Tie_Link(copy, nullptr, ITestProbe::Iid()), nullptr) << "a copy has no ties";

  *copy = *t;
  EXPECT_EQ(copy->RefCount(), 1u);
  EXPECT_EQ(t->RefCount(), 2u);
  // Linking again answers the tie that probe already points to, with a reference of its own that
  // has to be released.
  KorBaseUnknown* again = Tie_Link(t, nullptr, ITestProbe::Iid());
  EXPECT_EQ(again, probe) << "assignment leaves the source's ties";
  if (again) again->Release();

  copy->Release();
  probe->Release();
  t->Release();
  EXPECT_EQ(liveTies, ties);
}

TEST(InterfacePointer, HoldsTheAnswerAndReleasesIt) {
  Target* t = Target::Make();
  const int ties = liveTies;
  {
    // The inner scope ends the life of var, whose release of the component is what the count after
    // the block checks.
    KorBaseUnknown_var var;
    ASSERT_EQ(var.CastTo(t, ITestProbe::Iid()), S_OK);
    ASSERT_FALSE(!var);
    EXPECT_EQ(var.GetPointer()->GetImpl(0), t);
    EXPECT_EQ(liveTies, ties + 1);
    // A failed cast drops what was held.
    EXPECT_EQ(var.CastTo(t, ITestRefused::Iid()), E_FAIL);
    EXPECT_TRUE(!var);
    EXPECT_EQ(liveTies, ties);
    ASSERT_EQ(var.CastTo(t, IID_IUnknown), S_OK);
    // For IID_IUnknown the pointer is the component itself and no tie, and var holds the second
    // reference.
    EXPECT_EQ(var.GetPointer(), t);
    EXPECT_EQ(t->RefCount(), 2u);
  }
  EXPECT_EQ(t->RefCount(), 1u);
  t->Release();
}

TEST(TypeInformation, ObjectsAndTiesKeepNone) {
  Target* t = Target::Make();
  ITestProbe* probe = Query<ITestProbe>(t);
  ASSERT_NE(probe, nullptr);
  KorBaseUnknown* const receivers[] = {t, probe};
  for (KorBaseUnknown* r : receivers) {
    unsigned count = 5;
    // Starts as a valid non-null pointer, so the null check below proves that the failing call
    // cleared it.
    void* info = &count;
    long id = 0;
    EXPECT_EQ(r->GetTypeInfoCount(&count), E_FAIL);
    EXPECT_EQ(r->GetTypeInfo(0, 0, &info), E_FAIL);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(r->GetIDsOfNames(IID_IUnknown, nullptr, 0, 0, &id), E_FAIL);
    EXPECT_EQ(r->Invoke(0, IID_IUnknown, 0, 0, nullptr, nullptr, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(r->GetTypeInfoCount(nullptr), E_FAIL);
  }
  probe->Release();
  t->Release();
}

TEST(NullArguments, EntryPointsAnswerTheirFailure) {
  Target* t = Target::Make();
  const int ties = liveTies;
  // Starts non-null so that the null seen two calls later must have been written by the failing
  // query.
  void* out = t;
  EXPECT_EQ(t->QueryInterface(ITestProbe::Iid(), nullptr), E_FAIL);
  EXPECT_EQ(t->QueryInterface(static_cast<const char*>(nullptr), &out), E_FAIL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(t->SetImpl(nullptr), E_FAIL);
  Target* u = Target::Make();
  EXPECT_EQ(t->SetImpl(u), E_FAIL) << "a plain object keeps its implementation";
  EXPECT_EQ(t->GetImpl(0), t);
  u->Release();
  EXPECT_EQ(t->IsAKindOf(nullptr), 0);

  KorBaseUnknown_var var;
  EXPECT_EQ(var.CastTo(nullptr, ITestProbe::Iid()), E_FAIL);
  EXPECT_TRUE(!var);

  EXPECT_EQ(KorChangeComponentState(nullptr, KorComponentCreated, KorComponentCreated, nullptr),
            E_FAIL);
  EXPECT_EQ(KorHostObject::Create(nullptr), nullptr);
  EXPECT_EQ(KorHostObject::Create("NoSuchClass"), nullptr);
  EXPECT_EQ(KorHostObject::Create("PlatformTestTarget"), nullptr) << "not a platform class";

  EXPECT_EQ(Tie_Link(nullptr, nullptr, ITestProbe::Iid()), nullptr);
  EXPECT_EQ(Tie_Query(nullptr, ITestProbe::Iid(), &out), E_FAIL);
  EXPECT_EQ(Tie_AddRef(nullptr), 0u);
  EXPECT_EQ(Tie_Release(nullptr), 0u);
  // Returns nothing to check; the call only has to come back with null arguments.
  Tie_Destruct(nullptr, nullptr);
  // Starts as t, so the null found afterwards shows that the call wrote the slot. The pointer is
  // borrowed, and t keeps its single reference.
  KorBaseUnknown* slot = t;
  EXPECT_NE(Tie_Construct(nullptr, nullptr, nullptr, 1, nullptr, IID_IUnknown, 1, nullptr,
                          nullptr, nullptr, &slot),
            nullptr)
      << "a context pointer is answered even for nothing to construct";
  EXPECT_EQ(slot, nullptr) << "the second slot receives the second object";
  {
    Tie_StackCtx ctx;
    EXPECT_EQ(ctx.Run(nullptr, nullptr, nullptr), nullptr);
    // The other argument is a real object here, so the null first argument alone decides the
    // answer.
    EXPECT_EQ(ctx.Run(nullptr, t, nullptr), nullptr);
  }

  EXPECT_EQ(fct_RetrieveMetaObject(nullptr, 1, nullptr, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(fct_FindMetaObject(nullptr), nullptr);
  EXPECT_EQ(KorDictionaryFindInterfaceByName(nullptr), nullptr);
  EXPECT_EQ(KorDictionaryFindCreator(nullptr, ITestProbe::Iid()), nullptr);
  EXPECT_EQ(AddDictionary(IID_IUnknown, CLSID_KorMetaClass, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, 0, 0, 0, nullptr),
            nullptr);
  EXPECT_EQ(KorBaseUnknown::MetaObject()->SetExtensionOf(nullptr), E_FAIL);
  EXPECT_EQ(KorBaseUnknown::MetaObject()->IsExtensionOf(nullptr), 0);
  EXPECT_EQ(KorBaseUnknown::MetaObject()->IsAKindOf(nullptr), 0);

  // The refused calls above must leave nothing behind: no new tie and no extra reference on t.
  EXPECT_EQ(liveTies, ties);
  EXPECT_EQ(t->RefCount(), 1u);
  t->Release();
}

}  // namespace
}  // namespace platform_test
