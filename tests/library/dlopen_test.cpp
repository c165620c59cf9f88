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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
using Access = HRESULT (*)(const IID&, void**);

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

// The scenarios below run in a child process (a fresh one: the other test's
// load stays in the parent). The child registers its check before it loads
// the library, so that at exit the check runs after the library's statics
// are destroyed: exit handlers run in the reverse order of registration. A
// failed step ends the child with its own code; a check that ran to its end
// says so on the standard error stream.
struct ExitScenario {
  void (*check)() = nullptr;
  Access acces = nullptr;
  const IID* holderIid = nullptr;
  const IID* inSessionIid = nullptr;
  KorHostObject* declared = nullptr;  // declared in a table still open at exit
};
ExitScenario scenario;

void Require(bool condition, int code) {
  if (!condition) _exit(code);
}

void CheckAtExit() {
  scenario.check();
  std::fputs("checked at exit\n", stderr);
}

// Registers `check` to run at exit after the library's statics, then loads
// the library and notes its identifiers.
void* LoadWithCheckAtExit(void (*check)()) {
  scenario.check = check;
  Require(std::atexit(&CheckAtExit) == 0, 20);
  void* library = Open();
  Require(library != nullptr, 21);
  scenario.acces = Symbol<Access>(library, "_ZN6KorTom5AccesERK4GUIDPPv");
  scenario.holderIid = Symbol<const IID*>(library, "IID_KorITomHolder");
  scenario.inSessionIid = Symbol<const IID*>(library, "IID_KorTomInSession");
  Require(scenario.acces != nullptr && scenario.holderIid != nullptr &&
              scenario.inSessionIid != nullptr,
          22);
  return library;
}

void ChangeState(KorHostObject* object, ComponentState to) {
  kelvane_test::StdoutCapture quiet;
  Require(KorChangeComponentState(object, KorComponentCreated, to, nullptr) == S_OK, 23);
}

// KorTom::Acces for the table; `trace` gets what it writes.
HRESULT AccessTable(void** table, std::string& trace) {
  kelvane_test::StdoutCapture capture;
  const HRESULT result = scenario.acces(*scenario.inSessionIid, table);
  trace = capture.Text();
  return result;
}

// Uses the library, unloads it, and goes on using the platform with all that
// the library made; leaves one object declared for the exit.
void UseAfterDlclose() {
  void* library = LoadWithCheckAtExit([] {
    // The default handle's destruction has released the cell's reference.
    Require(scenario.declared->RefCount() == 1, 30);
    KorSession::EndAll();
    scenario.declared->Release();
  });
  const IID& componentIid = *Symbol<const IID*>(library, "IID_KorITomComponent");
  KorSession* session = KorSession::Open();
  KorHostObject* product = KorHostObject::Create("ASMPRODUCT");
  KorHostObject* data = KorHostObject::Create("KorData");
  Require(session != nullptr && product != nullptr && data != nullptr, 2);
  ChangeState(product, KorComponentCreated);
  ChangeState(data, KorComponentCreated);
  Require(product->RefCount() == 2, 3);  // the host's and the cell's

  Require(dlclose(library) == 0, 4);
  void* again = dlopen(KELVANE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  Require(again != nullptr, 5);  // still loaded
  Require(dlclose(again) == 0, 6);

  // Queries reach the library's tie creators, its holder and its table.
  void* component = nullptr;
  Require(product->QueryInterface(componentIid, &component) == S_OK, 7);
  static_cast<KorBaseUnknown*>(component)->Release();
  void* holder = nullptr;
  Require(session->QueryInterface(*scenario.holderIid, &holder) == S_OK, 8);
  static_cast<KorBaseUnknown*>(holder)->Release();
  void* table = nullptr;
  std::string trace;
  Require(AccessTable(&table, trace) == S_OK && trace.empty(), 9);
  static_cast<KorBaseUnknown*>(table)->Release();
  // A new object is declared by its adapter, an old one withdrawn.
  KorHostObject* type = KorHostObject::Create("TESTTYPE");
  Require(type != nullptr, 10);
  ChangeState(type, KorComponentCreated);
  Require(type->RefCount() == 2, 11);
  ChangeState(product, KorComponentDeleted);
  Require(product->RefCount() == 1, 12);
  // Ending the session empties the table.
  Require(KorSession::End(session) == S_OK, 13);
  Require(type->RefCount() == 1 && data->RefCount() == 1, 14);
  product->Release();
  type->Release();
  data->Release();

  Require(KorSession::Open() != nullptr, 15);
  scenario.declared = KorHostObject::Create("KorTomPointODT");
  Require(scenario.declared != nullptr, 16);
  ChangeState(scenario.declared, KorComponentCreated);
  Require(scenario.declared->RefCount() == 2, 17);
  std::exit(0);
}

// The registrations of the library stay with the runtime, so dlclose leaves
// the library loaded: the platform goes on working with everything the
// library made, and the library's statics are destroyed only at exit, where
// the default handle empties the table it still designates.
TEST(LoadedLibrary, DlcloseLeavesItLoadedAndExitEmptiesTheTable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(UseAfterDlclose(), ::testing::ExitedWithCode(0), "checked at exit");
}

// A session holder made at exit after the library's statics are gone finds
// no default handle and makes no table: the first access that brings it into
// being fails with the holder's trace and its own.
void HolderAfterTheStatics() {
  LoadWithCheckAtExit([] {
    KorSession* session = KorSession::Open();
    Require(session != nullptr, 30);
    void* table = &scenario;
    std::string trace;
    Require(AccessTable(&table, trace) == E_FAIL && table == nullptr, 31);
    const std::string line = "\"Failed GetTom\"  KorTomSession";
    const std::size_t first = trace.find(line);
    Require(first != std::string::npos && trace.find(line, first + 1) != std::string::npos, 32);
    Require(KorSession::End(session) == S_OK, 33);
  });
  std::exit(0);
}

TEST(LoadedLibrary, AHolderMadeAfterTheStaticsAreGoneMakesNoTable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(HolderAfterTheStatics(), ::testing::ExitedWithCode(0), "checked at exit");
}

}  // namespace
