// The diagnostics build's overlap detector, cell records, counters and
// reports (KorTomDiagnostics.h). Compiled only with KELVANE_DIAGNOSTICS.
//
// Nothing here allocates while the library works, so that the allocation
// counts of the ordinary build hold: records live in their cells, counters
// and what an entry notes are statics, class names are copied into the
// record. An entry costs an atomic exchange; a cell made, a stack walk.
// The reports allocate (their grouping, demangled names) and write to
// standard error with write(2), line by line.

#include "KorTomDiagnostics.h"

// Tools that read every source (clang-tidy over the ordinary build's
// compilation database) see an empty file outside the diagnostics build.
#ifdef KELVANE_DIAGNOSTICS

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <typeinfo>
#include <vector>

#include "KeepAlive.h"
#include "KorHashTabTomCell.h"
#include "KorITomComponent.h"
#include "KorTomComponentId.h"
#include "TomCell.h"

namespace KorTomDiagnostics {

Counters counters = {};

namespace {

// Output: every line of a report starts with this, goes out in one write.
constexpr const char* kPrefix = "kelvane: ";

[[gnu::format(printf, 1, 2)]] void Line(const char* format, ...) {
  char text[1024];
  const auto prefix = static_cast<std::size_t>(std::snprintf(text, sizeof text, "%s", kPrefix));
  va_list arguments;
  va_start(arguments, format);
  const int written = std::vsnprintf(text + prefix, sizeof text - prefix - 1, format, arguments);
  va_end(arguments);
  std::size_t length = prefix +
                       (written < 0 ? 0 : std::min<std::size_t>(written, sizeof text - prefix - 2));
  text[length++] = '\n';
  for (std::size_t done = 0; done < length;) {
    const ssize_t step = ::write(STDERR_FILENO, text + done, length - done);
    if (step <= 0) return;
    done += static_cast<std::size_t>(step);
  }
}

const char* Plural(std::uint64_t count, const char* one, const char* many) {
  return count == 1 ? one : many;
}

// Names of code addresses, read from the modules' own symbol tables (.symtab,
// else .dynsym) in their files: the library's and a host's hidden or local
// functions have names there that dladdr cannot give. Files are mapped while
// the symboliser lives.
class Symboliser {
 public:
  Symboliser() = default;
  Symboliser(const Symboliser&) = delete;
  Symboliser& operator=(const Symboliser&) = delete;
  ~Symboliser() {
    for (int i = 0; i < used_; ++i)
      if (modules_[i].image != nullptr) ::munmap(modules_[i].image, modules_[i].size);
    if (scratch_.image != nullptr) ::munmap(scratch_.image, scratch_.size);
  }

  // "function+0x1f (module+0x1234)", or "module+0x1234" without a name.
  void Describe(std::uintptr_t address, char* out, std::size_t size) {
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

  struct Search {
    std::uintptr_t address;
    Module* found;
  };

  static int Visit(dl_phdr_info* info, std::size_t, void* data) {
    auto& search = *static_cast<Search*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
      const ElfW(Phdr)& segment = info->dlpi_phdr[i];
      if (segment.p_type != PT_LOAD) continue;
      const std::uintptr_t low = info->dlpi_addr + segment.p_vaddr;
      if (search.address < low || search.address >= low + segment.p_memsz) continue;
      Module& module = *search.found;
      module.bias = info->dlpi_addr;
      module.low = low;
      module.high = low + segment.p_memsz;
      // The main program has no name of its own here.
      const char* path = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0'
                             ? info->dlpi_name
                             : "/proc/self/exe";
      std::snprintf(module.path, sizeof module.path, "%s", path);
      return 1;
    }
    return 0;
  }

