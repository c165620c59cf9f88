// Metaclasses, the dictionary, and how objects answer through it: ties per
// implementation and interface, extensions made once per object.
#include <gtest/gtest.h>

#include "RuntimeVariant.h"

#include <KorFillDictionary.h>
#include <KorSession.h>

#include <cstring>

#include "TestModule.h"
#include "support/HostWorld.h"

namespace platform_test {
namespace {

TEST(MetaClassRegistry, PlatformClassesAreRegisteredAtLoad) {
  for (const char* name :
       {"KorBaseUnknown", "KorNull", "ASMPRODUCT", "KorData", "TESTTYPE", "KorTomPointODT",
        "KorSession"}) {
    SCOPED_TRACE(name);
    const KorMetaClass* meta = fct_FindMetaObject(name);
    ASSERT_NE(meta, nullptr);
    EXPECT_STREQ(meta->GetName(), name);
    EXPECT_EQ(meta->GetKind(), KorImplementationClass);
    // A class counts as a kind of itself, so the KorBaseUnknown row passes as well.
    EXPECT_NE(meta->IsAKindOf("KorBaseUnknown"), 0);
  }
  // The lookup by name and the class's own accessor have to give the same object, since
  // metaclasses are compared by address.
  EXPECT_EQ(fct_FindMetaObject("KorBaseUnknown"), KorBaseUnknown::MetaObject());
  EXPECT_EQ(fct_FindMetaObject("NoSuchClass"), nullptr);
}

TEST(MetaClassRegistry, RetrieveMakesAClassOnceAndKeepsItsFirstDescription) {
  KorMetaClass* first = fct_RetrieveMetaObject("PlatformTestRetrieved", KorImplementationClass,
                                               Target::Meta(), nullptr, nullptr, 8);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(fct_FindMetaObject("PlatformTestRetrieved"), first);
  // The second call differs in kind, base and framework name. The first kind and base stay; the
  // framework name, null until now, is filled in with "Late".
  EXPECT_EQ(fct_RetrieveMetaObject("PlatformTestRetrieved", KorExtensionClass, nullptr, nullptr,
                                   "Late", 8),
            first);
  EXPECT_EQ(first->GetKind(), KorImplementationClass);
  EXPECT_EQ(first->GetBase(), Target::Meta());
  EXPECT_STREQ(first->GetFWname(), "Late");
  EXPECT_NE(first->IsAKindOf("PlatformTestTarget"), 0);
  // The base relation runs one way: the class derives from PlatformTestTarget, not from a sibling
  // with the same base.
  EXPECT_EQ(first->IsAKindOf("PlatformTestDerivedTarget"), 0);
  const IID none = {};
  EXPECT_TRUE(KorIsEqualIID(first->GetIID(), none));
}

TEST(MetaClassRegistry, ExtensionClassesExtendNamedClassesAndTheirSubclasses) {
  const KorMetaClass* addon = Addon::Meta();
  EXPECT_NE(addon->IsExtensionOf(Target::Meta()), 0);
  EXPECT_NE(addon->IsExtensionOf(DerivedTarget::Meta()), 0) << "through the base class";
  EXPECT_NE(addon->IsExtensionOf(fct_FindMetaObject("KorData")), 0);
  EXPECT_EQ(addon->IsExtensionOf(fct_FindMetaObject("ASMPRODUCT")), 0);

  // Only an extension class takes the extended class name.
  const KorMetaClass* plain = fct_RetrieveMetaObject(
      "PlatformTestPlainNamingData", KorImplementationClass, nullptr, "KorData", nullptr, 8);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->IsExtensionOf(fct_FindMetaObject("KorData")), 0);

