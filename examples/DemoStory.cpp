/*
 * Tells a four-step story against the session table, checks the answers on the way and prints a
 * verdict, preceded by time and memory figures when all went well. The steps hand state on: the
 * first fills the session, table, objects and identifiers that the later ones use, so their order
 * is fixed. A step announces the trace lines it is about to provoke and ends by comparing them
 * with what the tap saw. The first failed check stops the story and is the one reported. Clean-up
 * may start from any point of the story, because the destructor runs it too.
 */
#include "DemoStory.h"

#include <KorComponentState.h>
#include <KorITomHolder.h>
#include <KorTom.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace kelvane_demo {

// Step 2 glues the KorData object to product 1 under this identifier; the glue searches and the
// query have to pass the same one to find it.
const IID IID_DemoAssemblyData = {
    0xAE60D014, 0x5106, 0x4B00, {0x98, 0x0E, 0x9F, 0x77, 0x4D, 0xB9, 0x55, 0x42}};

namespace {

// Trace lines shown per stretch of the story; the rest are counted.
constexpr std::size_t kShownTraces = 8;
// The demo's own lines fit in this many columns; trace lines are the
// library's and are shown as they come.
constexpr std::size_t kWidth = 80;
// Where Show puts its answers.
constexpr std::size_t kAnswerColumn = 50;
// One-time costs (first touches of fresh memory, the table's first growths,
// cold caches) weigh in the figures per component of small runs: measured,
// declaring costs about 7 times its steady figure at 4 products and twice at
// 100, and comes within a tenth of it from a few thousand on.
constexpr std::size_t kFirstUseDominates = 100;
constexpr std::size_t kSteadyProducts = 10000;

constexpr const char* kHowToRead =
    "Each call is shown with the result it answered, and the demo checks every "
    "answer. The library writes one trace line for each abnormal path; this "
    "story provokes a few on purpose and announces each one before it appears.";
// Written as it stands: the prefixes' runs of spaces are the library's own.
constexpr const char* kTracePieces =
    "A trace line reads\n"
    "  <prefix> \"<message>\"  <source file> [ <source line> ]\n"
    "  prefix       \"<** KorTom Debug\" for an internal failure, or\n"
    "               \"...   KorTomKO E_FAIL (usage)\" for a call that asked for\n"
    "               something that is not there\n"
    "  message      what happened\n"
    "  source file  the library's source file that reported it (a bare name)\n"
    "  source line  the line of the report in that file; it changes with the code\n"
    "docs/reference.md, section \"Trace lines\", explains every message and what\n"
    "to do about it.\n";

// Both messages go to tap_.Await as well as to the screen, so they are what the story waits for,
// leading space included, and not just wording.
constexpr const char* kNotDeclared = " ! DeclaredInSession";
constexpr const char* kNoSession = "NULL KorSession::GetPtrSession";

// Other results come out as eight hex digits, such as 0x80004002: ten characters and the
// terminator, which fit the buffer. The cast is there because %X takes an unsigned value.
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

// The format must hold exactly one conversion for a double. Text beyond 31 characters would be
// cut, not overflow.
std::string Format(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string Duration(double nanoseconds) {
  if (nanoseconds < 1e3) return Format("%.0f ns", nanoseconds);
  if (nanoseconds < 1e4) return Format("%.2f us", nanoseconds / 1e3);
  if (nanoseconds < 1e6) return Format("%.1f us", nanoseconds / 1e3);
  if (nanoseconds < 1e9) return Format("%.1f ms", nanoseconds / 1e6);
  return Format("%.2f s", nanoseconds / 1e9);
}

// A signed amount of memory; `plus` puts the sign on increases too.
std::string Bytes(double bytes, bool plus) {
  // The unit is chosen by magnitude and the sign is put back in front; comparing the signed value
  // would print every decrease in bytes. So -1536 gives "-1.5 KiB", and with `plus` 1536 gives
  // "+1.5 KiB" and zero "+0 B".
  const double size = bytes < 0 ? -bytes : bytes;
  const char* sign = bytes < 0 ? "-" : plus ? "+" : "";
  constexpr double kKiB = 1024;
  constexpr double kMiB = kKiB * 1024;
  constexpr double kGiB = kMiB * 1024;
  if (size < kKiB) return sign + Format("%.0f B", size);
  if (size < kMiB) return sign + Format("%.1f KiB", size / kKiB);
  if (size < kGiB) return sign + Format("%.1f MiB", size / kMiB);
  return sign + Format("%.2f GiB", size / kGiB);
}

// The platform's component states, as its header names them.
constexpr const char* kStates =
    "Component states, as KorComponentState.h names them: KorComponentCreated=0, "
    "KorComponentModified=1, KorComponentDeleted=2, KorComponentUnloaded=3. The "
    "adapter declares its object on a change to KorComponentCreated and withdraws "
    "it on a change to KorComponentDeleted.";

// KorTomComponentId::operator! answers an int: 1 for an empty identifier.
bool IsEmpty(const KorTomComponentId& id) { return !id != 0; }

// The void pointer is first taken back to KorBaseUnknown, the type it is read as throughout this
// story, and only then cast down; going straight to the table type would skip any address
// adjustment between the two. Null stays null.
KorTomInSession* AsTable(void* out) {
  return static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(out));
}

}  // namespace

