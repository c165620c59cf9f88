// Internal, diagnostics build only: names of code addresses for the reports
// (KorTomDiagnostics.h).
#pragma once

#ifdef KELVANE_DIAGNOSTICS

#include <cstddef>
#include <cstdint>

namespace KorTomDiagnostics {

// Names of code addresses, read from the modules' own symbol tables (.symtab,
// else .dynsym) in their files: the library's and a host's hidden or local
// functions have names there that dladdr cannot give. Files are mapped while
// the symboliser lives.
class Symboliser {
 public:
  Symboliser() = default;
  Symboliser(const Symboliser&) = delete;
  Symboliser& operator=(const Symboliser&) = delete;
  ~Symboliser();

  // "function+0x1f (module+0x1234)", or "module+0x1234" without a name.
  void Describe(std::uintptr_t address, char* out, std::size_t size);

 private:
  struct Module {
    std::uintptr_t bias;
    std::uintptr_t low;
    std::uintptr_t high;
    char path[256];
    char shortName[64];
    void* image;
    std::size_t size;
  };
  static constexpr int kModules = 16;

  const Module* Find(std::uintptr_t address);
  static void Map(Module& module);
  // The function symbol around `offset` (an address less the module's bias).
  static const char* Name(const Module& module, std::uintptr_t offset, std::uintptr_t& start);

  Module modules_[kModules] = {};
  Module scratch_ = {};
  int used_ = 0;
};

}  // namespace KorTomDiagnostics

#endif  // KELVANE_DIAGNOSTICS
