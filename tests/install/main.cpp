// A client of the installed package: declares a component of its own in the
// session table, looks it up, withdraws it, and exits 0 only when every call
// answered as documented and the installed version macros agree.

#include <KelvaneVersion.h>
#include <KorITomComponent.h>
#include <KorSession.h>
#include <KorTom.h>
#include <KorTomComponentId.h>
#include <KorTomInSession.h>

#include <cstdio>
#include <cstring>

#define KELVANE_CLIENT_TEXT(x) #x
#define KELVANE_CLIENT_NUMBER(x) KELVANE_CLIENT_TEXT(x)

namespace {

// The smallest component: a plain runtime object that is its own
// implementation.
class Gear final : public KorITomComponent {};

int failures = 0;

// "major.minor.patch" made of the three number macros.
const char* const kVersionOfTheNumbers =
    KELVANE_CLIENT_NUMBER(KELVANE_VERSION_MAJOR) "." KELVANE_CLIENT_NUMBER(
        KELVANE_VERSION_MINOR) "." KELVANE_CLIENT_NUMBER(KELVANE_VERSION_PATCH);

void Expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "kelvane client: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  Expect(std::strcmp(KELVANE_VERSION_STRING, kVersionOfTheNumbers) == 0,
         "KelvaneVersion.h: the version string is not major.minor.patch");
  KorSession* session = KorSession::Open();
  Gear* gear = new Gear;
  if (session == nullptr || gear == nullptr) {
    std::fprintf(stderr, "kelvane client: no session or no memory\n");
    return 1;
  }

  void* out = nullptr;
  Expect(KorTom::Acces(IID_KorTomInSession, &out) == S_OK && out != nullptr,
         "KorTom::Acces did not answer the table");
  auto* table = static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(out));
  if (table != nullptr) {
    KorTomComponentId id;
    Expect(table->DeclareInSession(gear, id) == S_OK && !id == 0,
           "DeclareInSession did not declare the gear");

    KorTomComponentId found(gear);
    Expect(found == id, "the look-up found another cell");
    KorITomComponent* back = nullptr;
    Expect(found.GetComponent(&back) == S_OK && back == gear,
           "GetComponent did not give the gear back");
    if (back != nullptr) back->Release();
    Expect(gear->RefCount() == 2, "the table does not hold the gear");

    Expect(table->RemoveFromSession(id) == S_OK, "RemoveFromSession failed");
    Expect(id.GetComponent(nullptr) == E_FAIL && found == id,
           "the withdrawn gear's identifiers do not designate its killed cell");
    Expect(gear->RefCount() == 1, "the table still holds the withdrawn gear");
    table->Release();
  }

  Expect(KorSession::End(session) == S_OK, "KorSession::End failed");
  gear->Release();
  if (failures != 0) return 1;
  std::printf("kelvane client of version %s: declared, found, withdrawn: ok\n",
              KELVANE_VERSION_STRING);
  return 0;
}
