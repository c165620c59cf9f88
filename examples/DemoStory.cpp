#include "DemoStory.h"

#include <KorComponentState.h>
#include <KorITomHolder.h>
#include <KorTom.h>

#include <cstdio>

namespace kelvane_demo {

const IID IID_DemoAssemblyData = {
    0xAE60D014, 0x5106, 0x4B00, {0x98, 0x0E, 0x9F, 0x77, 0x4D, 0xB9, 0x55, 0x42}};

namespace {

// Trace lines shown per stretch of the story; the rest are counted.
constexpr std::size_t kShownTraces = 8;

constexpr const char* kNotDeclared = " ! DeclaredInSession";
constexpr const char* kNoSession = "NULL KorSession::GetPtrSession";

std::string ResultName(HRESULT result) {
  if (result == S_OK) return "S_OK";
  if (result == E_FAIL) return "E_FAIL";
  if (result == E_OUTOFMEMORY) return "E_OUTOFMEMORY";
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
  return text;
}

std::string Of(std::size_t done, std::size_t total) {
  return std::to_string(done) + " of " + std::to_string(total);
}

// KorTomComponentId::operator! answers an int: 1 for an empty identifier.
bool IsEmpty(const KorTomComponentId& id) { return !id != 0; }

KorTomInSession* AsTable(void* out) {
  return static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(out));
}

}  // namespace

DemoStory::DemoStory(TraceTap& tap, std::size_t products)
    : tap_(tap), out_(tap.Out()), products_(products), objectCount_(products + 1) {}

DemoStory::~DemoStory() { ReleaseEverything(); }

bool DemoStory::Run() {
  out_ << "kelvane-demo: an assembly of " << products_
       << " products on the stand-in platform\n";
  const bool told = OpenAndBuild() && LookUpGlueAndQuery() && WithdrawAndDelete() &&
                    EndTheSessions();
  if (!told) {
    Step(5, "the verdict");
    out_ << "  FAILED at " << failure_ << '\n';
    return false;
  }

  PhaseMeter release("release identifiers and objects", objectCount_);
  ReleaseEverything();
  figures_.push_back(release.Finish());
  ShowFigures();

  Step(5, "the verdict");
  out_ << "  every step gave the expected results\n";
  return true;
}

