#include "support/TraceLines.h"

#include <cctype>
#include <sstream>

namespace kelvane_test {

namespace {

std::string Line(const char* prefix, const char* message, const char* file) {
  return std::string(prefix) + '"' + message + "\"  " + file + " [ # ] ";
}

// "... [ 123 ] " becomes "... [ # ] "; other lines stay as they are.
std::string WithoutLineNumber(const std::string& line) {
  const std::string end = " ] ";
  if (line.size() < end.size() || line.compare(line.size() - end.size(), end.size(), end) != 0)
    return line;
  const std::size_t open = line.rfind("[ ");
  if (open == std::string::npos) return line;
  const std::size_t first = open + 2, last = line.size() - end.size();
  std::size_t digits = first < last && line[first] == '-' ? first + 1 : first;
  if (digits >= last) return line;
  for (std::size_t i = digits; i < last; ++i)
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return line;
  return line.substr(0, first) + "#" + end;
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
  for (std::string line; std::getline(in, line);) lines.push_back(WithoutLineNumber(line));
  return lines;
}

}  // namespace kelvane_test