// objectCount_ is the products plus the data object, which takes the last index. The bought-in
// part is in neither count, hence the objectCount_ + 1 wherever all components are meant.
DemoStory::DemoStory(TraceTap& tap, std::size_t products)
    : tap_(tap), out_(tap.Out()), products_(products), objectCount_(products + 1) {}

// After a completed Run this is the second clean-up, so ReleaseEverything has to bear being called
// twice.
DemoStory::~DemoStory() { ReleaseEverything(); }

// With 4 products objectCount_ is 5 and the text reads "6 components (4 products, ...)".
std::string DemoStory::Declared() const {
  return std::to_string(objectCount_ + 1) + " components (" + std::to_string(products_) +
         " products, their data object and a bought-in part)";
}

// Needs at least three products: step 3 works on products 2 and 3 by index, and with fewer, index
// 2 would be the data object or lie past the end.
bool DemoStory::Run() {
  Flow("", "kelvane-demo on the stand-in platform declares " + Declared(), 4);
  out_ << '\n';
  Flow("", kHowToRead, 0);
  out_ << kTracePieces;
  // The && chain runs a step only if the ones before it succeeded, so a step may use their results
  // without testing them again.
  const bool told = OpenAndBuild() && LookUpGlueAndQuery() && WithdrawAndDelete() &&
                    EndTheSessions();
  // failure_ already carries the number and title of the step that failed, so moving on to step 5
  // here does not disturb it. The objects are left to the destructor.
  if (!told) {
    Step(5, "the verdict");
    Flow("  ", "FAILED at " + failure_, 4);
    return false;
  }

  // Releasing is metered as a phase of its own and has to come before ShowFigures, whose heap
  // total is explained as what remains with everything released.
  PhaseMeter release("release everything", objectCount_);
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
  if (!ExpectResult("KorTom::Acces(IID_KorTomInSession, &out)",
                    KorTom::Acces(IID_KorTomInSession, &table), S_OK))
    return false;
  table_ = AsTable(table);
  if (!Check(table_ != nullptr, "KorTom::Acces answered S_OK without a table")) return false;
  if (!ExpectTraces()) return false;

  // Room is reserved before the first meter starts, so growth of the demo's own vectors does not
  // count in the phases. The clear() calls at the end keep that storage, so it does not show up as
  // a decrease either.
  objects_.reserve(objectCount_);
  ids_.reserve(objectCount_);
  PhaseMeter create("create host objects", objectCount_);
  for (std::size_t i = 0; i < objectCount_; ++i) {
    KorHostObject* object = KorHostObject::Create(i < products_ ? "ASMPRODUCT" : "KorData");
    // A null only ends the loop; the shortfall is shown as "n of m made" and turned into a failure
    // by the check below. What was made is in objects_ and gets released.
    if (object == nullptr) break;
    objects_.push_back(object);
    create.Tick(i + 1);
  }
  figures_.push_back(create.Finish());
  Flow("  ", "The assembly: " + std::to_string(products_) +
                 " host objects of class \"ASMPRODUCT\" (the products) and one of "
                 "class \"KorData\" (its data object).",
       2);
  Flow("  ", kStates, 2);
  Show("KorHostObject::Create, each", Of(objects_.size(), objectCount_) + " made");
  if (!Check(objects_.size() == objectCount_, "KorHostObject::Create answered null")) return false;

  // The adapter answers state 0 by looking its object up, which reports the
  // usage trace since the object is not declared yet (the table exists:
  // KorTom::Acces made it above), and then declaring it.
  tap_.Begin(kShownTraces);
  // Has to come before the loop, since the tap must know the lines before they arrive. One is
  // awaited per object: 10 products make 11 lines.
  Announce(kNotDeclared, objectCount_,
           "the adapter looks each object up before it declares it, and finds "
           "it not declared yet. Expected.");
  // Failures are counted rather than ending the loop, so the phase covers all objects and the
  // answer line can say how many succeeded.
  std::size_t declared = 0;
  PhaseMeter declare("declare (0, created)", objectCount_);
  for (std::size_t i = 0; i < objectCount_; ++i) {
    if (KorChangeComponentState(objects_[i], KorComponentCreated, KorComponentCreated,
                                nullptr) == S_OK)
      ++declared;
    declare.Tick(i + 1);
  }
  figures_.push_back(declare.Finish());
  // Printed once the meter has finished, so that writing it is not timed.
  NoteHiddenTraces();
  Show("KorChangeComponentState(each object, KorComponentCreated, KorComponentCreated)",
       "S_OK for " + Of(declared, objectCount_));
  if (!Check(declared == objectCount_, "a change to component state 0 failed")) return false;
  if (!ExpectTraces()) return false;

  // Nothing is announced from here to the end of the step, so a trace line from a look-up that
  // misses would fail ExpectTraces.
  tap_.Begin(kShownTraces);
  std::size_t found = 0;
  std::size_t held = 0;
  PhaseMeter lookUp("look up components", objectCount_);
  for (std::size_t i = 0; i < objectCount_; ++i) {
    KorITomComponent* component = ComponentOf(objects_[i]);
    // An identifier is added even when the component is null, which keeps ids_[i] matched to
    // objects_[i]; later steps rely on the shared index.
    ids_.emplace_back(component);
    // ComponentOf passes on a reference that the caller must give back. It goes before the counts
    // are read, so that it cannot weigh in them.
    if (component != nullptr) component->Release();
    if (!IsEmpty(ids_.back())) ++found;
    // The host's reference and the one the cell holds through the tie.
    if (objects_[i]->RefCount() == 2) ++held;
    lookUp.Tick(i + 1);
  }
  figures_.push_back(lookUp.Finish());
  Show("KorTomComponentId(component), each", Of(found, objectCount_) + " designate a cell");
  Show("references: the host's and the table's", "2 on " + Of(held, objectCount_));
  if (!Check(found == objectCount_, "an object the adapter declared was not found")) return false;
  if (!Check(held == objectCount_, "an object is not held by the table")) return false;

  // The part lives outside objects_ and ids_, so the checks and the clean-up treat it separately
  // through part_ and partId_.
  part_ = BoughtInPart::Make();
  if (!Check(part_ != nullptr, "no memory for the bought-in part")) return false;
  // Declared directly at the table instead of through the adapter. There is no look-up beforehand,
  // so no trace line is expected here.
  if (!ExpectResult("DeclareInSession(bought-in part, id)",
                    table_->DeclareInSession(part_->AsComponent(), partId_), S_OK))
    return false;
  if (!Check(!IsEmpty(partId_), "DeclareInSession left the part's identifier empty")) return false;
  return ExpectTraces();
}

