// Host sessions: open, current, end.
#include <gtest/gtest.h>

#include <KorSession.h>

#include "TestModule.h"
#include "support/HostWorld.h"

namespace platform_test {
namespace {

using Sessions = kelvane_test::HostWorldTest;

TEST_F(Sessions, TheCurrentOneIsTheMostRecentStillOpen) {
  EXPECT_EQ(KorSession::GetPtrSession(), nullptr);
  KorSession* a = KorSession::Open();
  KorSession* b = KorSession::Open();
  KorSession* c = KorSession::Open();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(KorSession::GetPtrSession(), c);
  EXPECT_EQ(KorSession::End(b), S_OK);
  EXPECT_EQ(KorSession::GetPtrSession(), c);
  EXPECT_EQ(KorSession::End(c), S_OK);
  EXPECT_EQ(KorSession::GetPtrSession(), a);
  EXPECT_EQ(KorSession::End(c), E_FAIL) << "no longer open";
  EXPECT_EQ(KorSession::End(nullptr), E_FAIL);
  EXPECT_EQ(KorSession::End(a), S_OK);
  EXPECT_EQ(KorSession::GetPtrSession(), nullptr);
}

TEST_F(Sessions, EndAllEndsEveryOpenSession) {
  kelvane_test::SessionScope first;
  kelvane_test::SessionScope second;
  ASSERT_EQ(KorSession::GetPtrSession(), second.get());
  KorSession::EndAll();
  EXPECT_EQ(KorSession::GetPtrSession(), nullptr);
  EXPECT_EQ(first.End(), E_FAIL) << "already ended";
}

TEST_F(Sessions, EndingASessionEndsItAndItsExtensions) {
  const int addons = Addon::live;
  kelvane_test::SessionScope scope;
  ASSERT_NE(scope.get(), nullptr);
  ITestExtra* extra = Query<ITestExtra>(scope.get());
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(scope.get()->RefCount(), 2u);
  extra->Release();
  EXPECT_EQ(Addon::live, addons + 1);
  EXPECT_EQ(scope.End(), S_OK);
  EXPECT_EQ(Addon::live, addons);
}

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
  EXPECT_EQ(scope.get()->GetMetaObject(), KorSession::MetaObject());
  EXPECT_EQ(fct_FindMetaObject("KorSession"), KorSession::MetaObject());
  EXPECT_STREQ(scope.get()->IsA(), "KorSession");
  EXPECT_NE(scope.get()->IsAKindOf("KorBaseUnknown"), 0);
}

}  // namespace
}  // namespace platform_test
