// Symbol visibility for the component runtime library. Everything is hidden by
// default; MORDANE_API marks what the runtime exports to its modules and hosts.
#pragma once

// The same attribute on both sides: on ELF an imported class must have default
// visibility too, or references to its typeinfo and vtable would be hidden.
#define MORDANE_API __attribute__((visibility("default")))