// Step 2: the same cell from another pointer, the component back, a glue
// found through another identifier, and queries through identifiers.
bool DemoStory::LookUpGlueAndQuery() {
  Step(2, "look up, get back, glue and query through identifiers");
  tap_.Begin(kShownTraces);
  KorTomComponentId viaItem(part_->AsSupplierItem());
  Show("KorTomComponentId(part's supplier item)",
       viaItem == partId_ ? "the part's declared cell" : "another cell");
  if (!Check(viaItem == partId_, "the part's other interface pointer led to another cell"))
    return false;

  KorITomComponent* component = ComponentOf(Product(0));
  // Built from a fresh query and not copied from ids_[0]. The glue below is set through ids_[0]
  // and searched through this one, which shows that it sits on the cell and not on one identifier.
  KorTomComponentId product(component);
  if (component != nullptr) component->Release();
  Show("product 1: KorTomComponentId(fresh query)",
       product == ids_[0] ? "the same cell as before" : "another cell");
  if (!Check(product == ids_[0], "a second look-up of product 1 found another cell")) return false;

  std::size_t back = 0;
  PhaseMeter getBack("get the component back", objectCount_);
  for (std::size_t i = 0; i < objectCount_; ++i) {
    KorITomComponent* again = nullptr;
    // Compares implementations, because the interface pointer that comes back need not have the
    // host object's address. The null test must stay ahead of GetImpl.
    if (ids_[i].GetComponent(&again) == S_OK && again != nullptr && again->GetImpl(0) == objects_[i])
      ++back;
    // Runs for a wrong component too, so a mismatch leaves no reference behind.
    if (again != nullptr) again->Release();
    getBack.Tick(i + 1);
  }
  figures_.push_back(getBack.Finish());
  Show("GetComponent(&component), each identifier",
       "its own component for " + Of(back, objectCount_));
  if (!Check(back == objectCount_, "an identifier did not give its object's component back"))
    return false;

  KorBaseUnknown* data = Data();
  // dataGlue_ is a member because the glue has to outlast this step: step 4 searches for it again
  // on the killed cell.
  if (!ExpectResult("product 1: KorTomComponentIdGlue::Init(data)",
                    dataGlue_.Init(ids_[0], IID_DemoAssemblyData, static_cast<IUnknown*>(data)),
                    S_OK))
    return false;
  // The value found is only compared and not released, unlike the pointer that QueryInterface
  // hands out further down.
  void* value = nullptr;
  if (!ExpectResult("KorTomComponentIdGlueSearch(its other id)",
                    KorTomComponentIdGlueSearch(product, IID_DemoAssemblyData, value), S_OK))
    return false;
  // This compares bare addresses, so `data` is converted to IUnknown* again: that is the address
  // that was glued, and it may differ from that of another base.
  if (!Check(value == static_cast<IUnknown*>(data), "the glue search found another value"))
    return false;

  void* out = nullptr;
  if (!ExpectResult("product 1: QueryInterface(IID_DemoAssemblyData)",
                    product.QueryInterface(IID_DemoAssemblyData, &out), S_OK))
    return false;
  // Compared before the release and checked after it, so a wrong answer does not keep a reference.
  const bool gluedAnswer = out == static_cast<IUnknown*>(data);
  if (out != nullptr) static_cast<IUnknown*>(out)->Release();
  Show("  answered by", gluedAnswer ? "the glue: the KorData object" : "something else");
  if (!Check(gluedAnswer, "the query did not answer the glued data object")) return false;

  out = nullptr;
  if (!ExpectResult("part: QueryInterface(IID_DemoSupplierItem)",
                    viaItem.QueryInterface(IID_DemoSupplierItem, &out), S_OK))
    return false;
  const bool itemAnswer = out == part_->AsSupplierItem();
  if (out != nullptr) static_cast<IUnknown*>(out)->Release();
  Show("  answered by", itemAnswer ? "the part: its supplier item" : "something else");
  if (!Check(itemAnswer, "the query did not answer the part's supplier item")) return false;

  // Reset because the old pointer has been released, and because the null test after the failed
  // query means something only if `out` starts as null.
  out = nullptr;
  // Product 1 neither answers this interface itself nor has a glue under it. No trace line is
  // announced, so the refusal also has to be silent.
  if (!ExpectResult("product 1: QueryInterface(IID_DemoSupplierItem)",
                    product.QueryInterface(IID_DemoSupplierItem, &out), E_FAIL))
    return false;
  if (!Check(out == nullptr, "a failed query handed out a pointer")) return false;
  return ExpectTraces();
}

