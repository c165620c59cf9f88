// The module's plain-named entry points: the tie creators through which the
// runtime makes the library's interface objects, and two markers.
#pragma once

#include <KorBaseUnknown.h>

#include "KelvaneExport.h"

extern "C" {

// Tie creators, called by the runtime with (implementation, second object
// passed through). Each answers the live tie of its interface for the
// implementation with one more reference, or a new one, or null when memory
// is short.
KELVANE_API KorBaseUnknown* CreateTIEKorTomInSessionKelvane(KorBaseUnknown* implementation,
                                                            KorBaseUnknown* second);
KELVANE_API KorBaseUnknown* CreateTIEKorITomComponentKorTomComponentAdapter(
    KorBaseUnknown* implementation, KorBaseUnknown* second);
KELVANE_API KorBaseUnknown* CreateTIEKorITomHolderKorTomSession(KorBaseUnknown* implementation,
                                                                KorBaseUnknown* second);

// Does nothing.
KELVANE_API void KorTomKO();
// Answers 1: marks the module as this library.
KELVANE_API int VELDRANE_QPX2_INTERNAL_Kelvane();

}  // extern "C"
