// Host objects: the platform's own component objects of a named class.
#pragma once

#include "KorBaseUnknown.h"

// KorHostObject is an object of one of the platform's classes ("ASMPRODUCT",
// "KorData", "TESTTYPE", "KorTomPointODT", "KorNull", ...), registered when the
// runtime loads. It answers queries through the dictionary like any object:
// interfaces of its class and of the extensions registered for it.
class MORDANE_API KorHostObject : public KorBaseUnknown {
 public:
  // A new object of the registered class `className`, with one reference for
  // the caller; null when the class is unknown or memory is short.
  static KorHostObject* Create(const char* className) noexcept;

  const KorMetaClass* GetMetaObject() const override;

 private:
  explicit KorHostObject(const KorMetaClass* meta) noexcept : meta_(meta) {}

  const KorMetaClass* meta_;
};
