// Figures of one phase of the demo: time and heap, per component.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace kelvane_demo {

// What one phase cost, divided by the number of components it handled.
struct PhaseFigures {
  std::string name;
  std::size_t components = 0;
  double nanosecondsPerComponent = 0;
  // The change of the heap in use over the phase (negative when it freed);
  // unknown when the allocator keeps no statistics (under a sanitizer).
  double heapBytesPerComponent = 0;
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
