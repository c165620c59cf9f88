/*
 * Takes the clock and the heap in use when a phase starts, and Finish subtracts them from the
 * values at its end. In between, Tick reaches ShowProgress on every 4096th count. Finish uses
 * shown_ and terminal_ to erase a progress line only where one was drawn in place.
 */
#include "PhaseMeter.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace kelvane_demo {
namespace {

// A phase shows progress once it has run this long, and then at this pace.
constexpr std::chrono::milliseconds kQuietStart(700);
constexpr std::chrono::milliseconds kTerminalPace(200);
constexpr std::chrono::milliseconds kLogPace(3000);

}  // namespace

PhaseMeter::PhaseMeter(std::string name, std::size_t components)
    : name_(std::move(name)),
      components_(components),
      heapAtStart_(HeapInUse()),
      start_(Clock::now()),
      lastShown_(start_),
      terminal_(isatty(STDERR_FILENO) != 0) {}

std::size_t PhaseMeter::HeapInUse() noexcept {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::size_t PhaseMeter::PeakResident() noexcept {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss < 0) return 0;
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;  // Linux counts KiB
}

void PhaseMeter::ShowProgress(std::size_t done) {
  const Clock::time_point now = Clock::now();
  if (now - start_ < kQuietStart) return;
  if (shown_ && now - lastShown_ < (terminal_ ? kTerminalPace : kLogPace)) return;
  // Computed in floating point and cut down: 4096 of 12000 gives 34.13, shown as 34%.
  const unsigned percent = static_cast<unsigned>(100.0 * done / components_);
  std::fprintf(stderr, "%s  %s: %zu of %zu (%u%%)%s", terminal_ ? "\r" : "", name_.c_str(), done,
               components_, percent, terminal_ ? "\033[K" : "\n");
  std::fflush(stderr);
  lastShown_ = now;
  shown_ = true;
}

PhaseFigures PhaseMeter::Finish() {
  // The clock is read first, so that gathering heap statistics adds nothing to the phase's time.
  const Clock::duration elapsed = Clock::now() - start_;
  const std::size_t heapAtEnd = HeapInUse();
  if (shown_ && terminal_) std::fputs("\r\033[K", stderr);
  PhaseFigures figures;
  figures.name = name_;
  figures.components = components_;
  figures.nanoseconds = std::chrono::duration<double, std::nano>(elapsed).count();
  // Converted before subtracting, as unsigned values would wrap when a phase frees memory: 400
  // less 1000 must give -600.
  figures.heapBytes = static_cast<double>(heapAtEnd) - static_cast<double>(heapAtStart_);
  figures.heapKnown = heapAtStart_ != 0 || heapAtEnd != 0;
  return figures;
}

}  // namespace kelvane_demo