  KorMetaClass many(nullptr, "PlatformTestMany", nullptr, nullptr, KorExtensionClass);
  // One class more than an extension can name, so that the last one meets the limit.
  KorMetaClass extended[KorMetaClass::kMaxExtended + 1] = {
      {nullptr, "E0", nullptr, nullptr, 1}, {nullptr, "E1", nullptr, nullptr, 1},
      {nullptr, "E2", nullptr, nullptr, 1}, {nullptr, "E3", nullptr, nullptr, 1},
      {nullptr, "E4", nullptr, nullptr, 1}, {nullptr, "E5", nullptr, nullptr, 1},
      {nullptr, "E6", nullptr, nullptr, 1}, {nullptr, "E7", nullptr, nullptr, 1},
      {nullptr, "E8", nullptr, nullptr, 1}};
  // Naming each class twice would fill the places halfway through the loop if a repeat took one,
  // and the assertions would fail before the limit test.
  for (int i = 0; i < KorMetaClass::kMaxExtended; ++i) {
    ASSERT_EQ(many.SetExtensionOf(&extended[i]), S_OK);
    ASSERT_EQ(many.SetExtensionOf(&extended[i]), S_OK) << "a repeat takes no place";
  }
  EXPECT_EQ(many.SetExtensionOf(&extended[KorMetaClass::kMaxExtended]), E_FAIL);
  // A refused class leaves no trace, and the last accepted one is still there.
  EXPECT_EQ(many.IsExtensionOf(&extended[KorMetaClass::kMaxExtended]), 0);
  EXPECT_NE(many.IsExtensionOf(&extended[KorMetaClass::kMaxExtended - 1]), 0);
}

TEST(Dictionary, InterfacesAndImplementationsAreFound) {
  // A local copy has its own address, so the lookup succeeds only if it compares the identifier's
  // contents.
  const IID copy = ITestProbe::Iid();  // another address, same words
  const info_dic* record = KorDictionaryFindInterface(copy);
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->name, "ITestProbe");
  EXPECT_EQ(record->metaObject, ITestProbe::MetaObject());
  EXPECT_TRUE(KorIsEqualIID(*record->iid, ITestProbe::Iid()));
  EXPECT_TRUE(KorIsEqualIID(*record->clsid, CLSID_KorMetaClass));
  EXPECT_EQ(KorDictionaryFindInterfaceByName("ITestProbe"), record);
  EXPECT_EQ(KorDictionaryFindInterfaceByName("NoSuchInterface"), nullptr);

  // A second registration answers the first record and changes nothing.
  EXPECT_EQ(AddDictionary(copy, CLSID_KorMetaClass, "Renamed", nullptr, nullptr, nullptr,
                          nullptr, nullptr, 0, 0, 0, nullptr),
            record);
  EXPECT_STREQ(record->name, "ITestProbe");
  // Registering a known interface again still counts as registered, though the first record stays
  // in force.
  KorFillDictionary again(copy, CLSID_KorMetaClass, ITestProbe::MetaObject(), nullptr);
  EXPECT_TRUE(again.Registered());

  EXPECT_EQ(KorDictionaryFindCreator(Target::Meta(), copy), &ProbeTie::Create);
  EXPECT_EQ(KorDictionaryFindCreator(DerivedTarget::Meta(), copy), nullptr)
      << "entries name the class itself; bases are the query's business";
  // Target does answer ITestExtra in a query, but through its extension Addon, so the dictionary
  // has no creator under Target itself.
  EXPECT_EQ(KorDictionaryFindCreator(Target::Meta(), ITestExtra::Iid()), nullptr);

