// Internal: the cell, the session table's record of one component.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <typeinfo>

#include "AttachmentRing.h"
#include "KeepAlive.h"
#include "KorITomComponent.h"
#include "KorTomComponentId.h"
#include "KorTomComponentIdGlue.h"
#include "KorTomDiagnostics.h"

class CellSearch;
class Kelvane;

// TomCell holds one counted reference on its component and the heads of two
// attachment rings: identifiers and glues. Its life is separate from the
// component's stay in the table: killing a cell takes it out of the table and
// drops the component at once, but the cell lives on while any identifier or
// glue is attached, so that every identifier stays a valid object. A created
// or killed cell deletes itself when its last attachment leaves; a declared
// cell stays in the table until it is killed.
//
// The flags word: bits 0-1 the life state as a signed two-bit field (0
// created, 1 declared, -1 killed; 2 never occurs), bit 4 inserted in the
// table's hash table, bit 8 left it, bit 16 in its destructor, leaving the
// hash table. The cell is in the hash table exactly when (flags & 12) == 4.
// It is never copied.
class TomCell {
 public:
  static constexpr std::uint16_t kLifeBits = 3;
  static constexpr std::uint16_t kInserted = 4;
  static constexpr std::uint16_t kLeft = 8;
  static constexpr std::uint16_t kDying = 16;
  // In pins_: a deletion waits for the last unpin.
  static constexpr std::uint32_t kDeletePending = 0x80000000u;

  // Takes one reference on a non-null component.
  TomCell(KorITomComponent* component, Kelvane* table) noexcept
      : firstIdentifier_(nullptr),
        firstGlue_(nullptr),
        flags_(0),
        pins_(0),
        component_(nullptr),
        table_(table),
        outerPending_(nullptr) {
    if (component != nullptr) {
      component->AddRef();
      component_ = component;
    }
  }
  TomCell(const TomCell&) = delete;
  TomCell& operator=(const TomCell&) = delete;
  virtual ~TomCell();

  // Deletes the cell when it has no identifier, no glue and no pin and is not
  // declared. Called by the rings when the last identifier or glue leaves,
  // and when the last pin goes.
  virtual void ReleaseIfUnused() = 0;

  // A pin keeps the cell in existence while an operation uses it across a
  // call out, whoever else lets go of it meanwhile; taken through KeepAlive.
  // A deletion asked for while the cell is pinned is put off to the last
  // unpin, which asks again.
  void Pin() noexcept { ++pins_; }
  void Unpin() {
    assert((pins_ & ~kDeletePending) != 0 && "a cell is unpinned only as often as it was pinned");
    // Nothing left: the common case, one pin and no deletion asked for.
    if (--pins_ != 0) UnpinWithHoldsLeft();
  }

  // Gives a cell made without a component (for a registration that must be
  // findable before the reference is taken) its component and takes one
  // reference on it. The field is set first: a kill during the AddRef then
  // drops the reference being taken.
  void TakeComponent(KorITomComponent* component) {
    assert(component_ == nullptr && LifeState() == 0);
    component_ = component;
    component->AddRef();
  }

  // Declared cells only: the cell becomes killed, leaves the hash table and
  // releases its component. It is pinned through the kill, so a call out that
  // drops its last attachment deletes it only once the kill is done, and may
  // then: the caller must hold the cell to use it afterwards. Inline: every
  // withdrawal and every emptied cell goes through it.
  void KillCell() {
    if (LifeState() != 1) return;
    // The removal asks the component for its hash and the release may run its
    // destructor: either may drop this cell's last attachment.
    const KeepAlive<TomCell> protectThis(*this);
    KillPinned();
  }
  // KillPinned of a declared cell in the hash table, for the emptying of its
  // table while no other operation uses it: no search can be comparing with
  // the component, which is released at once.
  void KillInEmptying();
  // KillCell of a declared cell that the caller pins through the kill. The
  // release of the component is put off while an operation uses the table
  // (Kelvane::ReleaseComponent).
  void KillPinned() {
    assert(LifeState() == 1 && pins_ != 0 && "a declared cell, pinned by the caller");
    if (IsInHashTable()) {
      if (__builtin_expect(LeaveHashTable(kLifeBits), 0)) {
        PutOffKilledComponent();
      } else {
        DropDeclaredComponent();
      }
    } else {
      flags_ = static_cast<std::uint16_t>(flags_ | kLifeBits);
      ReleaseKilledComponent();
    }
  }
  // S_OK and, when out is given, the component with one new reference in
  // *out; E_FAIL, with *out null, without a component or implementation, and
  // for a dead component, which kills the cell. `asker` is the identifier
  // asking, attached to this cell, and holds it. GetImpl and IsNull may
  // withdraw the cell or move `asker` away: a cell that `asker` no longer
  // designates may be gone, and the get-back answers E_FAIL without touching
  // it again; one that has lost its component meanwhile answers E_FAIL too.
  // Nothing is written to the cell, whose cache line stays clean. The
  // reference taken is on the pointer handed out, whatever its AddRef does.
  // *out is written once, with the answer. Inline: handing a component back
  // is hot.
  HRESULT GetComponent(const KorTomComponentId& asker, KorITomComponent** out);
  // A get-back's answer for a dead component: the kill, then NoComponent.
  // Rare, and kept out of the get-back's frame.
  [[gnu::noinline, gnu::cold]] HRESULT KillAsDead(KorITomComponent** out);
  // The answer of a get-back that gives no component: E_FAIL, *out null.
  static HRESULT NoComponent(KorITomComponent** out) noexcept {
    if (out != nullptr) *out = nullptr;
    return E_FAIL;
  }
  // value := the value of the first glue matching iid, or null. S_OK when a
  // glue matched, else E_FAIL.
  HRESULT SearchGlue(const IID& iid, void*& value) const;
  // Glues, then the light interface KorTomCell (a new withdrawal agent), then
  // the component. A null out only asks whether the interface is answered.
  // `asker` is the identifier asking, attached to this cell: it holds the cell
  // while an agent is made and glued to it, which calls nothing out. The
  // value or component is read once, and the pointer counted is the pointer
  // handed out; nothing of the cell is read after the call out.
  HRESULT QueryInterface(const KorTomComponentId& asker, const IID& iid, void** out);
  // The value of the glue that answers a query for `iid`, or null: the first
  // glue for the IID, when it has one.
  void* GluedAnswer(const IID& iid) const noexcept {
    const KorTomComponentIdGlue* glue = FindGlue(iid);
    return glue != nullptr ? glue->value_ : nullptr;
  }