// Step 3: product 2 is withdrawn, product 3 deleted; their identifiers stay
// valid objects on killed cells.
bool DemoStory::WithdrawAndDelete() {
  Step(3, "withdraw product 2, delete product 3");
  tap_.Begin(kShownTraces);
  // Two ways out of the table are compared: product 2 by its identifier, product 3 through the
  // adapter's reaction to a state change. The loop below expects the same outcome of both.
  if (!ExpectResult("RemoveFromSession(product 2's identifier)", table_->RemoveFromSession(ids_[1]),
                    S_OK))
    return false;
  if (!ExpectResult("KorChangeComponentState(product 3, KorComponentCreated, "
                    "KorComponentDeleted)",
                    KorChangeComponentState(Product(2), KorComponentCreated, KorComponentDeleted,
                                            nullptr),
                    S_OK))
    return false;

  // Indexes count from zero, so 1 and 2 are products 2 and 3.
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
    // The line above prints "(the host's own)" whatever the count is; this check is what proves
    // it.
    if (!Check(Product(index)->RefCount() == 1, "the table still holds " + name)) return false;
  }

  KorITomComponent* withdrawn = ComponentOf(Product(1));
  Announce(kNotDeclared, 1, "product 2 is not declared any more. Expected.");
  // This look-up provokes the one announced line. It leaves `fresh` empty, while ids_[1], made
  // before the withdrawal, still designates the killed cell.
  KorTomComponentId fresh(withdrawn);
  if (withdrawn != nullptr) withdrawn->Release();
  Show("KorTomComponentId(product 2's component)",
       IsEmpty(fresh) ? "empty: not declared any more" : "a cell");
  if (!Check(IsEmpty(fresh), "the withdrawn product 2 was found declared")) return false;
  // Removing a component that is already out answers S_OK and writes no trace line, so a caller
  // may repeat it.
  if (!ExpectResult("RemoveFromSession(product 2's identifier) again",
                    table_->RemoveFromSession(ids_[1]), S_OK))
    return false;
  // With a null pointer GetComponent only tells whether the cell still has a component: S_OK here,
  // E_FAIL on the killed cells of step 4. Here it shows that product 1 was left alone.
  if (!ExpectResult("product 1: GetComponent(nullptr)", ids_[0].GetComponent(nullptr), S_OK))
    return false;
  return ExpectTraces();
}

