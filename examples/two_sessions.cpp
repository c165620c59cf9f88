// The table lives with the host's sessions: a second session that asked for
// its holder keeps the table when the first ends; the last session's end
// empties it and releases every component. Prints each step and exits 0 when
// every answer is the expected one.
#include <KorITomComponent.h>
#include <KorITomHolder.h>
#include <KorSession.h>
#include <KorTom.h>
#include <KorTomComponentId.h>
#include <KorTomInSession.h>

#include <cstdio>

// A component that says when it goes.
class Gear final : public KorITomComponent {
 public:
  explicit Gear(bool& gone) noexcept : gone_(gone) {}
  ~Gear() override { gone_ = true; }

 private:
  bool& gone_;
};

namespace {
int wrong = 0;

void Expect(bool good, const char* what) {
  std::printf("%-58s %s\n", what, good ? "yes" : "NO");
  if (!good) ++wrong;
}

// Declares `component` in the current table; false without one.
bool Declare(KorITomComponent* component, KorTomComponentId& id) {
  void* out = nullptr;
  if (FAILED(KorTom::Acces(IID_KorTomInSession, &out))) return false;
  auto* table = static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(out));
  const HRESULT declared = table->DeclareInSession(component, id);
  table->Release();  // never keep a table pointer past the last session
  return declared == S_OK;
}
}  // namespace

int main() {
  bool gone = false;
  KorSession* first = KorSession::Open();
  Gear* gear = new Gear(gone);
  if (first == nullptr || gear == nullptr) return 1;

  KorTomComponentId id;
  Expect(Declare(gear, id), "first session: the gear is declared");
  gear->Release();  // from now on only the table holds the gear

  // A second session shares the table once it has its holder.
  KorSession* second = KorSession::Open();
  if (second == nullptr) return 1;
  void* out = nullptr;
  Expect(SUCCEEDED(second->QueryInterface(IID_KorITomHolder, &out)),
         "second session: it answers its holder");
  if (out != nullptr) static_cast<KorITomHolder*>(static_cast<KorBaseUnknown*>(out))->Release();

  KorSession::End(first);
  Expect(id.GetComponent(nullptr) == S_OK && !gone, "first session ended: the gear is still declared");

  // The last session's end empties the table.
  KorSession::End(second);
  Expect(gone, "last session ended: the table released the gear");
  Expect(id.GetComponent(nullptr) == E_FAIL, "the identifier designates a killed cell");

  // The next session comes with a new, empty table.
  KorSession* third = KorSession::Open();
  if (third == nullptr) return 1;
  bool goneToo = false;
  Gear* other = new Gear(goneToo);
  KorTomComponentId newId;
  Expect(other != nullptr && Declare(other, newId) && newId != id,
         "a new session: a new table, a new cell");
  KorSession::End(third);
  if (other != nullptr) other->Release();
  std::printf("%s\n", wrong == 0 ? "every answer as expected" : "some answers were wrong");
  return wrong == 0 ? 0 : 1;
}
