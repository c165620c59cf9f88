/*
 * Registers the test classes with the runtime and defines the state through which tests steer and
 * observe them. Metaobjects are made on the first call of a Meta function, and the dictionary
 * entries at the end make those calls for Target, Addon and Refused while the program loads. The
 * state change handlers log to stateLog before passing the change to KorBaseUnknown. The counters,
 * hooks and log are shared by all tests, so a test that changes them affects later ones.
 */
#include "TestModule.h"

#include <KorFillDictionary.h>
#include <KorSession.h>

namespace platform_test {

std::vector<std::string> stateLog;
int liveTies = 0;
int Target::live = 0;
int Addon::live = 0;
KorBaseUnknown* Addon::releaseOnChange = nullptr;
HRESULT Addon::changeResult = S_OK;
bool Addon::queryWhenEnding = false;
HRESULT Addon::endingQueryResult = S_OK;

// Counts itself out first, then asks its own half-destroyed object for ITestProbe if the hook is
// set. Only the result code is kept: an interface that does come back is released at once, so the
// hook leaves no reference behind.
Addon::~Addon() {
  --live;
  if (queryWhenEnding) {
    void* out = nullptr;
    endingQueryResult = QueryInterface(ITestProbe::Iid(), &out);
    if (out) static_cast<KorBaseUnknown*>(out)->Release();
  }
}

KorMetaClass* Target::Meta() {
  static KorMetaClass* meta =
      fct_RetrieveMetaObject("PlatformTestTarget", KorImplementationClass,
                             KorBaseUnknown::MetaObject(), nullptr, "Test", sizeof(Target));
  return meta;
}

// Passing Target::Meta() as the base makes the base metaobject exist before the derived one.
KorMetaClass* DerivedTarget::Meta() {
  static KorMetaClass* meta =
      fct_RetrieveMetaObject("PlatformTestDerivedTarget", KorImplementationClass, Target::Meta(),
                             nullptr, "Test", sizeof(DerivedTarget));
  return meta;
}

KorMetaClass* Addon::Meta() {
  // The lambda is the static's initializer, so the two further extended classes are added once,
  // together with the creation, and not on every call.
  static KorMetaClass* meta = [] {
    KorMetaClass* m = fct_RetrieveMetaObject("PlatformTestAddon", KorExtensionClass,
                                             KorBaseUnknown::MetaObject(), "PlatformTestTarget",
                                             "Test", sizeof(Addon));
    m->SetExtensionOf(fct_FindMetaObject("KorData"));
    m->SetExtensionOf(fct_FindMetaObject("KorSession"));
    return m;
  }();
  return meta;
}

KorMetaClass* Refused::Meta() {
  static KorMetaClass* meta = fct_RetrieveMetaObject(
      "PlatformTestRefusedAddon", KorExtensionClass, KorBaseUnknown::MetaObject(),
      "PlatformTestTarget", "Test", sizeof(Refused));
  return meta;
}

HRESULT Target::ChangeComponentState(ComponentState from, ComponentState to,
                                     KorSysChangeComponentStateContext* context) {
  // Logged before the base handler runs, so the log shows the order in which handlers were
  // entered. A change to state 3 reads "Target:3".
  stateLog.push_back("Target:" + std::to_string(to));
  return KorBaseUnknown::ChangeComponentState(from, to, context);
}

HRESULT Addon::ChangeComponentState(ComponentState from, ComponentState to,
                                    KorSysChangeComponentStateContext* context) {
  stateLog.push_back("Addon:" + std::to_string(to));
  if (KorBaseUnknown* last = releaseOnChange) {
    // Cleared before the release, so a handler reached through that release finds no hook and the
    // reference is dropped only once.
    releaseOnChange = nullptr;
    last->Release();
  }
  const HRESULT hr = KorBaseUnknown::ChangeComponentState(from, to, context);
  // The base handler has run even when a failure is answered. Only a failing changeResult replaces
  // its result; a success code there has no effect. Unlike releaseOnChange it is not reset here,
  // so it applies to later changes too until it is assigned again.
  return FAILED(changeResult) ? changeResult : hr;
}

namespace {

// The module's registrations, run while the program loads.
KorFillDictionary probeEntry(ITestProbe::Iid(), CLSID_KorMetaClass, ITestProbe::MetaObject(),
                             nullptr);
KorFillDictionary extraEntry(ITestExtra::Iid(), CLSID_KorMetaClass, ITestExtra::MetaObject(),
                             nullptr);
KorFillDictionary refusedEntry(ITestRefused::Iid(), CLSID_KorMetaClass,
                               ITestRefused::MetaObject(), nullptr);
// This entry and the two below pair an implementation class with an interface and the tie creator
// that connects them, whereas the three above register the interfaces' own metaobjects by
// identifier.
KorFillDictionary targetProbe(Target::Meta(), ITestProbe::MetaObject(), &ProbeTie::Create,
                              nullptr, 1);
KorFillDictionary addonExtra(Addon::Meta(), ITestExtra::MetaObject(), &ExtraTie::Create, nullptr,
                             1);
KorFillDictionary refusedEntryImpl(Refused::Meta(), ITestRefused::MetaObject(),
                                   &RefusedTie::Create, nullptr, 1);

}  // namespace

}  // namespace platform_test
