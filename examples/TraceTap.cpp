/*
 * Replaces the buffer of std::cout and gathers what is written there into line_. With no put area
 * set, single characters arrive in overflow and runs of text in xsputn. Both call EndLine at each
 * newline, which settles the line against awaited_ and then shows or counts it.
 */
#include "TraceTap.h"

#include <algorithm>
#include <iostream>

namespace kelvane_demo {

TraceTap::TraceTap() : real_(std::cout.rdbuf()), out_(real_) { std::cout.rdbuf(this); }

TraceTap::~TraceTap() {
  if (!line_.empty()) real_->sputn(line_.data(), static_cast<std::streamsize>(line_.size()));
  std::cout.rdbuf(real_);
}

void TraceTap::Begin(std::size_t quota) {
  awaited_.clear();
  unannounced_.clear();
  quota_ = quota;
  hidden_ = 0;
}

void TraceTap::Await(const std::string& message, std::size_t lines) { awaited_[message] += lines; }

TraceTap::int_type TraceTap::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char character = traits_type::to_char_type(c);
  line_.push_back(character);
  if (character == '\n') EndLine();
  return c;
}

std::streamsize TraceTap::xsputn(const char* text, std::streamsize count) {
  const char* const end = text + count;
  while (text != end) {
    const char* const newline = std::find(text, end, '\n');
    line_.append(text, newline);
    if (newline == end) break;
    line_.push_back('\n');
    EndLine();
    text = newline + 1;
  }
  return count;
}

void TraceTap::EndLine() {
  const std::size_t open = line_.find('"');
  // Without a first quote, open + 1 would wrap to 0, so npos is carried over and the whole line
  // less its newline becomes the message.
  const std::size_t close = open == std::string::npos ? open : line_.find('"', open + 1);
  const std::string message =
      close == std::string::npos ? line_.substr(0, line_.size() - 1)
                                 : line_.substr(open + 1, close - open - 1);
  const auto awaited = awaited_.find(message);
  // A message whose count has run down to 0 stays in the map, so a third line after an Await of
  // two is unannounced.
  if (awaited != awaited_.end() && awaited->second > 0)
    --awaited->second;
  else
    ++unannounced_[message];
  if (quota_ > 0) {
    --quota_;
    real_->sputn(line_.data(), static_cast<std::streamsize>(line_.size()));
    real_->pubsync();
  } else {
    ++hidden_;
  }
  line_.clear();
}

}  // namespace kelvane_demo