  // The hash key of a component: the address of its implementation object
  // shifted right by 5 and cut to 32 bits; 0 for none. Inline: every lookup
  // hashes once.
  static unsigned KeyHash(const KorITomComponent* component) {
    if (component == nullptr) return 0;
    const auto address = reinterpret_cast<std::uintptr_t>(component->GetImpl(0));
    return static_cast<unsigned>(static_cast<std::uint64_t>(address) >> 5);
  }

  // 0 created, 1 declared, -1 killed.
  int LifeState() const noexcept {
    const int bits = flags_ & kLifeBits;
    return bits >= 2 ? bits - 4 : bits;
  }
  // LifeState() == 1, read as the one bit pattern.
  bool IsDeclared() const noexcept { return (flags_ & kLifeBits) == 1; }
  bool IsInHashTable() const noexcept { return (flags_ & (kInserted | kLeft)) == kInserted; }
  // IsDeclared() && IsInHashTable(), read as the one bit pattern.
  bool IsDeclaredInHashTable() const noexcept {
    return (flags_ & (kLifeBits | kInserted | kLeft)) == (kInserted | 1);
  }
  // In its destructor, leaving the hash table: already on its way out.
  bool IsDying() const noexcept { return (flags_ & kDying) != 0; }
  std::uint16_t Flags() const noexcept { return flags_; }
  KorITomComponent* Component() const noexcept { return component_; }
  Kelvane* Table() const noexcept { return table_; }
  const KorTomComponentId* FirstIdentifier() const noexcept { return firstIdentifier_; }
  const KorTomComponentIdGlue* FirstGlue() const noexcept { return firstGlue_; }
#ifdef KELVANE_DIAGNOSTICS
  KorTomDiagnostics::CellRecord& Record() noexcept { return record_; }
#endif

 private:
  friend class Kelvane;  // marks insertion, declaration and leaving
  friend class CellSearch;  // walks the registrations' cells (outerPending_)
  friend struct KorTomIdentifierRing;
  friend struct KorTomGlueRing;

  // A cell goes into the hash table once, fresh from its registration.
  void MarkInserted() noexcept {
    assert((flags_ & (kInserted | kLeft)) == 0);
    flags_ = static_cast<std::uint16_t>(flags_ | kInserted);
  }
  // Created or declared cells only: a killed cell is never declared again.
  void MarkDeclared() noexcept {
    assert(LifeState() >= 0);
    flags_ = static_cast<std::uint16_t>(flags_ | 1u);
  }
  void MarkLeft() noexcept { flags_ = static_cast<std::uint16_t>(flags_ | kInserted | kLeft); }
  // Asks the table to forget a cell still in its hash table, first adding
  // `marks` to the flags (the kill's life bits, or kDying), which the table's
  // removal then finds set. One store marks the cell killed and as having
  // left. True when the release of the component must wait for the table's
  // last scope (Kelvane::TakeOut).
  bool LeaveHashTable(std::uint16_t marks);
  // The release of a killed cell's component outside the hash table's
  // removal: through the table, which puts it off while an operation uses it.
  [[gnu::noinline]] void ReleaseKilledComponent();
  // The release of a killed cell's component, put off to the end of the
  // table's last scope.
  [[gnu::noinline, gnu::cold]] void PutOffKilledComponent();
  // The rest of Unpin when pins or a put-off deletion are left: the deletion
  // is asked for again after the last unpin.
  [[gnu::noinline]] void UnpinWithHoldsLeft();
  // DropComponent of a cell just killed from declared: a declared cell holds
  // its component, and no one else drops it from a killed cell, so it is
  // released without a test.
  void DropDeclaredComponent() {
    KorITomComponent* const component = component_;
    assert(component != nullptr && "a declared cell holds its component");
    component_ = nullptr;
    component->Release();
  }
  // Clears the component field before releasing: the release may end this cell.
  void DropComponent() {
    if (KorITomComponent* component = component_) {
      component_ = nullptr;
      component->Release();
    }
  }
  const KorTomComponentIdGlue* FindGlue(const IID& iid) const noexcept;

