// The attachment ring algorithm, on element and owner types of the test's own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "AttachmentRing.h"
#include "support/StdoutCapture.h"
#include "support/TraceLines.h"

namespace {

using kelvane_test::Debug;
using kelvane_test::StdoutCapture;
using kelvane_test::TraceLineNumbers;
using kelvane_test::TraceLines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Owner;

struct Element {
  Owner* owner = nullptr;
  Element* next = nullptr;
  Element* previous = nullptr;
};

struct Owner {
  Element* head = nullptr;
  int emptied = 0;
  // What the detaching element named as its owner during the action.
  const Element* watched = nullptr;
  Owner* ownerSeen = nullptr;
};

// Both forms of the algorithm: with and without the lone element's test first.
template <bool MostlyAlone>
struct TestRing {
  using Element = ::Element;
  using Owner = ::Owner;
  static Owner*& OwnerOf(Element& e) { return e.owner; }
  static Element*& Next(Element& e) { return e.next; }
  static Element*& Previous(Element& e) { return e.previous; }
  static Element*& Head(Owner& o) { return o.head; }
  static void OnEmpty(Owner& o) {
    ++o.emptied;
    if (o.watched != nullptr) o.ownerSeen = o.watched->owner;
  }
  static const char* File() { return "TestRing"; }
  static constexpr bool kMostlyAlone = MostlyAlone;
};

template <class Traits>
class AttachmentRingTest : public ::testing::Test {};
using RingForms = ::testing::Types<TestRing<false>, TestRing<true>>;
// Numbered, as ctest's discovery expects; ctest names each case by its type.
struct RingFormNumber {
  template <class Traits>
  static std::string GetName(int index) {
    return std::to_string(index);
  }
};
TYPED_TEST_SUITE(AttachmentRingTest, RingForms, RingFormNumber);

// The elements of `owner` read from the head along next, checking that
// previous runs the same ring backwards.
std::vector<Element*> Read(Owner& owner) {
  std::vector<Element*> order;
  Element* e = owner.head;
  if (e == nullptr) return order;
  do {
    EXPECT_EQ(e->owner, &owner);
    EXPECT_EQ(e->next->previous, e);
    order.push_back(e);
    e = e->next;
  } while (e != owner.head && order.size() < 100);
  return order;
}

// The lines of a source file, empty when it cannot be read.
std::vector<std::string> SourceLines(const char* path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_FALSE(lines.empty()) << "cannot read " << path;
  return lines;
}

void ExpectDetached(const Element& e) {
  EXPECT_EQ(e.owner, nullptr);
  EXPECT_EQ(e.next, nullptr);
  EXPECT_EQ(e.previous, nullptr);
}

TYPED_TEST(AttachmentRingTest, KeepsTheOrderOfAttachmentAndMovesTheHead) {
  using Ring = AttachmentRing<TypeParam>;
  Owner owner;
  Element a, b, c;
  for (Element* e : {&a, &b, &c}) EXPECT_EQ(Ring::Set(*e, &owner, 1), S_OK);
  EXPECT_EQ(owner.head, &a);
  EXPECT_THAT(Read(owner), ElementsAre(&a, &b, &c));

  EXPECT_EQ(Ring::Set(a, nullptr, 1), S_OK);
  ExpectDetached(a);
  EXPECT_EQ(owner.head, &b);
  EXPECT_THAT(Read(owner), ElementsAre(&b, &c));

  EXPECT_EQ(Ring::Set(c, nullptr, 1), S_OK);
  EXPECT_EQ(b.next, &b);
  EXPECT_EQ(b.previous, &b);
  EXPECT_EQ(owner.emptied, 0);
}

TYPED_TEST(AttachmentRingTest, TellsTheOwnerOnceWhenItsLastElementLeaves) {
  using Ring = AttachmentRing<TypeParam>;
  Owner owner;
  Element a, b;
  Ring::Set(a, &owner, 1);
  Ring::Set(b, &owner, 1);
  Ring::Set(a, nullptr, 1);
  owner.watched = &b;
  EXPECT_EQ(Ring::Set(b, nullptr, 1), S_OK);
  EXPECT_EQ(owner.emptied, 1);
  EXPECT_EQ(owner.ownerSeen, &owner) << "the element still names its owner during the action";
  EXPECT_EQ(owner.head, nullptr);
  ExpectDetached(b);

  // Without notification, and for an element already detached, nobody is told.
  Ring::Set(a, &owner, 1);
  EXPECT_EQ(Ring::Set(a, nullptr, 0), S_OK);
  EXPECT_EQ(Ring::Set(a, nullptr, 1), S_OK);
  EXPECT_EQ(owner.emptied, 1);
}

TYPED_TEST(AttachmentRingTest, MovingLeavesTheOldOwnerFirstWhateverNotifySays) {
  using Ring = AttachmentRing<TypeParam>;
  Owner first, second;
  Element existing, moving;
  Ring::Set(existing, &second, 1);
  Ring::Set(moving, &first, 1);
  EXPECT_EQ(Ring::Set(moving, &second, 0), S_OK);
  EXPECT_EQ(first.emptied, 1);
  EXPECT_EQ(first.head, nullptr);
  EXPECT_THAT(Read(second), ElementsAre(&existing, &moving));
  // Attaching to the owner it already has changes nothing.
  EXPECT_EQ(Ring::Set(moving, &second, 1), S_OK);
  EXPECT_THAT(Read(second), ElementsAre(&existing, &moving));
}

TYPED_TEST(AttachmentRingTest, ReportsABrokenRingAndLeavesTheStateOfItsFailureTable) {
  using Ring = AttachmentRing<TypeParam>;
  StdoutCapture capture;
  {
    // Attaching to an owner whose head has no previous: stays detached.
    Owner owner;
    Element head, e;
    Ring::Set(head, &owner, 1);
    head.previous = nullptr;
    EXPECT_EQ(Ring::Set(e, &owner, 1), E_FAIL);
    ExpectDetached(e);
    EXPECT_EQ(owner.head, &head);
  }
  {
    // Detaching an element without a next: nothing changes.
    Owner owner;
    Element e;
    Ring::Set(e, &owner, 1);
    e.next = nullptr;
    EXPECT_EQ(Ring::Set(e, nullptr, 1), E_FAIL);
    EXPECT_EQ(e.owner, &owner);
    EXPECT_EQ(owner.head, &e);
    EXPECT_EQ(owner.emptied, 0);
  }
  {
    // Detaching from an owner that has no head: nothing changes.
    Owner owner;
    Element e;
    Ring::Set(e, &owner, 1);
    owner.head = nullptr;
    EXPECT_EQ(Ring::Set(e, nullptr, 1), E_FAIL);
    EXPECT_EQ(e.owner, &owner);
    EXPECT_EQ(e.next, &e);
  }
  {
    // Moving an element whose detachment fails: it stays on its old owner,
    // and the detachment's own message comes first.
    Owner old, target;
    Element e;
    Ring::Set(e, &old, 1);
    e.previous = nullptr;
    EXPECT_EQ(Ring::Set(e, &target, 1), E_FAIL);
    EXPECT_EQ(e.owner, &old);
    EXPECT_EQ(target.head, nullptr);
  }
  EXPECT_THAT(TraceLines(capture.Text()),
              ElementsAre(Debug("ItfPrev", "TestRing"), Debug("ItfPrev", "TestRing"),
                          Debug("ItfFirst", "TestRing"), Debug("ItfPrev", "TestRing"),
                          Debug("Already Handled", "TestRing")));

  // Each report gives the line of its own site in the ring's source: the line
  // that names its message. The two "ItfPrev" sites (attaching, detaching)
  // give different lines; the detachments of the second and fourth case share one.
  const std::vector<long> lines = TraceLineNumbers(capture.Text());
  ASSERT_EQ(lines.size(), 5u);
  const std::vector<std::string> source = SourceLines(KELVANE_RING_SOURCE);
  const char* const messages[] = {"ItfPrev", "ItfPrev", "ItfFirst", "ItfPrev", "Already Handled"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_GE(lines[i], 1) << messages[i];
    ASSERT_LE(lines[i], static_cast<long>(source.size())) << messages[i];
    EXPECT_THAT(source[lines[i] - 1], HasSubstr('"' + std::string(messages[i]) + '"'))
        << "line " << lines[i] << " of the ring's source";
  }
  EXPECT_NE(lines[0], lines[1]);
  EXPECT_EQ(lines[1], lines[3]);
}

// An element being made, whose links hold leftovers of whatever was there
// before: the fresh attach writes every link, and on a broken ring leaves
// them detached, for its destruction to follow.
TYPED_TEST(AttachmentRingTest, AFreshElementHasEveryLinkWritten) {
  using Ring = AttachmentRing<TypeParam>;
  Owner other;
  Element leftover;
  const auto stale = [&](Element& e) {
    e.owner = &other;
    e.next = &leftover;
    e.previous = &leftover;
  };
  Owner owner;
  Element head, fresh;
  Ring::Set(head, &owner, 1);
  stale(fresh);
  EXPECT_EQ(Ring::AttachFresh(fresh, owner), S_OK);
  EXPECT_THAT(Read(owner), ElementsAre(&head, &fresh));
  EXPECT_EQ(fresh.owner, &owner);
  EXPECT_EQ(fresh.previous, &head);

  StdoutCapture capture;
  Owner broken;
  Element brokenHead, refused;
  Ring::Set(brokenHead, &broken, 1);
  brokenHead.previous = nullptr;
  stale(refused);
  EXPECT_EQ(Ring::AttachFresh(refused, broken), E_FAIL);
  ExpectDetached(refused);
  EXPECT_EQ(broken.head, &brokenHead);
  EXPECT_THAT(TraceLines(capture.Text()), ElementsAre(Debug("ItfPrev", "TestRing")));
}

TYPED_TEST(AttachmentRingTest, ForceDetachMakesProgressOnABrokenRing) {
  using Ring = AttachmentRing<TypeParam>;
  Owner owner;
  Element a, b;
  Ring::Set(a, &owner, 1);
  Ring::Set(b, &owner, 1);
  a.previous = nullptr;  // broken: an ordinary detach of a would fail
  Ring::ForceDetach(a);
  ExpectDetached(a);
  EXPECT_EQ(owner.head, &b);
  b.next = nullptr;
  Ring::ForceDetach(b);
  ExpectDetached(b);
  EXPECT_EQ(owner.head, nullptr);
  EXPECT_EQ(owner.emptied, 0);
}

TYPED_TEST(AttachmentRingTest, AHealthyRingWritesNothing) {
  using Ring = AttachmentRing<TypeParam>;
  StdoutCapture capture;
  Owner owner;
  Element a, b;
  Ring::Set(a, &owner, 1);
  Ring::Set(b, &owner, 1);
  Ring::Set(a, nullptr, 1);
  Ring::Set(b, nullptr, 1);
  EXPECT_THAT(capture.Text(), IsEmpty());
}

}  // namespace
