// The program the printer test debugs. It prepares identifiers, glues, table
// handles, cells and table objects in every state the printers tell apart,
// writes what each object is (read through the library's own accessors) to
// the file named by its argument, and calls ShowScene with all of them alive,
// where the debugger stops. One table is damaged on purpose (a ring that
// leads back without reaching its head, a ring with a missing link, a killed
// cell still in the hash table); it is mended before the teardown.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Kelvane.h"
#include "KorTom.h"
#include "KorTomComponentId.h"
#include "KorTomComponentIdGlue.h"
#include "TomCell.h"
#include "support/TestComponent.h"
#include "SceneCells.h"

// {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}: the IID of the scene's glues.
IID IID_KelvaneGdbScene = {0x0F1E2D3C,
                           0x4B5A,
                           0x6978,
                           {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};

namespace {

using kelvane_test::ComponentRef;
using kelvane_test::TestComponent;

struct Scene {
  Kelvane* table = nullptr;    // a created, a declared and a killed cell, one handle
  Kelvane* crooked = nullptr;  // damaged: see the file comment
  KorTomComponentId empty;
  KorTomComponentId created;
  KorTomComponentId declared;
  KorTomComponentId declaredCopy;
  KorTomComponentId killed;
  KorTomComponentIdGlue glue;        // on the declared cell
  KorTomComponentIdGlue killedGlue;  // on the killed cell
  KorTomComponentIdGlue ended;       // glued to the declared cell, then taken off
  KorTom handle;                     // designates `table`
  KorTom noTable;
  KorTomComponentId crookedCreated;
  KorTomComponentId crookedKilled;
  KorTomComponentId looped[3];   // the last one's next leads back to the second
  KorTomComponentIdGlue cut[2];  // the last one has no next link
};

int gluedValue = 7;

// The debugger stops here; the asm keeps the scene and every store to it.
__attribute__((noinline)) void ShowScene(Scene* scene) {
  asm volatile("" : : "r"(scene) : "memory");
}

using kelvane_gdb_test::RingSize;
using kelvane_gdb_test::StateName;

// Writes "name.field value" lines; pointers in hexadecimal, null as 0x0.
class Facts {
 public:
  explicit Facts(std::FILE* out) : out_(out) {}

  void Line(const char* name, const char* field, const void* pointer) {
    std::fprintf(out_, "%s.%s 0x%" PRIxPTR "\n", name, field,
                 reinterpret_cast<std::uintptr_t>(pointer));
  }
  void Line(const char* name, const char* field, int number) {
    std::fprintf(out_, "%s.%s %d\n", name, field, number);
  }
  void Line(const char* name, const char* field, const char* text) {
    std::fprintf(out_, "%s.%s %s\n", name, field, text);
  }

  // The cell of an identifier with sound rings.
  void Identifier(const char* name, const KorTomComponentId& id) {
    TomCell* cell = KorTomIdentifierCell::Of(id);
    Line(name, "cell", cell);
    if (cell == nullptr) return;
    Cell(name, *cell);
    Line(name, "identifiers", RingSize<KorTomIdentifierRing>(*cell));
    Line(name, "glues", RingSize<KorTomGlueRing>(*cell));
  }
  // What a cell says of itself, without walking its rings.
  void Cell(const char* name, const TomCell& cell) {
    Line(name, "state", StateName(cell));
    Line(name, "component", static_cast<const void*>(cell.Component()));
    Line(name, "table", static_cast<const void*>(cell.Table()));
    Line(name, "hashed",
         cell.IsInHashTable()                   ? "in"
         : (cell.Flags() & TomCell::kLeft) != 0 ? "left"
                                                : "never");
  }
  void Glue(const char* name, const KorTomComponentIdGlue& glue) {
    void* value = nullptr;
    const bool glued = SUCCEEDED(glue.GetValue(value));
    Line(name, "value", value);
    KorTomComponentId id;
    glue.GetComponentId(id);
    const TomCell* cell = KorTomIdentifierCell::Of(id);
    Line(name, "cell", cell);
    if (glued) Line(name, "state", StateName(*cell));
  }
  // The cells of a table in the order its hash table walks them.
  void Cells(const char* name, const Kelvane& table) {
    const KorHashTabTomCell* cells = table.CellTable();
    int bucket = 0;
    int position = 0;
    int count = 0;
    for (TomCell* cell = cells->Next(bucket, position); cell != nullptr;
         cell = cells->Next(bucket, position), ++count) {
      const std::string field = "cell" + std::to_string(count);
      Line(name, field.c_str(), cell);
    }
    Line(name, "cells", count);
  }

 private:
  std::FILE* out_;
};

// Fills the damaged table: a created cell, a declared cell whose rings are
// broken, and a killed cell put back into the hash table behind the table's
// back.
void Damage(Scene& scene, TestComponent* created, TestComponent* looped, TestComponent* killed) {
  Kelvane& crooked = *scene.crooked;
  crooked.RegisterComponentId(created, scene.crookedCreated);
  crooked.DeclareInSession(looped, scene.looped[0]);
  scene.looped[1] = scene.looped[0];
  scene.looped[2] = scene.looped[0];
  scene.cut[0].Init(scene.looped[0], IID_KelvaneGdbScene, &gluedValue);
  scene.cut[1].Init(scene.looped[0], IID_KelvaneGdbScene, &gluedValue);
  crooked.DeclareInSession(killed, scene.crookedKilled);
  crooked.RemoveComponentId(scene.crookedKilled);
  const_cast<KorHashTabTomCell*>(crooked.CellTable())
      ->Insert(KorTomIdentifierCell::Of(scene.crookedKilled));
  KorTomIdentifierRing::Next(scene.looped[2]) = &scene.looped[1];
  KorTomGlueRing::Next(scene.cut[1]) = nullptr;
}

void Mend(Scene& scene) {
  KorTomGlueRing::Next(scene.cut[1]) = &scene.cut[0];
  KorTomIdentifierRing::Next(scene.looped[2]) = &scene.looped[0];
  const_cast<KorHashTabTomCell*>(scene.crooked->CellTable())
      ->Remove(KorTomIdentifierCell::Of(scene.crookedKilled));
}

// Builds the scene, describes it to `out`, shows it and takes it down.
void Play(std::FILE* out) {
  ComponentRef created, declared, killed, crookedCreated, looped, crookedKilled;
  Scene scene;
  scene.table = new Kelvane;
  scene.crooked = new Kelvane;
  Kelvane& table = *scene.table;
  table.RegisterComponentId(created.get(), scene.created);
  table.DeclareInSession(declared.get(), scene.declared);
  scene.declaredCopy = scene.declared;
  scene.glue.Init(scene.declared, IID_KelvaneGdbScene, &gluedValue);
  scene.ended.Init(scene.declared, IID_KelvaneGdbScene, &scene);
  scene.ended.KillGlue();
  table.DeclareInSession(killed.get(), scene.killed);
  scene.killedGlue.Init(scene.killed, IID_KelvaneGdbScene, &gluedValue);
  table.RemoveComponentId(scene.killed);
  HandleRing::Set(scene.handle, scene.table, 1);
  Damage(scene, crookedCreated.get(), looped.get(), crookedKilled.get());

  Facts facts(out);
  facts.Line("scene", "iid", &IID_KelvaneGdbScene);
  facts.Line("scene", "table", scene.table);
  facts.Line("scene", "crooked", scene.crooked);
  facts.Identifier("empty", scene.empty);
  facts.Identifier("created", scene.created);
  facts.Identifier("declared", scene.declared);
  facts.Identifier("killed", scene.killed);
  facts.Glue("glue", scene.glue);
  facts.Glue("killedGlue", scene.killedGlue);
  facts.Glue("ended", scene.ended);
  facts.Cells("table", table);
  facts.Cells("crooked", *scene.crooked);
  facts.Identifier("crookedCreated", scene.crookedCreated);
  facts.Identifier("crookedKilled", scene.crookedKilled);
  facts.Line("looped", "cell", KorTomIdentifierCell::Of(scene.looped[0]));
  facts.Cell("looped", *KorTomIdentifierCell::Of(scene.looped[0]));
  facts.Line("looped", "second", &scene.looped[1]);
  facts.Line("looped", "third", &scene.looped[2]);
  facts.Line("cut", "second", &scene.cut[1]);
  std::fclose(out);

  ShowScene(&scene);

  Mend(scene);
  // The handle's departure empties and releases the table; the damaged one
  // has no handle and is released here.
  scene.crooked->Release();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FACTS-FILE\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  Play(out);
  return kelvane_test::TestComponent::Live() == 0 ? 0 : 1;
}
