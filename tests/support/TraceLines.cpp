#include "support/TraceLines.h"

#include <regex>
#include <sstream>

namespace kelvane_test {

namespace {

std::string Line(const char* prefix, const char* message, const char* file) {
  return std::string(prefix) + '"' + message + "\"  " + file + " [ # ] ";
}

}  // namespace

std::string Debug(const char* message, const char* file) {
  return Line("<** KorTom Debug ", message, file);
}

std::string Failed(const char* message, const char* file) {
  return Line("...   KorTomKO E_FAIL (usage) ", message, file);
}

std::vector<std::string> TraceLines(const std::string& text) {
  static const std::regex number(R"(\[ -?[0-9]+ \] $)");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(std::regex_replace(line, number, "[ # ] "));
  return lines;
}

}  // namespace kelvane_test
