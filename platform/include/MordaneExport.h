// Symbol visibility for the component runtime library. Everything is hidden by
// default; MORDANE_API marks what the runtime exports to its modules and hosts.
#pragma once

#if defined(MORDANE_BUILDING)
#define MORDANE_API __attribute__((visibility("default")))
#else
#define MORDANE_API
#endif
