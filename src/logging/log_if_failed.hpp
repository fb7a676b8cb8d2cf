#pragma once

// The completion handler of a spawned task whose failure nobody awaits: an exception that ends the
// task is logged at ERROR under `target` instead of vanishing. Results, if any, are dropped.

#include <exception>
#include <string>
#include <string_view>

#include "logging/exception_text.hpp"
#include "logging/log.hpp"

namespace kestro::logging {

class LogIfFailed {
 public:
  explicit LogIfFailed(std::string_view target) : target_(target) {}

  template <typename... Result>
  void operator()(std::exception_ptr failure, Result&&...) const noexcept {
    if (!failure) return;
    error(target_, "spawned task failed", {{"error", exception_text(failure)}});
  }

 private:
  std::string_view target_;  // a string literal
};

inline LogIfFailed log_if_failed(std::string_view target) { return LogIfFailed(target); }

}  // namespace kestro::logging
