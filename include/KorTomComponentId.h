// Weak handles on the components declared in the session table.
//
// When to use: hold a KorTomComponentId wherever you need to refer to a
// component without keeping it alive: compare two of them, get the component
// back while it is declared, query interfaces of it, glue values to its entry.
// The identifier keeps only the table's entry (the cell) in existence, never
// the component. Once the component is withdrawn or the table is emptied, the
// identifier still designates the killed cell, still compares equal to other
// identifiers of it, and answers E_FAIL instead of a component.
//
//   KorTomComponentId id(component);     // the cell of a declared component
//   KorITomComponent* again = nullptr;
//   if (SUCCEEDED(id.GetComponent(&again))) {
//     ...                                 // `again` carries one reference
//     again->Release();
//   }
//
// An identifier may outlive the library's statics at process exit (a host
// static, an exit handler): by then its cell has been killed, and copying,
// comparing, querying and destroying it stay safe.
//
// Threading: the library is unguarded; use it from one thread at a time. The
// rule covers the platform calls that enter it as well: the last Release of a
// host object (which ends the object's adapter), and ending a session or
// releasing the session object (the holder's end empties the table and runs
// component destructors).
#pragma once

#include <KorTypes.h>

#include "KelvaneExport.h"

class KorITomComponent;
class KorTom;
class TomCell;

// KorTomComponentId is a plain value class: an empty identifier, or one
// element of its cell's ring of identifiers. Copies and assignments attach the
// target to the same cell as a new element; links are never copied. It holds
// no reference count on anything.
class KorTomComponentId {
 public:
  // Makes an empty identifier.
  KELVANE_API KorTomComponentId() noexcept;
  // Looks `component` up: makes the identifier of its declared cell in the
  // table of `handle` (null: the current session table). Stays empty for a null component or
  // when there is no table; when the component is not declared it stays empty
  // and the usage trace " ! DeclaredInSession" is written.
  KELVANE_API explicit KorTomComponentId(KorITomComponent* component, KorTom* handle = nullptr);
  // Makes a copy: it designates the other's cell, or is empty as the other is.
  KELVANE_API KorTomComponentId(const KorTomComponentId& other);
  // Leaves the cell; a killed cell goes with its last identifier and glue.
  KELVANE_API ~KorTomComponentId();
  // Makes the identifier designate the other's cell: leaves its own and joins
  // the other's (or just leaves it, when the other is empty). Self-assignment and same-cell assignment change nothing.
  KELVANE_API KorTomComponentId& operator=(const KorTomComponentId& other);

  // Tests for emptiness: 1 when the identifier designates no cell.
  KELVANE_API int operator!() const;
  // Compares: 1 when both designate the same cell; two empty identifiers are
  // not equal.
  KELVANE_API int operator==(const KorTomComponentId& other) const;
  // Compares: 1 when operator== answers 0.
  KELVANE_API int operator!=(const KorTomComponentId& other) const;

  // Gets the component back: S_OK while the cell is declared, with the
  // component in *out (one new reference) when out is given, which it clears
  // first. E_FAIL when empty, killed, or the component gives no
  // implementation or is dead (which kills the cell).
  KELVANE_API HRESULT GetComponent(KorITomComponent** out) const;

  // Queries the interface `iid` through the cell: asks the cell's glues first,
  // then the cell's light interface KorTomCell, then the component. A null out only asks whether the interface is
  // answered. E_FAIL, with *out unchanged, for an empty identifier.
  KELVANE_API HRESULT QueryInterface(const IID& iid, void** out) const;

 private:
  friend struct KorTomIdentifierRing;
  friend struct KorTomIdentifierCell;

  // The constructor's lookup through a handle other than the default one:
  // rare, and kept out of the constructor's frame.
  [[gnu::noinline, gnu::cold]] void LocateThrough(KorTom& handle, KorITomComponent* component);

  // The ring operation: attaches to `cell` (null: detaches); a non-zero notify
  // tells the cell when its last identifier leaves.
  KELVANE_API HRESULT SetUsage(TomCell* cell, short notify);

  TomCell* cell_;
  KorTomComponentId* next_;
  KorTomComponentId* previous_;
};
