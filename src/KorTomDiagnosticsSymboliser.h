// Internal, diagnostics build only: names of code addresses for the reports
// (KorTomDiagnostics.h).
#pragma once

#ifdef KELVANE_DIAGNOSTICS

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace KorTomDiagnostics {

// Names of code addresses, and the source file and line of each where its
// module has debug information.
//
// The function is read from the module's own symbol table (.symtab, else
// .dynsym) in its file: the library's and a host's hidden or local functions
// have names there that dladdr cannot give. The file and line come from
// binutils' addr2line, run as a child process while the symboliser lives
// (one for each module asked about, the first time it is asked), which reads
// every form of debug information the toolchains write (DWARF 4 and 5,
// compressed sections, inlined code, the separate files of a debug package).
// Without addr2line, or without debug information, a frame is named as
// before: function and offsets. Files are mapped while the symboliser lives.
class Symboliser {
 public:
  Symboliser() = default;
  Symboliser(const Symboliser&) = delete;
  Symboliser& operator=(const Symboliser&) = delete;
  ~Symboliser();

  // The frame whose return address is `address`: "function at file:line",
  // else "function+0x1f (module+0x1234)", else "module+0x1234". Answers
  // whether the function is the program's main, where a stack stops.
  bool Describe(std::uintptr_t address, char* out, std::size_t size);

 private:
  struct Module {
    std::uintptr_t bias;
    std::uintptr_t low;
    std::uintptr_t high;
    char path[256];
    char shortName[64];
    void* image;
    std::size_t size;
    // The module's addr2line: its process and its end of the socket that is
    // its standard input and output; 0 and -1 before it is started, -1 and
    // -1 when it cannot be had (or stopped answering).
    pid_t lines;
    int linesSocket;
  };
  static constexpr int kModules = 16;

  Module* Find(std::uintptr_t address);
  static void Map(Module& module);
  static void Unmap(Module& module);
  // The function symbol around `offset` (an address less the module's bias).
  static const char* Name(const Module& module, std::uintptr_t offset, std::uintptr_t& start);
  // The function, file and line of `offset` from the module's addr2line:
  // false without them.
  static bool SourceLine(Module& module, std::uintptr_t offset, char* function,
                         std::size_t functionSize, char* place, std::size_t placeSize);
  static bool StartLines(Module& module);
  static void StopLines(Module& module);

  Module modules_[kModules] = {};
  Module scratch_ = {};
  int used_ = 0;
};

}  // namespace KorTomDiagnostics

#endif  // KELVANE_DIAGNOSTICS
