/*
 * Serves chat requests that name a conversation. resolve_conversation checks the named
 * conversation before the provider runs, in the same order as the append's refusals: absent,
 * another creator's, archived, deleted. persist_conversation_turn then appends the user and
 * assistant messages through append_conversation_message, logging failures instead of returning
 * them. conversation_persist_reason turns a ConversationError into the log's reason text. The
 * turn's conversation supplies the organization and id of both appends.
 */
#include "application/usecases/conversations/conversation_turn.hpp"

#include <limits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/unicode.hpp"
#include "logging/log.hpp"

namespace kestro::app {
namespace conversation_turn_local {
namespace {

// Counts the column cannot hold are stored as none.
std::optional<std::int32_t> stored_count(std::optional<std::uint32_t> count) {
  // Example: 2,147,483,647 is stored as is; 2,147,483,648 does not fit the signed 32-bit column
  // and becomes nullopt, as does an absent count.
  if (!count || *count > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*count);
}

void log_persist_failure(const domain::Conversation& conversation, std::string_view request_id,
                         std::string_view role, const ConversationError& error) {
  // Logs only ids, the role and a reason; the message content never reaches the log.
  logging::warn("chat.conversation_persist",
                "no se pudo persistir el turn cifrado en la conversación",
                {{"conversation_id", conversation.id.str()},
                 {"request_id", std::string(request_id)},
                 {"role", std::string(role)},
                 {"reason", conversation_persist_reason(error)}});
}

}  // namespace
}  // namespace conversation_turn_local

Awaitable<std::expected<std::optional<domain::Conversation>, ConversationLookupError>>
resolve_conversation(const ConversationDeps& deps, const domain::OrgId& organization_id,
                     std::string_view principal, std::optional<std::string_view> conversation_id) {
  using Kind = ConversationLookupError::Kind;
  // An absent or blank id means no conversation, which is a success, so the chat goes on without
  // one.
  if (!conversation_id) co_return std::nullopt;
  const std::string_view trimmed = common::trim_white_space(*conversation_id);
  if (trimmed.empty()) co_return std::nullopt;
  // Parsed after trimming, so surrounding white space is accepted; an id that does not parse
  // answers NotFound, like an unknown one.
  auto id = domain::ConversationId::parse(trimmed);
  if (!id) co_return std::unexpected(ConversationLookupError{Kind::NotFound, {}});
  auto found = co_await deps.conversations->find(organization_id, *id);
  if (!found) {
    // The store's text goes into reason for the log; the kind alone decides the answer.
    co_return std::unexpected(ConversationLookupError{Kind::Backend, found.error().display()});
  }
  if (!*found) co_return std::unexpected(ConversationLookupError{Kind::NotFound, {}});
  const domain::Conversation& conversation = **found;
  // The creator is checked before status, so another principal's archived conversation answers
  // Forbidden.
  if (conversation.created_by_principal != principal) {
    co_return std::unexpected(ConversationLookupError{Kind::Forbidden, {}});
  }
  switch (conversation.status) {
    case domain::ConversationStatus::Active: co_return std::move(*found);
    case domain::ConversationStatus::Archived:
      co_return std::unexpected(ConversationLookupError{Kind::Archived, {}});
    case domain::ConversationStatus::Deleted:
      co_return std::unexpected(ConversationLookupError{Kind::NotFound, {}});
  }
  std::unreachable();
}

Awaitable<void> persist_conversation_turn(const ConversationDeps& deps, ConversationTurn turn) {
  // Captures turn by reference and copies its shared fields into each command; only the content is
  // moved in, so both appends carry the same organization, principal, id, request and model.
  const auto command = [&turn](domain::MessageRole role, std::string content) {
    return AppendMessageCommand{.organization_id = turn.conversation.organization_id,
                                .principal = turn.principal,
                                .conversation_id = turn.conversation.id,
                                .content = std::move(content),
                                .request_id = turn.request_id,
                                .model_id = turn.model_id,
                                .role = role};
  };
  // The user message is appended first; if it fails, the co_return below skips the assistant
  // append.
  if (turn.user_content) {
    AppendMessageCommand user = command(domain::MessageRole::User, std::move(*turn.user_content));
    // Prompt tokens go only on the user message and completion tokens only on the assistant
    // message.
    user.tokens_input = conversation_turn_local::stored_count(turn.prompt_tokens);
    auto appended = co_await append_conversation_message(deps, std::move(user));
    if (!appended) {
      conversation_turn_local::log_persist_failure(turn.conversation, turn.request_id, "user",
                                                   appended.error());
      co_return;
    }
  }
  if (turn.assistant_content) {
    AppendMessageCommand assistant =
        command(domain::MessageRole::Assistant, std::move(*turn.assistant_content));
    assistant.tokens_output = conversation_turn_local::stored_count(turn.completion_tokens);
    auto appended = co_await append_conversation_message(deps, std::move(assistant));
    // An assistant failure is only logged; the turn ends either way.
    if (!appended) {
      conversation_turn_local::log_persist_failure(turn.conversation, turn.request_id, "assistant",
                                                   appended.error());
    }
  }
}

std::string conversation_persist_reason(const ConversationError& error) {
  using Kind = ConversationError::Kind;
  switch (error.kind) {
    case Kind::NotFound: return "conversation_not_found";
    case Kind::Forbidden: return "conversation_forbidden";
    case Kind::Archived: return "conversation_archived";
    // The reason carries the validation text, which describes the fault (for example
    // "invalid:content vacío"), never the content itself.
    case Kind::Validation: return "invalid:" + error.message;
    case Kind::Crypto: return "crypto_failure";
    case Kind::Repository:
      switch (error.repository.kind) {
        case RepositoryError::Kind::NotFound: return "repo_failure:not_found";
        case RepositoryError::Kind::UniqueViolation: return "repo_failure:unique_violation";
        case RepositoryError::Kind::PreconditionFailed: return "repo_failure:precondition_failed";
        case RepositoryError::Kind::Backend: return "repo_failure:backend";
      }
      // An unlisted repository kind falls out of the inner switch to unreachable.
      break;
  }
  std::unreachable();
}

}  // namespace kestro::app
