// Access to the session table.
#pragma once

#include <KorBaseUnknown.h>

#include "KelvaneExport.h"

class Kelvane;
class KorITomComponent;
class KorTomComponentId;

// KorTom is a handle on a session table. The library makes exactly one, the
// default handle, which designates the current table while a session holder
// lives; other modules never make handles. What they use is the static door
// KorTom::Acces:
//
//   void* out = nullptr;
//   if (SUCCEEDED(KorTom::Acces(IID_KorTomInSession, &out))) {
//     auto* table = static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(out));
//     KorTomComponentId id;
//     table->DeclareInSession(component, id);
//     table->Release();
//   }
//
// Threading: the library is unguarded; use it from one thread at a time. The
// rule covers the platform calls that enter it as well: the last Release of a
// host object (which ends the object's adapter), and ending a session or
// releasing the session object (the holder's end empties the table and runs
// component destructors).
class KorTom : public KorBaseUnknown {
 public:
  // Makes a handle on no table; the library makes its one default handle.
  KorTom() noexcept;
  // Leaves the designated table, which empties itself when no handle is left.
  ~KorTom() override;
  KorTom(const KorTom&) = delete;
  // Assigns nothing: a handle's place in its table's ring is its own, so
  // neither handle changes.
  KELVANE_API KorTom& operator=(const KorTom& other);

  // Answers the current session table's interface `iid` (only
  // IID_KorTomInSession exists) in *out, with one reference, bringing the
  // session holder and the table into being on a first access. It clears *out
  // first when out is given. E_FAIL, with a trace, when there is no session or
  // no table.
  KELVANE_API static HRESULT Acces(const IID& iid, void** out);

  // Answers the designated table object, or null; opaque outside the library.
  Kelvane* Table() const noexcept { return table_; }

 private:
  friend class KorTomComponentId;  // looks components up through a handle
  friend class KorTomSession;      // attaches and detaches the default handle
  friend struct KorTomHandleRing;

  // Fills `id` with the declared cell of `component` in the designated table;
  // leaves it empty otherwise. E_FAIL without a table or for a null component.
  virtual HRESULT LocateComponentId(KorITomComponent* component, KorTomComponentId& id);
  HRESULT DetachFromTable();

  Kelvane* table_;
  KorTom* next_;
  KorTom* previous_;
};
