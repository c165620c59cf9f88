#include "Harness.h"

#include <KorComponentState.h>
#include <KorHostObject.h>
#include <KorSession.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_map>

#include "Kelvane.h"
#include "KorHashTabTomCell.h"
#include "KorITomComponent.h"
#include "KorITomHolder.h"
#include "KorTom.h"
#include "KorTomCell.h"
#include "KorTomComponentId.h"
#include "KorTomComponentIdGlue.h"
#include "KorTomInSession.h"
#include "Model.h"
#include "TomCell.h"
#include "support/LibraryGlobals.h"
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
// implements KorTomCell, so that a glue may stand in for a cell's agent. A
// hook may run inside its AddRef (the host's values live as long as it does).
class ValueObject final : public KorTomCell {
 public:
  HRESULT QueryInterface(const IID&, void** out) override {
    if (out != nullptr) *out = nullptr;
    return E_FAIL;
  }
  ULONG AddRef() override {
    ++addRefs;
    ++refs;
    if (onAddRef) {
      const std::function<void()> hook = onAddRef;
      hook();
    }
    return static_cast<ULONG>(refs);
  }
  ULONG Release() override { return static_cast<ULONG>(--refs); }
  HRESULT RemoveCell() override {
    ++removeCalls;
    return S_OK;
  }

  long refs = 0;
  long addRefs = 0;
  long removeCalls = 0;
  std::function<void()> onAddRef;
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

// The table object behind a table interface: the tie's implementation.
const Kelvane* KelvaneOf(KorTomInSession* table) { return static_cast<const Kelvane*>(table->GetImpl(0)); }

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

// The host: the objects it made or holds, by slot, and what it saw die. In
// the exact mode every answer is compared with the model's; in the chaos mode
// hooks run operations inside the library's calls out, and the host checks
// what must hold whatever they did.
class Host {
 public:
  // `model` is what the exact mode compares with; the chaos mode has none.
  Host(const Model* model, Mode mode);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Exact mode: runs `op` and compares its answers with the model's.
  std::string Execute(const Op& op, int nullImplSlot, const Outcome& expected);
  // Chaos mode: runs `op` with the hook `hook` (whose body is `body`) armed
  // when one is given, then lets go of what the operation kept in use.
  std::string ExecuteChaos(const Op& op, const Op* hook, const std::vector<Op>& body);
  // Ends every open session, the newest first.
  void EndAllSessions();
  // The state after an operation against the model's (exact mode).
  std::string Check();
  // The invariants after an operation (chaos mode).
  std::string CheckInvariants();
  // Releases everything, in the model's order, answering the final probe.
  Outcome Release();
  std::string Finish(const Outcome& expected, const Outcome& actual);
  // What must hold once everything is released (chaos mode).
  std::string FinishChaos(const Outcome& actual);

 private:
  // One operation as the host runs it: the model's expectation (none in the
  // chaos mode), the answer gathered, and the first error found.
  struct Call {
    const Op& op;
    const Outcome* expected;
    int nullImplSlot;
    Outcome actual;
    std::string error;

    void Result(HRESULT hr) {
      actual.hasResult = true;
      actual.result = hr;
    }
    void Fail(const std::string& what) {
      if (error.empty()) error = what;
    }
    bool Chaos() const { return expected == nullptr; }
  };

  // Objects that a running operation is calling or has passed to the
  // library, for the length of a scope. In the chaos mode the host lets go of
  // them only once the outermost operation is done: a host does not destroy
  // an object whose call is under way, however deep in callbacks it is.
  class Pin {
   public:
    Pin(Host& host, std::initializer_list<const void*> objects) : host_(host), mark_(host.pinned_.size()) {
      host.pinned_.insert(host.pinned_.end(), objects.begin(), objects.end());
    }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    ~Pin() { host_.pinned_.resize(mark_); }

   private:
    Host& host_;
    std::size_t mark_;
  };

  // The hook armed for one operation (chaos mode).
  struct Armed {
    std::vector<Op> body;
    TestComponent::Call call;
    bool onValue;  // a glued value's AddRef
    int skip;      // calls let pass before it fires
    int fires;     // firings left
  };

  // One function per operation (Operations.def); Run runs the one of its kind.
#define KELVANE_OPERATION(name, weight) void Run##name(Call& call);
#include "Operations.def"
#undef KELVANE_OPERATION
  void Run(Call& call);
  // Declare and Remove: the table from its source, then the call.
  void DeclareOrRemove(Call& call);

  // Compares the pointer answered with the model's, before it is released
  // (exact mode; the chaos mode has nothing to compare it with).
  bool Answered(Call& call, void* answered, void* before);
  // Releases a pointer handed out by a query, or keeps it as an agent when
  // `keep` is set and it is one.
  void Settle(Call& call, void* answered, void* before, bool keep);
  // The interface pointer a target designates; `held` gets the reference
  // taken for the operation, if any.
  KorITomComponent* Resolve(const Target& target, KorITomComponent*& held) const;
  bool Alive(const Target& target) const;
  // The object whose reference the host lets go of when it drops a target.
  const void* Owner(const Target& target) const;
  // Whether the host may pass component `slot` to the library: in the chaos
  // mode only while it holds its reference, since a hook may end every other.
  bool Passable(int slot) const;
  // Whether `actual` is the pointer `expected` names; `before` is what the
  // caller's pointer held before the call.
  bool Matches(const Pointer& expected, void* actual, void* before) const;
  void Settle(const Pointer& expected, void* actual, bool keep);
  void OnDestroy(int slot, int serial, TestComponent* component);
  // A new test component, counted among the live ones; `slot` -1 for one
  // that no slot holds.
  TestComponent* MakeComponent(int slot);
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

  // Lets go of `object` by `action`: now, or once the outermost operation is
  // done when a running operation has it pinned (chaos mode).
  void Dispose(const void* object, std::function<void()> action);
  void DestroyIdObject(KorTomComponentId* id);
  void DestroyGlueBox(GlueBox* box);
  void DropTable(KorTomInSession* table);
  void DropAgent(KorTomCell* agent);
  // Lets go of the host's own reference on the test component of `slot`.
  void DropComponentRef(int slot);
  // Chaos mode: arms `hook` with `body`, runs it where it fires, disarms it.
  void ArmHook(const Op& hook, const std::vector<Op>& body);
  void Fire(TestComponent::Call call, bool onValue);
  void DisarmHook();
  // The component a pointer of the library's stands for, without calling it:
  // its test component, else (an interface of a host object) what the
  // runtime says implements it.
  const void* Identity(const KorITomComponent* component) const;
  // The slot of the test component that `component` is a pointer of, or -1.
  int SlotOf(const KorITomComponent* component) const;
  // What an identity (Identity's answer) is, for a report.
  std::string Named(const void* identity) const;
  // What a declaration or lookup that found a cell must have found: a
  // declared cell in its table's hash table (or, inside a hook, in the making),
  // holding `component` (in `table` when one is given).
  std::string CheckFound(const KorTomComponentId& id, const void* component, const Kelvane* table) const;

