// Component states and the runtime entry point through which a host reports a
// change of an object's component state.
#pragma once

#include "KorTypes.h"

class KorBaseUnknown;

// The runtime passes these numbers through; modules act on the values alone.
enum ComponentState : int {
  KorComponentCreated = 0,
  KorComponentModified = 1,
  KorComponentDeleted = 2,
  KorComponentUnloaded = 3,
};

// What the host tells about a state change; passed through unchanged.
struct KorSysChangeComponentStateContext {
  const char* reason;
};

// Delivers a state change to `object` and then to each of its extensions,
// first creating the data extensions registered for the object's class that
// do not exist yet. A reference is held on each receiver while it is called,
// since a handler may drop the last outside reference. Answers the first
// failure of a receiver, else S_OK; E_FAIL for a null object.
MORDANE_API HRESULT KorChangeComponentState(KorBaseUnknown* object, ComponentState from,
                                            ComponentState to,
                                            KorSysChangeComponentStateContext* context);
