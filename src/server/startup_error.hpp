#pragma once

// The failure of a start-up step or of a whole mode: a chain of messages, outermost first. Each
// step wraps the error of what it called in one sentence of context, so the report reads from
// what was being done to what went wrong.

#include <string>
#include <utility>
#include <vector>

namespace kestro::server {

class StartupError {
 public:
  explicit StartupError(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error in an outer context sentence.
  [[nodiscard]] StartupError context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  const std::vector<std::string>& chain() const { return chain_; }

 private:
  std::vector<std::string> chain_;
};

// The text written to standard error for a failed mode: "Error: ", the outermost message, and
// a "Caused by:" block when there are further messages.
std::string format_exit_report(const StartupError& error);

}  // namespace kestro::server
