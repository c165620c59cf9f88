#include "support/LibraryGlobals.h"

#ifndef KELVANE_TESTS_LOAD_LIBRARY

#include "KorTomGlobals.h"

namespace kelvane_test {

std::int32_t LibrarySessionCount() { return SessionCount; }

Kelvane* LibraryCurrentTable() { return CurrentTable(); }

}  // namespace kelvane_test

#else

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KorTom.h"

namespace kelvane_test {
namespace {

// Where the loaded libKelvane.so.1 keeps the three variables.
struct Variables {
  const std::int32_t* sessionCount = nullptr;
  const KorTom* defaultTom = nullptr;
  const bool* defaultTomLive = nullptr;
};

struct Loaded {
  std::string path;
  ElfW(Addr) base = 0;
};

int FindLibrary(dl_phdr_info* info, std::size_t, void* data) {
  const char* name = info->dlpi_name;
  if (name == nullptr || std::strstr(name, "/libKelvane.so") == nullptr) return 0;
  auto* loaded = static_cast<Loaded*>(data);
  loaded->path = name;
  loaded->base = info->dlpi_addr;
  return 1;
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "kelvane tests: %s\n", why.c_str());
  std::abort();
}

Variables Resolve() {
  Loaded loaded;
  if (dl_iterate_phdr(&FindLibrary, &loaded) == 0) Fail("libKelvane.so is not loaded");
  const int fd = open(loaded.path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) Fail("cannot read " + loaded.path);
  void* mapped = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) Fail("cannot map " + loaded.path);
  const auto* bytes = static_cast<const unsigned char*>(mapped);
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(bytes);
  const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(bytes + header->e_shoff);
  Variables found;
  for (int s = 0; s < header->e_shnum; ++s) {
    if (sections[s].sh_type != SHT_SYMTAB) continue;
    const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(bytes + sections[s].sh_offset);
    const char* names = reinterpret_cast<const char*>(bytes + sections[sections[s].sh_link].sh_offset);
    const std::size_t count = sections[s].sh_size / sizeof(ElfW(Sym));
    for (std::size_t i = 0; i < count; ++i) {
      if (ELF64_ST_TYPE(symbols[i].st_info) != STT_OBJECT) continue;
      const char* name = names + symbols[i].st_name;
      const ElfW(Addr) address = loaded.base + symbols[i].st_value;
      if (std::strcmp(name, "SessionCount") == 0)
        found.sessionCount = reinterpret_cast<const std::int32_t*>(address);
      else if (std::strcmp(name, "DefaultTom") == 0)
        found.defaultTom = reinterpret_cast<const KorTom*>(address);
      else if (std::strcmp(name, "DefaultTomLive") == 0)
        found.defaultTomLive = reinterpret_cast<const bool*>(address);
    }
  }
  munmap(mapped, static_cast<std::size_t>(st.st_size));
  if (!found.sessionCount || !found.defaultTom || !found.defaultTomLive)
    Fail(loaded.path + " has no symbol table with the library's variables (stripped?)");
  return found;
}

const Variables& Library() {
  static const Variables variables = Resolve();
  return variables;
}

}  // namespace

std::int32_t LibrarySessionCount() { return *Library().sessionCount; }

Kelvane* LibraryCurrentTable() {
  const Variables& library = Library();
  return *library.defaultTomLive ? library.defaultTom->Table() : nullptr;
}

}  // namespace kelvane_test

#endif
