// A host linked with libKelvane.so that forgets to withdraw a component: the
// diagnostics library's report at the end of the session must name the file
// and line of the forgotten declaration, and the stack must stop at main.
// The host reads its own standard error back and checks the report: it exits
// 0 when the report is as expected, 1 (printing both) when it is not. With
// the argument --no-addr2line it expects the frames named as they are where
// no addr2line can be run: function+offset (module+offset).
#include <KorITomComponent.h>
#include <KorSession.h>
#include <KorTom.h>
#include <KorTomComponentId.h>
#include <KorTomInSession.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

class Gear final : public KorITomComponent {
 public:
  const char* IsA() const override { return "Gear"; }
};

// The line of the declaration that is never withdrawn, and of main's call.
constexpr int kForgottenLine = __LINE__ + 6;
[[gnu::noinline]] void DeclareAndForget(Gear* gear, KorTomComponentId& id) {
  void* answer = nullptr;
  if (FAILED(KorTom::Acces(IID_KorTomInSession, &answer))) return;
  auto* table = static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(answer));
  // The line the report names.
  table->DeclareInSession(gear, id);
  table->Release();
  asm volatile("");
}

std::string Frame(int number, const std::string& function, int line) {
  return "kelvane:     #" + std::to_string(number) + " " + function + " at " + __FILE__ + ":" +
         std::to_string(line) + "\n";
}

// The report with every "+0x..." offset replaced by "+OFF".
std::string WithoutOffsets(const std::string& report) {
  std::string text;
  for (std::size_t i = 0; i < report.size();) {
    if (report.compare(i, 3, "+0x") == 0) {
      text += "+OFF";
      for (i += 3; i < report.size() && std::isxdigit(static_cast<unsigned char>(report[i])); ++i) {
      }
      continue;
    }
    text += report[i++];
  }
  return text;
}

}  // namespace

constexpr int kMainCallLine = __LINE__ + 13;
int main(int argc, char** argv) {
  const bool lines = !(argc == 2 && std::strcmp(argv[1], "--no-addr2line") == 0);
  // Standard error into a file of its own, read back after the session.
  std::FILE* captured = std::tmpfile();
  const int saved = ::dup(STDERR_FILENO);
  if (captured == nullptr || saved < 0 || ::dup2(::fileno(captured), STDERR_FILENO) < 0) {
    std::fprintf(stderr, "leak host: cannot capture standard error\n");
    return 2;
  }
  KorSession* session = KorSession::Open();
  Gear* gear = new Gear;
  KorTomComponentId id;
  DeclareAndForget(gear, id);
  KorSession::End(session);
  gear->Release();

  ::dup2(saved, STDERR_FILENO);
  std::string report;
  std::rewind(captured);
  for (int c; (c = std::fgetc(captured)) != EOF;) report += static_cast<char>(c);
  const std::string forgotten =
      "(anonymous namespace)::DeclareAndForget((anonymous namespace)::Gear*, KorTomComponentId&)";
  const std::string frames =
      lines ? Frame(0, forgotten, kForgottenLine) + Frame(1, "main", kMainCallLine)
            : "kelvane:     #0 " + forgotten + "+OFF (kelvane_diagnostics_leak_host+OFF)\n" +
                  "kelvane:     #1 main+OFF (kelvane_diagnostics_leak_host+OFF)\n";
  const std::string expected =
      "kelvane: the emptying of the table withdrew 1 component still declared: 1 declared "
      "directly, 0 by the adapter\n"
      "kelvane: declared directly:\n"
      "kelvane:   1 x Gear, declared at\n" +
      frames + "kelvane: counters: ";
  if (!lines) report = WithoutOffsets(report);
  if (report.compare(0, expected.size(), expected) != 0) {
    std::fprintf(stderr, "leak host: the report\n%s\nleak host: does not begin with\n%s\n",
                 report.c_str(), expected.c_str());
    return 1;
  }
  if (lines)
    std::printf("leak host: the report names %s:%d and stops at main\n", __FILE__, kForgottenLine);
  else
    std::printf("leak host: the report names the functions and stops at main\n");
  return 0;
}
