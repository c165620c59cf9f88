// The library's module-wide state (the session holders' count, the table the
// default handle designates), as the tests read it: from the library's own
// variables when a test links the library's objects, and from the symbol
// table of the shipped libKelvane.so.1 when it loads that (the variables are
// not among its exported symbols), the way a debugger finds them.
#pragma once

#include <cstdint>

class Kelvane;

namespace kelvane_test {

// The number of live session holders.
std::int32_t LibrarySessionCount();
// The table the default handle designates, or null (also once it is gone).
Kelvane* LibraryCurrentTable();

}  // namespace kelvane_test
