// Declare a component, look it up again through another of its pointers, get
// it back, withdraw it. Prints each step and exits 0 when every answer is the
// expected one.
#include <KorITomComponent.h>
#include <KorSession.h>
#include <KorTom.h>
#include <KorTomComponentId.h>
#include <KorTomInSession.h>

#include <cstdio>

// A component of the host's own: the smallest kind, its own implementation.
class Gear final : public KorITomComponent {};

namespace {
int wrong = 0;

void Expect(bool good, const char* what) {
  std::printf("%-52s %s\n", what, good ? "yes" : "NO");
  if (!good) ++wrong;
}
}  // namespace

int main() {
  KorSession* session = KorSession::Open();
  Gear* gear = new Gear;  // one reference, ours
  void* out = nullptr;
  if (session == nullptr || gear == nullptr ||
      FAILED(KorTom::Acces(IID_KorTomInSession, &out)))
    return 1;
  auto* table = static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(out));

  KorTomComponentId id;
  Expect(table->DeclareInSession(gear, id) == S_OK, "declared: DeclareInSession answers S_OK");
  Expect(!id == 0, "the identifier designates a cell");

  // Declaring again finds the same cell.
  KorTomComponentId second;
  table->DeclareInSession(gear, second);
  Expect(second == id, "declared again: the same cell");

  // A look-up: an identifier made from the component.
  KorTomComponentId found(gear);
  Expect(found == id, "looked up: the same cell");

  // Copies designate the same cell too.
  KorTomComponentId copy = found;
  Expect(copy == id, "a copy: the same cell");

  KorITomComponent* back = nullptr;
  Expect(found.GetComponent(&back) == S_OK && back == gear, "got back: the gear, with a reference");
  if (back != nullptr) back->Release();

  table->RemoveFromSession(id);
  Expect(id.GetComponent(&back) == E_FAIL && back == nullptr, "withdrawn: GetComponent answers E_FAIL");
  Expect(found == id && copy == id, "withdrawn: the identifiers are still equal");

  table->Release();
  KorSession::End(session);
  gear->Release();  // the table released its reference at the withdrawal
  std::printf("%s\n", wrong == 0 ? "every answer as expected" : "some answers were wrong");
  return wrong == 0 ? 0 : 1;
}
