// A product that the host application models itself.
#pragma once

#include <KorITomComponent.h>

namespace kelvane_demo {

// {907D34CB-E426-41CB-B0E6-A83ABB1D8BD5}: a bought-in part seen as its
// supplier's catalogue item.
extern const IID IID_DemoSupplierItem;

// BoughtInPart is a component of the host application rather than of the
// platform: one implementation object seen through two interface pointers,
// the part itself and its supplier's catalogue item. Both lead to the same
// implementation (GetImpl(0)), so the session table gives them one cell.
// Counting is the runtime's own; the item pointer only forwards to the part.
class BoughtInPart final : public KorITomComponent {
 public:
  // A new part with one reference for the caller, or null when memory is short.
  static BoughtInPart* Make() noexcept;

  KorITomComponent* AsComponent() noexcept { return this; }
  KorITomComponent* AsSupplierItem() noexcept { return &supplierItem_; }

  using KorBaseUnknown::QueryInterface;
  // IID_IUnknown and IID_KorITomComponent answer the part, IID_DemoSupplierItem
  // its catalogue item.
  HRESULT QueryInterface(const IID& iid, void** out) override;

 private:
  // The second interface pointer: a separate object whose every operation
  // belongs to the part.
  class SupplierItem final : public KorITomComponent {
   public:
    explicit SupplierItem(BoughtInPart& part) noexcept : part_(part) {}

    using KorBaseUnknown::QueryInterface;
    HRESULT QueryInterface(const IID& iid, void** out) override {
      return part_.QueryInterface(iid, out);
    }
    ULONG AddRef() override { return part_.AddRef(); }
    ULONG Release() override { return part_.Release(); }
    KorBaseUnknown* GetImpl(int flag) const override { return part_.GetImpl(flag); }
    int IsNull() const override { return part_.IsNull(); }

   private:
    BoughtInPart& part_;
  };

  BoughtInPart() noexcept : supplierItem_(*this) {}

  SupplierItem supplierItem_;
};

}  // namespace kelvane_demo
