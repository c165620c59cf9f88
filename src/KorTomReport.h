// Internal: reporting from the library's own sources. The library passes the
// bare name of the reporting source file and the line of the report.
#pragma once

#include "KorTomTrace.h"

// The exported signature takes `char*`; the file names are literals that the
// trace functions only read.
#define KOR_TOM_REPORT(function, message, file) \
  function(message, const_cast<char*>(file), __LINE__)
