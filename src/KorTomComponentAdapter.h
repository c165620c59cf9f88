// Internal: the data extension that declares platform objects automatically.
#pragma once

#include <KorBaseUnknown.h>

#include "KorTomComponentIdGlue.h"

class KorMetaClass;

// KorTomComponentAdapter extends "ASMPRODUCT", "KorData", "TESTTYPE" and
// "KorTomPointODT" objects and gives them the marker interface
// KorITomComponent. On a change to component state 0 it declares its object's
// component in the current table and glues itself to the cell, moving its glue
// off the cell of an earlier declaration; on a change to state 2 it kills the
// cell it is bound to. It never fails a state change: the result is always
// the runtime's own. It is never copied.
class KorTomComponentAdapter final : public KorBaseUnknown {
 public:
  KorTomComponentAdapter(const KorTomComponentAdapter&) = delete;
  KorTomComponentAdapter& operator=(const KorTomComponentAdapter&) = delete;
  ~KorTomComponentAdapter() override;

  // The creation function handed to the runtime: a new adapter, or null.
  static KorBaseUnknown* Create();
  // The class's metaclass, made on first need with its three extra extended
  // classes.
  static KorMetaClass* ClassMeta();

  const KorMetaClass* GetMetaObject() const override;
  const char* IsA() const override;
  int IsAKindOf(const char* className) const override;
  HRESULT ChangeComponentState(ComponentState from, ComponentState to,
                               KorSysChangeComponentStateContext* context) override;

  // For tests and diagnostics: the glue that binds the adapter to its cell.
  const KorTomComponentIdGlue& Glue() const noexcept { return glue_; }

 private:
  KorTomComponentAdapter() noexcept = default;

  void Declare();
  void Withdraw();

  static KorMetaClass* metaClass_;

  KorTomComponentIdGlue glue_;
};
