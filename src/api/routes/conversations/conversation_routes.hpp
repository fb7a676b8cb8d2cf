#pragma once

// The conversation resource of the public API, behind the API-key layer: create, list, read,
// append, export and delete. Only the key that created a conversation may use it; another
// organization's conversation is answered as a missing one.

#include <memory>
#include <optional>
#include <string_view>

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "api/http_errors.hpp"
#include "application/usecases/conversations/append_message.hpp"
#include "application/usecases/conversations/conversation_error.hpp"
#include "domain/conversation.hpp"

namespace kestro::api {

// The answer to a conversation use-case error. Crypto and backend reasons go to the log only.
ApiError map_conversation_error(const app::ConversationError& error);

// nullopt when `principal` created the conversation and it is active; otherwise 403, 422 or 404.
std::optional<ApiError> check_conversation_access(const domain::Conversation& conversation,
                                                  std::string_view principal);

app::ConversationDeps conversation_deps(const AppState& state);

Router conversations_router(std::shared_ptr<const AppState> state);

}  // namespace kestro::api
