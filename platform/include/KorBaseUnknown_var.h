// A smart interface pointer of the runtime.
#pragma once

#include "KorBaseUnknown.h"

// KorBaseUnknown_var holds one counted interface pointer, or nothing, and
// releases it when destroyed. It is not copyable: interface handlers of the
// runtime are built, used and destroyed in one scope.
class MORDANE_API KorBaseUnknown_var {
 public:
  KorBaseUnknown_var() noexcept = default;
  KorBaseUnknown_var(const KorBaseUnknown_var&) = delete;
  KorBaseUnknown_var& operator=(const KorBaseUnknown_var&) = delete;
  ~KorBaseUnknown_var();

  // Drops what is held, then queries `object` for `iid` and holds the answer
  // (with its one reference), or nothing when the query fails or object is null.
  HRESULT CastTo(IUnknown* object, const IID& iid);
  KorBaseUnknown* GetPointer() const noexcept { return held_; }
  bool operator!() const noexcept { return held_ == nullptr; }

 private:
  KorBaseUnknown* held_ = nullptr;
};
