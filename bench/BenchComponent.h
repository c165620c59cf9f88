// The component every registry of the benchmarks holds: two interface
// pointers on one implementation object, counted by the runtime.
#pragma once

#include <KorITomComponent.h>

#include <cstddef>
#include <vector>

namespace kelvane_bench {

// BenchComponent is a plain runtime object whose second interface pointer is
// a separate object forwarding everything to it, so that a lookup through
// Second() must resolve the implementation the way a real component's
// interfaces do. It does nothing else: what is measured is the registry.
class BenchComponent final : public KorITomComponent {
 public:
  // A new component with one reference for the caller, or null.
  static BenchComponent* Make() noexcept { return new BenchComponent; }

  // The two interface pointers, opaque to the optimiser: a registry knows a
  // component only through its interface, so no call through these may be
  // bound to this class at compile time, in the library or in the benchmark.
  KorITomComponent* First() noexcept { return Opaque(this); }
  KorITomComponent* Second() noexcept { return Opaque(&second_); }

 private:
  class SecondPointer final : public KorITomComponent {
   public:
    explicit SecondPointer(BenchComponent& owner) noexcept : owner_(owner) {}
    using KorBaseUnknown::QueryInterface;
    HRESULT QueryInterface(const IID& iid, void** out) override {
      return owner_.QueryInterface(iid, out);
    }
    ULONG AddRef() override { return owner_.AddRef(); }
    ULONG Release() override { return owner_.Release(); }
    KorBaseUnknown* GetImpl(int flag) const override { return owner_.GetImpl(flag); }
    int IsNull() const override { return owner_.IsNull(); }

   private:
    BenchComponent& owner_;
  };

  BenchComponent() noexcept : second_(*this) {}

  static KorITomComponent* Opaque(KorITomComponent* pointer) noexcept {
    asm("" : "+r"(pointer));
    return pointer;
  }
  ~BenchComponent() override = default;

  SecondPointer second_;
};

// N components, made in a row (so in address order, as an assembly's parts
// are when it is loaded), each holding the one reference of this set.
class ComponentSet {
 public:
  explicit ComponentSet(std::size_t count) {
    components_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      BenchComponent* component = BenchComponent::Make();
      if (component == nullptr) break;
      components_.push_back(component);
    }
  }
  ~ComponentSet() {
    for (BenchComponent* component : components_) component->Release();
  }
  ComponentSet(const ComponentSet&) = delete;
  ComponentSet& operator=(const ComponentSet&) = delete;

  std::size_t size() const noexcept { return components_.size(); }
  BenchComponent& operator[](std::size_t i) const noexcept { return *components_[i]; }

 private:
  std::vector<BenchComponent*> components_;
};

}  // namespace kelvane_bench
