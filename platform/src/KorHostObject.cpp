#include "KorHostObject.h"

#include "KorMetaClass.h"
#include "KorRuntime.h"

KorHostObject* KorHostObject::Create(const char* className) noexcept {
  const KorMetaClass* meta = fct_FindMetaObject(className);
  // Only the platform's own classes: another module's class has an object
  // type of its own, which a host object cannot stand in for.
  if (!meta || !KorRuntime::IsHostClass(meta)) return nullptr;
  return new KorHostObject(meta);
}

const KorMetaClass* KorHostObject::GetMetaObject() const { return meta_; }