  const Model* model_;
  const Mode mode_;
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
  // Every live test component by both of its pointers.
  std::unordered_map<const void*, TestComponent*> live_;
  int made_ = 0;
  char sentinel_ = 0;
  int actorSerial_ = -1;  // the one destructor that acts on sessions, tables, agents
  int actorAction_ = 0;
  int actorArg_ = 0;
  int lookingUp_ = -1;    // the slot whose armed lookup runs
  bool fired_ = false;    // whether the armed callback ran
  // Chaos mode: what running operations use, what waits for them to end, the
  // hook armed, and the first error a hook's body met.
  std::vector<const void*> pinned_;
  std::vector<std::function<void()>> deferred_;
  std::optional<Armed> armed_;
  TestComponent* hooked_ = nullptr;
  std::string hookError_;
  int depth_ = 0;  // hooks' bodies running
  // Whether the sequence made a created cell (Register): such a cell may
  // stay in a hash table, and hold its component outside one.
  bool registered_ = false;
};

Host::Host(const Model* model, Mode mode)
    : model_(model), mode_(mode), liveAtStart_(TestComponent::Live()) {
  std::fill(std::begin(idOwners_), std::end(idOwners_), -1);
  std::fill(std::begin(idWithdrawers_), std::end(idWithdrawers_), -1);
  std::fill(std::begin(glueOwners_), std::end(glueOwners_), -1);
}

TestComponent* Host::MakeComponent(int slot) {
  TestComponent* component = TestComponent::Make();
  // Its compares read what they are given, as a host's components may.
  component->ReadOtherInCompare(true);
  const int serial = made_++;
  live_[component->First()] = component;
  live_[component->Second()] = component;
  component->OnDestroy([this, slot, serial, component] {
    live_.erase(component->First());
    live_.erase(component->Second());
    if (hooked_ == component) hooked_ = nullptr;
    if (slot >= 0) {
      OnDestroy(slot, serial, component);
    } else {
      finalCounts_[serial] = {component->AddRefs(), component->Releases()};
      died_.push_back(serial);
    }
  });
  if (slot >= 0) serials_[slot] = serial;
  return component;
}

void Host::Dispose(const void* object, std::function<void()> action) {
  if (mode_ == Mode::kChaos && std::find(pinned_.begin(), pinned_.end(), object) != pinned_.end())
    deferred_.push_back(std::move(action));
  else
    action();
}

void Host::DestroyIdObject(KorTomComponentId* id) {
  if (id != nullptr) Dispose(id, [id] { delete id; });
}

void Host::DestroyGlueBox(GlueBox* box) {
  if (box != nullptr) Dispose(box, [box] { delete box; });
}

void Host::DropTable(KorTomInSession* table) {
  if (table != nullptr) Dispose(table, [table] { table->Release(); });
}

void Host::DropAgent(KorTomCell* agent) {
  if (agent != nullptr) Dispose(agent, [agent] { agent->Release(); });
}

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
      DestroyIdObject(id);
    }
  }
  for (int i = 0; i < kGlues; ++i) {
    if (glues_[i] != nullptr && glueOwners_[i] == serial && DestroyedWithOwner(glueIids_[i])) {
      GlueBox* box = glues_[i];
      glues_[i] = nullptr;
      glueOwners_[i] = -1;
      DestroyGlueBox(box);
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
    case kWithdrawOwn:
      if (own != nullptr) Withdraw(*own);
      break;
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
      DropAgent(agent);
      break;
    }
    case 8: {
      KorTomInSession* table = tables_[arg % kTables];
      tables_[arg % kTables] = nullptr;
      DropTable(table);
      break;
    }
    default: break;
  }
}

void Host::DeclareNew(KorTomInSession* table, Placement placement) {
  TestComponent* component = MakeComponent(-1);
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
        // A hook may have destroyed the identifier meanwhile (chaos mode).
        if (ids_[id] == nullptr) return;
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
  // A compare with the searched component itself answers truthfully.
  const int compared = PlacedSlotOf(other);
  const auto callback = static_cast<Callback>(op.c % 4);
  if (compared < 0 || compared == slot || (callback == kWithdrawOwn && compared != op.d % kComponents)) {
    if (TestComponent* self = components_[slot])
      self->OnNextEqual([this, op, slot](const KorBaseUnknown* o) { return Compare(op, slot, o); });
    return -1;
  }
  fired_ = true;
  // The callback may end the compared component: the answer is given
  // without it (the searched one is another, undeclared component).
  if (callback != kWithdrawOwn) {
    RunCallback(callback, op.d, slot, nullptr);
    return 0;
  }
  KorTomComponentId own(components_[compared]->First());
  RunCallback(callback, op.d, slot, &own);
  // Equal is a lie the library must see through because the compared cell is
  // killed by then; in the chaos mode a hook may have kept the withdrawal from
  // happening, and then the compare tells the truth.
  const TomCell* cell = KorTomIdentifierCell::Of(own);
  if (mode_ == Mode::kChaos && (cell == nullptr || cell->LifeState() != -1)) return 0;
  return 1;
}

bool Host::Passable(int slot) const {
  return components_[slot] != nullptr && (mode_ == Mode::kExact || componentRefs_[slot]);
}

const void* Host::Owner(const Target& target) const {
  switch (target.kind) {
    case Target::kFirst:
    case Target::kSecond: return components_[target.slot];
    case Target::kHost: return hosts_[target.slot];
    case Target::kNull: break;
  }
  return nullptr;
}

