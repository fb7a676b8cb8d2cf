#pragma once

// Stages 6 to 17 of the chat pipeline: everything after the idempotency claim. The front half
// hands over the admitted, screened request and the claim it holds; every end here releases or
// completes the claim before answering.

#include "application/ports/async.hpp"
#include "application/usecases/chat/chat_completions.hpp"

namespace kestro::app {

// `deps` and `ctx` are borrowed for the call; `claim` is this request's held entry.
Awaitable<ChatCompletionsResult> run_chat_back_half(const ChatCompletionsDeps& deps,
                                                    ChatRequestContext& ctx, ChatClaim claim);

}  // namespace kestro::app
