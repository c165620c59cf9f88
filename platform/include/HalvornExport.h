// Symbol visibility for the host's session library.
#pragma once

// The same attribute on both sides: on ELF an imported class must have default
// visibility too, or references to its typeinfo and vtable would be hidden.
#define HALVORN_API __attribute__((visibility("default")))
