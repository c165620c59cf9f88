// Symbol visibility of the Kelvane library: everything is hidden unless marked
// KELVANE_API.
#pragma once

#if defined(KELVANE_BUILDING)
#define KELVANE_API __attribute__((visibility("default")))
#else
#define KELVANE_API
#endif
