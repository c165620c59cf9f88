// The adapter: a platform object of class "ASMPRODUCT" is declared when its
// component state changes to 0 (created) and withdrawn at 2 (deleted), with
// no call of the host's. Prints each step and exits 0 when every answer is
// the expected one.
#include <KorComponentState.h>
#include <KorHostObject.h>
#include <KorITomComponent.h>
#include <KorSession.h>
#include <KorTomComponentId.h>

#include <cstdio>

namespace {
int wrong = 0;

void Expect(bool good, const char* what) {
  std::printf("%-52s %s\n", what, good ? "yes" : "NO");
  if (!good) ++wrong;
}
}  // namespace

int main() {
  KorSession* session = KorSession::Open();
  KorHostObject* product = KorHostObject::Create("ASMPRODUCT");  // one reference, ours
  if (session == nullptr || product == nullptr) return 1;

  // The adapter gives the object the KorITomComponent interface.
  void* out = nullptr;
  Expect(SUCCEEDED(product->QueryInterface(IID_KorITomComponent, &out)),
         "the product answers KorITomComponent");
  auto* component = static_cast<KorITomComponent*>(static_cast<KorBaseUnknown*>(out));
  if (component == nullptr) return 1;

  // State 0: the adapter declares the object (the first access in this
  // session makes the table, so no trace line is written).
  KorChangeComponentState(product, KorComponentCreated, KorComponentCreated, nullptr);
  KorTomComponentId id(component);
  Expect(!id == 0, "state 0: the product is declared");
  KorITomComponent* back = nullptr;
  Expect(id.GetComponent(&back) == S_OK && back != nullptr, "its identifier gives it back");
  if (back != nullptr) back->Release();

  // State 2: the adapter kills the cell; the identifier stays valid.
  KorChangeComponentState(product, KorComponentCreated, KorComponentDeleted, nullptr);
  Expect(id.GetComponent(&back) == E_FAIL, "state 2: withdrawn, GetComponent answers E_FAIL");
  KorTomComponentId again(id);
  Expect(again == id, "the identifier still designates the killed cell");

  component->Release();
  product->Release();
  KorSession::End(session);
  std::printf("%s\n", wrong == 0 ? "every answer as expected" : "some answers were wrong");
  return wrong == 0 ? 0 : 1;
}
