// The host side of a test: platform objects, their state changes, sessions.
#pragma once

#include <gtest/gtest.h>

#include <KorComponentState.h>
#include <KorHostObject.h>
#include <KorSession.h>

namespace kelvane_test {

// HostObject owns the one reference of a new host object of a platform class
// ("ASMPRODUCT", "KorData", "TESTTYPE", "KorTomPointODT", "KorNull") and
// releases it when destroyed, unless Release() dropped it earlier. get() is
// null when the class is not a platform class.
class HostObject {
 public:
  explicit HostObject(const char* className) noexcept;
  ~HostObject();
  HostObject(const HostObject&) = delete;
  HostObject& operator=(const HostObject&) = delete;

  KorHostObject* get() const noexcept { return object_; }
  // Drops the reference now; the object goes unless something else holds it.
  void Release() noexcept;
  // Reports a component state change of the object to the runtime, as the
  // host does; E_FAIL once the reference has been dropped.
  HRESULT ChangeState(ComponentState from, ComponentState to,
                      KorSysChangeComponentStateContext* context = nullptr) noexcept;

 private:
  KorHostObject* object_;
};

// SessionScope opens a session and ends it when destroyed, unless End() ended
// it earlier. get() is null when the session could not be opened.
class SessionScope {
 public:
  SessionScope() noexcept;
  ~SessionScope();
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;

  KorSession* get() const noexcept { return session_; }
  // Ends the session now: KorSession::End's result; E_FAIL when already ended.
  HRESULT End() noexcept;

 private:
  KorSession* session_;
};

// A fixture whose tests start and finish with no session open, so a test that
// fails half-way leaves nothing open for the next one.
class HostWorldTest : public ::testing::Test {
 protected:
  void SetUp() override { KorSession::EndAll(); }
  void TearDown() override { KorSession::EndAll(); }
};

}  // namespace kelvane_test