// Step 1: a session, the table, and the assembly declared by the adapter.
bool DemoStory::OpenAndBuild() {
  Step(1, "open a session and build the assembly");
  tap_.Begin(kShownTraces);
  first_ = KorSession::Open();
  if (!Check(first_ != nullptr, "KorSession::Open() opened no session")) return false;
  Show("KorSession::Open()", "a session, now the current one");
  void* table = nullptr;
  if (!ExpectResult("KorTom::Acces(IID_KorTomInSession, &table)",
                    KorTom::Acces(IID_KorTomInSession, &table), S_OK))
    return false;
  table_ = AsTable(table);
  if (!Check(table_ != nullptr, "KorTom::Acces answered S_OK without a table")) return false;
  if (!ExpectTraces({})) return false;

  objects_.reserve(objectCount_);
  ids_.reserve(objectCount_);
  PhaseMeter create("create host objects", objectCount_);
  for (std::size_t i = 0; i < objectCount_; ++i) {
    KorHostObject* object = KorHostObject::Create(i < products_ ? "ASMPRODUCT" : "KorData");
    if (object == nullptr) break;
    objects_.push_back(object);
    create.Tick(i + 1);
  }
  figures_.push_back(create.Finish());
  Show("KorHostObject::Create: " + std::to_string(products_) + " \"ASMPRODUCT\", 1 \"KorData\"",
       Of(objects_.size(), objectCount_) + " made");
  if (!Check(objects_.size() == objectCount_, "KorHostObject::Create answered null")) return false;

  // The adapter answers state 0 by looking its object up, which reports the
  // usage trace since the object is not declared yet, and then declaring it.
  tap_.Begin(kShownTraces);
  std::size_t declared = 0;
  PhaseMeter declare("declare (component state 0)", objectCount_);
  for (std::size_t i = 0; i < objectCount_; ++i) {
    if (KorChangeComponentState(objects_[i], KorComponentCreated, KorComponentCreated,
                                nullptr) == S_OK)
      ++declared;
    declare.Tick(i + 1);
  }
  figures_.push_back(declare.Finish());
  NoteHiddenTraces();
  Show("KorChangeComponentState(object, 0, 0) for each object", "S_OK for " + Of(declared, objectCount_));
  Show("  (the adapter looks each object up first: one usage trace each)", "");
  if (!Check(declared == objectCount_, "a change to component state 0 failed")) return false;
  if (!ExpectTraces({{kNotDeclared, objectCount_}})) return false;

  tap_.Begin(kShownTraces);
  std::size_t found = 0;
  std::size_t held = 0;
  PhaseMeter lookUp("look up (identifier from component)", objectCount_);
  for (std::size_t i = 0; i < objectCount_; ++i) {
    KorITomComponent* component = ComponentOf(objects_[i]);
    ids_.emplace_back(component);
    if (component != nullptr) component->Release();
    if (!IsEmpty(ids_.back())) ++found;
    // The host's reference and the one the cell holds through the tie.
    if (objects_[i]->RefCount() == 2) ++held;
    lookUp.Tick(i + 1);
  }
  figures_.push_back(lookUp.Finish());
  Show("KorTomComponentId(component) for each object", Of(found, objectCount_) + " designate a cell");
  Show("references on each object", "2 (the host's and the table's) for " + Of(held, objectCount_));
  if (!Check(found == objectCount_, "an object the adapter declared was not found")) return false;
  if (!Check(held == objectCount_, "an object is not held by the table")) return false;

  part_ = BoughtInPart::Make();
  if (!Check(part_ != nullptr, "no memory for the bought-in part")) return false;
  if (!ExpectResult("DeclareInSession(bought-in part, id)",
                    table_->DeclareInSession(part_->AsComponent(), partId_), S_OK))
    return false;
  if (!Check(!IsEmpty(partId_), "DeclareInSession left the part's identifier empty")) return false;
  return ExpectTraces({});
}

