// The diagnostics build's overlap detector (KorTomDiagnostics.h, class
// Entry). Compiled only with KELVANE_DIAGNOSTICS.
//
// An entry costs an atomic exchange; nothing here allocates until a second
// thread is found inside, and then the report ends the process.

#include "KorTomDiagnosticsOverlap.h"

// Tools that read every source (clang-tidy over the ordinary build's
// compilation database) see an empty file outside the diagnostics build.
#ifdef KELVANE_DIAGNOSTICS

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "KorTomDiagnostics.h"
#include "KorTomDiagnosticsReport.h"
#include "KorTomDiagnosticsStackWalk.h"
#include "KorTomDiagnosticsSymboliser.h"

namespace KorTomDiagnostics {

namespace {

long ThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

// The thread inside the library (its pthread_self; 0 when none) is atomic,
// so that a second thread sees it; the depth belongs to that thread alone.
// What its outermost entry noted is read by a second thread only to report it.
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

}  // namespace

std::uintptr_t EnteredCfa() noexcept { return enteredCfa.load(std::memory_order_relaxed); }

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

}  // namespace KorTomDiagnostics

#endif  // KELVANE_DIAGNOSTICS
