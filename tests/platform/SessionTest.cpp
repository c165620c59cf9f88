// Host sessions: open, current, end.
#include <gtest/gtest.h>

#include <KorSession.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "TestModule.h"
#include "support/HostWorld.h"

namespace platform_test {
namespace {

using Sessions = kelvane_test::HostWorldTest;

// Opens and ends sessions through KorSession, then checks which session is current, what becomes
// of a session's extensions and how its class is found. The fixture ends every session before and
// after a test, so a test starts with no current session and sees only those it opens. Extensions
// are observed through the shared counter Addon::live, which the tests compare with its value at
// their start and not with zero.
TEST_F(Sessions, TheCurrentOneIsTheMostRecentStillOpen) {
  EXPECT_EQ(KorSession::GetPtrSession(), nullptr);
  KorSession* a = KorSession::Open();
  KorSession* b = KorSession::Open();
  KorSession* c = KorSession::Open();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(KorSession::GetPtrSession(), c);
  // Ending b, which is not current, must leave c current. When c ends next, the current session
  // falls back past the ended b to a.
  EXPECT_EQ(KorSession::End(b), S_OK);
  EXPECT_EQ(KorSession::GetPtrSession(), c);
  EXPECT_EQ(KorSession::End(c), S_OK);
  EXPECT_EQ(KorSession::GetPtrSession(), a);
  // An ended pointer and a null one both answer E_FAIL and must leave a open, as the successful
  // End(a) below confirms.
  EXPECT_EQ(KorSession::End(c), E_FAIL) << "no longer open";
  EXPECT_EQ(KorSession::End(nullptr), E_FAIL);
  EXPECT_EQ(KorSession::End(a), S_OK);
  EXPECT_EQ(KorSession::GetPtrSession(), nullptr);
}

// EndAll works behind the backs of the two scopes, which still hold their pointers. Ending one of
// them afterwards is therefore an ordinary failed lookup, and the destructor of `second` makes the
// same call and ignores the result.
TEST_F(Sessions, EndAllEndsEveryOpenSession) {
  kelvane_test::SessionScope first;
  kelvane_test::SessionScope second;
  ASSERT_EQ(KorSession::GetPtrSession(), second.get());
  KorSession::EndAll();
  EXPECT_EQ(KorSession::GetPtrSession(), nullptr);
  EXPECT_EQ(first.End(), E_FAIL) << "already ended";
}

// Ending a session looks it up among the open ones. Ended newest first (as
// EndAll and nested scopes do) or oldest first, 100,000 sessions must end in
// about the time they took to open, not in the quadratic time of a search
// from the wrong end (thousands of times longer at this count). The bound is
// relative to the opening, so that a slow or loaded machine, or valgrind,
// slows both sides alike.
TEST_F(Sessions, EndingManySessionsFromEitherEndTakesLinearTime) {
  using Clock = std::chrono::steady_clock;
  using Milliseconds = std::chrono::duration<double, std::milli>;
  constexpr std::size_t kSessions = 100000;
  for (const bool newestFirst : {true, false}) {
    std::vector<KorSession*> sessions;
    // Reserving first keeps the vector's reallocations out of the measured opening time, on which
    // the bound depends.
    sessions.reserve(kSessions);
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < kSessions; ++i) sessions.push_back(KorSession::Open());
    const double opening = Milliseconds(Clock::now() - start).count();
    ASSERT_EQ(KorSession::GetPtrSession(), sessions.back());
    std::size_t ended = 0;
    const Clock::time_point endStart = Clock::now();
    if (newestFirst) {
      KorSession::EndAll();
      // The count is simply assigned in this round, so the null current session checked below is
      // what shows that EndAll left nothing open.
      ended = kSessions;
    } else {
      // Only S_OK counts, so a single session that fails to end gives 99,999 and fails the
      // comparison below.
      for (KorSession* session : sessions) ended += KorSession::End(session) == S_OK ? 1 : 0;
    }
    const double ending = Milliseconds(Clock::now() - endStart).count();
    EXPECT_EQ(ended, kSessions);
    EXPECT_EQ(KorSession::GetPtrSession(), nullptr);
    // If opening took 40 ms, ending may take up to 20 * 40 + 50 = 850 ms. The constant 50 keeps
    // the bound usable when opening is measured as almost nothing.
    EXPECT_LT(ending, 20 * opening + 50) << (newestFirst ? "newest first: " : "oldest first: ")
                                         << ending << " ms to end, " << opening << " ms to open";
  }
}

// With a, b, c and d open, c and then b are removed from between the others. Ending d must then
// make a current, across the gap that both left.
TEST_F(Sessions, EndingASessionFromTheMiddleLeavesTheOthersOpen) {
  KorSession* a = KorSession::Open();
  KorSession* b = KorSession::Open();
  KorSession* c = KorSession::Open();
  KorSession* d = KorSession::Open();
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(KorSession::End(c), S_OK);
  EXPECT_EQ(KorSession::End(c), E_FAIL) << "no longer open";
  EXPECT_EQ(KorSession::End(b), S_OK);
  EXPECT_EQ(KorSession::GetPtrSession(), d);
  EXPECT_EQ(KorSession::End(d), S_OK);
  EXPECT_EQ(KorSession::GetPtrSession(), a);
  EXPECT_EQ(KorSession::End(a), S_OK);
  EXPECT_EQ(KorSession::GetPtrSession(), nullptr);
}

TEST_F(Sessions, EndingASessionEndsItAndItsExtensions) {
  const int addons = Addon::live;
  kelvane_test::SessionScope scope;
  ASSERT_NE(scope.get(), nullptr);
  ITestExtra* extra = Query<ITestExtra>(scope.get());
  ASSERT_NE(extra, nullptr);
  // One reference dates from Open and the other is held through the queried interface.
  EXPECT_EQ(scope.get()->RefCount(), 2u);
  extra->Release();
  // Releasing the interface does not destroy the Addon that the query created: it stays with the
  // session until the session ends.
  EXPECT_EQ(Addon::live, addons + 1);
  EXPECT_EQ(scope.End(), S_OK);
  EXPECT_EQ(Addon::live, addons);
}

// The only reference left after End is the one held through `extra`. The session is no longer
// current, yet its extension still answers 7 and still leads back to the same session object.
// Releasing `extra` lets the Addon go, which brings the counter back to its starting value.
TEST_F(Sessions, AReferenceKeepsAnEndedSessionButNotCurrent) {
  const int addons = Addon::live;
  KorSession* session = KorSession::Open();
  ASSERT_NE(session, nullptr);
  ITestExtra* extra = Query<ITestExtra>(session);
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(KorSession::End(session), S_OK);
  EXPECT_EQ(KorSession::GetPtrSession(), nullptr);
  EXPECT_EQ(extra->Value(), 7);
  EXPECT_EQ(extra->GetImpl(0), session);
  extra->Release();
  EXPECT_EQ(Addon::live, addons);
}

TEST_F(Sessions, SessionsAreOfClassKorSession) {
  kelvane_test::SessionScope scope;
  ASSERT_NE(scope.get(), nullptr);
  // These checks compare pointers, so the object, the class and the lookup by name must all yield
  // the same metaobject, not equal copies.
  EXPECT_EQ(scope.get()->GetMetaObject(), KorSession::MetaObject());
  EXPECT_EQ(fct_FindMetaObject("KorSession"), KorSession::MetaObject());
  EXPECT_STREQ(scope.get()->IsA(), "KorSession");
  EXPECT_NE(scope.get()->IsAKindOf("KorBaseUnknown"), 0);
}

}  // namespace
}  // namespace platform_test
