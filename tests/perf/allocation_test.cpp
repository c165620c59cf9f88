// Finding a component's identifier, getting the component back and querying
// glued values allocate nothing. Every allocation of the process goes through
// the replaced malloc family and global operator new below, and is counted
// while a test arms the counter.

#include <gtest/gtest.h>

#include <KorTom.h>
#include <KorTomCell.h>
#include <KorTomComponentId.h>
#include <KorTomComponentIdGlue.h>
#include <KorTomInSession.h>

#include <cstddef>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <new>
#include <optional>
#include <vector>

#include "support/HostWorld.h"
#include "support/LibraryTest.h"

extern "C" {
// glibc's own entry points do the real work behind the replacements below; a replacement that
// called malloc itself would recurse.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* storage, std::size_t size);
void __libc_free(void* storage);
}

namespace {

// Both start as constants, so an allocation made before main finds the counter disarmed. They are
// plain variables without synchronization, so a counted stretch has to stay on one thread.
bool counting = false;
int allocations = 0;

void CountOne() noexcept {
  if (counting) ++allocations;
}

}  // namespace

// The call is counted before it is tried, so a request that fails counts as well.
extern "C" void* malloc(std::size_t size) noexcept {
  CountOne();
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
  CountOne();
  return __libc_calloc(count, size);
}
// A realloc counts as one allocation even if the block shrinks or stays in place.
extern "C" void* realloc(void* storage, std::size_t size) noexcept {
  CountOne();
  return __libc_realloc(storage, size);
}
extern "C" void free(void* storage) noexcept { __libc_free(storage); }

// Goes straight to __libc_malloc: through the malloc above, one new would count twice. A size of 0
// becomes 1, so that a null answer can mean failure and nothing else. The standard array forms
// forward here and are counted too.
void* operator new(std::size_t size) {
  CountOne();
  if (void* storage = __libc_malloc(size != 0 ? size : 1)) return storage;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  CountOne();
  return __libc_malloc(size != 0 ? size : 1);
}
// Storage from either operator new came from __libc_malloc, so both delete forms hand it to the
// matching __libc_free.
void operator delete(void* storage) noexcept { __libc_free(storage); }
void operator delete(void* storage, std::size_t) noexcept { __libc_free(storage); }

namespace kelvane_test {
namespace {

// Counts the allocations made while it lives.
class AllocationCount {
 public:
  // The counter is shared by every object of this class: a new one starts again at zero, so an
  // earlier one has to be stopped and read first.
  AllocationCount() noexcept {
    allocations = 0;
    counting = true;
  }
  ~AllocationCount() { counting = false; }
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  // The allocations so far; counting stops, so that reporting is not counted.
  int Stop() noexcept {
    counting = false;
    return allocations;
  }
};

IID kGlued[] = {
    {0xA110C001, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}},
    {0xA110C002, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}},
    {0xA110C003, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 3}},
};

// A session with its table, and components declared through their first
// interface pointer, each with its identifier and one glue per entry of kGlued.
class AllocationTest : public LibraryTest {
 protected:
  static constexpr std::size_t kComponents = 600;  // enough for shared buckets

