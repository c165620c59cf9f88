// Symbol visibility for the host's session library.
#pragma once

#if defined(HALVORN_BUILDING)
#define HALVORN_API __attribute__((visibility("default")))
#else
#define HALVORN_API
#endif
