#pragma once

// Answers of the chat refusals after the idempotency claim: routing, money, rate limit, provider
// request, provider call, output screening and bookkeeping.

#include "api/http_errors.hpp"
#include "application/usecases/chat/chat_stage_error.hpp"
#include "application/usecases/rag/retrieval.hpp"

namespace kestro::api {

ApiError chat_stage_error_to_api_error(const app::ChatStageError& error);
// A retrieval failure of a chat request.
ApiError rag_error_to_api_error(app::RagError error);

}  // namespace kestro::api
