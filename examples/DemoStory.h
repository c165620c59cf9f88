// The story that kelvane-demo tells.
#pragma once

#include <KorHostObject.h>
#include <KorSession.h>
#include <KorTomComponentId.h>
#include <KorTomComponentIdGlue.h>
#include <KorTomInSession.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "BoughtInPart.h"
#include "PhaseMeter.h"
#include "TraceTap.h"

namespace kelvane_demo {

// {AE60D014-5106-4B00-980E-9F774DB95542}: the assembly's data object, glued
// to a product's cell.
extern const IID IID_DemoAssemblyData;

// DemoStory tells the demo's story once, on the stand-in platform: a session
// and an assembly of products that the component adapter declares, look-ups,
// a glue and queries through identifiers, a withdrawal and a deletion, and the
// end of the sessions. It prints every call with its result code by name,
// announces each trace line it provokes before the call that writes it, lets
// the library's trace lines through the tap, and checks every answer,
// including that each step wrote exactly the trace lines it announced. Its
// own lines fit in 80 columns. Run stops at the first check that fails;
// Failure() then names the step and the check. Whatever happened, the story
// releases everything it made by the time it is destroyed.
class DemoStory {
 public:
  // `products` host objects of class "ASMPRODUCT", at least 3.
  DemoStory(TraceTap& tap, std::size_t products);
  ~DemoStory();
  DemoStory(const DemoStory&) = delete;
  DemoStory& operator=(const DemoStory&) = delete;

  // True when every step gave the expected results.
  bool Run();
  const std::string& Failure() const noexcept { return failure_; }

 private:
  bool OpenAndBuild();
  bool LookUpGlueAndQuery();
  bool WithdrawAndDelete();
  bool EndTheSessions();
  void ReleaseEverything();
  void ShowFigures();

  // What the story declares, counted once for its title and its figures.
  std::string Declared() const;
  void Step(int number, const char* title);
  // Records the failure of `what` in the current step when !ok.
  bool Check(bool ok, const std::string& what);
  // Shows `call` with its result by name and checks it.
  bool ExpectResult(const std::string& call, HRESULT result, HRESULT expected);
  // Says that the next call writes `lines` trace lines with `message`, and
  // why; the tap then awaits them.
  void Announce(const char* message, std::size_t lines, const std::string& why);
  // Checks that the stretch since the tap's last Begin wrote exactly the
  // trace lines announced in it.
  bool ExpectTraces();
  // Shows `what` with `answer` (not empty) in a column to its right.
  void Show(const std::string& what, const std::string& answer);
  // Writes `text` word by word after `line`, wrapped at 80 columns, with
  // further lines indented by `hang`.
  void Flow(std::string line, const std::string& text, std::size_t hang);
  void NoteHiddenTraces();
  // The KorITomComponent interface of `object`, with one reference, or null.
  static KorITomComponent* ComponentOf(KorBaseUnknown* object);

  KorHostObject* Product(std::size_t index) const { return objects_[index]; }
  KorHostObject* Data() const { return objects_.back(); }

  TraceTap& tap_;
  std::ostream& out_;
  const std::size_t products_;
  const std::size_t objectCount_;  // the products and the data object
  int step_ = 0;
  std::string stepTitle_;
  std::string failure_;

  KorSession* first_ = nullptr;
  KorSession* second_ = nullptr;
  KorTomInSession* table_ = nullptr;
  std::vector<KorHostObject*> objects_;  // the products, then the data object
  std::vector<KorTomComponentId> ids_;   // one per object, in the same order
  BoughtInPart* part_ = nullptr;
  KorTomComponentId partId_;
  KorTomComponentIdGlue dataGlue_;
  std::vector<PhaseFigures> figures_;
};

}  // namespace kelvane_demo