// Step 2: the same cell from another pointer, the component back, a glue
// found through another identifier, and queries through identifiers.
bool DemoStory::LookUpGlueAndQuery() {
  Step(2, "look up, get back, glue and query through identifiers");
  tap_.Begin(kShownTraces);
  KorTomComponentId viaItem(part_->AsSupplierItem());
  Show("KorTomComponentId(part's supplier item pointer)",
       viaItem == partId_ ? "the cell DeclareInSession gave the part" : "another cell");
  if (!Check(viaItem == partId_, "the part's other interface pointer led to another cell"))
    return false;

  KorITomComponent* component = ComponentOf(Product(0));
  KorTomComponentId product(component);
  if (component != nullptr) component->Release();
  Show("product 1: KorTomComponentId(a fresh query of its component)",
       product == ids_[0] ? "the same cell as before" : "another cell");
  if (!Check(product == ids_[0], "a second look-up of product 1 found another cell")) return false;

  std::size_t back = 0;
  PhaseMeter getBack("get the component back", objectCount_);
  for (std::size_t i = 0; i < objectCount_; ++i) {
    KorITomComponent* again = nullptr;
    if (ids_[i].GetComponent(&again) == S_OK && again != nullptr && again->GetImpl(0) == objects_[i])
      ++back;
    if (again != nullptr) again->Release();
    getBack.Tick(i + 1);
  }
  figures_.push_back(getBack.Finish());
  Show("GetComponent(&component) for each object's identifier",
       "S_OK and the object's own component for " + Of(back, objectCount_));
  if (!Check(back == objectCount_, "an identifier did not give its object's component back"))
    return false;

  KorBaseUnknown* data = Data();
  if (!ExpectResult("glue the KorData object to product 1 (KorTomComponentIdGlue::Init)",
                    dataGlue_.Init(ids_[0], IID_DemoAssemblyData, static_cast<IUnknown*>(data)),
                    S_OK))
    return false;
  void* value = nullptr;
  if (!ExpectResult("KorTomComponentIdGlueSearch(another identifier of product 1)",
                    KorTomComponentIdGlueSearch(product, IID_DemoAssemblyData, value), S_OK))
    return false;
  if (!Check(value == static_cast<IUnknown*>(data), "the glue search found another value"))
    return false;

  void* out = nullptr;
  if (!ExpectResult("product 1's identifier: QueryInterface(IID_DemoAssemblyData)",
                    product.QueryInterface(IID_DemoAssemblyData, &out), S_OK))
    return false;
  const bool gluedAnswer = out == static_cast<IUnknown*>(data);
  if (out != nullptr) static_cast<IUnknown*>(out)->Release();
  Show("  answered by", gluedAnswer ? "the glue: the KorData object" : "something else");
  if (!Check(gluedAnswer, "the query did not answer the glued data object")) return false;

  out = nullptr;
  if (!ExpectResult("part's identifier: QueryInterface(IID_DemoSupplierItem)",
                    viaItem.QueryInterface(IID_DemoSupplierItem, &out), S_OK))
    return false;
  const bool itemAnswer = out == part_->AsSupplierItem();
  if (out != nullptr) static_cast<IUnknown*>(out)->Release();
  Show("  answered by", itemAnswer ? "the component: its supplier item" : "something else");
  if (!Check(itemAnswer, "the query did not answer the part's supplier item")) return false;

  out = nullptr;
  if (!ExpectResult("product 1's identifier: QueryInterface(IID_DemoSupplierItem)",
                    product.QueryInterface(IID_DemoSupplierItem, &out), E_FAIL))
    return false;
  if (!Check(out == nullptr, "a failed query handed out a pointer")) return false;
  return ExpectTraces({});
}

// Step 3: product 2 is withdrawn, product 3 deleted; their identifiers stay
// valid objects on killed cells.
bool DemoStory::WithdrawAndDelete() {
  Step(3, "withdraw product 2, delete product 3");
  tap_.Begin(kShownTraces);
  if (!ExpectResult("RemoveFromSession(product 2's identifier)", table_->RemoveFromSession(ids_[1]),
                    S_OK))
    return false;
  if (!ExpectResult("KorChangeComponentState(product 3, 0, 2)",
                    KorChangeComponentState(Product(2), KorComponentCreated, KorComponentDeleted,
                                            nullptr),
                    S_OK))
    return false;

  for (std::size_t index : {std::size_t{1}, std::size_t{2}}) {
    const std::string name = "product " + std::to_string(index + 1);
    const KorTomComponentId& id = ids_[index];
    Show(name + "'s identifier", !IsEmpty(id) ? "still designates its cell" : "is empty");
    if (!Check(!IsEmpty(id), name + "'s identifier was emptied")) return false;
    KorITomComponent* component = nullptr;
    if (!ExpectResult(name + ": GetComponent(&component)", id.GetComponent(&component), E_FAIL))
      return false;
    if (!Check(component == nullptr, name + "'s identifier still gave a component")) return false;
    Show(name + ": references on the object",
         std::to_string(Product(index)->RefCount()) + " (the host's own)");
    if (!Check(Product(index)->RefCount() == 1, "the table still holds " + name)) return false;
  }

  KorITomComponent* withdrawn = ComponentOf(Product(1));
  KorTomComponentId fresh(withdrawn);
  if (withdrawn != nullptr) withdrawn->Release();
  Show("KorTomComponentId(product 2's component)", IsEmpty(fresh) ? "empty: not declared any more" : "a cell");
  if (!Check(IsEmpty(fresh), "the withdrawn product 2 was found declared")) return false;
  if (!ExpectResult("RemoveFromSession(product 2's identifier) again",
                    table_->RemoveFromSession(ids_[1]), S_OK))
    return false;
  if (!ExpectResult("product 1: GetComponent(nullptr)", ids_[0].GetComponent(nullptr), S_OK))
    return false;
  return ExpectTraces({{kNotDeclared, 1}});
}

