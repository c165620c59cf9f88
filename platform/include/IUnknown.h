// The root interface of every component object: query, count, release.
#pragma once

#include "KorTypes.h"

// IUnknown is the three-operation contract that every interface pointer of the
// runtime honours. It has no virtual destructor: objects are ended by Release.
class MORDANE_API IUnknown {
 public:
  // Answers S_OK and a pointer carrying one reference, or a failure and null.
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  IUnknown() = default;
  IUnknown(const IUnknown&) = default;
  IUnknown& operator=(const IUnknown&) = default;
  ~IUnknown() = default;
};

// {00000000-0000-0000-C000-000000000046}: every object answers it with itself.
extern MORDANE_API const IID IID_IUnknown;
