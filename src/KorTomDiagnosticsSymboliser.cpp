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
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace KorTomDiagnostics {

namespace {

struct Search {
  std::uintptr_t address;
  std::uintptr_t bias;
  std::uintptr_t low;
  std::uintptr_t high;
  const char* path;
};

// The main program has no name of its own in the loader's list.
constexpr const char* kMainProgram = "/proc/self/exe";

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
    search.path =
        info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : kMainProgram;
    return 1;
  }
  return 0;
}

// How long addr2line may take over one answer: the first one of a module
// reads its debug information, which for a large program takes a while.
constexpr int kAnswerMilliseconds = 20'000;

// Reads into `text` until it holds `lines` whole lines, within the time
// allowed; false on an error, an end or the time running out.
bool ReadLines(int socket, char* text, std::size_t size, int lines) {
  std::size_t used = 0;
  int seen = 0;
  while (seen < lines) {
    pollfd ready{socket, POLLIN, 0};
    const int polled = ::poll(&ready, 1, kAnswerMilliseconds);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    if (used + 1 >= size) return false;
    const ssize_t got = ::recv(socket, text + used, size - 1 - used, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    for (ssize_t i = 0; i < got; ++i)
      if (text[used + static_cast<std::size_t>(i)] == '\n') ++seen;
    used += static_cast<std::size_t>(got);
  }
  // One question is asked at a time: nothing may follow its answer.
  if (seen != lines || text[used - 1] != '\n') return false;
  text[used] = '\0';
  return true;
}

bool SendAll(int socket, const char* text, std::size_t length) {
  for (std::size_t done = 0; done < length;) {
    // MSG_NOSIGNAL: an addr2line gone is a failed answer, not a SIGPIPE.
    const ssize_t sent = ::send(socket, text + done, length - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

Symboliser::~Symboliser() {
  for (int i = 0; i < used_; ++i) {
    StopLines(modules_[i]);
    Unmap(modules_[i]);
  }
  StopLines(scratch_);
  Unmap(scratch_);
}

bool Symboliser::Describe(std::uintptr_t address, char* out, std::size_t size) {
  Module* const module = Find(address);
  if (module == nullptr) {
    std::snprintf(out, size, "0x%zx", static_cast<std::size_t>(address));
    return false;
  }
  const std::uintptr_t offset = address - module->bias;
  std::uintptr_t start = 0;
  const char* name = Name(*module, offset, start);
  const bool main = name != nullptr && std::strcmp(name, "main") == 0;
  // A return address: the call is the instruction before it.
  char function[512];
  char place[512];
  if (offset != 0 &&
      SourceLine(*module, offset - 1, function, sizeof function, place, sizeof place)) {
    std::snprintf(out, size, "%s at %s", function, place);
    return main;
  }
  if (name == nullptr) {
    std::snprintf(out, size, "%s+0x%zx", module->shortName, static_cast<std::size_t>(offset));
    return false;
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::snprintf(out, size, "%s+0x%zx (%s+0x%zx)", demangled != nullptr ? demangled : name,
                static_cast<std::size_t>(offset - start), module->shortName,
                static_cast<std::size_t>(offset));
  std::free(demangled);
  return main;
}

Symboliser::Module* Symboliser::Find(std::uintptr_t address) {
  for (int i = 0; i < used_; ++i)
    if (address >= modules_[i].low && address < modules_[i].high) return &modules_[i];
  Search search{address, 0, 0, 0, nullptr};
  if (dl_iterate_phdr(&Visit, &search) == 0) return nullptr;
  Module candidate{};
  candidate.bias = search.bias;
  candidate.low = search.low;
  candidate.high = search.high;
  candidate.lines = 0;
  candidate.linesSocket = -1;
  std::snprintf(candidate.path, sizeof candidate.path, "%s", search.path);
  const char* slash = std::strrchr(candidate.path, '/');
  const char* shortName = std::strcmp(candidate.path, kMainProgram) == 0
                              ? program_invocation_short_name
                              : (slash != nullptr ? slash + 1 : candidate.path);
  const std::size_t length = std::min(std::strlen(shortName), sizeof candidate.shortName - 1);
  std::memcpy(candidate.shortName, shortName, length);
  candidate.shortName[length] = '\0';
  Map(candidate);
  // Past the cache's size a module is kept for this one frame.
  if (used_ == kModules) {
    StopLines(scratch_);
    Unmap(scratch_);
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
    void* image =
        ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, file, 0);
    if (image != MAP_FAILED) {
      module.image = image;
      module.size = static_cast<std::size_t>(status.st_size);
    }
  }
  ::close(file);
}

void Symboliser::Unmap(Module& module) {
  if (module.image != nullptr) ::munmap(module.image, module.size);
  module.image = nullptr;
}

const char* Symboliser::Name(const Module& module, std::uintptr_t offset,
                             std::uintptr_t& start) {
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

bool Symboliser::StartLines(Module& module) {
  module.lines = -1;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  // A host that closed its standard streams gets them back as socket ends:
  // each end moves above them, so that the child's dup2 onto 0 and 1 is
  // never of a descriptor onto itself, which C libraries older than the
  // current POSIX leave close-on-exec.
  for (int& end : ends) {
    if (end > STDERR_FILENO) continue;
    const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(end);
    end = moved;
  }
  if (ends[0] < 0 || ends[1] < 0) {
    for (const int end : ends)
      if (end >= 0) ::close(end);
    return false;
  }
  // The main program, named for addr2line as this process's own file.
  char path[sizeof module.path];
  if (std::strcmp(module.path, kMainProgram) == 0)
    std::snprintf(path, sizeof path, "/proc/%ld/exe", static_cast<long>(::getpid()));
  else
    std::snprintf(path, sizeof path, "%s", module.path);
  char program[] = "addr2line";
  char functions[] = "-f";
  char demangle[] = "-C";
  char executable[] = "-e";
  char* arguments[] = {program, functions, demangle, executable, path, nullptr};
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return false;
  }
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, program, &actions, nullptr, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (spawned != 0) {
    ::close(ends[0]);
    return false;
  }
  module.lines = child;
  module.linesSocket = ends[0];
  return true;
}

void Symboliser::StopLines(Module& module) {
  if (module.linesSocket >= 0) ::close(module.linesSocket);
  module.linesSocket = -1;
  if (module.lines > 0) {
    // The end of its input ends addr2line; one that does not end is killed.
    const pid_t child = module.lines;
    for (int wait = 0;; ++wait) {
      const pid_t done = ::waitpid(child, nullptr, WNOHANG);
      // Gone, or reaped by the host's own handler.
      if (done == child || (done < 0 && errno != EINTR)) break;
      if (wait == 100) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        break;
      }
      const timespec pause{0, 10'000'000};  // 10 ms
      ::nanosleep(&pause, nullptr);
    }
  }
  module.lines = -1;
}

bool Symboliser::SourceLine(Module& module, std::uintptr_t offset, char* function,
                            std::size_t functionSize, char* place, std::size_t placeSize) {
  if (module.lines == 0 && !StartLines(module)) return false;
  if (module.lines < 0) return false;
  char question[32];
  const int length =
      std::snprintf(question, sizeof question, "0x%zx\n", static_cast<std::size_t>(offset));
  char answer[2048];
  if (!SendAll(module.linesSocket, question, static_cast<std::size_t>(length)) ||
      !ReadLines(module.linesSocket, answer, sizeof answer, 2)) {
    StopLines(module);
    return false;
  }
  // "function\nfile:line\n", the line perhaps followed by " (discriminator 3)";
  // "??" for what is not known.
  char* const second = std::strchr(answer, '\n') + 1;
  second[-1] = '\0';
  second[std::strcspn(second, "\n")] = '\0';
  if (char* const discriminator = std::strstr(second, " (discriminator ")) *discriminator = '\0';
  const char* const colon = std::strrchr(second, ':');
  if (std::strncmp(second, "??", 2) == 0 || colon == nullptr || colon[1] < '1' || colon[1] > '9')
    return false;
  if (std::strcmp(answer, "??") == 0) {
    // A line without a function: the symbol table's name, if any.
    std::uintptr_t start = 0;
    const char* name = Name(module, offset, start);
    if (name == nullptr) return false;
    int status = 0;
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::snprintf(function, functionSize, "%s", demangled != nullptr ? demangled : name);
    std::free(demangled);
  } else {
    std::snprintf(function, functionSize, "%s", answer);
  }
  std::snprintf(place, placeSize, "%s", second);
  return true;
}

}  // namespace KorTomDiagnostics

#endif  // KELVANE_DIAGNOSTICS
