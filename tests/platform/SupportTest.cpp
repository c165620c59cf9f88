// The shared test support: what the other tests rely on it for.
#include <gtest/gtest.h>

#include <iostream>

#include "support/StdoutCapture.h"

namespace {

// Checks that StdoutCapture keeps text byte for byte, splits it into lines with inner empty ones
// preserved, and gives std::cout its earlier buffer back at the end of the scope.
TEST(StdoutCapture, CapturesExactBytesAndSplitsLines) {
  std::streambuf* const original = std::cout.rdbuf();
  {
    kelvane_test::StdoutCapture capture;
    std::cout << "first\n\nthird";
    std::cout.flush();
    EXPECT_EQ(capture.Text(), "first\n\nthird");
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"first", "", "third"}));
    std::cout << "\n";
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"first", "", "third"}))
        << "no empty line after a final newline";
  }
  EXPECT_EQ(std::cout.rdbuf(), original) << "restored";
  // With nothing written, the result is no lines at all, not one empty line.
  kelvane_test::StdoutCapture empty;
  EXPECT_EQ(empty.Text(), "");
  EXPECT_TRUE(empty.Lines().empty());
}

}  // namespace
