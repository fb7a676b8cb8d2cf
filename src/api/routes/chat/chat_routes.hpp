#pragma once

// POST /v1/chat/completions: the route of the chat pipeline, mounted in the API-key group of the
// /v1 router. The handler gathers the state, the request id, the authenticated key, the headers
// and the body (a body that does not read is answered first), runs the pipeline, and turns its
// outcome or refusal into the answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/app_state.hpp"
#include "api/dto/gateway_requests.hpp"
#include "api/http/router.hpp"
#include "api/http_errors.hpp"
#include "application/usecases/chat/chat_completions.hpp"

namespace kestro::api {

// The chat route alone; the caller puts it behind the API-key layer. `after_claim` goes to the
// pipeline's deps (tests only).
Router chat_router(std::shared_ptr<const AppState> state,
                   std::function<app::Awaitable<void>()> after_claim = {});

// The pipeline's ports from the state, as they stand now.
app::ChatCompletionsDeps chat_completions_deps(std::shared_ptr<const AppState> state);

// `state` and `deps` are borrowed for the call.
app::Awaitable<HttpResponse> chat_completions_handler(const AppState& state,
                                                      const app::ChatCompletionsDeps& deps,
                                                      HttpRequest req);

// The body record as the pipeline reads it: content parts and metadata written as compact JSON
// with object keys in ascending byte order at every depth.
app::ChatRequestBody to_chat_request_body(ChatCompletionRequestDto dto);

// The one mapping of the pipeline's refusals to answers.
ApiError chat_error_to_api_error(const app::ChatError& error);
// A guardrail check's block answer.
ApiError guardrail_block_error(app::GuardrailCheck check);

// 202 for a retry of a completed request: the stored status and request id (null when none),
// and this request's id.
PlainResponse idempotency_replay_response(const std::optional<std::string>& original_request_id,
                                          std::uint16_t original_http_status,
                                          std::string_view request_id);

}  // namespace kestro::api
