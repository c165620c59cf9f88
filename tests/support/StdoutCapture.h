// Capture of what a scenario writes to the standard output stream.
#pragma once

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace kelvane_test {

// StdoutCapture redirects std::cout into a buffer of its own while it lives
// and puts the original buffer back when destroyed. It captures only what goes
// through std::cout (not printf or direct writes to descriptor 1).
//
// Swapping a stream's buffer clears its state, so a test that checks whether
// std::cout was left in a failed state must check before the capture ends.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written so far, byte for byte.
  std::string Text() const;
  // The text split at each '\n'; a last line without '\n' is kept, and no
  // empty line is added after a final '\n'.
  std::vector<std::string> Lines() const;

 private:
  std::stringstream buffer_;
  std::streambuf* saved_;
};

}  // namespace kelvane_test
