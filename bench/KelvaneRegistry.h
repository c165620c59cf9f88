// The session table through the library's public surface, as the benchmarks
// and the tests that compare it with its yardsticks use it.
#pragma once

#include <KorITomComponent.h>
#include <KorSession.h>
#include <KorTom.h>
#include <KorTomComponentId.h>
#include <KorTomInSession.h>

namespace kelvane_bench {

// The library: a session of its own, the table reached through KorTom::Acces,
// identifiers as handles. Clear ends the session, which empties the table.
class KelvaneRegistry {
 public:
  using Handle = KorTomComponentId;
  static constexpr const char* kName = "Kelvane";

  KelvaneRegistry() noexcept : session_(KorSession::Open()) {
    void* out = nullptr;
    if (session_ != nullptr && SUCCEEDED(KorTom::Acces(IID_KorTomInSession, &out)))
      table_ = static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(out));
  }
  ~KelvaneRegistry() { Clear(); }
  KelvaneRegistry(const KelvaneRegistry&) = delete;
  KelvaneRegistry& operator=(const KelvaneRegistry&) = delete;

  bool Ready() const noexcept { return table_ != nullptr; }
  static bool Holds(const Handle& handle) noexcept { return !handle == 0; }

  void Declare(KorITomComponent* component, Handle& handle) {
    table_->DeclareInSession(component, handle);
  }
  static Handle Lookup(KorITomComponent* component) { return Handle(component); }
  static KorITomComponent* GetComponent(const Handle& handle) {
    KorITomComponent* component = nullptr;
    handle.GetComponent(&component);
    return component;
  }
  void Remove(Handle& handle) { table_->RemoveFromSession(handle); }
  void Clear() {
    if (table_ != nullptr) table_->Release();
    table_ = nullptr;
    if (session_ != nullptr) KorSession::End(session_);
    session_ = nullptr;
  }

 private:
  KorSession* session_;
  KorTomInSession* table_ = nullptr;
};

}  // namespace kelvane_bench
