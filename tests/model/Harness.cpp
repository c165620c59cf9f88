#include "Harness.h"

#include <KorComponentState.h>
#include <KorHostObject.h>
#include <KorSession.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <sstream>

#include "KorITomComponent.h"
#include "KorITomHolder.h"
#include "KorTom.h"
#include "KorTomCell.h"
#include "KorTomComponentId.h"
#include "KorTomComponentIdGlue.h"
#include "KorTomInSession.h"
#include "Model.h"
#include "support/StdoutCapture.h"
#include "support/TestComponent.h"
#include "support/TraceLines.h"

namespace kelvane_model {

namespace {

using kelvane_test::TestComponent;

IID kIidX = {0x5EED0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
IID kIidXCopy = {0x5EED0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
IID kIidY = {0x5EED0002, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
IID kIidZ = {0x5EED0003, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

const IID& RealIid(Iid iid) {
  switch (iid) {
    case kX: return kIidX;
    case kY: return kIidY;
    case kXCopy: return kIidXCopy;
    case kTomCell: return IID_KorTomCell;
    case kItfComponent: return IID_KorITomComponent;
    case kTestSecond: return kelvane_test::IID_TestSecond;
    case kAdapter: return IID_KorTomComponentAdapter;
    case kZ: return kIidZ;
    case kIUnknown: return IID_IUnknown;
    case kInSession:
    case kIidCount: break;
  }
  return IID_KorTomInSession;
}

const char* const kHostClasses[] = {"ASMPRODUCT", "KorData", "TESTTYPE", "KorTomPointODT"};

// A glue value: an interface pointer that counts what is done to it. It
// implements KorTomCell, so that a glue may stand in for a cell's agent.
class ValueObject final : public KorTomCell {
 public:
  HRESULT QueryInterface(const IID&, void** out) override {
    if (out != nullptr) *out = nullptr;
    return E_FAIL;
  }
  ULONG AddRef() override {
    ++addRefs;
    return static_cast<ULONG>(++refs);
  }
  ULONG Release() override { return static_cast<ULONG>(--refs); }
  HRESULT RemoveCell() override {
    ++removeCalls;
    return S_OK;
  }

  long refs = 0;
  long addRefs = 0;
  long removeCalls = 0;
};

// The implementation object of a placed component: a plain runtime object
// that answers IsNull for its component.
class PlacedImpl final : public KorBaseUnknown {
 public:
  explicit PlacedImpl(const TestComponent& owner) noexcept : owner_(owner) {}
  int IsNull() const override { return owner_.IsNull(); }

 private:
  const TestComponent& owner_;
};

// Storage for the placed implementation object of each component slot, at
// addresses 2^37 apart: shifted right by 5 and cut to 32 bits, they hash
// alike. Mapped once for the process (null when the addresses are taken).
void* PlacedStorage(int slot) {
  constexpr std::uintptr_t kBase = std::uintptr_t{1} << 45;
  constexpr std::uintptr_t kStride = std::uintptr_t{1} << 37;
  constexpr std::size_t kPage = 4096;
  static const bool mapped = [] {
    for (int i = 0; i < kComponents; ++i) {
      void* wanted = reinterpret_cast<void*>(kBase + kStride * static_cast<std::uintptr_t>(i));
      void* got = mmap(wanted, kPage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (got != wanted) return false;
    }
    return true;
  }();
  if (!mapped) return nullptr;
  static_assert(sizeof(PlacedImpl) <= kPage, "a placed object fits its page");
  return reinterpret_cast<void*>(kBase + kStride * static_cast<std::uintptr_t>(slot));
}

// Glues live only inside other objects; the host keeps each in a box.
struct GlueBox {
  KorTomComponentIdGlue glue;
};

KorTomInSession* AsTable(void* p) {
  return static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(p));
}

std::string Name(const Pointer& p) {
  static const char* const kNames[] = {"null",  "unchanged", "First",     "Second",
                                       "host object", "host interface", "adapter", "value",
                                       "kept agent",  "new agent",      "table"};
  return std::string(kNames[p.kind]) + "[" + std::to_string(p.index) + "]";
}

template <class T>
std::string Differs(const char* what, const T& expected, const T& actual) {
  std::ostringstream out;
  out << what << ": expected " << expected << ", got " << actual;
  return out.str();
}

std::string Join(const std::vector<std::string>& lines) {
  std::string joined = "{";
  for (const std::string& line : lines) joined += "\n      " + line;
  return joined + (lines.empty() ? "}" : "\n    }");
}

std::string JoinNumbers(const std::vector<long>& numbers) {
  std::string joined;
  for (long n : numbers) joined += std::to_string(n) + " ";
  return joined;
}

std::string CompareTraces(const Outcome& expected, std::vector<std::string> lines) {
  std::vector<std::string> wanted = expected.traces;
  if (expected.unordered) {
    std::sort(wanted.begin(), wanted.end());
    std::sort(lines.begin(), lines.end());
  }
  return lines == wanted ? std::string() : Differs("trace", Join(wanted), Join(lines));
}

// The host: the objects it made or holds, by slot, and what it saw die.
class Host {
 public:
  explicit Host(const Model& model) : model_(model), liveAtStart_(TestComponent::Live()) {
    std::fill(std::begin(idOwners_), std::end(idOwners_), -1);
    std::fill(std::begin(idWithdrawers_), std::end(idWithdrawers_), -1);
    std::fill(std::begin(glueOwners_), std::end(glueOwners_), -1);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  std::string Execute(const Op& op, int nullImplSlot, const Outcome& expected);
  // Ends every open session, the newest first.
  void EndAllSessions();
  std::string Check();
  // Releases everything, in the model's order, answering the final probe.
  Outcome Release();
  std::string Finish(const Outcome& expected, const Outcome& actual);

 private:
  void Run(const Op& op, int nullImplSlot, const Outcome& expected, Outcome& actual,
           std::string& error);
  // The interface pointer a target designates; `held` gets the reference
  // taken for the operation, if any.
  KorITomComponent* Resolve(const Target& target, KorITomComponent*& held) const;
  bool Alive(const Target& target) const;
  // Whether `actual` is the pointer `expected` names; `before` is what the
  // caller's pointer held before the call.
  bool Matches(const Pointer& expected, void* actual, void* before) const;
  // Releases a pointer handed out by a query, or keeps an agent.
  void Settle(const Pointer& expected, void* actual, bool keep);
  void OnDestroy(int slot, int serial, TestComponent* component);
  // The callbacks and destructor actions, as the model names them.
  void Withdraw(KorTomComponentId& id);
  void DeclareThroughAccess(int slot, int self);
  void DeclareNew(KorTomInSession* table, Placement placement);
  void RunCallback(Callback callback, int arg, int self, KorTomComponentId* own);
  void RunDestructorAction(int action, int arg);
  // Arms the callback of component `slot` for operation `op`, and disarms it.
  void Arm(const Op& op, int slot);
  void Disarm(int slot);
  // The IsEqual callback of a lookup of component `slot`.
  int Compare(const Op& op, int slot, const KorBaseUnknown* other);
  // The slot of the placed component that `other` is an interface of, or -1.
  int PlacedSlotOf(const KorBaseUnknown* other) const;

  const Model& model_;
  const int liveAtStart_;
  TestComponent* components_[kComponents] = {};
  bool componentRefs_[kComponents] = {};
  int serials_[kComponents] = {};
  Placement placements_[kComponents] = {};
  PlacedImpl* impls_[kComponents] = {};
  KorHostObject* hosts_[kHosts] = {};
  bool hostRefs_[kHosts] = {};
  KorTomComponentId* ids_[kIds] = {};
  int idOwners_[kIds] = {};
  int idWithdrawers_[kIds] = {};
  GlueBox* glues_[kGlues] = {};
  int glueOwners_[kGlues] = {};
  int glueIids_[kGlues] = {};  // the interface each glue was last glued under
  KorTomCell* agents_[kAgents] = {};
  KorTomInSession* tables_[kTables] = {};
  std::vector<KorSession*> sessions_;
  ValueObject values_[kValues];
  std::map<int, std::pair<long, long>> finalCounts_;
  std::vector<int> died_;
  int made_ = 0;
  char sentinel_ = 0;
  int actorSerial_ = -1;  // the one destructor that acts on sessions, tables, agents
  int actorAction_ = 0;
  int actorArg_ = 0;
  int lookingUp_ = -1;    // the slot whose armed lookup runs
  bool fired_ = false;    // whether the armed callback ran
};

void Host::OnDestroy(int slot, int serial, TestComponent* component) {
  finalCounts_[serial] = {component->AddRefs(), component->Releases()};
  died_.push_back(serial);
  components_[slot] = nullptr;
  if (PlacedImpl* impl = impls_[slot]) {
    impls_[slot] = nullptr;
    impl->~PlacedImpl();
  }
  // It withdraws what it was given to withdraw, then what it held goes with
  // it: identifiers first, then glues.
  for (int i = 0; i < kIds; ++i) {
    if (ids_[i] == nullptr || idWithdrawers_[i] != serial) continue;
    void* answered = nullptr;
    if (FAILED(KorTom::Acces(IID_KorTomInSession, &answered))) continue;
    AsTable(answered)->RemoveFromSession(*ids_[i]);
    AsTable(answered)->Release();
  }
  for (int i = 0; i < kIds; ++i) {
    if (ids_[i] != nullptr && idOwners_[i] == serial) {
      KorTomComponentId* id = ids_[i];
      ids_[i] = nullptr;
      idOwners_[i] = -1;
      idWithdrawers_[i] = -1;
      delete id;
    }
  }
  for (int i = 0; i < kGlues; ++i) {
    if (glues_[i] != nullptr && glueOwners_[i] == serial && DestroyedWithOwner(glueIids_[i])) {
      GlueBox* box = glues_[i];
      glues_[i] = nullptr;
      glueOwners_[i] = -1;
      delete box;
    }
  }
  if (actorSerial_ == serial) {
    actorSerial_ = -1;
    RunDestructorAction(actorAction_, actorArg_);
  }
}

void Host::Withdraw(KorTomComponentId& id) {
  void* answered = nullptr;
  if (FAILED(KorTom::Acces(IID_KorTomInSession, &answered))) return;
  AsTable(answered)->RemoveFromSession(id);
  AsTable(answered)->Release();
}

void Host::DeclareThroughAccess(int slot, int self) {
  if (components_[slot] == nullptr || slot == self || slot == lookingUp_) return;
  KorTomComponentId declared;
  void* answered = nullptr;
  if (FAILED(KorTom::Acces(IID_KorTomInSession, &answered))) return;
  AsTable(answered)->DeclareInSession(components_[slot]->First(), declared);
  AsTable(answered)->Release();
}

void Host::EndAllSessions() {
  while (!sessions_.empty()) {
    KorSession* session = sessions_.back();
    sessions_.pop_back();
    KorSession::End(session);
  }
}

void Host::RunCallback(Callback callback, int arg, int self, KorTomComponentId* own) {
  switch (callback) {
    case kWithdrawOwn: Withdraw(*own); break;
    case kWithdrawId:
      if (KorTomComponentId* id = ids_[arg % kIds]) Withdraw(*id);
      break;
    case kDeclareOther: DeclareThroughAccess(arg % kComponents, self); break;
    case kEndSessions: EndAllSessions(); break;
  }
}

void Host::RunDestructorAction(int action, int arg) {
  switch (action) {
    case 3: {
      void* answered = nullptr;
      if (FAILED(KorTom::Acces(IID_KorTomInSession, &answered))) break;
      DeclareNew(AsTable(answered), kOwnImpl);
      AsTable(answered)->Release();
      break;
    }
    case 4:
    case 5: {
      KorSession* session = KorSession::Open();
      if (session == nullptr) break;
      sessions_.push_back(session);
      void* holder = nullptr;
      if (SUCCEEDED(session->QueryInterface(IID_KorITomHolder, &holder)) && holder != nullptr)
        static_cast<KorBaseUnknown*>(holder)->Release();
      if (action == 5) {
        sessions_.pop_back();
        KorSession::End(session);
      }
      break;
    }
    case 6:
      if (!sessions_.empty()) {
        KorSession* session = sessions_.back();
        sessions_.pop_back();
        KorSession::End(session);
      }
      break;
    case 7: {
      KorTomCell* agent = agents_[arg % kAgents];
      agents_[arg % kAgents] = nullptr;
      if (agent != nullptr) agent->Release();
      break;
    }
    case 8: {
      KorTomInSession* table = tables_[arg % kTables];
      tables_[arg % kTables] = nullptr;
      if (table != nullptr) table->Release();
      break;
    }
    default: break;
  }
}

void Host::DeclareNew(KorTomInSession* table, Placement placement) {
  TestComponent* component = TestComponent::Make();
  const int serial = made_++;
  component->OnDestroy([this, serial, component] {
    finalCounts_[serial] = {component->AddRefs(), component->Releases()};
    died_.push_back(serial);
  });
  if (placement == kNullImpl) component->SetNullImpl(true);
  {
    KorTomComponentId declared;
    table->DeclareInSession(component->First(), declared);
  }
  component->Release();
}

int Host::PlacedSlotOf(const KorBaseUnknown* other) const {
  for (int i = 0; i < kComponents; ++i) {
    TestComponent* c = components_[i];
    if (c == nullptr || placements_[i] != kPlacedImpl) continue;
    if (other == c->First() || other == c->Second()) return i;
  }
  return -1;
}

void Host::Arm(const Op& op, int slot) {
  using Call = TestComponent::Call;
  fired_ = false;
  if (op.kind == OpKind::Reenter) {
    const int id = op.a % kIds;
    components_[slot]->OnNext(op.b & 1 ? Call::IsNull : Call::GetImpl, [this, id, slot, op](const KorBaseUnknown*) {
      fired_ = true;
      const auto callback = static_cast<Callback>(op.c % 4);
      if (callback == kWithdrawOwn) {
        KorTomComponentId own(*ids_[id]);
        RunCallback(callback, op.d, slot, &own);
      } else {
        RunCallback(callback, op.d, slot, nullptr);
      }
    });
    return;
  }
  lookingUp_ = slot;
  components_[slot]->OnNextEqual([this, op, slot](const KorBaseUnknown* other) { return Compare(op, slot, other); });
}

void Host::Disarm(int slot) {
  components_[slot]->OnNext(TestComponent::Call::GetImpl, nullptr);
  components_[slot]->OnNextEqual(nullptr);
}

int Host::Compare(const Op& op, int slot, const KorBaseUnknown* other) {
  // A lookup's IsEqual calls back at the first placed component compared
  // (for kWithdrawOwn, at component d, which it withdraws and calls equal);
  // other compares answer as usual and leave the callback armed.
  const int compared = PlacedSlotOf(other);
  const auto callback = static_cast<Callback>(op.c % 4);
  if (compared < 0 || (callback == kWithdrawOwn && compared != op.d % kComponents)) {
    components_[slot]->OnNextEqual([this, op, slot](const KorBaseUnknown* o) { return Compare(op, slot, o); });
    return -1;
  }
  fired_ = true;
  // The callback may end the compared component: the answer is given
  // without it (the searched one is another, undeclared component).
  if (callback != kWithdrawOwn) {
    RunCallback(callback, op.d, slot, nullptr);
    return 0;
  }
  {
    KorTomComponentId own(components_[compared]->First());
    RunCallback(callback, op.d, slot, &own);
  }
  return 1;
}

bool Host::Alive(const Target& target) const {
  switch (target.kind) {
    case Target::kFirst:
    case Target::kSecond: return components_[target.slot] != nullptr;
    case Target::kHost: return hosts_[target.slot] != nullptr;
    case Target::kNull: break;
  }
  return true;
}

KorITomComponent* Host::Resolve(const Target& target, KorITomComponent*& held) const {
  held = nullptr;
  switch (target.kind) {
    case Target::kFirst: return components_[target.slot]->First();
    case Target::kSecond: return components_[target.slot]->Second();
    case Target::kHost: {
      void* out = nullptr;
      hosts_[target.slot]->QueryInterface(IID_KorITomComponent, &out);
      held = static_cast<KorITomComponent*>(static_cast<KorBaseUnknown*>(out));
      return held;
    }
    case Target::kNull: break;
  }
  return nullptr;
}

bool Host::Matches(const Pointer& expected, void* actual, void* before) const {
  auto unknown = [](IUnknown* p) -> void* { return p; };
  switch (expected.kind) {
    case Pointer::kNull: return actual == nullptr;
    case Pointer::kUnchanged: return actual == before;
    case Pointer::kFirst:
      return actual == unknown(components_[expected.index]->First());
    case Pointer::kSecond:
      return actual == unknown(components_[expected.index]->Second());
    case Pointer::kHostObject:
      return actual == unknown(hosts_[expected.index]);
    case Pointer::kHostTie: {
      KorITomComponent* tie = nullptr;
      Resolve({Target::kHost, expected.index}, tie);
      const bool same = tie != nullptr && actual == unknown(tie);
      if (tie != nullptr) tie->Release();
      return same;
    }
    case Pointer::kValue:
      return actual == unknown(const_cast<ValueObject*>(&values_[expected.index]));
    case Pointer::kAgent:
      return expected.index >= 0 && actual == unknown(agents_[expected.index]);
    case Pointer::kAdapter:
    case Pointer::kNewAgent: {
      if (actual == nullptr) return false;
      for (const ValueObject& v : values_)
        if (actual == unknown(const_cast<ValueObject*>(&v))) return false;
      for (KorTomCell* agent : agents_)
        if (actual == unknown(agent)) return false;
      if (expected.kind == Pointer::kNewAgent) return true;
      auto* adapter = static_cast<KorBaseUnknown*>(static_cast<IUnknown*>(actual));
      return adapter->GetImpl(0) == hosts_[expected.index] &&
             std::string(adapter->IsA()) == "KorTomComponentAdapter";
    }
    case Pointer::kTable: {
      if (actual == nullptr) return false;
      if (expected.index >= 0) return actual == unknown(tables_[expected.index]);
      for (KorTomInSession* table : tables_)
        if (actual == unknown(table)) return false;
      return true;
    }
  }
  return false;
}

void Host::Settle(const Pointer& expected, void* actual, bool keep) {
  if (expected.kind == Pointer::kNull || expected.kind == Pointer::kUnchanged) return;
  IUnknown* answer = static_cast<IUnknown*>(actual);
  if (expected.kind == Pointer::kAgent || expected.kind == Pointer::kNewAgent) {
    for (int i = 0; keep && i < kAgents; ++i) {
      if (agents_[i] == nullptr) {
        agents_[i] = static_cast<KorTomCell*>(answer);
        return;
      }
    }
  }
  answer->Release();
}

std::string Host::Execute(const Op& op, int nullImplSlot, const Outcome& expected) {
  Outcome actual;
  std::string error;
  std::string text;
  {
    kelvane_test::StdoutCapture capture;
    const int armed = expected.armSlot;
    if (armed >= 0 && components_[armed] != nullptr) Arm(op, armed);
    Run(op, nullImplSlot, expected, actual, error);
    if (armed >= 0 && components_[armed] != nullptr) Disarm(armed);
    lookingUp_ = -1;
    if (armed >= 0 && !fired_ && error.empty()) error = "the armed callback was not called";
    text = capture.Text();
  }
  if (!error.empty()) return error;
  if (expected.hasResult != actual.hasResult || expected.result != actual.result)
    return Differs("result", expected.hasResult ? expected.result : 1,
                   actual.hasResult ? actual.result : 1);
  if (expected.numbers != actual.numbers)
    return Differs("answers", JoinNumbers(expected.numbers), JoinNumbers(actual.numbers));
  return CompareTraces(expected, text.empty() ? std::vector<std::string>{} : kelvane_test::TraceLines(text));
}

void Host::Run(const Op& op, int nullImplSlot, const Outcome& expected, Outcome& actual,
               std::string& error) {
  auto result = [&actual](HRESULT hr) {
    actual.hasResult = true;
    actual.result = hr;
  };
  // Compares the pointer answered against the model's, before it is released.
  auto pointer = [&](void* answered, void* before) {
    if (!expected.hasPointer || !Matches(expected.pointer, answered, before))
      error = "pointer: expected " + (expected.hasPointer ? Name(expected.pointer) : "none") +
              ", got " + (answered == before ? "unchanged" : answered == nullptr ? "null" : "another");
    return error.empty();
  };
  void* const before = &sentinel_;
  const int id = op.a % kIds;
  const int glue = op.a % kGlues;
  switch (op.kind) {
    case OpKind::NewComponent: {
      const int slot = op.a % kComponents;
      if (components_[slot] != nullptr) break;
      TestComponent* component = TestComponent::Make();
      const int serial = made_++;
      component->OnDestroy([this, slot, serial, component] { OnDestroy(slot, serial, component); });
      placements_[slot] = DecodePlacement(op.b);
      if (placements_[slot] == kNullImpl) component->SetNullImpl(true);
      if (placements_[slot] == kPlacedImpl) {
        void* storage = PlacedStorage(slot);
        if (storage == nullptr) error = "no storage for a placed implementation object";
        impls_[slot] = storage != nullptr ? ::new (storage) PlacedImpl(*component) : nullptr;
        component->PlaceImpl(impls_[slot]);
      }
      components_[slot] = component;
      componentRefs_[slot] = true;
      serials_[slot] = serial;
      break;
    }
    case OpKind::DropComponent: {
      const int slot = op.a % kComponents;
      if (components_[slot] == nullptr || !componentRefs_[slot]) break;
      componentRefs_[slot] = false;
      components_[slot]->Release();
      break;
    }
    case OpKind::MakeDead:
      if (op.b % 2 != 0) {
        if (KorHostObject* host = hosts_[op.a % kHosts]) host->MarkDead();
      } else if (TestComponent* component = components_[op.a % kComponents]) {
        component->MakeDead();
      }
      break;
    case OpKind::NewHost: {
      const int slot = op.a % kHosts;
      if (hosts_[slot] != nullptr) break;
      hosts_[slot] = KorHostObject::Create(kHostClasses[op.b % 4]);
      hostRefs_[slot] = true;
      if (hosts_[slot] == nullptr) error = "no host object made";
      break;
    }
    case OpKind::DropHost: {
      const int slot = op.a % kHosts;
      if (hosts_[slot] == nullptr || !hostRefs_[slot]) break;
      hostRefs_[slot] = false;
      hosts_[slot]->Release();
      break;
    }
    case OpKind::HostState:
      if (KorHostObject* host = hosts_[op.a % kHosts])
        result(KorChangeComponentState(host, KorComponentCreated,
                                       static_cast<ComponentState>(op.b % 3), nullptr));
      break;
    case OpKind::NewId:
      if (ids_[id] == nullptr) ids_[id] = new KorTomComponentId;
      break;
    case OpKind::CopyId: {
      KorTomComponentId* from = ids_[op.b % kIds];
      if (ids_[id] == nullptr && from != nullptr) ids_[id] = new KorTomComponentId(*from);
      break;
    }
    case OpKind::AssignId:
      if (ids_[id] != nullptr && ids_[op.b % kIds] != nullptr) *ids_[id] = *ids_[op.b % kIds];
      break;
    case OpKind::DestroyId: {
      KorTomComponentId* doomed = ids_[id];
      ids_[id] = nullptr;
      idOwners_[id] = -1;
      idWithdrawers_[id] = -1;
      delete doomed;
      break;
    }
    case OpKind::IdFromComponent: {
      const Target target = DecodeTarget(op.b, op.c);
      if (ids_[id] != nullptr || !Alive(target)) break;
      KorITomComponent* held = nullptr;
      KorITomComponent* component = Resolve(target, held);
      ids_[id] = new KorTomComponentId(component);
      if (held != nullptr) held->Release();
      break;
    }
    case OpKind::CompareIds: {
      const KorTomComponentId* a = ids_[id];
      const KorTomComponentId* b = ids_[op.b % kIds];
      if (a == nullptr || b == nullptr) break;
      actual.numbers = {*a == *b, *a != *b, !*a, !*b};
      break;
    }
    case OpKind::GetComponent: {
      KorTomComponentId* target = ids_[id];
      if (target == nullptr) break;
      const bool out = op.c & 1;
      TestComponent* nulled = (op.c & 2) && nullImplSlot >= 0 &&
                                      placements_[nullImplSlot] != kNullImpl
                                  ? components_[nullImplSlot]
                                  : nullptr;
      if (nulled != nullptr) nulled->SetNullImpl(true);
      KorITomComponent* answered = static_cast<KorITomComponent*>(before);
      result(target->GetComponent(out ? &answered : nullptr));
      if (nulled != nullptr) nulled->SetNullImpl(false);
      if (out && pointer(answered, before)) Settle(expected.pointer, answered, false);
      if (!out && expected.hasPointer) error = "pointer: expected one, none asked";
      break;
    }
    case OpKind::QueryId: {
      KorTomComponentId* target = ids_[id];
      if (target == nullptr) break;
      const bool out = op.c & 1;
      void* answered = before;
      result(target->QueryInterface(RealIid(QueryIid(op.b)), out ? &answered : nullptr));
      if (out && pointer(answered, before)) Settle(expected.pointer, answered, (op.c & 2) != 0);
      break;
    }
    case OpKind::Give: {
      if (components_[op.b % kComponents] == nullptr) break;
      const int serial = serials_[op.b % kComponents];
      const int action = op.c % 9;
      if (action == 0 && ids_[id] != nullptr) {
        idOwners_[id] = serial;
        idWithdrawers_[id] = -1;
      }
      if (action == 1 && glues_[glue] != nullptr) glueOwners_[glue] = serial;
      if (action == 2 && ids_[id] != nullptr && actorSerial_ < 0) {
        idWithdrawers_[id] = serial;
        idOwners_[id] = -1;
      }
      if (action >= 3) {
        actorSerial_ = serial;
        actorAction_ = action;
        actorArg_ = op.a;
        std::fill(std::begin(idWithdrawers_), std::end(idWithdrawers_), -1);
      }
      break;
    }
    case OpKind::GlueInit: {
      if (glues_[glue] == nullptr) {
        glues_[glue] = new GlueBox;
        glueOwners_[glue] = -1;
        glueIids_[glue] = -1;
      }
      const KorTomComponentId empty;
      const KorTomComponentId* from = ids_[op.b % kIds] != nullptr ? ids_[op.b % kIds] : &empty;
      if (!*from == 0) glueIids_[glue] = GlueIid(op.c);
      const int value = GlueValue(op.d);
      void* glued = value < 0 ? nullptr : static_cast<IUnknown*>(&values_[value]);
      result(glues_[glue]->glue.Init(*from, RealIid(GlueIid(op.c)), glued));
      break;
    }
    case OpKind::GlueKill:
      if (glues_[glue] != nullptr) glues_[glue]->glue.KillGlue();
      break;
    case OpKind::GlueDestroy: {
      GlueBox* doomed = glues_[glue];
      glues_[glue] = nullptr;
      glueOwners_[glue] = -1;
      delete doomed;
      break;
    }
    case OpKind::GlueRead: {
      if (glues_[glue] == nullptr) break;
      actual.numbers = {!glues_[glue]->glue};
      void* value = before;
      result(glues_[glue]->glue.GetValue(value));
      pointer(value, before);
      break;
    }
    case OpKind::GlueToId: {
      const int to = op.b % kIds;
      if (glues_[glue] == nullptr) break;
      if (ids_[to] == nullptr) ids_[to] = new KorTomComponentId;
      result(glues_[glue]->glue.GetComponentId(*ids_[to]));
      break;
    }
    case OpKind::GlueSearch: {
      const KorTomComponentId empty;
      const KorTomComponentId* target = ids_[id] != nullptr ? ids_[id] : &empty;
      void* value = before;
      result(KorTomComponentIdGlueSearch(*target, RealIid(QueryIid(op.b)), value));
      pointer(value, before);
      break;
    }
    case OpKind::Access: {
      const int slot = op.a % kTables;
      const bool out = op.c & 1;
      void* answered = before;
      result(KorTom::Acces(RealIid(AccessIid(op.b)), out ? &answered : nullptr));
      if (!out || !pointer(answered, before) || answered == nullptr) break;
      if (tables_[slot] == nullptr)
        tables_[slot] = AsTable(answered);
      else
        AsTable(answered)->Release();
      break;
    }
    case OpKind::ReleaseTable: {
      const int slot = op.a % kTables;
      KorTomInSession* table = tables_[slot];
      if (table == nullptr) break;
      tables_[slot] = nullptr;
      actual.numbers = {static_cast<long>(table->Release())};
      break;
    }
    case OpKind::Declare:
    case OpKind::Remove: {
      const int source = DecodeTableSource(op.a);
      const int to = op.d % kIds;
      const Target target = DecodeTarget(op.b, op.c);
      if (op.kind == OpKind::Declare && !Alive(target)) break;
      if (source >= 0 && tables_[source] == nullptr) break;
      if (ids_[to] == nullptr) ids_[to] = new KorTomComponentId;
      KorTomInSession* table = source >= 0 ? tables_[source] : nullptr;
      if (source < 0) {
        void* answered = nullptr;
        const HRESULT hr = KorTom::Acces(IID_KorTomInSession, &answered);
        table = AsTable(answered);
        if (table == nullptr) {
          result(hr);
          break;
        }
      }
      if (op.kind == OpKind::Declare) {
        KorITomComponent* held = nullptr;
        KorITomComponent* component = Resolve(target, held);
        result(table->DeclareInSession(component, *ids_[to]));
        if (held != nullptr) held->Release();
      } else {
        result(table->RemoveFromSession(*ids_[to]));
      }
      if (source < 0) table->Release();
      break;
    }
    case OpKind::AgentRemove:
      if (KorTomCell* agent = agents_[op.a % kAgents]) result(agent->RemoveCell());
      break;
    case OpKind::AgentRelease: {
      KorTomCell* agent = agents_[op.a % kAgents];
      if (agent == nullptr) break;
      agents_[op.a % kAgents] = nullptr;
      actual.numbers = {static_cast<long>(agent->Release())};
      break;
    }
    case OpKind::AgentQuery: {
      KorTomCell* agent = agents_[op.a % kAgents];
      if (agent == nullptr) break;
      void* answered = before;
      result(agent->QueryInterface(IID_KorTomCell, &answered));
      pointer(answered, before);
      break;
    }
    case OpKind::OpenSession:
      if (sessions_.size() >= static_cast<std::size_t>(kSessions)) break;
      sessions_.push_back(KorSession::Open());
      if (sessions_.back() == nullptr) error = "no session opened";
      break;
    case OpKind::EndSession: {
      if (sessions_.empty()) break;
      const std::size_t which = op.a % sessions_.size();
      KorSession* session = sessions_[which];
      sessions_.erase(sessions_.begin() + static_cast<long>(which));
      result(KorSession::End(session));
      break;
    }
    case OpKind::Reenter: {
      KorTomComponentId* target = ids_[id];
      if (target == nullptr) break;
      const bool out = op.b & 2;
      KorITomComponent* answered = static_cast<KorITomComponent*>(before);
      result(target->GetComponent(out ? &answered : nullptr));
      if (out && pointer(answered, before)) Settle(expected.pointer, answered, false);
      break;
    }
    case OpKind::ReenterLookup: {
      const int slot = op.b % kComponents;
      if (components_[slot] == nullptr) break;
      const int to = op.a % kIds;
      if (op.c & 4) {
        if (ids_[to] == nullptr) ids_[to] = new KorTomComponentId(components_[slot]->First());
        break;
      }
      if (ids_[to] == nullptr) ids_[to] = new KorTomComponentId;
      void* answered = nullptr;
      const HRESULT hr = KorTom::Acces(IID_KorTomInSession, &answered);
      if (answered == nullptr) {
        result(hr);
        break;
      }
      result(AsTable(answered)->DeclareInSession(components_[slot]->First(), *ids_[to]));
      AsTable(answered)->Release();
      break;
    }
    case OpKind::DeclareBatch: {
      void* answered = nullptr;
      result(KorTom::Acces(IID_KorTomInSession, &answered));
      if (answered == nullptr) break;
      const Placement placement = op.b % 2 != 0 ? kNullImpl : kOwnImpl;
      for (int i = BatchSize(op.a, placement); i > 0; --i) DeclareNew(AsTable(answered), placement);
      AsTable(answered)->Release();
      break;
    }
    case OpKind::AskHolder: {
      if (sessions_.empty()) break;
      KorSession* session = sessions_[op.a % sessions_.size()];
      void* answer = nullptr;
      if (FAILED(session->QueryInterface(IID_KorITomHolder, &answer)) || answer == nullptr) {
        error = "the session answers no holder";
        break;
      }
      auto* holder = static_cast<KorITomHolder*>(static_cast<KorBaseUnknown*>(answer));
      if (op.c & 1) {
        const bool out = op.c & 2;
        void* table = before;
        result(holder->GetTom(RealIid(AccessIid(op.b)), out ? &table : nullptr));
        if (out && pointer(table, before) && table != nullptr) AsTable(table)->Release();
      }
      holder->Release();
      break;
    }
    case OpKind::kCount:
      break;
  }
  if (error.empty() && expected.hasPointer && !actual.hasResult && actual.numbers.empty())
    error = "pointer: expected " + Name(expected.pointer) + ", nothing was asked";
}

std::string Host::Check() {
  for (int i = 0; i < kComponents; ++i) {
    const std::string slot = " of component " + std::to_string(i);
    if ((components_[i] != nullptr) != model_.ComponentAlive(i))
      return Differs(("alive" + slot).c_str(), model_.ComponentAlive(i), components_[i] != nullptr);
    if (components_[i] == nullptr) continue;
    const TestComponent& c = *components_[i];
    if (static_cast<long>(c.Refs()) != model_.ComponentRefs(i))
      return Differs(("references" + slot).c_str(), model_.ComponentRefs(i), static_cast<long>(c.Refs()));
    if (c.AddRefs() != model_.ComponentAddRefs(i))
      return Differs(("AddRef calls" + slot).c_str(), model_.ComponentAddRefs(i), long{c.AddRefs()});
    if (c.Releases() != model_.ComponentReleases(i))
      return Differs(("Release calls" + slot).c_str(), model_.ComponentReleases(i), long{c.Releases()});
  }
  for (int serial : died_) {
    const auto expected = model_.FinalCounts().find(serial);
    if (expected == model_.FinalCounts().end())
      return "component #" + std::to_string(serial) + " was destroyed, the model keeps it";
    if (expected->second != finalCounts_[serial])
      return "component #" + std::to_string(serial) + " destroyed with AddRef/Release calls " +
             std::to_string(finalCounts_[serial].first) + "/" +
             std::to_string(finalCounts_[serial].second) + ", expected " +
             std::to_string(expected->second.first) + "/" + std::to_string(expected->second.second);
  }
  died_.clear();
  if (TestComponent::Live() - liveAtStart_ != model_.LiveComponents())
    return Differs("live components", model_.LiveComponents(), TestComponent::Live() - liveAtStart_);
  for (int i = 0; i < kHosts; ++i) {
    // A host object that the model sees go is gone: the pointer is dropped.
    if (hosts_[i] != nullptr && !model_.HostAlive(i)) hosts_[i] = nullptr;
    if ((hosts_[i] != nullptr) != model_.HostAlive(i)) return "host object " + std::to_string(i) + " not alive";
    if (hosts_[i] == nullptr) continue;
    if (static_cast<long>(hosts_[i]->RefCount()) != model_.HostRefCount(i))
      return Differs(("references of host object " + std::to_string(i)).c_str(),
                     model_.HostRefCount(i), static_cast<long>(hosts_[i]->RefCount()));
  }
  for (int i = 0; i < kIds; ++i) {
    if ((ids_[i] != nullptr) != model_.IdPresent(i)) return "identifier " + std::to_string(i) + " presence";
    if (ids_[i] == nullptr) continue;
    if ((!*ids_[i] != 0) != model_.IdEmpty(i))
      return Differs(("emptiness of identifier " + std::to_string(i)).c_str(), model_.IdEmpty(i), !*ids_[i] != 0);
    for (int j = i + 1; j < kIds; ++j) {
      if (ids_[j] == nullptr) continue;
      if ((*ids_[i] == *ids_[j]) != (model_.IdsEqual(i, j) ? 1 : 0))
        return "identifiers " + std::to_string(i) + " and " + std::to_string(j) + ": equality " +
               std::to_string(*ids_[i] == *ids_[j]);
    }
  }
  for (int i = 0; i < kGlues; ++i) {
    if ((glues_[i] != nullptr) != model_.GluePresent(i)) return "glue " + std::to_string(i) + " presence";
    if (glues_[i] == nullptr) continue;
    const KorTomComponentIdGlue& g = glues_[i]->glue;
    if ((!g != 0) != model_.GlueUnset(i)) return "glue " + std::to_string(i) + ": operator!";
    void* value = nullptr;
    const bool glued = SUCCEEDED(g.GetValue(value));
    if (glued != model_.GlueGlued(i)) return Differs(("glue glued " + std::to_string(i)).c_str(), model_.GlueGlued(i), glued);
    const int v = model_.GlueValueOf(i);
    if (value != (v < 0 ? nullptr : static_cast<IUnknown*>(&values_[v]))) return "glue " + std::to_string(i) + ": value";
  }
  for (int i = 0; i < kAgents; ++i)
    if ((agents_[i] != nullptr) != model_.AgentPresent(i)) return "agent slot " + std::to_string(i);
  for (int i = 0; i < kTables; ++i)
    if ((tables_[i] != nullptr) != model_.TablePresent(i)) return "table slot " + std::to_string(i);
  for (int v = 0; v < kValues; ++v) {
    if (values_[v].refs != model_.ValueRefs(v) || values_[v].addRefs != model_.ValueAddRefs(v) ||
        values_[v].removeCalls != model_.ValueRemoveCalls(v))
      return "value object " + std::to_string(v) + " counts " + std::to_string(values_[v].refs) + "/" +
             std::to_string(values_[v].addRefs) + "/" + std::to_string(values_[v].removeCalls);
  }
  KorSession* current = sessions_.empty() ? nullptr : sessions_.back();
  if (KorSession::GetPtrSession() != current) return "the current session";
  return "";
}

Outcome Host::Release() {
  kelvane_test::StdoutCapture capture;
  for (KorTomCell*& slot : agents_) {
    KorTomCell* agent = slot;
    slot = nullptr;
    if (agent != nullptr) agent->Release();
  }
  for (KorTomInSession*& slot : tables_) {
    KorTomInSession* table = slot;
    slot = nullptr;
    if (table != nullptr) table->Release();
  }
  for (GlueBox*& box : glues_) {
    GlueBox* doomed = box;
    box = nullptr;
    delete doomed;
  }
  for (KorTomComponentId*& id : ids_) {
    KorTomComponentId* doomed = id;
    id = nullptr;
    delete doomed;
  }
  EndAllSessions();
  for (int i = 0; i < kHosts; ++i) {
    if (hosts_[i] != nullptr && hostRefs_[i]) hosts_[i]->Release();
    hostRefs_[i] = false;
  }
  for (int i = 0; i < kComponents; ++i) {
    if (components_[i] != nullptr && componentRefs_[i]) components_[i]->Release();
    componentRefs_[i] = false;
  }
  // Sessions that the last destructors opened.
  EndAllSessions();
  Outcome probe;
  void* out = &sentinel_;
  probe.hasResult = true;
  probe.result = KorTom::Acces(IID_KorTomInSession, &out);
  probe.traces = kelvane_test::TraceLines(capture.Text());
  if (out != nullptr) probe.numbers = {1};
  return probe;
}

std::string Host::Finish(const Outcome& expected, const Outcome& actual) {
  if (const std::string traces = CompareTraces(expected, actual.traces); !traces.empty())
    return traces;
  if (expected.result != actual.result || !actual.numbers.empty())
    return "after teardown KorTom::Acces answered " + std::to_string(actual.result);
  if (const std::string state = Check(); !state.empty()) return "after teardown: " + state;
  if (finalCounts_ != model_.FinalCounts()) return "after teardown: the destroyed components differ";
  // Each component got exactly one AddRef and one Release from each of its
  // cells (and one more Release from the host): the model counts cells.
  for (const auto& entry : finalCounts_)
    if (entry.second.first + 1 != entry.second.second)
      return "component #" + std::to_string(entry.first) + " unbalanced";
  if (model_.LiveCells() != 0 || model_.LiveTables() != 0 || model_.LiveAgents() != 0 ||
      model_.SessionCount() != 0)
    return "the model keeps cells, tables, agents or holders";
  return "";
}

}  // namespace

std::string RunSequence(const std::vector<Op>& ops) {
  Model model;
  Host host(model);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const int nullImplSlot = model.IdComponentSlot(ops[i].a % kIds);
    const Outcome expected = model.Apply(ops[i]);
    std::string error = host.Execute(ops[i], nullImplSlot, expected);
    if (error.empty()) error = host.Check();
    if (!error.empty()) {
      host.Release();
      return "operation " + std::to_string(i) + " " + Describe(ops[i]) + ": " + error;
    }
  }
  const Outcome expected = model.Teardown();
  const Outcome actual = host.Release();
  const std::string error = host.Finish(expected, actual);
  return error.empty() ? error : "teardown after " + std::to_string(ops.size()) + " operations: " + error;
}

std::size_t ShortestFailingPrefix(const std::vector<Op>& ops) {
  auto fails = [&ops](std::size_t length) {
    return !RunSequence(std::vector<Op>(ops.begin(), ops.begin() + static_cast<long>(length))).empty();
  };
  if (!fails(ops.size())) return 0;
  std::size_t passing = 0;
  std::size_t failing = ops.size();
  while (failing - passing > 1) {
    const std::size_t middle = passing + (failing - passing) / 2;
    (fails(middle) ? failing : passing) = middle;
  }
  return failing;
}

}  // namespace kelvane_model
