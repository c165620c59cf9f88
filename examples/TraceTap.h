// The demo's view of the library's trace lines.
#pragma once

#include <cstddef>
#include <map>
#include <ostream>
#include <streambuf>
#include <string>

namespace kelvane_demo {

// TraceTap stands between std::cout, where the library writes its trace
// lines, and the real standard output. It passes each line through unchanged
// until the quota of the current stretch is used up, and counts every line by
// its message (the text between its first two double quotes), so that a run
// at scale shows a few lines and the number of the rest, and so that the demo
// can check which traces a step wrote. The demo's own text goes to Out(),
// which writes to the real standard output directly.
class TraceTap final : public std::streambuf {
 public:
  // Installs the tap in std::cout.
  TraceTap();
  // Passes on a last unfinished line and puts the real buffer back.
  ~TraceTap() override;
  TraceTap(const TraceTap&) = delete;
  TraceTap& operator=(const TraceTap&) = delete;

  std::ostream& Out() noexcept { return out_; }

  // Starts a stretch: forgets the counts and lets the next `quota` lines through.
  void Begin(std::size_t quota);
  // Lines per message since Begin.
  const std::map<std::string, std::size_t>& Counts() const noexcept { return counts_; }
  // Lines since Begin that were counted but not shown.
  std::size_t Hidden() const noexcept { return hidden_; }

 private:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  void EndLine();

  std::streambuf* real_;
  std::ostream out_;
  std::string line_;
  std::map<std::string, std::size_t> counts_;
  std::size_t quota_ = 0;
  std::size_t hidden_ = 0;
};

}  // namespace kelvane_demo
