// Interface-keyed values glued to a component's cell.
//
// A glue may outlive the library's statics at process exit: by then its cell
// has been killed, and searching it and destroying it stay safe.
//
// Threading: the library is unguarded; use it from one thread at a time. The
// rule covers the platform calls that enter it as well: the last Release of a
// host object (which ends the object's adapter), and ending a session or
// releasing the session object (the holder's end empties the table and runs
// component destructors).
#pragma once

#include <KorTypes.h>

#include <cstddef>

#include "KelvaneExport.h"

class KorTomComponentAdapter;
class KorTomComponentId;
class TomCell;

// {2775AD85-FA55-49A7-8619-AA447A602444}
extern KELVANE_API IID IID_KorTomComponentAdapter;

// KorTomComponentIdGlue hangs an (interface identifier, value) pair on a cell,
// so that whoever reaches the cell through an identifier finds the value again
// by the identifier, and so that queries through identifiers answer it. A glue
// keeps its cell in existence, never the component, and holds no reference on
// its value. It keeps the address of the identifier given to Init, which must
// outlive the glue.
//
// A glue lives only as a member or a local object: allocating one on the free
// store answers null. It is never copied.
class KorTomComponentIdGlue {
 public:
  // Makes a glue on no cell, with no pair.
  KELVANE_API KorTomComponentIdGlue() noexcept;
  // Takes the glue off its cell and clears its pair.
  KELVANE_API ~KorTomComponentIdGlue();
  KorTomComponentIdGlue(const KorTomComponentIdGlue&) = delete;
  KorTomComponentIdGlue& operator=(const KorTomComponentIdGlue&) = delete;

  // Allocates nothing and answers null: a glue is never on the free store.
  KELVANE_API static void* operator new(std::size_t size) noexcept;
  // Frees nothing, since nothing was allocated.
  KELVANE_API static void operator delete(void* storage) noexcept;

  // Tests the pair: 1 when its interface identifier or its value is null.
  KELVANE_API int operator!() const;

  // Glues (iid, value) to the cell of `id` (leaving any other cell first).
  // E_FAIL, with nothing changed, when `id` is empty; E_FAIL when the cell's
  // ring is broken. A value glued under an IID that may be queried through an
  // identifier must be an interface pointer (an IUnknown): such a query hands
  // it out with AddRef. A value glued under IID_KorTomCell must be a
  // KorTomCell: withdrawal calls RemoveCell on it instead of the cell's agent.
  KELVANE_API HRESULT Init(const KorTomComponentId& id, const IID& iid, void* value);
  // Reads the glue's value into `value`, glued or not. S_OK when glued, else
  // E_FAIL.
  KELVANE_API HRESULT GetValue(void*& value) const;
  // Makes `id` designate the glue's cell, or empties it. Always S_OK.
  KELVANE_API HRESULT GetComponentId(KorTomComponentId& id) const;
  // Takes the glue off its cell, keeping its pair so it can be glued again.
  KELVANE_API void KillGlue();

 private:
  friend class TomCell;                 // detaches glues when it is deleted
  friend class KorTomComponentAdapter;  // binds itself through its own glue
  friend struct KorTomGlueRing;

  // The ring operation of glues, as KorTomComponentId::SetUsage.
  KELVANE_API HRESULT SetGlue(TomCell* cell, short notify);
  KELVANE_API HRESULT InitComponentAdapter(KorTomComponentAdapter* adapter);

  const IID* iid_;
  void* value_;
  TomCell* cell_;
  KorTomComponentIdGlue* next_;
  KorTomComponentIdGlue* previous_;
};

// Finds the value glued under `iid` to the cell of `id` (the earliest glued
// wins).
// E_FAIL with `value` unchanged for an empty identifier; E_FAIL with null when
// no glue matches; S_OK with the value (which may be null) otherwise.
KELVANE_API HRESULT KorTomComponentIdGlueSearch(const KorTomComponentId& id, const IID& iid,
                                                void*& value);
