// The demo's view of the library's trace lines.
#pragma once

#include <cstddef>
#include <map>
#include <ostream>
#include <streambuf>
#include <string>

namespace kelvane_demo {

// TraceTap stands between std::cout, where the library writes its trace
// lines, and the real standard output. The demo announces each trace line it
// is about to provoke (Await); the tap matches every line, as it is written,
// by its message (the text between its first two double quotes) against the
// lines still awaited, so that a line that comes unannounced, or an announced
// one that never comes, is caught. It passes lines through unchanged until
// the quota of the current stretch is used up, and only counts the rest, so
// that a run at scale shows a few lines and the number of the others. The
// demo's own text goes to Out(), which writes to the real standard output
// directly.
class TraceTap final : public std::streambuf {
 public:
  // Installs the tap in std::cout.
  TraceTap();
  // Passes on a last unfinished line and puts the real buffer back.
  ~TraceTap() override;
  TraceTap(const TraceTap&) = delete;
  TraceTap& operator=(const TraceTap&) = delete;

  std::ostream& Out() noexcept { return out_; }

  // Starts a stretch: forgets what was awaited and seen, and lets the next
  // `quota` lines through.
  void Begin(std::size_t quota);
  // Announces `lines` more lines with `message` in this stretch.
  void Await(const std::string& message, std::size_t lines);
  // Lines per message that came without being awaited, since Begin.
  const std::map<std::string, std::size_t>& Unannounced() const noexcept { return unannounced_; }
  // Lines per message awaited and not come yet (zero counts included).
  const std::map<std::string, std::size_t>& Awaited() const noexcept { return awaited_; }
  // Lines since Begin that were counted but not shown.
  std::size_t Hidden() const noexcept { return hidden_; }
  std::size_t Quota() const noexcept { return quota_; }

 private:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  void EndLine();

  std::streambuf* real_;
  std::ostream out_;
  std::string line_;
  std::map<std::string, std::size_t> awaited_;
  std::map<std::string, std::size_t> unannounced_;
  std::size_t quota_ = 0;
  std::size_t hidden_ = 0;
};

}  // namespace kelvane_demo
