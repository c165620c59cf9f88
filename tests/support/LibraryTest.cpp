#include "support/LibraryTest.h"

#include <KorSession.h>

#include "support/LibraryGlobals.h"

namespace kelvane_test {

bool TableDesignated() { return LibraryCurrentTable() != nullptr; }

void LibraryTest::SetUp() {
  ASSERT_EQ(KorSession::GetPtrSession(), nullptr);
  ASSERT_EQ(LibrarySessionCount(), 0);
  ASSERT_FALSE(TableDesignated());
  ASSERT_EQ(TestComponent::Live(), 0);
}

void LibraryTest::TearDown() {
  KorSession::EndAll();
  EXPECT_EQ(LibrarySessionCount(), 0);
  EXPECT_FALSE(TableDesignated());
  EXPECT_EQ(TestComponent::Live(), 0) << "a test component was leaked or kept";
}

}  // namespace kelvane_test
