// Symbol visibility of the Kelvane library: everything is hidden unless marked
// KELVANE_API.
#pragma once

// The same attribute on both sides: on ELF an imported class must have default
// visibility too, or references to its typeinfo and vtable would be hidden.
#define KELVANE_API __attribute__((visibility("default")))
