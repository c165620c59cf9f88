// Glue values to a component's cell and find them through any identifier of
// it; query an interface through an identifier. Prints each step and exits 0
// when every answer is the expected one.
#include <KorITomComponent.h>
#include <KorSession.h>
#include <KorTom.h>
#include <KorTomComponentId.h>
#include <KorTomComponentIdGlue.h>
#include <KorTomInSession.h>

#include <cstdio>

class Gear final : public KorITomComponent {};

// {6B1C3E52-2F0A-4C8D-9E71-5A3D2B4C6E8F}: an interface identifier of our own,
// under which we glue the gear's tooth count. Define it once, with static
// storage: a glue keeps its address.
const IID IID_GearTeeth = {
    0x6B1C3E52, 0x2F0A, 0x4C8D, {0x9E, 0x71, 0x5A, 0x3D, 0x2B, 0x4C, 0x6E, 0x8F}};

namespace {
int wrong = 0;

void Expect(bool good, const char* what) {
  std::printf("%-52s %s\n", what, good ? "yes" : "NO");
  if (!good) ++wrong;
}

// A glue lives inside another object (or on the stack), never on the heap
// alone: here, a record the host keeps about its gear.
struct GearRecord {
  int teeth = 24;
  KorTomComponentIdGlue glue;
};
}  // namespace

int main() {
  KorSession* session = KorSession::Open();
  Gear* gear = new Gear;
  void* out = nullptr;
  if (session == nullptr || gear == nullptr ||
      FAILED(KorTom::Acces(IID_KorTomInSession, &out)))
    return 1;
  auto* table = static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(out));
  KorTomComponentId id;
  table->DeclareInSession(gear, id);

  {
    GearRecord record;
    Expect(record.glue.Init(id, IID_GearTeeth, &record.teeth) == S_OK, "glued the tooth count");

    // Anyone who reaches the cell finds the value, through any identifier.
    KorTomComponentId other(gear);
    void* value = nullptr;
    Expect(KorTomComponentIdGlueSearch(other, IID_GearTeeth, value) == S_OK && value == &record.teeth,
           "found it through another identifier");
    Expect(*static_cast<int*>(value) == 24, "it reads 24");

    // An interface nobody glued is asked of the component itself.
    Expect(SUCCEEDED(other.QueryInterface(IID_IUnknown, nullptr)),
           "the identifier answers the gear's IUnknown");

    // Withdrawing kills the cell; its glues stay and are still found.
    table->RemoveFromSession(id);
    value = nullptr;
    Expect(KorTomComponentIdGlueSearch(other, IID_GearTeeth, value) == S_OK && value == &record.teeth,
           "withdrawn: the glue is still found");
    Expect(FAILED(other.QueryInterface(IID_IUnknown, nullptr)),
           "withdrawn: the gear is not answered any more");
  }  // the record's end takes its glue off the cell

  void* value = &wrong;
  Expect(KorTomComponentIdGlueSearch(id, IID_GearTeeth, value) == E_FAIL && value == nullptr,
         "the glue's end: nothing is found");

  table->Release();
  KorSession::End(session);
  gear->Release();
  std::printf("%s\n", wrong == 0 ? "every answer as expected" : "some answers were wrong");
  return wrong == 0 ? 0 : 1;
}
