#pragma once

// Stages 6 to 17 of the chat pipeline: everything after the idempotency claim. The front half
// hands over the admitted, screened request and the claim it holds; every end here releases or
// completes the claim before answering.

#include "application/ports/async.hpp"
#include "application/usecases/chat/chat_completions.hpp"

namespace kestro::app {

// Whether every port the stages after the claim use is set.
bool chat_back_half_is_wired(const ChatBackHalfPorts& ports);

// `deps` and `ctx` are borrowed for the call; `claim` is this request's held entry.
Awaitable<ChatCompletionsResult> run_chat_back_half(const ChatCompletionsDeps& deps,
                                                    ChatRequestContext& ctx, ChatClaim claim);

// Stage 5 and stages 6 to 17 with the claim and the rate-limit hit in one store call
// (deps.back.admission): routing and the money check run first, their refusal is answered only
// when the claim would have been this request's, and the hit is counted only for a request that
// passed them. Answers as the stages in order would.
Awaitable<ChatCompletionsResult> admit_and_run_chat(const ChatCompletionsDeps& deps,
                                                    ChatRequestContext& ctx);

}  // namespace kestro::app
