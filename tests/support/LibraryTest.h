// The fixture of the library's tests: every test starts and ends with no
// session open, no table designated and no test component alive.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/TestComponent.h"

namespace kelvane_test {

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Ends every session still open (which empties the table), then checks that
  // nothing of the test is left behind.
  void TearDown() override;
};

// Whether the default handle designates a table now.
bool TableDesignated();

// Names the instances of a parameterised test after their cases' `name`.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

}  // namespace kelvane_test
