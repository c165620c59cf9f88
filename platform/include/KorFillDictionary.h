// Static registration objects that fill the runtime dictionary at load.
#pragma once

#include "KorDictionary.h"

// KorFillDictionary registers one dictionary entry when it is constructed, in
// one of two forms. It keeps nothing and is never expected to be destroyed
// before the process ends; a failed registration leaves the dictionary as it
// was (see Registered()).
class MORDANE_API KorFillDictionary {
 public:
  // An interface: (identifier, class identifier of metaobjects, the
  // interface's metaobject, reserved null).
  KorFillDictionary(const IID& iid, const CLSID& clsid, KorMetaClass* interfaceMeta,
                    void* reserved) noexcept;
  // An implementation: `implementation` answers the interface of
  // `interfaceMeta` through `creator` (reserved null, flags 1).
  KorFillDictionary(KorMetaClass* implementation, KorMetaClass* interfaceMeta,
                    KorTieCreator creator, void* reserved, int flags) noexcept;
  KorFillDictionary(const KorFillDictionary&) = delete;
  KorFillDictionary& operator=(const KorFillDictionary&) = delete;

  bool Registered() const noexcept { return registered_; }

 private:
  bool registered_;
};
