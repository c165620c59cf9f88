// What the start-up sequence registers, the interfaces' metaobjects and the
// tie creators.

#include <gtest/gtest.h>

#include <KorDictionary.h>
#include <KorHostObject.h>
#include <KorMetaClass.h>

#include "Kelvane.h"
#include "KelvaneModule.h"
#include "KorITomComponent.h"
#include "KorITomHolder.h"
#include "KorTomComponentAdapter.h"
#include "KorTomInSession.h"
#include "KorTomSession.h"
#include "support/HostWorld.h"
#include "support/LibraryTest.h"

namespace kelvane_test {
namespace {

// Checks the dictionary entries that exist once start-up registration has run, first from the
// interface side and then from the implementation side. The interface tests walk one table of
// cases and compare each dictionary entry with what the interface's own static functions answer.
// The implementation tests start from a class's metaobject, look up its tie creator by interface
// identifier, and then call one creator on a real host object to see that it agrees with
// QueryInterface. The cases hold references and function addresses, so no metaobject is requested
// before a test runs.
struct InterfaceCase {
  const char* name;
  const IID& iid;
  KorMetaClass* (*metaObject)();
  const IID& (*classId)();
  const char* (*className)();
};

const InterfaceCase kInterfaces[] = {
    {"KorITomComponent", IID_KorITomComponent, &KorITomComponent::MetaObject,
     &KorITomComponent::ClassId, &KorITomComponent::ClassName},
    {"KorITomHolder", IID_KorITomHolder, &KorITomHolder::MetaObject, &KorITomHolder::ClassId,
     &KorITomHolder::ClassName},
    {"KorTomInSession", IID_KorTomInSession, &KorTomInSession::MetaObject,
     &KorTomInSession::ClassId, &KorTomInSession::ClassName},
};

TEST(Registration, TheInterfacesAreInTheDictionaryWithTheirMetaobjects) {
  for (const InterfaceCase& c : kInterfaces) {
    const info_dic* entry = KorDictionaryFindInterface(c.iid);
    // Ends the whole test on a missing entry, because the checks below dereference it; later
    // interfaces are then not examined.
    ASSERT_NE(entry, nullptr) << c.name;
    KorMetaClass* meta = c.metaObject();
    EXPECT_EQ(entry->metaObject, meta) << c.name;
    EXPECT_EQ(c.metaObject(), meta) << "made once";
    EXPECT_STREQ(entry->name, c.name);
    EXPECT_STREQ(entry->functionName, "MetaObject");
    // The entry's kind and the metaobject's kind are separate numbers: the same interface has 2
    // here and 8 below.
    EXPECT_EQ(entry->kind, 2);
    EXPECT_EQ(meta->GetKind(), 8);
    EXPECT_STREQ(meta->GetFWname(), "Halvorn");
    EXPECT_TRUE(KorIsEqualIID(c.classId(), c.iid)) << c.name;
    EXPECT_STREQ(c.className(), c.name);
    // Compares addresses, so the lookup by name must reach the very entry found by identifier, not
    // an equal copy.
    EXPECT_EQ(KorDictionaryFindInterfaceByName(c.name), entry);
  }
}

TEST(Registration, TheIdentifiersHaveTheirPublishedValues) {
  const IID expected[] = {
      {0xB0C0B366, 0x006C, 0x46A5, {0x93, 0x2B, 0xB8, 0x93, 0x92, 0x74, 0xA5, 0x6B}},
      {0x1910300C, 0x6777, 0x41B8, {0x99, 0xA2, 0xD1, 0xC8, 0x0A, 0x7E, 0x1B, 0xDE}},
      {0x29336F67, 0x0509, 0x4605, {0xA7, 0x61, 0xCF, 0xEA, 0x02, 0x15, 0xBB, 0x55}},
      {0x2775AD85, 0xFA55, 0x49A7, {0x86, 0x19, 0xAA, 0x44, 0x7A, 0x60, 0x24, 0x44}},
      {0xC5A9E093, 0x90A0, 0x4E87, {0xA5, 0xEC, 0x97, 0xA7, 0xF9, 0x37, 0xEA, 0x4E}},
  };
  // Paired with the expected values by position: index 2, for example, checks IID_KorTomCell. A
  // new identifier needs a row in both arrays and a higher loop bound.
  const IID* actual[] = {&IID_KorITomComponent, &IID_KorITomHolder, &IID_KorTomCell,
                         &IID_KorTomComponentAdapter, &IID_KorTomInSession};
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(KorIsEqualIID(*actual[i], expected[i])) << i;
}

TEST(Registration, TheImplementationsNameTheirTieCreators) {
  // Only function addresses are compared, so no tie is made in this test.
  EXPECT_EQ(KorDictionaryFindCreator(Kelvane::ClassMeta(), IID_KorTomInSession),
            &CreateTIEKorTomInSessionKelvane);
  EXPECT_EQ(KorDictionaryFindCreator(KorTomComponentAdapter::ClassMeta(), IID_KorITomComponent),
            &CreateTIEKorITomComponentKorTomComponentAdapter);
  EXPECT_EQ(KorDictionaryFindCreator(KorTomSession::ClassMeta(), IID_KorITomHolder),
            &CreateTIEKorITomHolderKorTomSession);
}

TEST(Registration, TheImplementationMetaclasses) {
  struct Case {
    KorMetaClass* meta;
    const char* name;
    int kind;
  } cases[] = {{Kelvane::ClassMeta(), "Kelvane", 1},
               {KorTomComponentAdapter::ClassMeta(), "KorTomComponentAdapter", 2},
               {KorTomSession::ClassMeta(), "KorTomSession", 2}};
  for (const Case& c : cases) {
    ASSERT_NE(c.meta, nullptr) << c.name;
    // The lookup by name must lead to the same metaobject that the class itself hands out.
    EXPECT_EQ(fct_FindMetaObject(c.name), c.meta);
    EXPECT_EQ(c.meta->GetKind(), c.kind);
    EXPECT_STREQ(c.meta->GetFWname(), "Halvorn");
  }
  KorMetaClass* adapter = KorTomComponentAdapter::ClassMeta();
  for (const char* extended : {"ASMPRODUCT", "KorData", "TESTTYPE", "KorTomPointODT"})
    EXPECT_EQ(adapter->IsExtensionOf(fct_FindMetaObject(extended)), 1) << extended;
  // The counterexample: an IsExtensionOf that answered 1 for everything would pass the loop above
  // but not this.
  EXPECT_EQ(adapter->IsExtensionOf(fct_FindMetaObject("KorNull")), 0);
  EXPECT_EQ(KorTomSession::ClassMeta()->IsExtensionOf(fct_FindMetaObject("KorSession")), 1);
}

TEST(Registration, ATieCreatorAnswersTheLiveTie) {
  HostObject object("ASMPRODUCT");
  KorBaseUnknown* tie = CreateTIEKorITomComponentKorTomComponentAdapter(object.get(), nullptr);
  ASSERT_NE(tie, nullptr);
  EXPECT_EQ(tie->GetImpl(0), object.get());
  // A second call while the first tie is alive must answer that same tie, not another one.
  KorBaseUnknown* again = CreateTIEKorITomComponentKorTomComponentAdapter(object.get(), nullptr);
  EXPECT_EQ(again, tie);
  void* queried = nullptr;
  ASSERT_EQ(object.get()->QueryInterface(IID_KorITomComponent, &queried), S_OK);
  EXPECT_EQ(queried, tie);
  // Gives back the query's reference; the two creator calls are balanced by the two releases that
  // follow. The cast from void* relies on the query having answered the KorBaseUnknown pointer
  // compared above.
  static_cast<KorBaseUnknown*>(queried)->Release();
  again->Release();
  tie->Release();
}

TEST(Registration, AHandlerOfAnObjectThatIsNoComponentIsEmpty) {
  HostObject object("KorNull");
  // An unsupported interface shows up as an empty handler, which callers detect with the !
  // operator; a null object gives the same result.
  KorITomComponent_var none(object.get());
  EXPECT_TRUE(!none);
  KorITomComponent_var fromNull(nullptr);
  EXPECT_TRUE(!fromNull);
}

TEST(Registration, TheMarkers) {
  EXPECT_EQ(VELDRANE_QPX2_INTERNAL_Kelvane(), 1);
  // Has no result to check: the call only has to link and return.
  KorTomKO();
}

}  // namespace
}  // namespace kelvane_test
