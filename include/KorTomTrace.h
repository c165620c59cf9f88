// The two trace functions through which the library reports abnormal paths.
//
// Each writes one line to std::cout and answers E_FAIL, so that a failing
// operation can report and return in one step:
//
//   <** KorTom Debug "message"  file [ line ] 
//
// KorTomFailedFct is the same with the prefix "...   KorTomKO E_FAIL (usage) ",
// for a caller asking for something that is not there. With a null file the
// line ends right after the closing quote. A null message is written as an
// empty one. The pieces of a line are separate insertions into the shared
// stream: lines of two threads may interleave.
#pragma once

#include <KorTypes.h>

#include "KelvaneExport.h"

KELVANE_API HRESULT KorTomDebugFct(const char* const message, char* file, int line);
KELVANE_API HRESULT KorTomFailedFct(const char* const message, char* file, int line);