bool Host::Alive(const Target& target) const {
  switch (target.kind) {
    case Target::kFirst:
    case Target::kSecond: return Passable(target.slot);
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

bool Host::Answered(Call& call, void* answered, void* before) {
  if (call.Chaos()) return true;
  const Outcome& expected = *call.expected;
  if (!expected.hasPointer || !Matches(expected.pointer, answered, before))
    call.Fail("pointer: expected " + (expected.hasPointer ? Name(expected.pointer) : "none") +
              ", got " + (answered == before ? "unchanged" : answered == nullptr ? "null" : "another"));
  return call.error.empty();
}

void Host::Settle(Call& call, void* answered, void* before, bool keep) {
  if (!call.Chaos()) {
    Settle(call.expected->pointer, answered, keep);
    return;
  }
  // Whatever was handed out carries one reference for the host. Only an
  // agent is kept: a value kept would count as one the glue holds.
  if (answered == before || answered == nullptr) return;
  IUnknown* answer = static_cast<IUnknown*>(answered);
  bool value = false;
  for (ValueObject& v : values_) value = value || answer == &v;
  for (int i = 0; keep && !value && i < kAgents; ++i) {
    if (agents_[i] == nullptr) {
      agents_[i] = static_cast<KorTomCell*>(answer);
      return;
    }
  }
  answer->Release();
}

const void* Host::Identity(const KorITomComponent* component) const {
  if (component == nullptr) return nullptr;
  const auto found = live_.find(component);
  if (found != live_.end()) return found->second;
  // An interface of a host object: a runtime tie, which calls nothing of the
  // host's.
  return component->GetImpl(0);
}

int Host::SlotOf(const KorITomComponent* component) const {
  for (int i = 0; i < kComponents; ++i)
    if (components_[i] != nullptr && (component == components_[i]->First() || component == components_[i]->Second()))
      return i;
  return -1;
}

std::string Host::Named(const void* identity) const {
  for (int i = 0; i < kComponents; ++i)
    if (identity == components_[i]) return "the test component of slot " + std::to_string(i);
  for (int i = 0; i < kHosts; ++i)
    if (identity == hosts_[i]) return "the host object of slot " + std::to_string(i);
  return "a component no slot holds";
}

std::string Host::CheckFound(const KorTomComponentId& id, const void* component, const Kelvane* table) const {
  const TomCell* cell = KorTomIdentifierCell::Of(id);
  if (cell == nullptr) return "no cell";
  if (cell->LifeState() != 1) return "a cell in life state " + std::to_string(cell->LifeState());
  // Inside a hook, the cell may be one whose registration the hook
  // interrupted: not inserted yet, never one that has left.
  const bool making = depth_ > 0 && (cell->Flags() & TomCell::kInserted) == 0;
  if (!cell->IsInHashTable() && !making) return "a cell outside its table's hash table";
  if (table != nullptr && cell->Table() != table) return "a cell of another table";
  if (Identity(cell->Component()) != component) return "the cell of another component";
  return "";
}

std::string Host::Execute(const Op& op, int nullImplSlot, const Outcome& expected) {
  Call call{op, &expected, nullImplSlot, {}, {}};
  std::string text;
  {
    kelvane_test::StdoutCapture capture;
    const int armed = expected.armSlot;
    if (armed >= 0 && components_[armed] != nullptr) Arm(op, armed);
    Run(call);
    if (armed >= 0 && components_[armed] != nullptr) Disarm(armed);
    lookingUp_ = -1;
    if (armed >= 0 && !fired_) call.Fail("the armed callback was not called");
    text = capture.Text();
  }
  if (call.error.empty() && expected.hasPointer && !call.actual.hasResult && call.actual.numbers.empty())
    call.Fail("pointer: expected " + Name(expected.pointer) + ", nothing was asked");
  if (!call.error.empty()) return call.error;
  const Outcome& actual = call.actual;
  if (expected.hasResult != actual.hasResult || expected.result != actual.result)
    return Differs("result", expected.hasResult ? expected.result : 1,
                   actual.hasResult ? actual.result : 1);
  if (expected.numbers != actual.numbers)
    return Differs("answers", JoinNumbers(expected.numbers), JoinNumbers(actual.numbers));
  return CompareTraces(expected, text.empty() ? std::vector<std::string>{} : kelvane_test::TraceLines(text));
}

std::string Host::ExecuteChaos(const Op& op, const Op* hook, const std::vector<Op>& body) {
  Call call{op, nullptr, -1, {}, {}};
  {
    // The traces are not compared: what a hook's body writes depends on
    // where it fires.
    kelvane_test::StdoutCapture capture;
    if (hook != nullptr) ArmHook(*hook, body);
    Run(call);
    DisarmHook();
    // What the operations pinned is let go now, with no operation running.
    while (!deferred_.empty()) {
      std::vector<std::function<void()>> now;
      now.swap(deferred_);
      for (const std::function<void()>& action : now) action();
    }
  }
  if (!hookError_.empty()) call.Fail("in the hook's body: " + hookError_);
  hookError_.clear();
  return call.error;
}

void Host::ArmHook(const Op& hook, const std::vector<Op>& body) {
  using C = TestComponent::Call;
  static const C kCalls[] = {C::AddRef, C::Release, C::QueryInterface, C::GetImpl, C::IsNull, C::IsEqual};
  const int which = hook.b % 7;
  const int times = hook.d % 4;
  armed_ = Armed{body, which < 6 ? kCalls[which] : C::AddRef, which == 6, hook.c % 8,
                 times == 3 ? 24 : times + 1};
  if (armed_->onValue) {
    values_[hook.a % kValues].onAddRef = [this] { Fire(TestComponent::Call::AddRef, true); };
    return;
  }
  hooked_ = components_[hook.a % kComponents];
  if (hooked_ != nullptr) hooked_->OnEveryCall([this](TestComponent::Call c) { Fire(c, false); });
}

void Host::Fire(TestComponent::Call call, bool onValue) {
  if (!armed_ || armed_->onValue != onValue || armed_->call != call) return;
  if (armed_->skip > 0) {
    --armed_->skip;
    return;
  }
  if (armed_->fires == 0) return;
  --armed_->fires;
  // A copy: the body may run to a later firing of this same hook.
  const std::vector<Op> body = armed_->body;
  ++depth_;
  for (const Op& op : body) {
    Call nested{op, nullptr, -1, {}, {}};
    Run(nested);
    if (hookError_.empty() && !nested.error.empty()) hookError_ = Describe(op) + ": " + nested.error;
  }
  --depth_;
}

void Host::DisarmHook() {
  armed_.reset();
  for (ValueObject& v : values_) v.onAddRef = nullptr;
  if (hooked_ != nullptr) hooked_->OnEveryCall(nullptr);
  hooked_ = nullptr;
}

void Host::Run(Call& call) {
  using RunFunction = void (Host::*)(Call&);
  static constexpr RunFunction kRun[] = {
#define KELVANE_OPERATION(name, weight) &Host::Run##name,
#include "Operations.def"
#undef KELVANE_OPERATION
  };
  (this->*kRun[static_cast<int>(call.op.kind)])(call);
}

// --- Operations --------------------------------------------------------------

void Host::RunNewComponent(Call& call) {
  const Op& op = call.op;
  const int slot = op.a % kComponents;
  if (components_[slot] != nullptr) return;
  TestComponent* component = MakeComponent(slot);
  placements_[slot] = DecodePlacement(op.b);
  if (placements_[slot] == kNullImpl) component->SetNullImpl(true);
  if (placements_[slot] == kPlacedImpl) {
    void* storage = PlacedStorage(slot);
    if (storage == nullptr) call.Fail("no storage for a placed implementation object");
    impls_[slot] = storage != nullptr ? ::new (storage) PlacedImpl(*component) : nullptr;
    component->PlaceImpl(impls_[slot]);
  }
  components_[slot] = component;
  componentRefs_[slot] = true;
}

void Host::RunDropComponent(Call& call) { DropComponentRef(call.op.a % kComponents); }

void Host::DropComponentRef(int slot) {
  TestComponent* component = components_[slot];
  if (component == nullptr || !componentRefs_[slot]) return;
  componentRefs_[slot] = false;
  Dispose(component, [component] { component->Release(); });
}

void Host::RunMakeDead(Call& call) {
  const Op& op = call.op;
  if (op.b % 2 != 0) {
    if (KorHostObject* host = hosts_[op.a % kHosts]) host->MarkDead();
  } else if (TestComponent* component = components_[op.a % kComponents]) {
    component->MakeDead();
  }
}

void Host::RunNewHost(Call& call) {
  const Op& op = call.op;
  const int slot = op.a % kHosts;
  if (hosts_[slot] != nullptr) return;
  hosts_[slot] = KorHostObject::Create(kHostClasses[op.b % 4]);
  hostRefs_[slot] = true;
  if (hosts_[slot] == nullptr) call.Fail("no host object made");
}

void Host::RunDropHost(Call& call) {
  const int slot = call.op.a % kHosts;
  KorHostObject* host = hosts_[slot];
  if (host == nullptr || !hostRefs_[slot]) return;
  hostRefs_[slot] = false;
  // The exact mode keeps the pointer until the model sees the object go; the
  // chaos mode cannot tell when it goes, so it forgets it now.
  if (call.Chaos()) hosts_[slot] = nullptr;
  Dispose(host, [host] { host->Release(); });
}

void Host::RunHostState(Call& call) {
  const Op& op = call.op;
  KorHostObject* host = hosts_[op.a % kHosts];
  if (host == nullptr) return;
  const Pin pin(*this, {host});
  call.Result(KorChangeComponentState(host, KorComponentCreated, static_cast<ComponentState>(op.b % 3), nullptr));
}

void Host::RunNewId(Call& call) {
  const int id = call.op.a % kIds;
  if (ids_[id] == nullptr) ids_[id] = new KorTomComponentId;
}

void Host::RunCopyId(Call& call) {
  const int id = call.op.a % kIds;
  KorTomComponentId* from = ids_[call.op.b % kIds];
  if (ids_[id] != nullptr || from == nullptr) return;
  const Pin pin(*this, {from});
  auto* copy = new KorTomComponentId(*from);
  // A hook in the copy may have filled the slot meanwhile.
  if (ids_[id] == nullptr)
    ids_[id] = copy;
  else
    DestroyIdObject(copy);
}

void Host::RunAssignId(Call& call) {
  KorTomComponentId* to = ids_[call.op.a % kIds];
  KorTomComponentId* from = ids_[call.op.b % kIds];
  if (to == nullptr || from == nullptr) return;
  const Pin pin(*this, {to, from});
  *to = *from;
}

void Host::RunDestroyId(Call& call) {
  const int id = call.op.a % kIds;
  KorTomComponentId* doomed = ids_[id];
  ids_[id] = nullptr;
  idOwners_[id] = -1;
  idWithdrawers_[id] = -1;
  DestroyIdObject(doomed);
}

void Host::RunIdFromComponent(Call& call) {
  const Op& op = call.op;
  const int id = op.a % kIds;
  const Target target = DecodeTarget(op.b, op.c);
  if (ids_[id] != nullptr || !Alive(target)) return;
  KorITomComponent* held = nullptr;
  KorITomComponent* component = Resolve(target, held);
  const void* identity = call.Chaos() ? Identity(component) : nullptr;
  KorTomComponentId* made = nullptr;
  {
    const Pin pin(*this, {Owner(target)});
    made = new KorTomComponentId(component);
    const Pin filled(*this, {made});
    // A lookup answers the component's one declared cell, or none.
    if (call.Chaos() && !!*made)
      if (const std::string found = CheckFound(*made, identity, nullptr); !found.empty())
        call.Fail("the lookup found " + found);
    if (held != nullptr) held->Release();
  }
  if (ids_[id] == nullptr)
    ids_[id] = made;
  else
    DestroyIdObject(made);
}

void Host::RunCompareIds(Call& call) {
  const KorTomComponentId* a = ids_[call.op.a % kIds];
  const KorTomComponentId* b = ids_[call.op.b % kIds];
  if (a == nullptr || b == nullptr) return;
  call.actual.numbers = {*a == *b, *a != *b, !*a, !*b};
}

void Host::RunGetComponent(Call& call) {
  const Op& op = call.op;
  KorTomComponentId* target = ids_[op.a % kIds];
  if (target == nullptr) return;
  const Pin pin(*this, {target});
  const bool out = op.c & 1;
  const int nullImplSlot = call.Chaos() ? -1 : call.nullImplSlot;
  TestComponent* nulled =
      (op.c & 2) && nullImplSlot >= 0 && placements_[nullImplSlot] != kNullImpl ? components_[nullImplSlot] : nullptr;
  if (nulled != nullptr) nulled->SetNullImpl(true);
  const TomCell* cell = KorTomIdentifierCell::Of(*target);
  const void* identity = call.Chaos() && cell != nullptr ? Identity(cell->Component()) : nullptr;
  void* before = &sentinel_;
  KorITomComponent* answered = static_cast<KorITomComponent*>(before);
  const HRESULT hr = target->GetComponent(out ? &answered : nullptr);
  call.Result(hr);
  if (nulled != nullptr) nulled->SetNullImpl(false);
  if (call.Chaos() && out) {
    // A get-back hands out the component its cell held, counted, or null.
    if (SUCCEEDED(hr) && (answered == nullptr || identity == nullptr || Identity(answered) != identity))
      call.Fail(answered == nullptr ? "S_OK with no component" : "S_OK with another component");
    if (FAILED(hr) && answered != nullptr) call.Fail("E_FAIL with a component");
  }
  if (out && Answered(call, answered, before)) Settle(call, answered, before, false);
  if (!out && !call.Chaos() && call.expected->hasPointer) call.Fail("pointer: expected one, none asked");
}

void Host::RunQueryId(Call& call) {
  const Op& op = call.op;
  KorTomComponentId* target = ids_[op.a % kIds];
  if (target == nullptr) return;
  const Pin pin(*this, {target});
  const bool out = op.c & 1;
  void* before = &sentinel_;
  void* answered = before;
  const Iid iid = QueryIid(op.b);
  const HRESULT hr = target->QueryInterface(RealIid(iid), out ? &answered : nullptr);
  call.Result(hr);
  if (call.Chaos() && out && SUCCEEDED(hr) && (answered == nullptr || answered == before))
    call.Fail("S_OK with no interface");
  if (out && Answered(call, answered, before)) Settle(call, answered, before, (op.c & 2) != 0 && iid == kTomCell);
}

void Host::RunGive(Call& call) {
  const Op& op = call.op;
  const int id = op.a % kIds;
  const int glue = op.a % kGlues;
  if (components_[op.b % kComponents] == nullptr) return;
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
}

void Host::RunGlueInit(Call& call) {
  const Op& op = call.op;
  const int glue = op.a % kGlues;
  if (glues_[glue] == nullptr) {
    glues_[glue] = new GlueBox;
    glueOwners_[glue] = -1;
    glueIids_[glue] = -1;
  }
  GlueBox* box = glues_[glue];
  const KorTomComponentId empty;
  const KorTomComponentId* from = ids_[op.b % kIds] != nullptr ? ids_[op.b % kIds] : &empty;
  const Pin pin(*this, {box, from});
  if (!*from == 0) glueIids_[glue] = GlueIid(op.c);
  const int value = GlueValue(op.d);
  void* glued = value < 0 ? nullptr : static_cast<IUnknown*>(&values_[value]);
  call.Result(box->glue.Init(*from, RealIid(GlueIid(op.c)), glued));
}

void Host::RunGlueKill(Call& call) {
  GlueBox* box = glues_[call.op.a % kGlues];
  if (box == nullptr) return;
  const Pin pin(*this, {box});
  box->glue.KillGlue();
}

void Host::RunGlueDestroy(Call& call) {
  const int glue = call.op.a % kGlues;
  GlueBox* doomed = glues_[glue];
  glues_[glue] = nullptr;
  glueOwners_[glue] = -1;
  DestroyGlueBox(doomed);
}

void Host::RunGlueRead(Call& call) {
  GlueBox* box = glues_[call.op.a % kGlues];
  if (box == nullptr) return;
  call.actual.numbers = {!box->glue};
  void* before = &sentinel_;
  void* value = before;
  call.Result(box->glue.GetValue(value));
  Answered(call, value, before);
}

void Host::RunGlueToId(Call& call) {
  const Op& op = call.op;
  const int to = op.b % kIds;
  GlueBox* box = glues_[op.a % kGlues];
  if (box == nullptr) return;
  if (ids_[to] == nullptr) ids_[to] = new KorTomComponentId;
  KorTomComponentId* id = ids_[to];
  const Pin pin(*this, {box, id});
  call.Result(box->glue.GetComponentId(*id));
}

void Host::RunGlueSearch(Call& call) {
  const Op& op = call.op;
  const KorTomComponentId empty;
  const KorTomComponentId* target = ids_[op.a % kIds] != nullptr ? ids_[op.a % kIds] : &empty;
  void* before = &sentinel_;
  void* value = before;
  call.Result(KorTomComponentIdGlueSearch(*target, RealIid(QueryIid(op.b)), value));
  Answered(call, value, before);
}

void Host::RunAccess(Call& call) {
  const Op& op = call.op;
  const int slot = op.a % kTables;
  const bool out = op.c & 1;
  void* before = &sentinel_;
  void* answered = before;
  call.Result(KorTom::Acces(RealIid(AccessIid(op.b)), out ? &answered : nullptr));
  if (!out || !Answered(call, answered, before) || answered == nullptr || answered == before) return;
  if (tables_[slot] == nullptr)
    tables_[slot] = AsTable(answered);
  else
    AsTable(answered)->Release();
}

void Host::RunReleaseTable(Call& call) {
  const int slot = call.op.a % kTables;
  KorTomInSession* table = tables_[slot];
  if (table == nullptr) return;
  tables_[slot] = nullptr;
  if (call.Chaos())
    DropTable(table);
  else
    call.actual.numbers = {static_cast<long>(table->Release())};
}

void Host::DeclareOrRemove(Call& call) {
  const Op& op = call.op;
  const int source = DecodeTableSource(op.a);
  const int to = op.d % kIds;
  const Target target = DecodeTarget(op.b, op.c);
  const bool registers = op.kind == OpKind::Register;
  if (registers && !call.Chaos()) return;
  if ((op.kind == OpKind::Declare || registers) && !Alive(target)) return;
  if (ids_[to] == nullptr) ids_[to] = new KorTomComponentId;
  KorTomComponentId* id = ids_[to];
  KorTomInSession* table = source >= 0 ? tables_[source] : nullptr;
  if (table == nullptr) {
    void* answered = nullptr;
    const HRESULT hr = KorTom::Acces(IID_KorTomInSession, &answered);
    table = AsTable(answered);
    if (table == nullptr) {
      call.Result(hr);
      return;
    }
    // An empty kept slot keeps the table: the host holds it from now on,
    // across the end of the last session too. (A hook inside the access may
    // have filled the slot meanwhile.)
    if (source >= 0 && tables_[source] == nullptr) {
      tables_[source] = table;
    } else if (source >= 0) {
      table->Release();
      table = tables_[source];
    }
  }
  if (registers) {
    KorITomComponent* held = nullptr;
    KorITomComponent* component = Resolve(target, held);
    const void* identity = Identity(component);
    const Pin pin(*this, {table, id, Owner(target)});
    // The table object's own registration: a created cell, or the cell the
    // component has.
    Kelvane* object = const_cast<Kelvane*>(KelvaneOf(table));
    const HRESULT hr = object->RegisterComponentId(component, *id);
    call.Result(hr);
    registered_ = true;
    if (SUCCEEDED(hr)) {
      const TomCell* cell = KorTomIdentifierCell::Of(*id);
      if (cell == nullptr || cell->LifeState() < 0 || Identity(cell->Component()) != identity)
        call.Fail("S_OK without a live cell of the component");
    }
    if (held != nullptr) held->Release();
  } else if (op.kind == OpKind::Declare) {
    KorITomComponent* held = nullptr;
    KorITomComponent* component = Resolve(target, held);
    const void* identity = call.Chaos() ? Identity(component) : nullptr;
    const Pin pin(*this, {table, id, Owner(target)});
    const HRESULT hr = table->DeclareInSession(component, *id);
    call.Result(hr);
    // S_OK leaves the identifier on the declared component's cell, in the
    // table that was asked.
    if (call.Chaos() && SUCCEEDED(hr))
      if (const std::string found = CheckFound(*id, identity, KelvaneOf(table)); !found.empty())
        call.Fail("S_OK with " + found);
    if (held != nullptr) held->Release();
  } else {
    const Pin pin(*this, {table, id});
    call.Result(table->RemoveFromSession(*id));
  }
  if (source < 0) table->Release();
  // The host lets go of its own reference on the component: the table alone
  // holds it now, if it declared it.
  if (op.kind == OpKind::Declare && (op.c & 8) != 0 &&
      (target.kind == Target::kFirst || target.kind == Target::kSecond))
    DropComponentRef(target.slot);
}

void Host::RunDeclare(Call& call) { DeclareOrRemove(call); }

void Host::RunRegister(Call& call) { DeclareOrRemove(call); }

void Host::RunRemove(Call& call) { DeclareOrRemove(call); }

void Host::RunAgentRemove(Call& call) {
  KorTomCell* agent = agents_[call.op.a % kAgents];
  if (agent == nullptr) return;
  const Pin pin(*this, {agent});
  call.Result(agent->RemoveCell());
}

void Host::RunAgentRelease(Call& call) {
  const int slot = call.op.a % kAgents;
  KorTomCell* agent = agents_[slot];
  if (agent == nullptr) return;
  agents_[slot] = nullptr;
  if (call.Chaos())
    DropAgent(agent);
  else
    call.actual.numbers = {static_cast<long>(agent->Release())};
}

void Host::RunAgentQuery(Call& call) {
  KorTomCell* agent = agents_[call.op.a % kAgents];
  if (agent == nullptr) return;
  const Pin pin(*this, {agent});
  void* before = &sentinel_;
  void* answered = before;
  call.Result(agent->QueryInterface(IID_KorTomCell, &answered));
  Answered(call, answered, before);
}

void Host::RunOpenSession(Call& call) {
  if (sessions_.size() >= static_cast<std::size_t>(kSessions)) return;
  KorSession* session = KorSession::Open();
  if (session == nullptr)
    call.Fail("no session opened");
  else
    sessions_.push_back(session);
}

void Host::RunEndSession(Call& call) {
  if (sessions_.empty()) return;
  if (call.op.b % 2 != 0) {
    // The newest first, as the model ends them.
    HRESULT hr = S_OK;
    while (!sessions_.empty()) {
      KorSession* session = sessions_.back();
      sessions_.pop_back();
      const HRESULT ended = KorSession::End(session);
      if (FAILED(ended)) hr = ended;
    }
    call.Result(hr);
    return;
  }
  const std::size_t which = call.op.a % sessions_.size();
  KorSession* session = sessions_[which];
  sessions_.erase(sessions_.begin() + static_cast<long>(which));
  call.Result(KorSession::End(session));
}

void Host::RunReenter(Call& call) {
  const Op& op = call.op;
  KorTomComponentId* target = ids_[op.a % kIds];
  if (target == nullptr) return;
  const Pin pin(*this, {target});
  // The chaos mode arms the callback whenever the cell's component is a
  // test component of a slot; the exact mode where the model says.
  const TomCell* cell = KorTomIdentifierCell::Of(*target);
  const int slot = call.Chaos() && cell != nullptr ? SlotOf(cell->Component()) : -1;
  if (slot >= 0) Arm(op, slot);
  const bool out = op.b & 2;
  void* before = &sentinel_;
  KorITomComponent* answered = static_cast<KorITomComponent*>(before);
  const HRESULT hr = target->GetComponent(out ? &answered : nullptr);
  call.Result(hr);
  if (slot >= 0 && components_[slot] != nullptr) Disarm(slot);
  if (call.Chaos() && out && SUCCEEDED(hr) && answered == nullptr) call.Fail("S_OK with no component");
  if (out && Answered(call, answered, before)) Settle(call, answered, before, false);
}

void Host::RunReenterLookup(Call& call) {
  const Op& op = call.op;
  const int slot = op.b % kComponents;
  if (!Passable(slot)) return;
  TestComponent* component = components_[slot];
  const int to = op.a % kIds;
  const bool armed = call.Chaos();
  const Pin pin(*this, {component});
  if (armed) Arm(op, slot);
  if (op.c & 4) {
    if (ids_[to] == nullptr) {
      auto* made = new KorTomComponentId(component->First());
      if (call.Chaos() && !!*made)
        if (const std::string found = CheckFound(*made, component, nullptr); !found.empty())
          call.Fail("the lookup found " + found);
      if (ids_[to] == nullptr)
        ids_[to] = made;
      else
        DestroyIdObject(made);
    }
  } else {
    if (ids_[to] == nullptr) ids_[to] = new KorTomComponentId;
    KorTomComponentId* id = ids_[to];
    void* answered = nullptr;
    const HRESULT hr = KorTom::Acces(IID_KorTomInSession, &answered);
    if (answered == nullptr) {
      call.Result(hr);
    } else {
      const Pin used(*this, {id, answered});
      const HRESULT declared = AsTable(answered)->DeclareInSession(component->First(), *id);
      call.Result(declared);
      if (call.Chaos() && SUCCEEDED(declared))
        if (const std::string found = CheckFound(*id, component, KelvaneOf(AsTable(answered))); !found.empty())
          call.Fail("S_OK with " + found);
      AsTable(answered)->Release();
    }
  }
  if (armed && components_[slot] != nullptr) Disarm(slot);
  if (armed) lookingUp_ = -1;
}

void Host::RunDeclareBatch(Call& call) {
  const Op& op = call.op;
  void* answered = nullptr;
  call.Result(KorTom::Acces(IID_KorTomInSession, &answered));
  if (answered == nullptr) return;
  const Pin pin(*this, {answered});
  const Placement placement = op.b % 2 != 0 ? kNullImpl : kOwnImpl;
  for (int i = BatchSize(op.a, placement); i > 0; --i) DeclareNew(AsTable(answered), placement);
  AsTable(answered)->Release();
}

void Host::RunAskHolder(Call& call) {
  const Op& op = call.op;
  if (sessions_.empty()) return;
  KorSession* session = sessions_[op.a % sessions_.size()];
  void* answer = nullptr;
  if (FAILED(session->QueryInterface(IID_KorITomHolder, &answer)) || answer == nullptr) {
    call.Fail("the session answers no holder");
    return;
  }
  auto* holder = static_cast<KorITomHolder*>(static_cast<KorBaseUnknown*>(answer));
  if (op.c & 1) {
    const bool out = op.c & 2;
    void* before = &sentinel_;
    void* table = before;
    call.Result(holder->GetTom(RealIid(AccessIid(op.b)), out ? &table : nullptr));
    if (out && Answered(call, table, before) && table != nullptr && table != before) AsTable(table)->Release();
  }
  holder->Release();
}

// Armed by the chaos mode's sequence runner, which takes the next operation
// as its body; as a body itself, or in the exact mode, it does nothing.
void Host::RunHook(Call&) {}

std::string Host::Check() {
  for (int i = 0; i < kComponents; ++i) {
    const std::string slot = " of component " + std::to_string(i);
    if ((components_[i] != nullptr) != model_->ComponentAlive(i))
      return Differs(("alive" + slot).c_str(), model_->ComponentAlive(i), components_[i] != nullptr);
    if (components_[i] == nullptr) continue;
    const TestComponent& c = *components_[i];
    if (static_cast<long>(c.Refs()) != model_->ComponentRefs(i))
      return Differs(("references" + slot).c_str(), model_->ComponentRefs(i), static_cast<long>(c.Refs()));
    if (c.AddRefs() != model_->ComponentAddRefs(i))
      return Differs(("AddRef calls" + slot).c_str(), model_->ComponentAddRefs(i), long{c.AddRefs()});
    if (c.Releases() != model_->ComponentReleases(i))
      return Differs(("Release calls" + slot).c_str(), model_->ComponentReleases(i), long{c.Releases()});
  }
  for (int serial : died_) {
    const auto expected = model_->FinalCounts().find(serial);
    if (expected == model_->FinalCounts().end())
      return "component #" + std::to_string(serial) + " was destroyed, the model keeps it";
    if (expected->second != finalCounts_[serial])
      return "component #" + std::to_string(serial) + " destroyed with AddRef/Release calls " +
             std::to_string(finalCounts_[serial].first) + "/" +
             std::to_string(finalCounts_[serial].second) + ", expected " +
             std::to_string(expected->second.first) + "/" + std::to_string(expected->second.second);
  }
  died_.clear();
  if (TestComponent::Live() - liveAtStart_ != model_->LiveComponents())
    return Differs("live components", model_->LiveComponents(), TestComponent::Live() - liveAtStart_);
  for (int i = 0; i < kHosts; ++i) {
    // A host object that the model sees go is gone: the pointer is dropped.
    if (hosts_[i] != nullptr && !model_->HostAlive(i)) hosts_[i] = nullptr;
    if ((hosts_[i] != nullptr) != model_->HostAlive(i)) return "host object " + std::to_string(i) + " not alive";
    if (hosts_[i] == nullptr) continue;
    if (static_cast<long>(hosts_[i]->RefCount()) != model_->HostRefCount(i))
      return Differs(("references of host object " + std::to_string(i)).c_str(),
                     model_->HostRefCount(i), static_cast<long>(hosts_[i]->RefCount()));
  }
  for (int i = 0; i < kIds; ++i) {
    if ((ids_[i] != nullptr) != model_->IdPresent(i)) return "identifier " + std::to_string(i) + " presence";
    if (ids_[i] == nullptr) continue;
    if ((!*ids_[i] != 0) != model_->IdEmpty(i))
      return Differs(("emptiness of identifier " + std::to_string(i)).c_str(), model_->IdEmpty(i), !*ids_[i] != 0);
    for (int j = i + 1; j < kIds; ++j) {
      if (ids_[j] == nullptr) continue;
      if ((*ids_[i] == *ids_[j]) != (model_->IdsEqual(i, j) ? 1 : 0))
        return "identifiers " + std::to_string(i) + " and " + std::to_string(j) + ": equality " +
               std::to_string(*ids_[i] == *ids_[j]);
    }
  }
  for (int i = 0; i < kGlues; ++i) {
    if ((glues_[i] != nullptr) != model_->GluePresent(i)) return "glue " + std::to_string(i) + " presence";
    if (glues_[i] == nullptr) continue;
    const KorTomComponentIdGlue& g = glues_[i]->glue;
    if ((!g != 0) != model_->GlueUnset(i)) return "glue " + std::to_string(i) + ": operator!";
    void* value = nullptr;
    const bool glued = SUCCEEDED(g.GetValue(value));
    if (glued != model_->GlueGlued(i)) return Differs(("glue glued " + std::to_string(i)).c_str(), model_->GlueGlued(i), glued);
    const int v = model_->GlueValueOf(i);
    if (value != (v < 0 ? nullptr : static_cast<IUnknown*>(&values_[v]))) return "glue " + std::to_string(i) + ": value";
  }
  for (int i = 0; i < kAgents; ++i)
    if ((agents_[i] != nullptr) != model_->AgentPresent(i)) return "agent slot " + std::to_string(i);
  for (int i = 0; i < kTables; ++i)
    if ((tables_[i] != nullptr) != model_->TablePresent(i)) return "table slot " + std::to_string(i);
  for (int v = 0; v < kValues; ++v) {
    if (values_[v].refs != model_->ValueRefs(v) || values_[v].addRefs != model_->ValueAddRefs(v) ||
        values_[v].removeCalls != model_->ValueRemoveCalls(v))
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
  if (finalCounts_ != model_->FinalCounts()) return "after teardown: the destroyed components differ";
  // Each component got exactly one AddRef and one Release from each of its
  // cells (and one more Release from the host): the model counts cells.
  for (const auto& entry : finalCounts_)
    if (entry.second.first + 1 != entry.second.second)
      return "component #" + std::to_string(entry.first) + " unbalanced";
  if (model_->LiveCells() != 0 || model_->LiveTables() != 0 || model_->LiveAgents() != 0 ||
      model_->SessionCount() != 0)
    return "the model keeps cells, tables, agents or holders";
  return "";
}


std::string Host::CheckInvariants() {
  // The tables that can hold cells now: the current one, and those the host
  // keeps (an emptied table still takes declarations).
  std::vector<const Kelvane*> tables;
  if (const Kelvane* current = kelvane_test::LibraryCurrentTable()) tables.push_back(current);
  for (KorTomInSession* kept : tables_) {
    if (kept == nullptr) continue;
    const Kelvane* table = KelvaneOf(kept);
    if (std::find(tables.begin(), tables.end(), table) == tables.end()) tables.push_back(table);
  }
  std::unordered_map<const void*, long> held;  // references the tables' cells hold
  std::set<const TomCell*> counted;
  for (const Kelvane* table : tables) {
    const KorHashTabTomCell* cells = table->CellTable();
    if (cells == nullptr) continue;
    std::set<const void*> seen;
    int bucket = 0;
    int position = 0;
    for (const TomCell* cell = cells->Next(bucket, position); cell != nullptr; cell = cells->Next(bucket, position)) {
      if (!cell->IsInHashTable()) return "a cell in the hash table reads as out of it";
      // Only a Register makes a cell that stays created in the hash table.
      if (cell->LifeState() != 1 && !(registered_ && cell->LifeState() == 0))
        return "a cell in the hash table in life state " + std::to_string(cell->LifeState());
      if (cell->Table() != table) return "a cell in the hash table of another table";
      const void* component = Identity(cell->Component());
      if (component == nullptr) return "a declared cell without a component";
      if (!seen.insert(component).second) return "two cells for one component in one table: " + Named(component);
      ++held[component];
      counted.insert(cell);
    }
  }
  // A created cell that an emptying took out keeps its component until its
  // last identifier or glue goes: those the host can reach are counted.
  auto countCreated = [&](const TomCell* cell) {
    if (cell == nullptr || cell->LifeState() != 0 || cell->Component() == nullptr) return;
    if (counted.insert(cell).second) ++held[Identity(cell->Component())];
  };
  if (registered_) {
    for (KorTomComponentId* id : ids_)
      if (id != nullptr) countCreated(KorTomIdentifierCell::Of(*id));
    for (GlueBox* box : glues_)
      if (box != nullptr) countCreated(KorTomGlueRing::OwnerOf(box->glue));
  }
  // Every test component is held by the host's reference, if it keeps one,
  // and once by each of its cells: nothing else keeps a reference.
  for (const auto& entry : live_) {
    TestComponent* component = entry.second;
    if (entry.first != component->First()) continue;
    const int slot = SlotOf(component->First());
    const long expected = (slot >= 0 && componentRefs_[slot] ? 1 : 0) + held[component];
    // A created cell that only a kept agent holds is out of the host's sight:
    // its reference is let through, and the teardown's balance checks it.
    const bool agentsKept =
        registered_ && std::any_of(std::begin(agents_), std::end(agents_), [](KorTomCell* a) { return a != nullptr; });
    if (agentsKept && static_cast<long>(component->Refs()) > expected) continue;
    if (static_cast<long>(component->Refs()) != expected)
      return "a component with " + std::to_string(component->Refs()) + " references, " +
             std::to_string(expected) + " held" + (slot >= 0 ? " (slot " + std::to_string(slot) + ")" : "");
  }
  for (int v = 0; v < kValues; ++v)
    if (values_[v].refs != 0) return "value object " + std::to_string(v) + " keeps " + std::to_string(values_[v].refs) + " references";
  died_.clear();
  return "";
}

std::string Host::FinishChaos(const Outcome& actual) {
  if (SUCCEEDED(actual.result) || !actual.numbers.empty())
    return "after teardown KorTom::Acces answered " + std::to_string(actual.result);
  if (TestComponent::Live() != liveAtStart_)
    return std::to_string(TestComponent::Live() - liveAtStart_) + " components outlive the host";
  for (int v = 0; v < kValues; ++v)
    if (values_[v].refs != 0) return "value object " + std::to_string(v) + " keeps " + std::to_string(values_[v].refs) + " references";
  if (KorSession::GetPtrSession() != nullptr) return "a session is left";
  return "";
}

}  // namespace

std::string RunSequence(const std::vector<Op>& ops, Mode mode) {
  if (mode == Mode::kChaos) {
    Host host(nullptr, Mode::kChaos);
    for (std::size_t i = 0; i < ops.size(); ++i) {
      // A hook takes the operations after it as its body, and fires during
      // the one after those.
      const Op* hook = nullptr;
      std::vector<Op> body;
      if (ops[i].kind == OpKind::Hook) {
        const std::size_t length = ops[i].d / 4 % 4 + 1;
        if (i + length + 1 >= ops.size()) break;
        hook = &ops[i];
        body.assign(ops.begin() + static_cast<long>(i + 1), ops.begin() + static_cast<long>(i + 1 + length));
        i += length + 1;
      }
      std::string error = host.ExecuteChaos(ops[i], hook, body);
      if (error.empty()) error = host.CheckInvariants();
      if (!error.empty()) {
        host.Release();
        std::string with;
        if (hook != nullptr) {
          with = " with " + Describe(*hook) + " running";
          for (const Op& op : body) with += " " + Describe(op);
        }
        return "operation " + std::to_string(i) + " " + Describe(ops[i]) + with + ": " + error;
      }
    }
    const std::string error = host.FinishChaos(host.Release());
    return error.empty() ? error : "teardown after " + std::to_string(ops.size()) + " operations: " + error;
  }
  Model model;
  Host host(&model, Mode::kExact);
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

std::size_t ShortestFailingPrefix(const std::vector<Op>& ops, Mode mode) {
  auto fails = [&ops, mode](std::size_t length) {
    return !RunSequence(std::vector<Op>(ops.begin(), ops.begin() + static_cast<long>(length)), mode).empty();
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
