// The interface of the session table.
//
// Threading: the library is unguarded; use it from one thread at a time. The
// rule covers the platform calls that enter it as well: the last Release of a
// host object (which ends the object's adapter), and ending a session or
// releasing the session object (the holder's end empties the table and runs
// component destructors).
#pragma once

#include <KorBaseUnknown.h>

#include "KelvaneExport.h"

class KorITomComponent;
class KorTomComponentId;

// {C5A9E093-90A0-4E87-A5EC-97A7F937EA4E}
extern KELVANE_API IID IID_KorTomInSession;

// KorTomInSession declares components in the session table and withdraws them.
// Reach it with KorTom::Acces(IID_KorTomInSession, ...).
class KELVANE_API KorTomInSession : public KorBaseUnknown {
 public:
  // Makes the interface's part of a new object.
  KorTomInSession();
  // Makes a new object, as KorBaseUnknown's copy makes one.
  KorTomInSession(const KorTomInSession& other);
  // Ends the interface's part of the object.
  ~KorTomInSession() override;
  // Assigns nothing of the runtime's state, as KorBaseUnknown's assignment.
  KorTomInSession& operator=(const KorTomInSession& other);

  // Declares `component`: finds or makes its cell, marks it declared and
  // attaches `id` to it. S_OK, E_FAIL (null component, no storage for a cell) or
  // E_OUTOFMEMORY (no storage for the table of cells).
  virtual HRESULT DeclareInSession(KorITomComponent* component, KorTomComponentId& id) = 0;
  // Withdraws the component that `id` designates: its cell is killed, leaves
  // the table and releases the component. S_OK, also when the cell was not
  // declared any more; E_FAIL for an empty identifier. It asks `id` for
  // IID_KorTomCell and calls RemoveCell on the answer, which is a glued value
  // when one is glued under that IID (it must then be a KorTomCell).
  virtual HRESULT RemoveFromSession(KorTomComponentId& id) = 0;

  // Answers the interface's metaobject, made and registered in the dictionary
  // on the first call.
  static KorMetaClass* MetaObject();
  // Answers the interface's identifier, IID_KorTomInSession.
  static const IID& ClassId();
  // Answers the interface's name, "KorTomInSession".
  static const char* ClassName();

 private:
  static KorMetaClass* meta_object;
};