// Step 4: the table outlives the first session and goes with the last.
bool DemoStory::EndTheSessions() {
  Step(4, "end the sessions");
  tap_.Begin(kShownTraces);
  second_ = KorSession::Open();
  if (!Check(second_ != nullptr, "KorSession::Open() opened no second session")) return false;
  Show("KorSession::Open()", "a second session, now the current one");
  // A session shares in the table once it has its holder, which the runtime
  // makes on the first query; KorTom::Acces asks only while no holder lives.
  void* holder = nullptr;
  if (!ExpectResult("second session: QueryInterface(IID_KorITomHolder)",
                    second_->QueryInterface(IID_KorITomHolder, &holder), S_OK))
    return false;
  void* shared = nullptr;
  const HRESULT got = static_cast<KorITomHolder*>(static_cast<KorBaseUnknown*>(holder))
                          ->GetTom(IID_KorTomInSession, &shared);
  static_cast<KorBaseUnknown*>(holder)->Release();
  const bool sharedTable = AsTable(shared) == table_;
  if (shared != nullptr) AsTable(shared)->Release();
  if (!ExpectResult("  its holder: GetTom(IID_KorTomInSession, &table)", got, S_OK)) return false;
  Show("  the table", sharedTable ? "the one of step 1" : "another one");
  if (!Check(sharedTable, "the second session's holder answered another table")) return false;

  KorSession* first = first_;
  first_ = nullptr;
  if (!ExpectResult("KorSession::End(first session)", KorSession::End(first), S_OK)) return false;

  void* table = nullptr;
  if (!ExpectResult("KorTom::Acces(IID_KorTomInSession, &table)",
                    KorTom::Acces(IID_KorTomInSession, &table), S_OK))
    return false;
  const bool sameTable = AsTable(table) == table_;
  if (table != nullptr) AsTable(table)->Release();
  Show("  the table", sameTable ? "the one of step 1: it lives on" : "another one");
  if (!Check(sameTable, "ending the first session replaced the table")) return false;
  if (!ExpectResult("product 1: GetComponent(nullptr)", ids_[0].GetComponent(nullptr), S_OK))
    return false;

  // Let go of the table before its last session ends, as a host does.
  table_->Release();
  table_ = nullptr;
  KorSession* second = second_;
  second_ = nullptr;
  PhaseMeter end("end the last session", objectCount_ + 1);
  const HRESULT ended = KorSession::End(second);
  figures_.push_back(end.Finish());
  if (!ExpectResult("KorSession::End(second session)", ended, S_OK)) return false;

  std::size_t killed = 0;
  std::size_t released = 0;
  for (std::size_t i = 0; i < objectCount_; ++i) {
    if (!IsEmpty(ids_[i]) && ids_[i].GetComponent(nullptr) == E_FAIL) ++killed;
    if (objects_[i]->RefCount() == 1) ++released;
  }
  if (!IsEmpty(partId_) && partId_.GetComponent(nullptr) == E_FAIL) ++killed;
  if (part_->RefCount() == 1) ++released;
  Show("identifiers on a killed cell (a cell, but GetComponent E_FAIL)",
       Of(killed, objectCount_ + 1));
  Show("components with only their owner's reference left", Of(released, objectCount_ + 1));
  if (!Check(killed == objectCount_ + 1, "an identifier does not designate a killed cell"))
    return false;
  if (!Check(released == objectCount_ + 1, "a component is still held by the table")) return false;

  void* value = nullptr;
  if (!ExpectResult("KorTomComponentIdGlueSearch(product 1's identifier)",
                    KorTomComponentIdGlueSearch(ids_[0], IID_DemoAssemblyData, value), S_OK))
    return false;
  Show("  the glue on the killed cell still gives",
       value == static_cast<IUnknown*>(Data()) ? "the KorData object" : "something else");
  if (!Check(value == static_cast<IUnknown*>(Data()), "the glue lost its value")) return false;

  table = nullptr;
  if (!ExpectResult("KorTom::Acces(IID_KorTomInSession, &table) without a session",
                    KorTom::Acces(IID_KorTomInSession, &table), E_FAIL))
    return false;
  if (!Check(table == nullptr, "a failed access handed out a table")) return false;
  return ExpectTraces({{kNoSession, 1}});
}

