#pragma once

// The chat pipeline's scope check: allows or refuses every request as set, and records what it
// was asked.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "application/usecases/chat/chat_completions.hpp"

namespace kestro::testing_support {

class FakeChatScopeGate final : public app::ChatScopeGate {
 public:
  bool allow = true;
  int calls = 0;
  std::vector<std::string> last_required;
  std::string last_route;

  app::Awaitable<bool> require_scopes(const app::ChatCaller&, std::string, std::string route,
                                      std::vector<std::string> required) override {
    ++calls;
    last_route = std::move(route);
    last_required = std::move(required);
    co_return allow;
  }
};

}  // namespace kestro::testing_support
