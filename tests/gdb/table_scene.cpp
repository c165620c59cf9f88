// The program the gdb commands' test debugs. With a session open it declares
// components directly and through the adapter, withdraws one, and places
// identifiers and glues where `kelvane holders` must tell them apart: on the
// main thread's stack, on a second thread's stack, in a static, on the heap.
// It writes what the commands must show, read through the library's own
// accessors, to the file named by its argument, and calls ShowScene, where
// the debugger stops (and makes a core file).
#include <KorComponentState.h>
#include <KorHostObject.h>
#include <KorSession.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <thread>

#include "Kelvane.h"
#include "KorTom.h"
#include "KorTomComponentAdapter.h"
#include "KorTomComponentId.h"
#include "KorTomComponentIdGlue.h"
#include "KorTomDiagnostics.h"
#include "KorTomGlobals.h"
#include "KorTomInSession.h"
#include "TomCell.h"
#include "support/TestComponent.h"

// {1A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9}: the IID of the scene's glues.
IID IID_KelvaneGdbTable = {0x1A2B3C4D,
                           0x5E6F,
                           0x4071,
                           {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};

namespace kelvane_gdb_commands {

// An identifier in static storage.
KorTomComponentId staticHeld;

using kelvane_test::ComponentRef;

// A glue lives only inside another object.
struct Holder {
  KorTomComponentIdGlue glue;
};

// The debugger stops here; the asm keeps the scene and every store to it.
__attribute__((noinline)) void ShowScene(void* scene) {
  asm volatile("" : : "r"(scene) : "memory");
}

std::FILE* facts = nullptr;

void Fact(const std::string& key, const std::string& value) {
  std::fprintf(facts, "%s %s\n", key.c_str(), value.c_str());
}

std::string Hex(const void* pointer) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(pointer));
  return text;
}

const char* StateName(const TomCell& cell) {
  switch (cell.LifeState()) {
    case 0:
      return "created";
    case 1:
      return "declared";
    default:
      return "killed";
  }
}

template <class Ring>
int RingSize(TomCell& cell) {
  typename Ring::Element* head = Ring::Head(cell);
  if (head == nullptr) return 0;
  int count = 1;
  for (auto* e = Ring::Next(*head); e != head; e = Ring::Next(*e)) ++count;
  return count;
}

void CellFacts(const std::string& name, TomCell& cell, const std::string& className) {
  Fact(name + ".cell", Hex(&cell));
  Fact(name + ".state", StateName(cell));
  Fact(name + ".component", Hex(cell.Component()));
  Fact(name + ".class", className);
  Fact(name + ".identifiers", std::to_string(RingSize<KorTomIdentifierRing>(cell)));
  Fact(name + ".glues", std::to_string(RingSize<KorTomGlueRing>(cell)));
}

// The table's cells in the order of its hash table, and its shape.
void TableFacts(const Kelvane& table, const std::map<const TomCell*, std::string>& names) {
  Fact("table", Hex(&table));
  const KorHashTabTomCell* cells = table.CellTable();
  std::map<int, int> buckets;
  int bucket = 0;
  int position = 0;
  int count = 0;
  std::map<std::string, int> states;
  for (TomCell* cell = cells->Next(bucket, position); cell != nullptr;
       cell = cells->Next(bucket, position), ++count) {
    Fact("table.cell" + std::to_string(count), names.at(cell));
    ++buckets[bucket];
    ++states[StateName(*cell)];
  }
  Fact("table.cells", std::to_string(count));
  for (const char* state : {"created", "declared", "killed"})
    Fact(std::string("table.") + state, std::to_string(states[state]));
  int longest = 0;
  for (const auto& entry : buckets) longest = std::max(longest, entry.second);
  Fact("table.bucketsUsed", std::to_string(buckets.size()));
  Fact("table.buckets", std::to_string(cells->Table().BucketCount()));
  Fact("table.longest", std::to_string(longest));
}

void CounterFacts() {
#ifdef KELVANE_DIAGNOSTICS
  const KorTomDiagnostics::Counters& c = KorTomDiagnostics::counters;
  const auto n = [](std::uint64_t value) { return std::to_string(value); };
  Fact("counters.declarations", n(c.declaredDirect) + " " + n(c.declaredByAdapter) + " " +
                                    n(c.declaredAgain) + " " + n(c.lookupsFound) + " " +
                                    n(c.lookupsMissed));
  Fact("counters.kills", n(c.killedByWithdrawal) + " " + n(c.killedByAdapter) + " " +
                             n(c.killedDead) + " " + n(c.killedByEmptying));
  std::string alive, peak;
  for (int i = 0; i < KorTomDiagnostics::kKinds; ++i) {
    alive += (i != 0 ? " " : "") + n(c.alive[i]);
    peak += (i != 0 ? " " : "") + n(c.peak[i]);
  }
  Fact("counters.alive", alive);
  Fact("counters.peak", peak);
  Fact("counters.growths", n(c.cellTableGrowths));
#endif
}

long ThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

// The second thread: an identifier of `id`'s cell on its own stack while the
// debugger looks; it waits at the barrier until the scene is taken down.
__attribute__((noinline)) void HoldOnOtherThread(const KorTomComponentId* id,
                                                 pthread_barrier_t* barrier, long* lwp,
                                                 const KorTomComponentId** where) {
  KorTomComponentId mine(*id);
  *lwp = ThreadId();
  *where = &mine;
  pthread_barrier_wait(barrier);  // the scene is set
  pthread_barrier_wait(barrier);  // the scene is shown
  asm volatile("" : : "r"(&mine) : "memory");
}

int Play() {
  KorSession* session = KorSession::Open();
  void* answer = nullptr;
  if (session == nullptr || FAILED(KorTom::Acces(IID_KorTomInSession, &answer))) return 2;
  auto* table = static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(answer));
  ComponentRef gear, withdrawnGear, other;
  KorTomComponentId local;
  KorTomComponentId withdrawn;
  KorTomComponentId second;
  table->DeclareInSession(gear.get(), local);
  table->DeclareInSession(withdrawnGear.get(), withdrawn);
  table->DeclareInSession(other.get(), second);
  table->RemoveFromSession(withdrawn);
  staticHeld = local;
  auto* heap = new KorTomComponentId(local);
  Holder stackGlue;
  stackGlue.glue.Init(local, IID_KelvaneGdbTable, &stackGlue);
  auto* heapGlue = new (std::malloc(sizeof(Holder))) Holder;
  heapGlue->glue.Init(local, IID_KelvaneGdbTable, nullptr);
  KorHostObject* product = KorHostObject::Create("ASMPRODUCT");
  KorChangeComponentState(product, KorComponentCreated, KorComponentCreated, nullptr);

  pthread_barrier_t barrier;
  pthread_barrier_init(&barrier, nullptr, 2);
  long otherLwp = 0;
  const KorTomComponentId* otherId = nullptr;
  std::thread holder(HoldOnOtherThread, &local, &barrier, &otherLwp, &otherId);
  pthread_barrier_wait(&barrier);

  KorTomComponentId productId(static_cast<KorITomComponent*>(nullptr));
  {
    void* component = nullptr;
    product->QueryInterface(IID_KorITomComponent, &component);
    KorTomComponentId found(
        static_cast<KorITomComponent*>(static_cast<KorBaseUnknown*>(component)));
    productId = found;
    static_cast<KorBaseUnknown*>(component)->Release();
  }
  TomCell& gearCell = *KorTomIdentifierCell::Of(local);
  TomCell& otherCell = *KorTomIdentifierCell::Of(second);
  TomCell& productCell = *KorTomIdentifierCell::Of(productId);
  TomCell& withdrawnCell = *KorTomIdentifierCell::Of(withdrawn);
  CellFacts("gear", gearCell, "kelvane_test::TestComponent");
  CellFacts("other", otherCell, "kelvane_test::TestComponent");
  CellFacts("product", productCell, "ASMPRODUCT");
  CellFacts("withdrawn", withdrawnCell, "kelvane_test::TestComponent");
  TableFacts(*CurrentTable(),
             {{&gearCell, "gear"}, {&otherCell, "other"}, {&productCell, "product"}});
  Fact("handles", "1");
  // The gear's holders in the order of its rings, and where each lives.
  Fact("holder.local", Hex(&local));
  Fact("holder.static", Hex(&staticHeld));
  Fact("holder.heap", Hex(heap));
  Fact("holder.thread", Hex(otherId));
  Fact("holder.threadLwp", std::to_string(otherLwp));
  Fact("holder.mainLwp", std::to_string(ThreadId()));
  Fact("holder.stackGlue", Hex(&stackGlue.glue));
  Fact("holder.heapGlue", Hex(&heapGlue->glue));
  Fact("holder.stackGlueValue", Hex(&stackGlue));
  CounterFacts();
  std::fclose(facts);

  ShowScene(&local);

  pthread_barrier_wait(&barrier);
  holder.join();
  pthread_barrier_destroy(&barrier);
  heapGlue->~Holder();
  std::free(heapGlue);
  delete heap;
  staticHeld = KorTomComponentId();
  product->Release();
  table->Release();
  KorSession::End(session);
  return 0;
}

}  // namespace kelvane_gdb_commands

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FACTS-FILE\n", argv[0]);
    return 2;
  }
  kelvane_gdb_commands::facts = std::fopen(argv[1], "w");
  if (kelvane_gdb_commands::facts == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  const int result = kelvane_gdb_commands::Play();
  return result == 0 && kelvane_test::TestComponent::Live() == 0 ? 0 : 1;
}
