// A client of the installed package that calls the session library nothing
// itself: only KorTom::Acces and the identifiers, as a module of a host whose
// sessions the platform opens. Linked with --as-needed, it has no dependency
// of its own on libKorHalvorn.so.1, which the loader must then find from
// libKelvane.so.1's own run path. With no session open, KorTom::Acces answers
// E_FAIL (and writes its trace line); two empty identifiers are valid objects
// that give no component.
//
// It prints each of the three libraries with the file the loader took it
// from, and exits 0 when every call answered as documented.

#include <KorITomComponent.h>
#include <KorTom.h>
#include <KorTomComponentId.h>
#include <KorTomInSession.h>

#include <link.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

int failures = 0;

void Expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "kelvane acces-only client: %s\n", what);
    ++failures;
  }
}

// Prints "loaded <file>" for each of the three libraries the process has.
int PrintLoaded(dl_phdr_info* info, size_t, void* found) {
  const char* name = info->dlpi_name;
  for (const char* library : {"/libKelvane.so.1", "/libKorHalvorn.so.1", "/libMordane.so.1"}) {
    const size_t length = std::strlen(name), tail = std::strlen(library);
    if (length >= tail && std::strcmp(name + length - tail, library) == 0) {
      std::printf("loaded %s\n", name);
      ++*static_cast<int*>(found);
    }
  }
  return 0;
}

}  // namespace

int main() {
  void* out = &failures;
  Expect(KorTom::Acces(IID_KorTomInSession, &out) == E_FAIL && out == nullptr,
         "KorTom::Acces answered a table with no session open");
  KorTomComponentId first, second;
  KorITomComponent* component = nullptr;
  Expect(first.GetComponent(&component) == E_FAIL && component == nullptr,
         "an empty identifier gave a component");
  Expect(!first != 0 && !second != 0, "an empty identifier does not say it is empty");

  int found = 0;
  dl_iterate_phdr(PrintLoaded, &found);
  Expect(found == 3, "the process does not have the three libraries");
  if (failures != 0) return 1;
  std::printf("kelvane acces-only client: no session, KorTom::Acces answered E_FAIL: ok\n");
  return 0;
}