// Sessions first, so that no cell holds a component; then the demo's own
// handles and objects. Also the clean-up of a story that stopped half-way.
void DemoStory::ReleaseEverything() {
  if (table_ != nullptr) table_->Release();
  table_ = nullptr;
  if (first_ != nullptr || second_ != nullptr) KorSession::EndAll();
  first_ = second_ = nullptr;
  ids_.clear();
  partId_ = KorTomComponentId();
  dataGlue_.KillGlue();
  for (KorHostObject* object : objects_) object->Release();
  objects_.clear();
  if (part_ != nullptr) part_->Release();
  part_ = nullptr;
}

void DemoStory::ShowFigures() {
  out_ << "\nFigures, per component (" << objectCount_ << " host objects and one bought-in part)\n";
  char line[128];
  std::snprintf(line, sizeof line, "  %-38s %10s %14s %16s\n", "phase", "components",
                "time", "heap change");
  out_ << line;
  for (const PhaseFigures& figures : figures_) {
    char heap[32] = "n/a";
    if (figures.heapKnown) std::snprintf(heap, sizeof heap, "%+.1f B", figures.heapBytesPerComponent);
    std::snprintf(line, sizeof line, "  %-38s %10zu %11.1f ns %16s\n", figures.name.c_str(),
                  figures.components, figures.nanosecondsPerComponent, heap);
    out_ << line;
  }
}

void DemoStory::Step(int number, const char* title) {
  step_ = number;
  stepTitle_ = title;
  out_ << "\nStep " << number << ": " << title << '\n';
}

bool DemoStory::Check(bool ok, const std::string& what) {
  if (!ok && failure_.empty())
    failure_ = "step " + std::to_string(step_) + " (" + stepTitle_ + "): " + what;
  return ok;
}

bool DemoStory::ExpectResult(const std::string& call, HRESULT result, HRESULT expected) {
  Show(call, ResultName(result));
  return Check(result == expected, call + " answered " + ResultName(result) + ", expected " +
                                       ResultName(expected));
}

bool DemoStory::ExpectTraces(const std::map<std::string, std::size_t>& expected) {
  if (tap_.Counts() == expected) return true;
  std::string seen;
  for (const auto& [message, lines] : tap_.Counts())
    seen += " \"" + message + "\" x" + std::to_string(lines);
  return Check(false, "unexpected trace lines:" + (seen.empty() ? std::string(" none") : seen));
}

void DemoStory::Show(const std::string& what, const std::string& answer) {
  constexpr std::size_t kColumn = 66;
  out_ << "  " << what;
  if (!answer.empty())
    out_ << std::string(what.size() < kColumn ? kColumn - what.size() : 0, ' ') << ' ' << answer;
  out_ << '\n';
}

void DemoStory::NoteHiddenTraces() {
  if (tap_.Hidden() > 0)
    out_ << "  (" << tap_.Hidden() << " more trace lines, counted and not shown)\n";
}

KorITomComponent* DemoStory::ComponentOf(KorBaseUnknown* object) {
  void* out = nullptr;
  if (FAILED(object->QueryInterface(IID_KorITomComponent, &out))) return nullptr;
  return static_cast<KorITomComponent*>(static_cast<KorBaseUnknown*>(out));
}

}  // namespace kelvane_demo
