/*
 * Swaps the buffer behind std::cout for one in memory, and reads the captured text back whole or
 * as lines.
 */
#include "support/StdoutCapture.h"

#include <iostream>

namespace kelvane_test {

StdoutCapture::StdoutCapture() {
  // Text still pending in the old buffer is sent on its way before the swap.
  std::cout.flush();
  saved_ = std::cout.rdbuf(buffer_.rdbuf());
}

StdoutCapture::~StdoutCapture() {
  std::cout.flush();
  std::cout.rdbuf(saved_);
}

std::string StdoutCapture::Text() const { return buffer_.str(); }

std::vector<std::string> StdoutCapture::Lines() const {
  const std::string text = Text();
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  // For "a\n\nb" start goes 0, 2, 3 and yields "a", "" and "b". For "a\n" it reaches the size, 2,
  // after "a", so no empty line follows.
  while (start < text.size()) {
    const std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace kelvane_test