// Step 4: the table outlives the first session and goes with the last.
bool DemoStory::EndTheSessions() {
  Step(4, "end the sessions");
  tap_.Begin(kShownTraces);
  second_ = KorSession::Open();
  if (!Check(second_ != nullptr, "KorSession::Open() opened no second session")) return false;
  Show("KorSession::Open()", "a second one, now current");
  // A session shares in the table once it has its holder, which the runtime
  // makes on the first query; KorTom::Acces asks only while no holder lives.
  void* holder = nullptr;
  if (!ExpectResult("session 2: QueryInterface(IID_KorITomHolder)",
                    second_->QueryInterface(IID_KorITomHolder, &holder), S_OK))
    return false;
  void* shared = nullptr;
  // The result is kept and judged a few lines later, so that the holder and the shared table are
  // given back before any early return.
  const HRESULT got = static_cast<KorITomHolder*>(static_cast<KorBaseUnknown*>(holder))
                          ->GetTom(IID_KorTomInSession, &shared);
  static_cast<KorBaseUnknown*>(holder)->Release();
  const bool sharedTable = AsTable(shared) == table_;
  if (shared != nullptr) AsTable(shared)->Release();
  if (!ExpectResult("  its holder: GetTom(IID_KorTomInSession, &out)", got, S_OK)) return false;
  Show("  the table", sharedTable ? "the one of step 1" : "another one");
  if (!Check(sharedTable, "the second session's holder answered another table")) return false;

  KorSession* first = first_;
  // Cleared before End is called, so that an early return leaves no pointer to an ended session.
  // second_ is still set, so the clean-up would still end that one.
  first_ = nullptr;
  if (!ExpectResult("KorSession::End(first session)", KorSession::End(first), S_OK)) return false;

  void* table = nullptr;
  if (!ExpectResult("KorTom::Acces(IID_KorTomInSession, &out)",
                    KorTom::Acces(IID_KorTomInSession, &table), S_OK))
    return false;
  const bool sameTable = AsTable(table) == table_;
  // Gives back only the reference this access handed out; table_ keeps its own until the release
  // further down.
  if (table != nullptr) AsTable(table)->Release();
  Show("  the table", sameTable ? "the one of step 1: it lives on" : "another one");
  if (!Check(sameTable, "ending the first session replaced the table")) return false;
  if (!ExpectResult("product 1: GetComponent(nullptr)", ids_[0].GetComponent(nullptr), S_OK))
    return false;

  // Let go of the table before its last session ends, as a host does.
  table_->Release();
  // Without this the clean-up would release the table a second time.
  table_ = nullptr;
  KorSession* second = second_;
  second_ = nullptr;
  PhaseMeter end("end the last session", objectCount_ + 1);
  // The result is held back until the meter has finished, so that printing it is not part of the
  // phase.
  const HRESULT ended = KorSession::End(second);
  figures_.push_back(end.Finish());
  if (!ExpectResult("KorSession::End(second session)", ended, S_OK)) return false;

  std::size_t killed = 0;
  std::size_t released = 0;
  for (std::size_t i = 0; i < objectCount_; ++i) {
    // Both halves are needed: an empty identifier designates no cell and must not pass for a
    // killed one. Products 2 and 3 count here since step 3, so with 4 products and the part the
    // answer is "6 of 6".
    if (!IsEmpty(ids_[i]) && ids_[i].GetComponent(nullptr) == E_FAIL) ++killed;
    // The data object is among these while it is still glued to product 1, so the check also
    // demands that the glue holds no reference of its own.
    if (objects_[i]->RefCount() == 1) ++released;
  }
  if (!IsEmpty(partId_) && partId_.GetComponent(nullptr) == E_FAIL) ++killed;
  if (part_->RefCount() == 1) ++released;
  Show("identifiers: killed cell, GetComponent E_FAIL", Of(killed, objectCount_ + 1));
  Show("components with only their owner's reference", Of(released, objectCount_ + 1));
  if (!Check(killed == objectCount_ + 1, "an identifier does not designate a killed cell"))
    return false;
  if (!Check(released == objectCount_ + 1, "a component is still held by the table")) return false;

  void* value = nullptr;
  // Ending the session took the component out of the cell but not the glue, which is still found
  // through the identifier.
  if (!ExpectResult("KorTomComponentIdGlueSearch(product 1)",
                    KorTomComponentIdGlueSearch(ids_[0], IID_DemoAssemblyData, value), S_OK))
    return false;
  Show("  the glue on the killed cell gives",
       value == static_cast<IUnknown*>(Data()) ? "the KorData object" : "something else");
  if (!Check(value == static_cast<IUnknown*>(Data()), "the glue lost its value")) return false;

  // The variable still holds the address from the earlier access, so without the reset the null
  // test after the failure would be wrong.
  table = nullptr;
  Announce(kNoSession, 1,
           "KorTom::Acces finds no session open any more, so there is no table "
           "to answer. Expected: a host that asks for the table after its last "
           "session ended sees this line.");
  if (!ExpectResult("KorTom::Acces(IID_KorTomInSession, &out)",
                    KorTom::Acces(IID_KorTomInSession, &table), E_FAIL))
    return false;
  if (!Check(table == nullptr, "a failed access handed out a table")) return false;
  return ExpectTraces();
}