  // A failed ASSERT leaves the rest of the members empty, and TearDown still runs; it has to cope
  // with a table_ that is null.
  void SetUp() override {
    LibraryTest::SetUp();
    session_.emplace();
    ASSERT_NE(session_->get(), nullptr);
    void* out = nullptr;
    ASSERT_EQ(KorTom::Acces(IID_KorTomInSession, &out), S_OK);
    // The void pointer is read back as a KorBaseUnknown and then cast down, so that the compiler
    // can apply any offset between the two types.
    table_ = static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(out));
    // Both vectors get their full size before the loop, 600 identifiers and 600 * 3 = 1800 glues,
    // so no handle moves once it is in use.
    ids_ = std::vector<KorTomComponentId>(kComponents);
    glues_ = std::vector<KorTomComponentIdGlue>(kComponents * std::size(kGlued));
    for (std::size_t i = 0; i < kComponents; ++i) {
      components_.emplace_back();
      ASSERT_EQ(table_->DeclareInSession(components_.back().get()->First(), ids_[i]), S_OK);
      for (std::size_t g = 0; g < std::size(kGlued); ++g)
        ASSERT_EQ(Glue(i, g).Init(ids_[i], kGlued[g], components_.back()->First()), S_OK);
    }
  }
  // Takes things down in the reverse order of their use: glues and identifiers first, then the
  // table, then the session, and the components last, since the handles refer to them.
  void TearDown() override {
    glues_.clear();
    ids_.clear();
    if (table_ != nullptr) table_->Release();
    session_.reset();
    components_.clear();
    LibraryTest::TearDown();
  }

  KorTomComponentIdGlue& Glue(std::size_t component, std::size_t glue) {
    // The glues of one component lie side by side: component 2, glue 1 is at 2 * 3 + 1 = 7.
    return glues_[component * std::size(kGlued) + glue];
  }

  std::optional<SessionScope> session_;
  KorTomInSession* table_ = nullptr;
  std::deque<ComponentRef> components_;
  std::vector<KorTomComponentId> ids_;
  std::vector<KorTomComponentIdGlue> glues_;
};

// The control for the test below: a count of zero there means something only if the counter does
// see the library's malloc and operator new.
TEST_F(AllocationTest, TheCountSeesTheLibrarysAllocations) {
  ComponentRef fresh;
  KorTomComponentId id;
  AllocationCount declaring;
  ASSERT_EQ(table_->DeclareInSession(fresh->First(), id), S_OK);
  EXPECT_GE(declaring.Stop(), 1) << "the new cell comes from malloc";

  void* agent = nullptr;
  // Arms the counter from zero again; the first count was already read by its Stop().
  AllocationCount querying;
  ASSERT_EQ(id.QueryInterface(IID_KorTomCell, &agent), S_OK);
  EXPECT_EQ(querying.Stop(), 1) << "the withdrawal agent comes from global new";
  ASSERT_NE(agent, nullptr);
  static_cast<KorTomCell*>(static_cast<IUnknown*>(agent))->Release();
}

// Results are tallied in plain integers and checked after Stop(), because a test assertion inside
// the loop could allocate and spoil the count.
TEST_F(AllocationTest, LookupGetComponentAndGlueQueriesAllocateNothing) {
  int found = 0;
  int components = 0;
  int searched = 0;
  int queried = 0;
  AllocationCount count;
  for (std::size_t i = 0; i < kComponents; ++i) {
    TestComponent* component = components_[i].get();
    // The identifier is made from the second interface pointer, while the declaration used the
    // first: equality shows that both lead to the same cell.
    const KorTomComponentId id(component->Second());
    if (id == ids_[i]) ++found;

    KorITomComponent* again = nullptr;
    if (SUCCEEDED(id.GetComponent(&again)) && again == component->First()) ++components;
    // GetComponent hands out a reference, which is given back even if the pointer was not the
    // expected one.
    if (again != nullptr) again->Release();

    for (const IID& iid : kGlued) {
      void* value = nullptr;
      // The value found by the search is compared and not released, unlike the answer of
      // QueryInterface below.
      if (SUCCEEDED(KorTomComponentIdGlueSearch(id, iid, value)) && value == component->First())
        ++searched;
      void* answer = nullptr;
      if (SUCCEEDED(id.QueryInterface(iid, &answer)) && answer == component->First()) ++queried;
      if (answer != nullptr) static_cast<IUnknown*>(answer)->Release();
      // With a null out pointer the query just asks whether the glue exists and has to answer
      // S_OK. A wrong answer takes one back from the tally, which then misses the expected 1800.
      if (id.QueryInterface(iid, nullptr) != S_OK) --queried;
    }
  }
  EXPECT_EQ(count.Stop(), 0);
  const int n = static_cast<int>(kComponents);
  const int glues = n * static_cast<int>(std::size(kGlued));
  EXPECT_EQ(found, n);
  EXPECT_EQ(components, n);
  EXPECT_EQ(searched, glues);
  EXPECT_EQ(queried, glues);
}

}  // namespace
}  // namespace kelvane_test
