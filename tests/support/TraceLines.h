// Expected trace lines, compared without their line numbers (which are the
// compile-time lines of the reports in the library's sources).
#pragma once

#include <string>
#include <vector>

namespace kelvane_test {

// The line KorTomDebugFct writes for `message` reported from `file`, with the
// line number shown as '#'.
std::string Debug(const char* message, const char* file);
// The same for KorTomFailedFct.
std::string Failed(const char* message, const char* file);
// The lines of `text`, each with its line number replaced by '#'.
std::vector<std::string> TraceLines(const std::string& text);
// The line numbers of the lines of `text` that give one, in order.
std::vector<long> TraceLineNumbers(const std::string& text);

}  // namespace kelvane_test