// Sessions first, so that no cell holds a component; then the demo's own
// handles and objects. Also the clean-up of a story that stopped half-way.
void DemoStory::ReleaseEverything() {
  if (table_ != nullptr) table_->Release();
  table_ = nullptr;
  // EndTheSessions clears both pointers as it ends the sessions, so after a full story this is
  // skipped; it acts when the story stopped with one open.
  if (first_ != nullptr || second_ != nullptr) KorSession::EndAll();
  first_ = second_ = nullptr;
  ids_.clear();
  partId_ = KorTomComponentId();
  // Must come before the objects are released: the glued value is the data object, and step 4
  // shows that the glue does not keep it alive.
  dataGlue_.KillGlue();
  // Gives back the one reference per object that the demo has held since Create.
  for (KorHostObject* object : objects_) object->Release();
  objects_.clear();
  if (part_ != nullptr) part_->Release();
  part_ = nullptr;
}

void DemoStory::ShowFigures() {
  out_ << '\n';
  Flow("", "Figures for the " + Declared(), 2);
  // The header and the rows share one set of column widths, 75 columns in all, so a change to one
  // format string has to be made in the other too.
  char line[128];
  std::snprintf(line, sizeof line, "  %-22s %10s %9s %8s %11s %8s\n", "phase", "components",
                "time", "each", "heap change", "each");
  out_ << line;
  double nanoseconds = 0;
  double heapBytes = 0;
  bool heapKnown = true;
  // The total row passes empty texts for its per-component columns, and these stay blank.
  // Elsewhere an unknown heap figure prints "n/a" in both heap columns.
  const auto row = [&](const std::string& name, const std::string& components, double time,
                       const std::string& timeEach, bool known, double heap,
                       const std::string& heapEach) {
    std::snprintf(line, sizeof line, "  %-22s %10s %9s %8s %11s %8s\n", name.c_str(),
                  components.c_str(), Duration(time).c_str(), timeEach.c_str(),
                  known ? Bytes(heap, true).c_str() : "n/a",
                  known || heapEach.empty() ? heapEach.c_str() : "n/a");
    // The blank last columns of the total row would leave trailing spaces, so these are cut along
    // with the newline, which is then written again.
    std::string text = line;
    text.erase(text.find_last_not_of(" \n") + 1);
    out_ << text << '\n';
  };
  for (const PhaseFigures& figures : figures_) {
    // A phase with no components is divided by 1 instead of 0.
    const double count = figures.components > 0 ? static_cast<double>(figures.components) : 1.0;
    row(figures.name, std::to_string(figures.components), figures.nanoseconds,
        Duration(figures.nanoseconds / count), figures.heapKnown, figures.heapBytes,
        Bytes(figures.heapBytes / count, true));
    nanoseconds += figures.nanoseconds;
    heapBytes += figures.heapBytes;
    // A single phase without a heap figure makes the total unknown, which also leaves out the note
    // on remaining memory.
    heapKnown = heapKnown && figures.heapKnown;
  }
  row("all phases above", "", nanoseconds, "", heapKnown, heapBytes, "");
  if (heapKnown && heapBytes > 0)
    Flow("  ",
         "The " + Bytes(heapBytes, false) +
             " that the phases add up to, with everything released, are no "
             "leak. Nearly all of it is blocks freed into glibc's per-thread "
             "cache, which its statistics (mallinfo2) still count as in use; "
             "the cache keeps a few blocks of each size, so the figure stays "
             "within a few KiB at any number of products. With the cache off "
             "(GLIBC_TUNABLES=glibc.malloc.tcache_count=0 kelvane-demo) a few "
             "dozen bytes remain at any size: the runtime's one-time state, "
             "such as the metaclass of the adapter's tie, which it makes at "
             "the first declaration and keeps for the life of the process.",
         2);
  const std::size_t peak = PhaseMeter::PeakResident();
  Show("peak resident memory (getrusage)",
       peak > 0 ? Bytes(static_cast<double>(peak), false) : "not known");
  // 50 products read "dominate", 5000 read "still inflate", and from 10000 on the note is left
  // out.
  if (products_ < kSteadyProducts)
    Flow("  ", std::string("At this size one-time costs (first touches of fresh memory, the "
                           "table's first growths, cold caches) ") +
                   (products_ < kFirstUseDominates ? "dominate" : "still inflate") +
                   " the figures per component. Figures settle from " +
                   std::to_string(kSteadyProducts) +
                   " products on; try kelvane-demo --products 1000000.",
         2);
}

