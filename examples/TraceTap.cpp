#include "TraceTap.h"

#include <iostream>

namespace kelvane_demo {

TraceTap::TraceTap() : real_(std::cout.rdbuf()), out_(real_) { std::cout.rdbuf(this); }

TraceTap::~TraceTap() {
  if (!line_.empty()) real_->sputn(line_.data(), static_cast<std::streamsize>(line_.size()));
  std::cout.rdbuf(real_);
}

void TraceTap::Begin(std::size_t quota) {
  counts_.clear();
  quota_ = quota;
  hidden_ = 0;
}

TraceTap::int_type TraceTap::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char character = traits_type::to_char_type(c);
  line_.push_back(character);
  if (character == '\n') EndLine();
  return c;
}

std::streamsize TraceTap::xsputn(const char* text, std::streamsize count) {
  for (std::streamsize i = 0; i < count; ++i) overflow(traits_type::to_int_type(text[i]));
  return count;
}

void TraceTap::EndLine() {
  const std::size_t open = line_.find('"');
  const std::size_t close = open == std::string::npos ? open : line_.find('"', open + 1);
  const std::string message =
      close == std::string::npos ? line_.substr(0, line_.size() - 1)
                                 : line_.substr(open + 1, close - open - 1);
  ++counts_[message];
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
