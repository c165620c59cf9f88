// Counts the calls into the runtime's collection and tie call context: each
// of these definitions stands in the test program for the runtime's exported
// function of the same name, which every call from the program's own code
// (the library's objects and the yardstick) binds to, counts the call and
// calls on the runtime's definition, found with dlsym(RTLD_NEXT). Only
// exported, out-of-line functions of the runtime can be counted so.

#include "RuntimeCalls.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include <KorHashTable.h>
#include <KorTie.h>

namespace {

kelvane_test::RuntimeCalls counted;

// The runtime's definition of `symbol`, a mangled name, as a plain function
// taking the object first.
template <class Function>
Function Runtime(const char* symbol) noexcept {
  void* const found = dlsym(RTLD_NEXT, symbol);
  if (found == nullptr) {
    std::fprintf(stderr, "runtime_calls: the runtime exports no %s\n", symbol);
    std::abort();
  }
  return reinterpret_cast<Function>(found);
}

}  // namespace

kelvane_test::RuntimeCalls kelvane_test::RuntimeCalls::Counted() noexcept { return counted; }

int KorHashTable::Insert(void* item) noexcept {
  ++counted.insert;
  static const auto call = Runtime<int (*)(KorHashTable*, void*)>("_ZN12KorHashTable6InsertEPv");
  return call(this, item);
}

void* KorHashTable::Remove(void* item) noexcept {
  ++counted.remove;
  static const auto call = Runtime<void* (*)(KorHashTable*, void*)>("_ZN12KorHashTable6RemoveEPv");
  return call(this, item);
}

void* KorHashTable::KeyLocatePosition(unsigned hash, int& bucket, int& position) const noexcept {
  ++counted.keyLocatePosition;
  static const auto call = Runtime<void* (*)(const KorHashTable*, unsigned, int&, int&)>(
      "_ZNK12KorHashTable17KeyLocatePositionEjRiS0_");
  return call(this, hash, bucket, position);
}

void* KorHashTable::Next(int& bucket, int& position) const noexcept {
  ++counted.next;
  static const auto call =
      Runtime<void* (*)(const KorHashTable*, int&, int&)>("_ZNK12KorHashTable4NextERiS0_");
  return call(this, bucket, position);
}

int KorHashTable::Size() const noexcept {
  ++counted.size;
  static const auto call = Runtime<int (*)(const KorHashTable*)>("_ZNK12KorHashTable4SizeEv");
  return call(this);
}

KorBaseUnknown* Tie_StackCtx::Run(void* context, KorBaseUnknown* tie,
                                  KorBaseUnknown* const* implementationSlot) {
  ++counted.run;
  static const auto call =
      Runtime<KorBaseUnknown* (*)(Tie_StackCtx*, void*, KorBaseUnknown*, KorBaseUnknown* const*)>(
          "_ZN12Tie_StackCtx3RunEPvP14KorBaseUnknownPKS2_");
  return call(this, context, tie, implementationSlot);
}
