// The library loaded as a host loads it: this test does not link it, it opens
// it with dlopen, and finds everything through the runtime and dlsym.

#include <gtest/gtest.h>

#include <KorComponentState.h>
#include <KorDictionary.h>
#include <KorHostObject.h>
#include <KorMetaClass.h>
#include <KorSession.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

#include "support/StdoutCapture.h"

namespace {

class KorITomComponent;
class KorTom;

// An identifier's storage: the three pointers of the exported value class.
struct IdentifierStorage {
  void* fields[3];
};

using IdentifierFromComponent = void (*)(IdentifierStorage*, KorITomComponent*, KorTom*);
using IdentifierDestructor = void (*)(IdentifierStorage*);

void* Open() { return dlopen(KELVANE_LIBRARY, RTLD_NOW | RTLD_LOCAL); }

template <class T>
T Symbol(void* library, const char* name) {
  void* address = dlsym(library, name);
  EXPECT_NE(address, nullptr) << name;
  T typed;
  static_assert(sizeof typed == sizeof address, "a symbol is one pointer");
  std::memcpy(&typed, &address, sizeof typed);
  return typed;
}

TEST(LoadedLibrary, RegistersItselfAndStartsWithoutATable) {
  void* library = Open();
  ASSERT_NE(library, nullptr) << dlerror();

  struct Entry {
    const char* iid;
    const char* name;
  } interfaces[] = {{"IID_KorITomComponent", "KorITomComponent"},
                    {"IID_KorITomHolder", "KorITomHolder"},
                    {"IID_KorTomInSession", "KorTomInSession"}};
  for (const Entry& e : interfaces) {
    const IID* iid = Symbol<const IID*>(library, e.iid);
    ASSERT_NE(iid, nullptr);
    const info_dic* entry = KorDictionaryFindInterface(*iid);
    ASSERT_NE(entry, nullptr) << e.name;
    EXPECT_STREQ(entry->name, e.name);
    ASSERT_NE(entry->metaObject, nullptr);
    EXPECT_STREQ(entry->metaObject->GetName(), e.name);
    EXPECT_STREQ(entry->metaObject->GetFWname(), "Halvorn");
  }

  struct Implementation {
    const char* className;
    const char* iid;
    const char* creator;
  } implementations[] = {
      {"Kelvane", "IID_KorTomInSession", "CreateTIEKorTomInSessionKelvane"},
      {"KorTomComponentAdapter", "IID_KorITomComponent",
       "CreateTIEKorITomComponentKorTomComponentAdapter"},
      {"KorTomSession", "IID_KorITomHolder", "CreateTIEKorITomHolderKorTomSession"}};
  for (const Implementation& i : implementations) {
    const KorMetaClass* meta = fct_FindMetaObject(i.className);
    ASSERT_NE(meta, nullptr) << i.className;
    EXPECT_EQ(KorDictionaryFindCreator(meta, *Symbol<const IID*>(library, i.iid)),
              Symbol<KorTieCreator>(library, i.creator))
        << i.className;
  }

  // The default handle designates no table: an identifier made from a
  // component is empty and nothing is written.
  KorHostObject* product = KorHostObject::Create("ASMPRODUCT");
  ASSERT_NE(product, nullptr);
  void* component = nullptr;
  ASSERT_EQ(product->QueryInterface(*Symbol<const IID*>(library, "IID_KorITomComponent"),
                                    &component),
            S_OK);
  auto construct = Symbol<IdentifierFromComponent>(
      library, "_ZN17KorTomComponentIdC1EP16KorITomComponentP6KorTom");
  auto destroy = Symbol<IdentifierDestructor>(library, "_ZN17KorTomComponentIdD1Ev");
  IdentifierStorage id{};
  {
    kelvane_test::StdoutCapture capture;
    construct(&id, static_cast<KorITomComponent*>(component), nullptr);
    EXPECT_EQ(capture.Text(), "");
  }
  EXPECT_EQ(id.fields[0], nullptr);
  destroy(&id);
  static_cast<KorBaseUnknown*>(component)->Release();
  product->Release();
  // The library stays loaded: the runtime keeps its registrations.
}

// Unloading with a session holder alive empties the table through the
// default handle's destructor, releasing the components its cells held. The
// child is a fresh process (the other test's load stays in the parent) and
// ends at once, before anything can call into the unloaded code.
TEST(LoadedLibrary, UnloadingEmptiesAndReleasesTheTable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        void* library = Open();
        if (library == nullptr) _exit(2);
        if (KorSession::Open() == nullptr) _exit(3);
        KorHostObject* product = KorHostObject::Create("ASMPRODUCT");
        if (product == nullptr) _exit(4);
        {
          kelvane_test::StdoutCapture quiet;
          KorChangeComponentState(product, KorComponentCreated, KorComponentCreated, nullptr);
        }
        if (product->RefCount() != 2) _exit(5);  // the host's and the cell's
        if (dlclose(library) != 0) _exit(6);
        if (dlopen(KELVANE_LIBRARY, RTLD_NOW | RTLD_NOLOAD) != nullptr) _exit(7);  // still mapped
        _exit(product->RefCount() == 1 ? 0 : 8);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