  const IID unknown = {0xFEEDu, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  // An entry without its metaclass, or below without its creator, is refused whole: no record is
  // left for a later query to find.
  KorFillDictionary noMeta(unknown, CLSID_KorMetaClass, nullptr, nullptr);
  EXPECT_FALSE(noMeta.Registered());
  EXPECT_EQ(KorDictionaryFindInterface(unknown), nullptr);
  KorFillDictionary noCreator(Target::Meta(), ITestProbe::MetaObject(), nullptr, nullptr, 1);
  EXPECT_FALSE(noCreator.Registered());
}

// Which objects answer which interfaces: through their class, a base class,
// or an extension registered for their class.
TEST(Query, ClassBaseClassAndExtensionAnswerThroughTheDictionary) {
  struct Case {
    const char* what;
    KorBaseUnknown* object;
    bool probe;
    bool extra;
  };
  Target* target = Target::Make();
  DerivedTarget* derived = DerivedTarget::Make();
  kelvane_test::HostObject data("KorData");
  kelvane_test::HostObject product("ASMPRODUCT");
  ASSERT_NE(data.get(), nullptr);
  ASSERT_NE(product.get(), nullptr);
  // The flags follow from who implements what: ITestProbe belongs to Target and reaches
  // DerivedTarget through its base, while ITestExtra comes from Addon, which extends Target and
  // KorData. So the KorData object answers the second alone and ASMPRODUCT neither.
  const Case cases[] = {
      {"class", target, true, true},
      {"base class", derived, true, true},
      {"host object of an extended class", data.get(), false, true},
      {"host object of another class", product.get(), false, false},
  };
  const int ties = liveTies;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ITestProbe* probe = Query<ITestProbe>(c.object);
    ITestExtra* extra = Query<ITestExtra>(c.object);
    EXPECT_EQ(probe != nullptr, c.probe);
    EXPECT_EQ(extra != nullptr, c.extra);
    if (probe) {
      EXPECT_EQ(probe->GetImpl(0), c.object);
      EXPECT_STREQ(probe->IsA(), "ITestProbe");
      probe->Release();
    }
    if (extra) {
      EXPECT_EQ(extra->Value(), 7);
      // Even where Addon implements the interface, GetImpl(0) names the extended object and not
      // the extension.
      EXPECT_EQ(extra->GetImpl(0), c.object);
      extra->Release();
    }
    // Starts as a non-null value, so the null found afterwards must have been written by the
    // failing query.
    void* out = &out;
    const IID unknown = {0xFEEDu, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(c.object->QueryInterface(unknown, &out), E_FAIL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(c.object->RefCount(), 1u) << "every tie gave its reference back";
  }
  EXPECT_EQ(liveTies, ties);
  derived->Release();
  target->Release();
}

TEST(Query, ByInterfaceName) {
  Target* t = Target::Make();
  void* out = nullptr;
  ASSERT_EQ(t->QueryInterface("ITestExtra", &out), S_OK);
  // The query hands out a KorBaseUnknown pointer as void, so it passes through that type before
  // the cast down.
  auto* extra = static_cast<ITestExtra*>(static_cast<KorBaseUnknown*>(out));
  EXPECT_EQ(extra->Value(), 7);
  extra->Release();
  out = &out;
  EXPECT_EQ(t->QueryInterface("NoSuchInterface", &out), E_FAIL);
  EXPECT_EQ(out, nullptr);
  t->Release();
}

TEST(Query, NullOutAnswersFailureAndCreatesNothing) {
  Target* t = Target::Make();
  const int ties = liveTies;
  // The new Target has no Addon yet; a query that looked at the out pointer too late would already
  // have made one, and the live count would show it.
  const int addons = Addon::live;
  EXPECT_EQ(t->QueryInterface(ITestExtra::Iid(), nullptr), E_FAIL);
  EXPECT_EQ(t->QueryInterface("ITestExtra", nullptr), E_FAIL);
  EXPECT_EQ(t->QueryInterface(IID_IUnknown, nullptr), E_FAIL);
  EXPECT_EQ(liveTies, ties);
  EXPECT_EQ(Addon::live, addons);
  EXPECT_EQ(t->RefCount(), 1u);
  t->Release();
}

TEST(Ties, OnePerImplementationAndInterface) {
  Target* t = Target::Make();
  const int ties = liveTies;
  ITestProbe* first = Query<ITestProbe>(t);
  ITestProbe* second = Query<ITestProbe>(t);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(second, first);
  EXPECT_EQ(liveTies, ties + 1);
  // Two queries put the tie at 2 while the object stands at 2 as well: one reference from Make and
  // one for the tie, however often the tie is handed out.
  EXPECT_EQ(first->RefCount(), 2u) << "the tie's own count";
  EXPECT_EQ(t->RefCount(), 2u) << "one reference held by the tie";

  // Through another view of the component, the same tie again.
  ITestExtra* extra = Query<ITestExtra>(t);
  ASSERT_NE(extra, nullptr);
  // Asking through the other tie and through the extension itself adds two more references, which
  // makes the four released in the loop below.
  EXPECT_EQ(Query<ITestProbe>(extra), first);
  EXPECT_EQ(Query<ITestProbe>(static_cast<ExtraTie*>(extra)->implementation()), first);
  EXPECT_EQ(first->RefCount(), 4u);
  for (int i = 0; i < 4; ++i) first->Release();
  extra->Release();
  EXPECT_EQ(liveTies, ties);
  EXPECT_EQ(t->RefCount(), 1u);

  // Once the tie is gone, a query makes a new one.
  ITestProbe* fresh = Query<ITestProbe>(t);
  ASSERT_NE(fresh, nullptr);
  // A new tie is recognized by the live count and not by its address, which the allocator may use
  // again.
  EXPECT_EQ(liveTies, ties + 1);
  EXPECT_EQ(fresh->RefCount(), 1u);
  fresh->Release();
  t->Release();
}

TEST(Ties, QueriesThroughATieOrAnExtensionResolveOnTheirObject) {
  Target* t = Target::Make();
  ITestExtra* extra = Query<ITestExtra>(t);
  ASSERT_NE(extra, nullptr);
  KorBaseUnknown* addon = static_cast<ExtraTie*>(extra)->implementation();
  for (KorBaseUnknown* view : {static_cast<KorBaseUnknown*>(extra), addon}) {
    void* out = nullptr;
    ASSERT_EQ(view->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, static_cast<KorBaseUnknown*>(t));
    // Each query for IUnknown answers the object itself with a reference on it, given back here
    // before the next view is tried.
    t->Release();
  }
  extra->Release();
  t->Release();
}

// The standard runtime's call context counts nothing; the alternate one's
// holds the implementation by one reference for the length of the call.
TEST(Ties, AnOperationRunsOnItsImplementationCountedAsTheRuntimeDoes) {
#ifdef KOR_RUNTIME_STANDARD
  const int during = 2;
#else
  const int during = 3;
#endif
  Target* t = Target::Make();
  ITestProbe* probe = Query<ITestProbe>(t);
  ASSERT_NE(probe, nullptr);
  ASSERT_EQ(t->RefCount(), 2u);
  EXPECT_EQ(probe->Value(), during) << "the call context reaches the implementation";
  EXPECT_EQ(t->RefCount(), 2u) << "and holds nothing after the call";
  probe->Release();
  t->Release();
}

TEST(Ties, TheCreatorPassesTheSecondObjectThroughAndLinksTheLiveTie) {
  Target* t = Target::Make();
  Target* second = Target::Make();
  // Calls the creator directly, as the dictionary would, to pass a second object that an ordinary
  // query does not offer.
  KorBaseUnknown* made = ProbeTie::Create(t, second);
  ASSERT_NE(made, nullptr);
  auto* tie = static_cast<ProbeTie*>(made);
  EXPECT_EQ(tie->second(), second);
  EXPECT_EQ(tie->implementation(), t);
  EXPECT_NE(ProbeTie::context, nullptr);
  void* const context = ProbeTie::context;
  // The tie is found again and gains a reference, hence the two releases below; the context stays
  // the one set up when it was made.
  EXPECT_EQ(ProbeTie::Create(t, nullptr), made) << "Tie_Link finds it";
  EXPECT_EQ(ProbeTie::context, context);
  EXPECT_EQ(tie->SetImpl(second), E_FAIL) << "a bound tie keeps its implementation";
  made->Release();
  made->Release();
  EXPECT_EQ(second->RefCount(), 1u) << "the second object is not counted";
  second->Release();
  t->Release();
}

TEST(Extensions, MadeOncePerObjectAndEndedWithIt) {
  const int addons = Addon::live;
  const int targets = Target::live;
  Target* t = Target::Make();
  Target* u = Target::Make();

  ITestExtra* extra = Query<ITestExtra>(t);
  ASSERT_NE(extra, nullptr);
  KorBaseUnknown* addon = static_cast<ExtraTie*>(extra)->implementation();
  EXPECT_EQ(Addon::live, addons + 1);
  // The extension has no count of its own to compare: both calls read the same number, which is
  // why a reference on either keeps the pair alive.
  EXPECT_EQ(addon->RefCount(), t->RefCount()) << "an extension counts on its object";
  extra->Release();
  EXPECT_EQ(Addon::live, addons + 1) << "kept by its object";

  extra = Query<ITestExtra>(t);
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(static_cast<ExtraTie*>(extra)->implementation(), addon);
  EXPECT_EQ(Addon::live, addons + 1);
  ITestExtra* other = Query<ITestExtra>(u);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(static_cast<ExtraTie*>(other)->implementation(), addon);
  EXPECT_EQ(Addon::live, addons + 2);
  other->Release();
  u->Release();
  EXPECT_EQ(Addon::live, addons + 1);

  // A reference on the extension keeps the object alive.
  t->Release();
  EXPECT_EQ(Target::live, targets + 1);
  EXPECT_EQ(extra->Value(), 7);
  extra->Release();
  EXPECT_EQ(Target::live, targets);
  EXPECT_EQ(Addon::live, addons);
}

TEST(Extensions, AnExtensionThatCannotBeMadeAnswersFailure) {
  Target* t = Target::Make();
  const int ties = liveTies;
  void* out = &out;
  EXPECT_EQ(t->QueryInterface(ITestRefused::Iid(), &out), E_FAIL);
  EXPECT_EQ(out, nullptr);
  // The tie is made before its implementation is known to be missing, so the failing query has to
  // end it again.
  EXPECT_EQ(liveTies, ties) << "the unbound tie was dropped";
  EXPECT_EQ(t->RefCount(), 1u);
  t->Release();
}

TEST(Extensions, AnExtensionEndingWithItsObjectIsAnsweredNothing) {
  const int ties = liveTies;
  const int targets = Target::live;
  Target* t = Target::Make();
  ITestExtra* extra = Query<ITestExtra>(t);
  ASSERT_NE(extra, nullptr);
  // The tie goes but the Addon stays with its object, so that its end falls inside the last
  // release of t below.
  extra->Release();
  // Makes the Addon run a query while it ends. The switch is static and is turned off right after
  // the release, so that later tests end their extensions quietly.
  Addon::queryWhenEnding = true;
  t->Release();
  Addon::queryWhenEnding = false;
  EXPECT_EQ(Addon::endingQueryResult, E_FAIL) << "no reference can keep a dying object";
  EXPECT_EQ(liveTies, ties);
  EXPECT_EQ(Target::live, targets);
}

TEST(Ties, AnUnboundTieCanBeBoundOnceBySetImpl) {
  Target* t = Target::Make();
  // Called directly, the creator of an extension that cannot be made answers
  // a tie that delegates to nothing.
  KorBaseUnknown* tie = RefusedTie::Create(t, nullptr);
  ASSERT_NE(tie, nullptr);
  EXPECT_EQ(static_cast<RefusedTie*>(tie)->implementation(), nullptr);
  EXPECT_EQ(tie->GetImpl(0), nullptr);
  EXPECT_NE(tie->IsNull(), 0);
  EXPECT_EQ(t->RefCount(), 1u);

  EXPECT_EQ(tie->SetImpl(t), S_OK);
  EXPECT_EQ(tie->GetImpl(0), t);
  // Binding takes a reference on the object, 1 from Make plus 1 for the tie; the refused second
  // SetImpl must not add another.
  EXPECT_EQ(t->RefCount(), 2u);
  EXPECT_EQ(tie->SetImpl(t), E_FAIL) << "bound once";
  // Binding also makes the tie known to Tie_Link, which answers it with a reference of its own;
  // hence two releases, the second ending the tie and bringing the object back to 1.
  EXPECT_EQ(Tie_Link(t, nullptr, ITestRefused::Iid()), tie) << "now the live tie";
  tie->Release();
  tie->Release();
  EXPECT_EQ(t->RefCount(), 1u);
  t->Release();
}

}  // namespace
}  // namespace platform_test
