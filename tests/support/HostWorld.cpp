/*
 * Ties a host object or a session to a C++ scope: the constructor obtains it and the destructor
 * calls the same function that a test may call earlier.
 */
#include "support/HostWorld.h"

namespace kelvane_test {

HostObject::HostObject(const char* className) noexcept
    : object_(KorHostObject::Create(className)) {}

HostObject::~HostObject() { Release(); }

void HostObject::Release() noexcept {
  KorHostObject* object = object_;
  // Cleared before the release, so a second call does nothing and get() is already null while the
  // release runs.
  object_ = nullptr;
  if (object) object->Release();
}

HRESULT HostObject::ChangeState(ComponentState from, ComponentState to,
                                KorSysChangeComponentStateContext* context) noexcept {
  return KorChangeComponentState(object_, from, to, context);
}

SessionScope::SessionScope() noexcept : session_(KorSession::Open()) {}

SessionScope::~SessionScope() { End(); }

HRESULT SessionScope::End() noexcept {
  KorSession* session = session_;
  // A later call passes null to KorSession::End, which answers E_FAIL.
  session_ = nullptr;
  return KorSession::End(session);
}

}  // namespace kelvane_test
