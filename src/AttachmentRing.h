// Internal: the attachment ring, a circular doubly linked list by which
// elements attach to an owner that is told when its last element leaves.
//
// The library has three rings: identifiers on a cell, glues on a cell, and
// table handles on a table object. All three run this one algorithm; a ring is
// described by a traits type:
//
//   struct Ring {
//     using Element = ...;  using Owner = ...;
//     static Owner*& OwnerOf(Element&);   static Element*& Head(Owner&);
//     static Element*& Next(Element&);    static Element*& Previous(Element&);
//     static void OnEmpty(Owner&);        // the owner's empty-ring action
//     static const char* File();          // reporting file of its traces
//     static constexpr bool kMostlyAlone; // leaves test the lone element first
//   };
//
// Invariants: a detached element has owner, next and previous null; an
// attached one has all three set, and following next from the owner's head
// visits every element once in the order of attachment (new elements go in at
// the tail). A broken ring (a missing link or head) is reported, never
// repaired: "Already Handled", "ItfPrev", "ItfFirst". A report names the
// ring's file and gives the line of its own site in this header.
#pragma once

#include <KorTypes.h>

#include <cassert>

#include "KorTomReport.h"

template <class Ring>
struct AttachmentRing {
  using Element = typename Ring::Element;
  using Owner = typename Ring::Owner;

  // Attaches `element` to `owner`, leaving its old owner first (which is told
  // when its ring empties, and may end: nothing of it is touched afterwards).
  static HRESULT Attach(Element& element, Owner& owner) {
    if (Ring::OwnerOf(element) == &owner) return S_OK;
    return Join(element, owner);
  }

  // Attaches an element known to be detached: Attach without the look at an
  // old owner.
  static HRESULT AttachDetached(Element& element, Owner& owner) {
    assert(Ring::OwnerOf(element) == nullptr && "only a detached element");
    return Link(element, owner);
  }

  // Attaches an element being made whose links hold nothing yet, so that a
  // lookup that finds its owner writes them once: the attach writes them
  // all, and a broken ring (reported) leaves them detached.
  static HRESULT AttachFresh(Element& element, Owner& owner) { return Link(element, owner); }

  // Writes the links of an element being made, or of one taken off by
  // force, as detached.
  static void MakeDetached(Element& element) noexcept {
    Ring::OwnerOf(element) = nullptr;
    Ring::Next(element) = nullptr;
    Ring::Previous(element) = nullptr;
  }

  // Detaches `element`; when that empties the ring the owner is told, and may
  // end. The element still names the owner while it is told.
  static HRESULT Detach(Element& element) { return Leave(element, true); }

  // Detaches `element` without telling the owner, for an owner that is going
  // away or emptying itself.
  static HRESULT DetachQuietly(Element& element) { return Leave(element, false); }

  // The exported ring operations' form: Attach to `owner`, or, when it is
  // null, Detach (notify non-zero) or DetachQuietly.
  static HRESULT Set(Element& element, Owner* owner, short notify) {
    if (owner != nullptr) return Attach(element, *owner);
    return Leave(element, notify != 0);
  }

  // Takes an element off its owner without following its links, for teardown
  // loops that must make progress even on a broken ring: the owner's head
  // moves past the element, and the element ends detached.
  static void ForceDetach(Element& element) {
    if (Owner* owner = Ring::OwnerOf(element)) {
      Element*& head = Ring::Head(*owner);
      if (head == &element) {
        Element* next = Ring::Next(element);
        head = (next != nullptr && next != &element) ? next : nullptr;
      }
    }
    MakeDetached(element);
  }

 private:
  static HRESULT Join(Element& element, Owner& owner) {
    if (Ring::OwnerOf(element) != nullptr) {
      // The old owner must hear of it.
      Leave(element, true);
      if (Ring::OwnerOf(element) != nullptr)
        return KOR_TOM_REPORT(KorTomDebugFct, "Already Handled", Ring::File());
    }
    return Link(element, owner);
  }

  // Links a detached element, or one whose links hold nothing yet, in at the
  // tail of `owner`'s ring; it reads none of the element's links.
  static HRESULT Link(Element& element, Owner& owner) {
    Element*& head = Ring::Head(owner);
    if (head == nullptr) {
      Ring::Next(element) = &element;
      Ring::Previous(element) = &element;
      head = &element;
      Ring::OwnerOf(element) = &owner;
      return S_OK;
    }
    // Copied: the stores through the links below could be the head, as far
    // as the compiler knows, which would read it again after each.
    Element* const first = head;
    Element* const tail = Ring::Previous(*first);
    if (tail == nullptr) {
      MakeDetached(element);
      return KOR_TOM_REPORT(KorTomDebugFct, "ItfPrev", Ring::File());
    }
    Ring::Next(*tail) = &element;
    Ring::Next(element) = first;
    Ring::Previous(element) = tail;
    Ring::Previous(*first) = &element;
    Ring::OwnerOf(element) = &owner;
    return S_OK;
  }

  static HRESULT Leave(Element& element, bool notify) {
    Owner* owner = Ring::OwnerOf(element);
    if (owner == nullptr) return S_OK;
    Element* next = Ring::Next(element);
    Element* previous = Ring::Previous(element);
    Element*& head = Ring::Head(*owner);
    // Alone in an intact ring: the ring empties, with nothing to report. The
    // test comes first only where it mostly holds: elsewhere it would cost
    // every other leave a compare.
    if constexpr (Ring::kMostlyAlone) {
      if (next == &element && previous == &element && head == &element) {
        head = nullptr;
        Ring::Next(element) = nullptr;
        Ring::Previous(element) = nullptr;
        if (notify) Ring::OnEmpty(*owner);
        Ring::OwnerOf(element) = nullptr;
        return S_OK;
      }
    }
    if (next == nullptr || previous == nullptr)
      return KOR_TOM_REPORT(KorTomDebugFct, "ItfPrev", Ring::File());
    if (head == nullptr) return KOR_TOM_REPORT(KorTomDebugFct, "ItfFirst", Ring::File());
    bool emptied = false;
    if (head == &element) {
      head = next;
      if (next == &element) {
        head = nullptr;
        emptied = true;
      }
    }
    if (!emptied) {
      Ring::Next(*previous) = next;
      Ring::Previous(*next) = previous;
    }
    Ring::Next(element) = nullptr;
    Ring::Previous(element) = nullptr;
    if (emptied && notify) Ring::OnEmpty(*owner);
    Ring::OwnerOf(element) = nullptr;
    return S_OK;
  }
};
