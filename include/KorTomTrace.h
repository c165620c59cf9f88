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
// empty one.
//
// The line reads the same whatever state the host left std::cout in (number
// base, sign, width, fill, locale), and that state is left as it was. The
// functions never throw, also when the host turned on exceptions on std::cout
// and its output fails: the line is lost, the answer is still E_FAIL, and the
// stream is left failed (with the host's exception mask), as any failed write
// leaves it.
//
// Threading: the library is unguarded; use it from one thread at a time. The
// rule covers the platform calls that enter it as well: the last Release of a
// host object (which ends the object's adapter), and ending a session or
// releasing the session object (the holder's end empties the table and runs
// component destructors). The pieces of a line are separate insertions into
// the shared stream: lines of two threads may interleave.
#pragma once

#include <KorTypes.h>

#include "KelvaneExport.h"

// Writes the line of an internal failure; answers E_FAIL.
KELVANE_API HRESULT KorTomDebugFct(const char* const message, char* file, int line) noexcept;
// Writes the line of a failure of usage; answers E_FAIL.
KELVANE_API HRESULT KorTomFailedFct(const char* const message, char* file, int line) noexcept;
