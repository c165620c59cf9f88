// Figures of one phase of the demo: time and heap.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace kelvane_demo {

// What one phase cost in all, and how many components it handled.
struct PhaseFigures {
  std::string name;
  std::size_t components = 0;
  double nanoseconds = 0;
  // The change of the heap in use over the phase (negative when it freed);
  // unknown when the allocator keeps no statistics (under a sanitizer).
  double heapBytes = 0;
  bool heapKnown = false;
};

// PhaseMeter measures one phase: the wall time and the change of the heap in
// use (glibc's malloc statistics, mmapped blocks included). When a phase runs
// long it shows a progress line on the standard error stream, rewritten in
// place on a terminal and printed every few seconds otherwise; it never
// writes to the standard output, which carries the story.
class PhaseMeter {
 public:
  PhaseMeter(std::string name, std::size_t components);
  PhaseMeter(const PhaseMeter&) = delete;
  PhaseMeter& operator=(const PhaseMeter&) = delete;

  // Called with the number of components done so far; looks at the clock
  // only now and then, so it costs nothing measurable.
  void Tick(std::size_t done) {
    if ((done & 0xFFF) == 0 && done != 0) ShowProgress(done);
  }
  // Ends the phase, clears a progress line, and answers its figures.
  PhaseFigures Finish();

  // The heap in use now, in bytes; 0 when malloc is not glibc's own.
  static std::size_t HeapInUse() noexcept;
  // The most memory the process has had resident so far, in bytes
  // (getrusage's ru_maxrss); 0 when the system does not tell.
  static std::size_t PeakResident() noexcept;

 private:
  using Clock = std::chrono::steady_clock;

  void ShowProgress(std::size_t done);

  std::string name_;
  std::size_t components_;
  std::size_t heapAtStart_;
  Clock::time_point start_;
  Clock::time_point lastShown_;
  bool shown_ = false;
  bool terminal_;
};

}  // namespace kelvane_demo
