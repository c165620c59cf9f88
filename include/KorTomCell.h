// The light interface of a cell, reached through an identifier.
#pragma once

#include <IUnknown.h>

#include "KelvaneExport.h"

// {29336F67-0509-4605-A761-CFEA0215BB55}
extern KELVANE_API IID IID_KorTomCell;

// KorTomCell is served by a small agent object glued to the cell. Asking an
// identifier for IID_KorTomCell answers the agent with one reference; its one
// real operation withdraws the cell. It answers no other interface.
class KorTomCell : public IUnknown {
 public:
  // Kills the cell if it is declared (it leaves the table and releases its
  // component) and unglues the agent. S_OK, also when nothing was killed.
  virtual HRESULT RemoveCell() = 0;

 protected:
  ~KorTomCell() = default;
};
