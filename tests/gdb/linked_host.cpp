// A host linked with libKelvane.so, for the printers that gdb loads with the
// library. It declares two components in the session table, withdraws one,
// writes their addresses to the file named by its argument and calls
// ShowScene, where the debugger stops.
#include <KorITomComponent.h>
#include <KorSession.h>
#include <KorTom.h>
#include <KorTomComponentId.h>
#include <KorTomInSession.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace {

// The smallest component: a plain runtime object that is its own
// implementation.
class Gear final : public KorITomComponent {};

struct Scene {
  KorTomComponentId declared;
  KorTomComponentId killed;
};

// The debugger stops here; the asm keeps the scene and every store to it.
__attribute__((noinline)) void ShowScene(Scene* scene) {
  asm volatile("" : : "r"(scene) : "memory");
}

void Line(std::FILE* out, const char* name, const void* pointer) {
  std::fprintf(out, "%s 0x%" PRIxPTR "\n", name, reinterpret_cast<std::uintptr_t>(pointer));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FACTS-FILE\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  KorSession* session = KorSession::Open();
  void* answer = nullptr;
  if (out == nullptr || session == nullptr || FAILED(KorTom::Acces(IID_KorTomInSession, &answer))) {
    std::fprintf(stderr, "linked host: no facts file, session or table\n");
    return 2;
  }
  auto* table = static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(answer));
  Gear* kept = new Gear;
  Gear* withdrawn = new Gear;
  int result = 1;
  {
    Scene scene;
    if (SUCCEEDED(table->DeclareInSession(kept, scene.declared)) &&
        SUCCEEDED(table->DeclareInSession(withdrawn, scene.killed)) &&
        SUCCEEDED(table->RemoveFromSession(scene.killed))) {
      Line(out, "linked.declared", kept);
      std::fclose(out);
      out = nullptr;
      ShowScene(&scene);
      result = 0;
    }
  }
  if (out != nullptr) std::fclose(out);
  table->Release();
  KorSession::End(session);
  kept->Release();
  withdrawn->Release();
  return result;
}
