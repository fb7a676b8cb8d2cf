#include "application/usecases/chat/chat_back_half.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

namespace kestro::app {

// Routing, money and the provider call are not served yet: free the key so a retry is treated as
// new, and say so.
Awaitable<ChatCompletionsResult> run_chat_back_half(const ChatCompletionsDeps& /*deps*/,
                                                    ChatRequestContext& /*ctx*/, ChatClaim claim) {
  co_await claim.release();
  co_return std::unexpected(ChatError::of(ChatError::Kind::NotServed));
}

}  // namespace kestro::app
