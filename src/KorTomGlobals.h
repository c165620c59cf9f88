// Internal: the module-wide state of the session binding. Process-wide and
// unguarded: the library is used from one thread at a time.
#pragma once

#include <cstdint>

#include "KorTom.h"

// The default handle: designates the current table while a session holder
// lives, none at other times. Defined with the start-up sequence.
extern KorTom DefaultTom;
// True from the construction of DefaultTom to the end of its destruction (at
// process exit), so that nothing touches it afterwards.
extern bool DefaultTomLive;
// The number of live session holders.
extern std::int32_t SessionCount;

// The table the default handle designates, or null (also once it is gone).
inline Kelvane* CurrentTable() noexcept { return DefaultTomLive ? DefaultTom.Table() : nullptr; }