// Check builds its failure text from the number and title kept here, so a step calls this before
// its first check.
void DemoStory::Step(int number, const char* title) {
  step_ = number;
  stepTitle_ = title;
  out_ << "\nStep " << number << ": " << title << '\n';
}

// Keeps only the first failure, because later ones may just follow from it. It does not stop
// anything: the caller has to return false itself.
bool DemoStory::Check(bool ok, const std::string& what) {
  if (!ok && failure_.empty())
    failure_ = "step " + std::to_string(step_) + " (" + stepTitle_ + "): " + what;
  return ok;
}

// The call has already run when this prints its result. The comparison is exact, so another
// success code than the expected one fails as well.
bool DemoStory::ExpectResult(const std::string& call, HRESULT result, HRESULT expected) {
  Show(call, ResultName(result));
  return Check(result == expected, call + " answered " + ResultName(result) + ", expected " +
                                       ResultName(expected));
}

// Must come before the call that provokes the lines, and after the tap's quota is set. With a
// quota of 8, 11 lines are announced as "the first 8 shown, the rest counted".
void DemoStory::Announce(const char* message, std::size_t lines, const std::string& why) {
  const std::string count = lines == 1 ? "one trace line" : std::to_string(lines) + " trace lines";
  const std::string shown = lines > tap_.Quota() ? " (the first " + std::to_string(tap_.Quota()) +
                                                       " shown, the rest counted)"
                                                 : "";
  Flow("  ", "Next, " + count + " \"" + message + "\"" + shown + ": " + why, 4);
  tap_.Await(message, lines);
}

