#include "KorTomTrace.h"

#include <iostream>

namespace {

HRESULT WriteTrace(const char* prefix, const char* message, char* file, int line) {
  std::cout << prefix;
  std::cout << '"';
  // Inserting a null pointer would put std::cout into a failed state for the
  // rest of the process.
  std::cout << (message != nullptr ? message : "");
  std::cout << '"';
  if (file != nullptr) {
    std::cout << "  ";
    std::cout << file;
    std::cout << " [ ";
    std::cout << line;
    std::cout << " ] " << std::flush;
  }
  std::cout << std::endl;
  std::cout.flush();
  return E_FAIL;
}

}  // namespace

HRESULT KorTomDebugFct(const char* const message, char* file, int line) {
  return WriteTrace("<** KorTom Debug ", message, file, line);
}

HRESULT KorTomFailedFct(const char* const message, char* file, int line) {
  return WriteTrace("...   KorTomKO E_FAIL (usage) ", message, file, line);
}