  KorTomComponentId* firstIdentifier_;
  KorTomComponentIdGlue* firstGlue_;
  std::uint16_t flags_;
  std::uint32_t pins_;  // KeepAlive holds; in the padding before component_
  KorITomComponent* component_;
  Kelvane* table_;
  // While the cell's own registration is under way, the cell of the
  // registration it nests in (Kelvane::PendingCell); read at no other time.
  // The field fits in the slack of the cell's heap block.
  TomCell* outerPending_;
#ifdef KELVANE_DIAGNOSTICS
  KorTomDiagnostics::CellRecord record_{*this};
#endif
};

// The cell of the session table; its storage comes from the C heap.
class TomCell_InSession final : public TomCell {
 public:
  TomCell_InSession(KorITomComponent* component, Kelvane* table) noexcept
      : TomCell(component, table) {}
  ~TomCell_InSession() override = default;

  void ReleaseIfUnused() override;

  // `cell` as the cell of the session table, which is the only kind the
  // library makes: the rings' empty-ring action then binds ReleaseIfUnused
  // without a virtual dispatch.
  static TomCell_InSession& Of(TomCell& cell) noexcept {
    assert(typeid(cell) == typeid(TomCell_InSession) && "the library makes no other cell");
    return static_cast<TomCell_InSession&>(cell);
  }

  static void* operator new(std::size_t size) noexcept { return std::malloc(size); }
  static void operator delete(void* storage) noexcept { std::free(storage); }
};

// Reads the cell an identifier designates, for the library's own classes.
struct KorTomIdentifierCell {
  static TomCell* Of(const KorTomComponentId& id) noexcept { return id.cell_; }
};

inline HRESULT TomCell::GetComponent(const KorTomComponentId& asker, KorITomComponent** out) {
  if (component_ == nullptr) return NoComponent(out);
  KorBaseUnknown* const impl = component_->GetImpl(0);
  if (KorTomIdentifierCell::Of(asker) != this || impl == nullptr || component_ == nullptr)
    return NoComponent(out);
  const int dead = impl->IsNull();
  const bool moved = KorTomIdentifierCell::Of(asker) != this;
  // One test on the way out for both: it also spares the answer a register
  // kept across the AddRef below.
  if (__builtin_expect(moved | (dead != 0), 0)) return moved ? NoComponent(out) : KillAsDead(out);
  KorITomComponent* const component = component_;
  if (component == nullptr) return NoComponent(out);
  if (out != nullptr) {
    *out = component;
    component->AddRef();
  }
  return S_OK;
}

// The ring of identifiers on a cell.
struct KorTomIdentifierRing {
  using Element = KorTomComponentId;
  using Owner = TomCell;
  static Owner*& OwnerOf(Element& e) noexcept { return e.cell_; }
  static Element*& Next(Element& e) noexcept { return e.next_; }
  static Element*& Previous(Element& e) noexcept { return e.previous_; }
  static Element*& Head(Owner& o) noexcept { return o.firstIdentifier_; }
  // A cell in its destructor is already going: whatever empties its rings
  // from the calls out of its leaving (through the identifier that is
  // leaving, which still names it) leaves it alone.
  static void OnEmpty(Owner& o) {
    if (!o.IsDying()) TomCell_InSession::Of(o).ReleaseIfUnused();
  }
  static const char* File() noexcept { return "KorTomComponentId"; }
  static constexpr bool kMostlyAlone = false;  // a looked-up identifier joins a declared one
};
using IdentifierRing = AttachmentRing<KorTomIdentifierRing>;

// The ring of glues on a cell.
struct KorTomGlueRing {
  using Element = KorTomComponentIdGlue;
  using Owner = TomCell;
  static Owner*& OwnerOf(Element& e) noexcept { return e.cell_; }
  static Element*& Next(Element& e) noexcept { return e.next_; }
  static Element*& Previous(Element& e) noexcept { return e.previous_; }
  static Element*& Head(Owner& o) noexcept { return o.firstGlue_; }
  // As for identifiers: a cell in its destructor is left alone.
  static void OnEmpty(Owner& o) {
    if (!o.IsDying()) TomCell_InSession::Of(o).ReleaseIfUnused();
  }
  static const char* File() noexcept { return "KorTomComponentIdGlue"; }
  static constexpr bool kMostlyAlone = true;  // a cell mostly holds its agent's glue alone
  // Gives a detached glue of the library's own its IID and value.
  static void Label(Element& e, const IID& iid, void* value) noexcept {
    e.iid_ = &iid;
    e.value_ = value;
  }
};
using GlueRing = AttachmentRing<KorTomGlueRing>;