// Fails both ways: on lines that came without being announced and on announced lines still
// outstanding. An awaited message whose count is down to zero is fulfilled and passes over.
bool DemoStory::ExpectTraces() {
  std::string wrong;
  for (const auto& [message, lines] : tap_.Unannounced())
    wrong += " \"" + message + "\" x" + std::to_string(lines) + " unannounced;";
  for (const auto& [message, lines] : tap_.Awaited())
    if (lines > 0) wrong += " \"" + message + "\" x" + std::to_string(lines) + " announced, not come;";
  if (wrong.empty()) return true;
  // Drops the semicolon after the last entry.
  wrong.pop_back();
  return Check(false, "trace lines:" + wrong);
}

void DemoStory::Show(const std::string& what, const std::string& answer) {
  std::string line = "  " + what;
  // One blank must remain before the answer, so up to 49 characters fit: "  KorSession::Open()" is
  // 20 long and is padded to 50.
  if (line.size() + 1 > kAnswerColumn) {
    // Too long for the answer's column: `what` on lines of its own, the
    // answer on the next.
    const std::size_t indent = line.find_first_not_of(' ');
    // Flow splits its text into words and would lose the leading spaces that mark a sub-answer
    // such as "  the table", so they are passed as the line's prefix.
    Flow(std::string(indent, ' '), what, indent + 2);
    line.clear();
  }
  line.resize(kAnswerColumn, ' ');
  Flow(line, answer, kAnswerColumn);
}

// `start` marks where the prefix or indent ends. The first word goes right there without a space,
// and one too long for the width is still placed instead of leaving an empty line. Runs of blanks
// shrink to one, which is why kTracePieces does not come through here.
void DemoStory::Flow(std::string line, const std::string& text, std::size_t hang) {
  std::size_t start = line.size();
  std::istringstream words(text);
  std::string word;
  // An odd number of quotes means that a quotation is still open, so words are joined until it
  // closes: the three pieces of "\" ! DeclaredInSession\"" become one word that cannot be split
  // over two lines.
  while (words >> word) {
    // A quoted text (a trace message) stays on one line, as it is written.
    std::string more;
    while (std::count(word.begin(), word.end(), '"') % 2 != 0 && words >> more) word += ' ' + more;
    // The 1 is the space before the word, so a line may fill all 80 columns but not 81.
    if (line.size() > start && line.size() + 1 + word.size() > kWidth) {
      out_ << line << '\n';
      line.assign(hang, ' ');
      start = hang;
    }
    if (line.size() > start) line += ' ';
    line += word;
  }
  out_ << line << '\n';
}

void DemoStory::NoteHiddenTraces() {
  if (tap_.Hidden() > 0)
    out_ << "  (" << tap_.Hidden() << " more trace lines, counted and not shown)\n";
}

// The caller owns the reference in the result and must release it; null means that the object does
// not answer the interface. `object` itself must not be null.
KorITomComponent* DemoStory::ComponentOf(KorBaseUnknown* object) {
  void* out = nullptr;
  if (FAILED(object->QueryInterface(IID_KorITomComponent, &out))) return nullptr;
  return static_cast<KorITomComponent*>(static_cast<KorBaseUnknown*>(out));
}

}  // namespace kelvane_demo
