/*
 * Builds expected trace lines with "#" in place of the line number and reduces captured text to
 * the same form, so the two can be compared as strings. TraceLines and TraceLineNumbers both split
 * text at newlines and leave it to LineNumberSpan to decide whether a line ends in a number.
 */
#include "support/TraceLines.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace kelvane_test {

namespace {

std::string Line(const char* prefix, const char* message, const char* file) {
  return std::string(prefix) + '"' + message + "\"  " + file + " [ # ] ";
}

// Where the line number of "... [ 123 ] " starts and ends; npos for a line
// that gives none.
struct NumberSpan {
  std::size_t first = std::string::npos, last = std::string::npos;
};

const std::string kEnd = " ] ";

NumberSpan LineNumberSpan(const std::string& line) {
  // The space after the bracket counts too: a line ending in a bare "]" gives no number.
  if (line.size() < kEnd.size() || line.compare(line.size() - kEnd.size(), kEnd.size(), kEnd) != 0)
    return {};
  const std::size_t open = line.rfind("[ ");
  if (open == std::string::npos) return {};
  // In "x [ 123 ] ", first is 4 and last is 10 - 3 = 7, one past the final digit.
  const std::size_t first = open + 2, last = line.size() - kEnd.size();
  std::size_t digits = first < last && line[first] == '-' ? first + 1 : first;
  // Catches a lone "-" and also "[ ] ", where both markers share a space, leaving first at 2 and
  // last at 1.
  if (digits >= last) return {};
  for (std::size_t i = digits; i < last; ++i)
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return {};
  return {first, last};
}

// "... [ 123 ] " becomes "... [ # ] "; other lines stay as they are.
std::string WithoutLineNumber(const std::string& line) {
  const NumberSpan span = LineNumberSpan(line);
  if (span.first == std::string::npos) return line;
  return line.substr(0, span.first) + "#" + kEnd;
}

}  // namespace

std::string Debug(const char* message, const char* file) {
  return Line("<** KorTom Debug ", message, file);
}

std::string Failed(const char* message, const char* file) {
  return Line("...   KorTomKO E_FAIL (usage) ", message, file);
}

std::vector<std::string> TraceLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Blank lines stay as empty entries, but a final newline adds none.
  for (std::string line; std::getline(in, line);) lines.push_back(WithoutLineNumber(line));
  return lines;
}

std::vector<long> TraceLineNumbers(const std::string& text) {
  std::vector<long> numbers;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const NumberSpan span = LineNumberSpan(line);
    if (span.first != std::string::npos)
      numbers.push_back(std::strtol(line.substr(span.first, span.last - span.first).c_str(), nullptr, 10));
  }
  return numbers;
}

}  // namespace kelvane_test
