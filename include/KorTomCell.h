// The light interface of a cell, reached through an identifier.
//
// Threading: the library is unguarded; use it from one thread at a time. The
// rule covers the platform calls that enter it as well: the last Release of a
// host object (which ends the object's adapter), and ending a session or
// releasing the session object (the holder's end empties the table and runs
// component destructors).
#pragma once

#include <IUnknown.h>

#include "KelvaneExport.h"

// {29336F67-0509-4605-A761-CFEA0215BB55}
extern KELVANE_API IID IID_KorTomCell;

// KorTomCell is served by a small agent object glued to the cell. Asking an
// identifier for IID_KorTomCell answers the agent with one reference; its one
// real operation withdraws the cell. It answers no other interface.
//
// Glues answer before the agent: a value glued under IID_KorTomCell must be a
// KorTomCell, since withdrawal (RemoveFromSession) calls RemoveCell on
// whatever the identifier answers for it.
class KorTomCell : public IUnknown {
 public:
  // Kills the cell if it is declared (it leaves the table and releases its
  // component) and unglues the agent. S_OK, also when nothing was killed.
  virtual HRESULT RemoveCell() = 0;

 protected:
  ~KorTomCell() = default;
};
