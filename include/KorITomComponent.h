// The marker interface of components that can be declared in a session table.
//
// Threading: the library is unguarded; use it from one thread at a time. The
// rule covers the platform calls that enter it as well: the last Release of a
// host object (which ends the object's adapter), and ending a session or
// releasing the session object (the holder's end empties the table and runs
// component destructors).
#pragma once

#include <KorBaseUnknown.h>
#include <KorBaseUnknown_var.h>

#include "KelvaneExport.h"

// {B0C0B366-006C-46A5-932B-B8939274A56B}
extern KELVANE_API IID IID_KorITomComponent;

// KorITomComponent has no operations of its own: an object that answers it is a
// component, and every interface pointer of one component leads to the same
// implementation object (GetImpl(0)), which is what a session table keys on.
class KELVANE_API KorITomComponent : public KorBaseUnknown {
 public:
  // Makes the interface's part of a new object.
  KorITomComponent();
  // Makes a new object, as KorBaseUnknown's copy makes one.
  KorITomComponent(const KorITomComponent& other);
  // Ends the interface's part of the object.
  ~KorITomComponent() override;
  // Assigns nothing of the runtime's state, as KorBaseUnknown's assignment.
  KorITomComponent& operator=(const KorITomComponent& other);

  // Answers the interface's metaobject, made and registered in the dictionary
  // on the first call.
  static KorMetaClass* MetaObject();
  // Answers the interface's identifier, IID_KorITomComponent.
  static const IID& ClassId();
  // Answers the interface's name, "KorITomComponent".
  static const char* ClassName();

 private:
  static KorMetaClass* meta_object;
};

// A handler holding the KorITomComponent interface of any object, with one
// reference, or nothing when the object does not answer it.
class KorITomComponent_var : public KorBaseUnknown_var {
 public:
  // Holds what `object` answers for IID_KorITomComponent, with one reference;
  // empty for a null object or one that does not answer it.
  explicit KorITomComponent_var(IUnknown* object) { __CastTo(object); }

  // Answers the held interface, or null.
  KorITomComponent* operator->() const { return Get(); }
  // Converts to the held interface, or null.
  operator KorITomComponent*() const { return Get(); }

 private:
  KELVANE_API void __CastTo(IUnknown* object);
  KorITomComponent* Get() const { return static_cast<KorITomComponent*>(GetPointer()); }
};
