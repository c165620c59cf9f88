// The module's plain-named entry points: the tie creators through which the
// runtime makes the library's interface objects, and two markers.
//
// The runtime keeps what the library registers when it loads (metaclass
// names, interface metaobjects, these creators, the extension objects made
// through them) for the life of the process, so the library is never
// unloaded: dlclose leaves it loaded. Its statics are destroyed at process
// exit, where the default handle leaves the table it still designates and
// the table empties itself.
//
// Threading: the library is unguarded; use it from one thread at a time. The
// rule covers the platform calls that enter it as well: the last Release of a
// host object (which ends the object's adapter), and ending a session or
// releasing the session object (the holder's end empties the table and runs
// component destructors).
#pragma once

#include <KorBaseUnknown.h>

#include "KelvaneExport.h"

extern "C" {

// Makes the tie of KorTomInSession on the table object. The runtime calls the
// tie creators with (implementation, second object passed through); each
// answers the live tie of its interface for the
// implementation with one more reference, or a new one, or null when memory
// is short.
KELVANE_API KorBaseUnknown* CreateTIEKorTomInSessionKelvane(KorBaseUnknown* implementation,
                                                            KorBaseUnknown* second);
// Makes the tie of KorITomComponent on a host object's component adapter.
KELVANE_API KorBaseUnknown* CreateTIEKorITomComponentKorTomComponentAdapter(
    KorBaseUnknown* implementation, KorBaseUnknown* second);
// Makes the tie of KorITomHolder on a session's holder.
KELVANE_API KorBaseUnknown* CreateTIEKorITomHolderKorTomSession(KorBaseUnknown* implementation,
                                                                KorBaseUnknown* second);

// Does nothing.
KELVANE_API void KorTomKO();
// Answers 1: marks the module as this library.
KELVANE_API int VELDRANE_QPX2_INTERNAL_Kelvane();

}  // extern "C"