  const Module* Find(std::uintptr_t address) {
    for (int i = 0; i < used_; ++i)
      if (address >= modules_[i].low && address < modules_[i].high) return &modules_[i];
    Module candidate{};
    Search search{address, &candidate};
    if (dl_iterate_phdr(&Visit, &search) == 0) return nullptr;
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

  static void Map(Module& module) {
    module.image = nullptr;
    const int file = ::open(module.path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return;
    struct stat status {};
    if (::fstat(file, &status) == 0 && status.st_size > static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
      void* image = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ,
                           MAP_PRIVATE, file, 0);
      if (image != MAP_FAILED) {
        module.image = image;
        module.size = static_cast<std::size_t>(status.st_size);
      }
    }
    ::close(file);
  }

  // The function symbol around `offset` (an address less the module's bias).
  static const char* Name(const Module& module, std::uintptr_t offset, std::uintptr_t& start) {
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

  Module modules_[kModules] = {};
  Module scratch_ = {};
  int used_ = 0;
};

void WriteStack(Symboliser& names, const Stack& stack, const char* indent) {
  char frame[512];
  for (int i = 0; i < stack.count; ++i) {
    names.Describe(stack.frames[i], frame, sizeof frame);
    Line("%s#%d %s", indent, i, frame);
  }
  if (stack.count == 0) Line("%s(no stack)", indent);
}

// Stacks are read with the unwinder, frame by frame with canonical frame
// addresses (CFA): the caller's side of a call into the library lies above
// the CFA its Entry had, which is all an entry needs to note. The unwinder
// allocates nothing.
constexpr int kWalk = 64;
struct Walk {
  std::uintptr_t ip[kWalk];
  std::uintptr_t cfa[kWalk];
  int count;
};

_Unwind_Reason_Code Collect(_Unwind_Context* context, void* data) {
  Walk& walk = *static_cast<Walk*>(data);
  const std::uintptr_t ip = _Unwind_GetIP(context);
  if (walk.count == kWalk || ip == 0) return _URC_END_OF_STACK;
  walk.ip[walk.count] = ip;
  walk.cfa[walk.count] = _Unwind_GetCFA(context);
  ++walk.count;
  return _URC_NO_REASON;
}

// The calling thread's stack, innermost first.
[[gnu::noinline]] void WalkHere(Walk& walk) {
  walk.count = 0;
  _Unwind_Backtrace(&Collect, &walk);
}

// The caller's side of a call into the library whose Entry had the CFA
// `entry`. The unwinder gives with each return address the CFA of the frame
// it returns from: the entry point's address comes with the stack pointer
// it called from, the Entry's CFA, so the first frame above it is the
// caller's.
Stack Outward(const Walk& walk, std::uintptr_t entry) {
  Stack stack{};
  for (int i = 0; i < walk.count && stack.count < kFrames; ++i)
    if (walk.cfa[i] > entry) stack.frames[stack.count++] = walk.ip[i];
  return stack;
}

long ThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

// The overlap detector. The thread inside the library (its pthread_self; 0
// when none) is atomic, so that a second thread sees it; the depth belongs to
// that thread alone. What its outermost entry noted is read by a second
// thread only to report it.
std::atomic<unsigned long> insideThread{0};
int depth = 0;
std::atomic<const char*> enteredWhere{nullptr};
std::atomic<std::uintptr_t> enteredCfa{0};

// The thread inside, asked by a second one for its stack: a signal whose
// handler walks the stack it interrupted and notes the kernel's thread id.
Walk insideWalk;
std::atomic<long> insideThreadId{0};
std::atomic<bool> insideWalked{false};

void WalkInside(int) {
  if (::pthread_self() != insideThread.load(std::memory_order_acquire)) return;
  WalkHere(insideWalk);
  insideThreadId.store(ThreadId(), std::memory_order_relaxed);
  insideWalked.store(true, std::memory_order_release);
}

// The stack of `thread`, inside the library: false when it cannot be had
// within a second (signals blocked, or the thread gone).
bool AskForStack(unsigned long thread) {
  struct sigaction action {};
  action.sa_handler = &WalkInside;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  const int signal = SIGRTMIN + 7;
  if (::sigaction(signal, &action, nullptr) != 0) return false;
  if (::pthread_kill(thread, signal) != 0) return false;
  for (int wait = 0; wait < 100; ++wait) {
    if (insideWalked.load(std::memory_order_acquire)) return true;
    const timespec pause{0, 10'000'000};  // 10 ms
    ::nanosleep(&pause, nullptr);
  }
  return false;
}

[[noreturn, gnu::noinline]] void Overlap(const char* where, std::uintptr_t entry,
                                         unsigned long other) {
  Walk here;
  WalkHere(here);
  const Stack mine = Outward(here, entry);
  const char* otherWhere = enteredWhere.load(std::memory_order_relaxed);
  const std::uintptr_t otherEntry = enteredCfa.load(std::memory_order_relaxed);
  const bool walked = AskForStack(other);
  Symboliser names;
  Line("two threads inside the library at once: the library is used from one thread at a time");
  Line("thread %ld entered %s", ThreadId(), where);
  WriteStack(names, mine, "  ");
  if (walked)
    Line("while thread %ld was inside since it entered %s",
         insideThreadId.load(std::memory_order_relaxed),
         otherWhere != nullptr ? otherWhere : "(not yet noted)");
  else
    Line(
        "while thread 0x%lx (pthread_t; its stack could not be read) was inside since it "
        "entered %s",
        other, otherWhere != nullptr ? otherWhere : "(not yet noted)");
  if (walked) WriteStack(names, Outward(insideWalk, otherEntry), "  ");
  Line("aborting");
  std::abort();
}

// The declaration the adapter is making now, if any.
const KorITomComponent* adapterComponent = nullptr;

// The list of live cells, newest first.
CellRecord* liveCells = nullptr;
std::uint64_t serials = 0;

// A group of a report: cells of one origin, class and declaring stack.
struct Group {
  bool byAdapter;
  char className[kClassName];
  Stack stack;
  std::uint64_t firstSerial;
  std::uint64_t cells;
  std::uint64_t identifiers;
  std::uint64_t glues;
  Kill kill;

  bool SameAs(const CellRecord& r, bool byKill) const {
    return byAdapter == r.byAdapter && std::strcmp(className, r.className) == 0 &&
           stack.count == r.stack.count && (!byKill || kill == r.kill) &&
           std::equal(stack.frames, stack.frames + stack.count, r.stack.frames);
  }
};

// Adds the record to its group. Answers false when memory is short.
bool Gather(std::vector<Group>& groups, const CellRecord& r, bool byKill, std::uint64_t identifiers,
            std::uint64_t glues) {
  for (Group& g : groups) {
    if (!g.SameAs(r, byKill)) continue;
    ++g.cells;
    g.identifiers += identifiers;
    g.glues += glues;
    return true;
  }
  try {
    Group g{};
    g.byAdapter = r.byAdapter;
    std::memcpy(g.className, r.className, sizeof g.className);
    g.stack = r.stack;
    g.firstSerial = r.serial;
    g.cells = 1;
    g.identifiers = identifiers;
    g.glues = glues;
    g.kill = r.kill;
    groups.push_back(g);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Largest groups first; among equals, the one declared first.
void Order(std::vector<Group>& groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.byAdapter != b.byAdapter) return !a.byAdapter;
    if (a.cells != b.cells) return a.cells > b.cells;
    return a.firstSerial < b.firstSerial;
  });
}

// A record's class name for printing: the name IsA answered, or the C++
// type's, demangled, which the record keeps mangled after a '*'.
void ClassName(const char* recorded, char* out, std::size_t size) {
  if (recorded[0] == '\0') {
    std::snprintf(out, size, "(class unknown)");
    return;
  }
  if (recorded[0] != '*') {
    std::snprintf(out, size, "%s", recorded);
    return;
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(recorded + 1, nullptr, nullptr, &status);
  std::snprintf(out, size, "%s", demangled != nullptr ? demangled : recorded + 1);
  std::free(demangled);
}

void WriteCounters() {
  const Counters& c = counters;
  const auto n = [](std::uint64_t value) { return static_cast<unsigned long long>(value); };
  Line(
      "counters: declarations: %llu direct, %llu by the adapter, %llu again; lookups: %llu "
      "found, %llu missed",
      n(c.declaredDirect), n(c.declaredByAdapter), n(c.declaredAgain), n(c.lookupsFound),
      n(c.lookupsMissed));
  Line(
      "counters: kills: %llu by withdrawal, %llu by the adapter, %llu found dead, %llu by "
      "emptying",
      n(c.killedByWithdrawal), n(c.killedByAdapter), n(c.killedDead), n(c.killedByEmptying));
  Line(
      "counters: peak alive: cells %llu, identifiers %llu, glues %llu, agents %llu; cell table "
      "growths: %llu",
      n(c.peak[Cells]), n(c.peak[Identifiers]), n(c.peak[Glues]), n(c.peak[Agents]),
      n(c.cellTableGrowths));
}

// The retention report's gathering: the cells the emptying under way killed.
int emptyings = 0;
std::vector<Group>* withdrawn = nullptr;
std::uint64_t withdrawnCount = 0;
std::uint64_t withdrawnUnlisted = 0;

const char* KillText(Kill kill) {
  switch (kill) {
    case Kill::Withdrawal:
      return "withdrawn";
    case Kill::Adapter:
      return "killed by the adapter at state 2";
    case Kill::Dead:
      return "found dead";
    case Kill::Emptying:
      return "withdrawn by the emptying";
    case Kill::None:
      break;
  }
  return "killed";
}

void WriteGroups(Symboliser& names, const std::vector<Group>& groups, bool held) {
  char className[128];
  bool adapterHeading = false;
  for (const Group& g : groups) {
    if (g.byAdapter && !adapterHeading) {
      Line("declared by the adapter:");
      adapterHeading = true;
    }
    ClassName(g.className, className, sizeof className);
    if (held)
      Line("  %llu x %s, %s, held by %llu %s and %llu %s; declared at",
           static_cast<unsigned long long>(g.cells), className, KillText(g.kill),
           static_cast<unsigned long long>(g.identifiers),
           Plural(g.identifiers, "identifier", "identifiers"),
           static_cast<unsigned long long>(g.glues), Plural(g.glues, "glue", "glues"));
    else
      Line("  %llu x %s, declared at", static_cast<unsigned long long>(g.cells), className);
    WriteStack(names, g.stack, "    ");
  }
}

}  // namespace

// Not inlined, so that its CFA is always its own, below the entry point's.
[[gnu::noinline]] Entry::Entry(const char* where) noexcept {
  const unsigned long self = ::pthread_self();
  if (insideThread.load(std::memory_order_acquire) == self) {
    ++depth;
    return;
  }
  const auto cfa = reinterpret_cast<std::uintptr_t>(__builtin_dwarf_cfa());
  unsigned long none = 0;
  if (!insideThread.compare_exchange_strong(none, self, std::memory_order_acq_rel))
    Overlap(where, cfa, none);
  depth = 1;
  enteredWhere.store(where, std::memory_order_relaxed);
  enteredCfa.store(cfa, std::memory_order_relaxed);
}

Entry::~Entry() {
  if (--depth == 0) insideThread.store(0, std::memory_order_release);
}

AdapterDeclares::AdapterDeclares(const KorITomComponent* component) noexcept
    : outer_(adapterComponent) {
  adapterComponent = component;
}

AdapterDeclares::~AdapterDeclares() { adapterComponent = outer_; }

namespace {

// The number of buckets of a collection, where the runtime tells it: the
// stand-in's KorHashTable::BucketCount, a diagnostic of its own and no part
// of the collection's contract. Looked up at run time, so that the library
// imports nothing from the runtime beyond the contract; 0 on a runtime
// without it, which leaves the growths uncounted.
int BucketsOf(const KorHashTabTomCell* cells) noexcept {
  using Count = int (*)(const KorHashTable*);
  static const Count count =
      reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "_ZNK12KorHashTable11BucketCountEv"));
  return cells != nullptr && count != nullptr ? count(&cells->Table()) : 0;
}

}  // namespace

GrowthWatch::GrowthWatch(KorHashTabTomCell* const& cells) noexcept
    : cells_(cells), buckets_(BucketsOf(cells)) {}

GrowthWatch::~GrowthWatch() {
  if (buckets_ != 0 && BucketsOf(cells_) > buckets_) ++counters.cellTableGrowths;
}

Emptying::Emptying() noexcept { ++emptyings; }

Emptying::~Emptying() {
  if (--emptyings != 0 || withdrawnCount == 0) return;
  std::vector<Group> groups;
  if (withdrawn != nullptr) groups.swap(*withdrawn);
  delete withdrawn;
  withdrawn = nullptr;
  const std::uint64_t count = withdrawnCount;
  const std::uint64_t unlisted = withdrawnUnlisted;
  withdrawnCount = 0;
  withdrawnUnlisted = 0;

  std::uint64_t byAdapter = 0;
  for (const Group& g : groups)
    if (g.byAdapter) byAdapter += g.cells;
  Order(groups);
  Line(
      "the emptying of the table withdrew %llu %s still declared: %llu declared directly, %llu "
      "by the adapter",
      static_cast<unsigned long long>(count), Plural(count, "component", "components"),
      static_cast<unsigned long long>(count - byAdapter - unlisted),
      static_cast<unsigned long long>(byAdapter));
  if (count - byAdapter - unlisted != 0) Line("declared directly:");
  Symboliser names;
  WriteGroups(names, groups, false);
  if (unlisted != 0)
    Line("  %llu more, not listed: no memory to list them",
         static_cast<unsigned long long>(unlisted));
  WriteCounters();
}

CellRecord::CellRecord(const TomCell& owner) noexcept
    : cell(owner),
      next(liveCells),
      previous(nullptr),
      serial(++serials),
      stack{},
      className{},
      byAdapter(false),
      declared(false),
      kill(Kill::None) {
  if (liveCells != nullptr) liveCells->previous = this;
  liveCells = this;
  Born(Cells);
}

CellRecord::~CellRecord() {
  if (previous != nullptr)
    previous->next = next;
  else
    liveCells = next;
  if (next != nullptr) next->previous = previous;
  Ended(Cells);
}

void Born(Kind kind) noexcept {
  if (++counters.alive[kind] > counters.peak[kind]) counters.peak[kind] = counters.alive[kind];
}

void Ended(Kind kind) noexcept { --counters.alive[kind]; }

void CellMade(TomCell& cell, const KorITomComponent* component) noexcept {
  CellRecord& record = cell.Record();
  Walk walk;
  WalkHere(walk);
  record.stack = Outward(walk, enteredCfa.load(std::memory_order_relaxed));
  record.byAdapter = component != nullptr && component == adapterComponent;
}

void Declared(TomCell* cell) noexcept {
  if (cell == nullptr || !cell->IsDeclared()) return;
  CellRecord& record = cell->Record();
  if (record.declared) {
    ++counters.declaredAgain;
    return;
  }
  record.declared = true;
  ++(record.byAdapter ? counters.declaredByAdapter : counters.declaredDirect);

  // The class name: IsA of the component (of the object the adapter extends,
  // for the adapter's), a call out that may do anything. The cell is pinned
  // through it, and the name kept only while the cell still holds the
  // component, which is then alive and so is its answer.
  KorITomComponent* const component = cell->Component();
  if (component == nullptr) return;
  const KeepAlive<TomCell> protectCell(*cell);
  // The adapter's component is the library's own tie: GetImpl(0) is the
  // runtime's, which leads to the extended object.
  const KorBaseUnknown* const named = record.byAdapter ? component->GetImpl(0) : component;
  const char* name = named != nullptr ? named->IsA() : nullptr;
  if (cell->Component() != component) return;
  // The base class's own answer says nothing of the component: its C++ type
  // does, kept mangled (demangling allocates) behind a '*'.
  if (name == nullptr || name[0] == '\0' || std::strcmp(name, "KorBaseUnknown") == 0) {
    record.className[0] = '*';
    std::snprintf(record.className + 1, sizeof record.className - 1, "%s", typeid(*named).name());
  } else {
    std::snprintf(record.className, sizeof record.className, "%s", name);
  }
}

void Killing(TomCell& cell, Kill cause) noexcept {
  if (!cell.IsDeclared()) return;
  CellRecord& record = cell.Record();
  record.kill = cause;
  switch (cause) {
    case Kill::Withdrawal:
      ++counters.killedByWithdrawal;
      break;
    case Kill::Adapter:
      ++counters.killedByAdapter;
      break;
    case Kill::Dead:
      ++counters.killedDead;
      break;
    case Kill::Emptying:
      ++counters.killedByEmptying;
      break;
    case Kill::None:
      break;
  }
  if (cause != Kill::Emptying || emptyings == 0) return;
  ++withdrawnCount;
  if (withdrawn == nullptr) withdrawn = new (std::nothrow) std::vector<Group>;
  if (withdrawn == nullptr || !Gather(*withdrawn, record, false, 0, 0)) ++withdrawnUnlisted;
}

void Lookup(bool found) noexcept { ++(found ? counters.lookupsFound : counters.lookupsMissed); }

void ModuleEnds() noexcept {
  std::vector<Group> groups;
  std::uint64_t cells = 0;
  std::uint64_t identifiers = 0;
  std::uint64_t glues = 0;
  std::uint64_t unlisted = 0;
  for (const CellRecord* r = liveCells; r != nullptr; r = r->next) {
    if (r->cell.LifeState() >= 0) continue;
    std::uint64_t ids = 0;
    std::uint64_t gs = 0;
    // The rings as the cell holds them; a broken ring stops the count.
    if (const KorTomComponentId* first = r->cell.FirstIdentifier()) {
      const KorTomComponentId* e = first;
      do {
        ++ids;
        e = KorTomIdentifierRing::Next(const_cast<KorTomComponentId&>(*e));
      } while (e != nullptr && e != first && ids < counters.alive[Identifiers]);
    }
    if (const KorTomComponentIdGlue* first = r->cell.FirstGlue()) {
      const KorTomComponentIdGlue* e = first;
      do {
        ++gs;
        e = KorTomGlueRing::Next(const_cast<KorTomComponentIdGlue&>(*e));
      } while (e != nullptr && e != first && gs < counters.alive[Glues]);
    }
    ++cells;
    identifiers += ids;
    glues += gs;
    if (!Gather(groups, *r, true, ids, gs)) ++unlisted;
  }
  if (cells == 0) return;
  Order(groups);
  Line("at exit %llu killed %s still held by %llu %s and %llu %s:",
       static_cast<unsigned long long>(cells), Plural(cells, "cell is", "cells are"),
       static_cast<unsigned long long>(identifiers),
       Plural(identifiers, "identifier", "identifiers"), static_cast<unsigned long long>(glues),
       Plural(glues, "glue", "glues"));
  if (std::any_of(groups.begin(), groups.end(), [](const Group& g) { return !g.byAdapter; }))
    Line("declared directly:");
  Symboliser names;
  WriteGroups(names, groups, true);
  if (unlisted != 0)
    Line("  %llu more, not listed: no memory to list them",
         static_cast<unsigned long long>(unlisted));
  WriteCounters();
}

}  // namespace KorTomDiagnostics

#endif  // KELVANE_DIAGNOSTICS
