// The diagnostics build's symboliser (KorTomDiagnosticsSymboliser.h).
// Compiled only with KELVANE_DIAGNOSTICS.

#include "KorTomDiagnosticsSymboliser.h"

// Tools that read every source (clang-tidy over the ordinary build's
// compilation database) see an empty file outside the diagnostics build.
#ifdef KELVANE_DIAGNOSTICS

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace KorTomDiagnostics {

namespace {

struct Search {
  std::uintptr_t address;
  std::uintptr_t bias;
  std::uintptr_t low;
  std::uintptr_t high;
  const char* path;
};

int Visit(dl_phdr_info* info, std::size_t, void* data) {
  auto& search = *static_cast<Search*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t low = info->dlpi_addr + segment.p_vaddr;
    if (search.address < low || search.address >= low + segment.p_memsz) continue;
    search.bias = info->dlpi_addr;
    search.low = low;
    search.high = low + segment.p_memsz;
    // The main program has no name of its own here.
    search.path = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name
                                                                           : "/proc/self/exe";
    return 1;
  }
  return 0;
}

}  // namespace

Symboliser::~Symboliser() {
  for (int i = 0; i < used_; ++i)
    if (modules_[i].image != nullptr) ::munmap(modules_[i].image, modules_[i].size);
  if (scratch_.image != nullptr) ::munmap(scratch_.image, scratch_.size);
}

void Symboliser::Describe(std::uintptr_t address, char* out, std::size_t size) {
  const Module* module = Find(address);
  if (module == nullptr) {
    std::snprintf(out, size, "0x%zx", static_cast<std::size_t>(address));
    return;
  }
  const std::uintptr_t offset = address - module->bias;
  std::uintptr_t start = 0;
  const char* name = Name(*module, offset, start);
  if (name == nullptr) {
    std::snprintf(out, size, "%s+0x%zx", module->shortName, static_cast<std::size_t>(offset));
    return;
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::snprintf(out, size, "%s+0x%zx (%s+0x%zx)", demangled != nullptr ? demangled : name,
                static_cast<std::size_t>(offset - start), module->shortName,
                static_cast<std::size_t>(offset));
  std::free(demangled);
}

const Symboliser::Module* Symboliser::Find(std::uintptr_t address) {
  for (int i = 0; i < used_; ++i)
    if (address >= modules_[i].low && address < modules_[i].high) return &modules_[i];
  Search search{address, 0, 0, 0, nullptr};
  if (dl_iterate_phdr(&Visit, &search) == 0) return nullptr;
  Module candidate{};
  candidate.bias = search.bias;
  candidate.low = search.low;
  candidate.high = search.high;
  std::snprintf(candidate.path, sizeof candidate.path, "%s", search.path);
  const char* slash = std::strrchr(candidate.path, '/');
  const char* shortName = std::strcmp(candidate.path, "/proc/self/exe") == 0
                              ? program_invocation_short_name
                              : (slash != nullptr ? slash + 1 : candidate.path);
  const std::size_t length = std::min(std::strlen(shortName), sizeof candidate.shortName - 1);
  std::memcpy(candidate.shortName, shortName, length);
  candidate.shortName[length] = '\0';
  Map(candidate);
  // Past the cache's size a module is mapped for this one frame.
  if (used_ == kModules) {
    if (scratch_.image != nullptr) ::munmap(scratch_.image, scratch_.size);
    scratch_ = candidate;
    return &scratch_;
  }
  modules_[used_] = candidate;
  return &modules_[used_++];
}

void Symboliser::Map(Module& module) {
  module.image = nullptr;
  const int file = ::open(module.path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return;
  struct stat status {};
  if (::fstat(file, &status) == 0 && status.st_size > static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
    void* image = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE,
                         file, 0);
    if (image != MAP_FAILED) {
      module.image = image;
      module.size = static_cast<std::size_t>(status.st_size);
    }
  }
  ::close(file);
}

const char* Symboliser::Name(const Module& module, std::uintptr_t offset, std::uintptr_t& start) {
  if (module.image == nullptr) return nullptr;
  const auto* base = static_cast<const unsigned char*>(module.image);
  const auto& header = *reinterpret_cast<const ElfW(Ehdr)*>(base);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_shoff == 0 ||
      header.e_shoff + std::size_t{header.e_shnum} * sizeof(ElfW(Shdr)) > module.size)
    return nullptr;
  const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(base + header.e_shoff);
  for (const unsigned kind : {unsigned{SHT_SYMTAB}, unsigned{SHT_DYNSYM}}) {
    for (int i = 0; i < header.e_shnum; ++i) {
      const ElfW(Shdr)& table = sections[i];
      if (table.sh_type != kind || table.sh_link >= header.e_shnum) continue;
      const ElfW(Shdr)& strings = sections[table.sh_link];
      if (table.sh_offset + table.sh_size > module.size ||
          strings.sh_offset + strings.sh_size > module.size)
        continue;
      const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(base + table.sh_offset);
      const std::size_t count = table.sh_size / sizeof(ElfW(Sym));
      for (std::size_t s = 0; s < count; ++s) {
        const ElfW(Sym)& symbol = symbols[s];
        if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF) continue;
        if (offset < symbol.st_value || offset >= symbol.st_value + symbol.st_size) continue;
        if (symbol.st_name >= strings.sh_size) continue;
        start = symbol.st_value;
        return reinterpret_cast<const char*>(base + strings.sh_offset + symbol.st_name);
      }
    }
  }
  return nullptr;
}

}  // namespace KorTomDiagnostics

#endif  // KELVANE_DIAGNOSTICS
