#pragma once

// Conversation messages, numbered 0, 1, 2... per conversation in the order they are appended.
// PgConversationMessageRepo in production. The content stays sealed here: an opaque envelope
// text in, the same text out. Reads are scoped to the organization as well as the conversation.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/conversation.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"

namespace kestro::app {

// The repository makes the id and the sequence.
struct NewConversationMessage {
  domain::ConversationId conversation_id;
  domain::OrgId organization_id;
  std::string crypto_purpose;    // "conversation_messages"
  std::string content_envelope;  // unpadded URL-safe base64
  std::string created_by_principal;
  std::optional<std::string> request_id{};
  std::optional<domain::ModelId> model_id{};
  std::optional<std::int32_t> tokens_input{};
  std::optional<std::int32_t> tokens_output{};
  bool is_partial = false;
  domain::MessageRole role = domain::MessageRole::User;
};

struct ConversationMessageQuery {
  domain::OrgId organization_id;
  domain::ConversationId conversation_id;
  std::optional<std::int64_t> after_sequence{};  // only later messages
  std::uint32_t limit = 50;                      // clamped to 1..200
};

// What an append guarded by the conversation's state found and did: the organization's live
// conversation as it stood under its row lock (nullopt when there is none), and the stored
// message, present only when that conversation is active and was created by the message's
// principal. Otherwise nothing was written.
struct GuardedAppend {
  std::optional<domain::Conversation> conversation;
  std::optional<domain::ConversationMessage> stored;
};

class ConversationMessageRepo {
 public:
  using MessageResult = std::expected<domain::ConversationMessage, RepositoryError>;
  using FindResult = std::expected<std::optional<domain::ConversationMessage>, RepositoryError>;
  using ListResult = std::expected<std::vector<domain::ConversationMessage>, RepositoryError>;
  using SequenceResult = std::expected<std::int64_t, RepositoryError>;
  using GuardedResult = std::expected<GuardedAppend, RepositoryError>;

  virtual ~ConversationMessageRepo() = default;

  // The sequence the next message would take: 0 for a conversation without messages.
  virtual Awaitable<SequenceResult> max_sequence(domain::ConversationId conversation_id) = 0;
  // Stores the message at the conversation's next sequence and moves the conversation's
  // updated_at. Appends to one conversation queue behind each other; NotFound, with nothing
  // written, when the conversation is not the message organization's.
  virtual Awaitable<MessageResult> append(NewConversationMessage message) = 0;
  // The same append, made only when the conversation is live, active and created by the
  // message's principal, read and written in one round trip. A conversation that fails the test
  // keeps its updated_at.
  virtual Awaitable<GuardedResult> append_if_open(NewConversationMessage message) = 0;
  // One page in ascending sequence.
  virtual Awaitable<ListResult> list(ConversationMessageQuery query) = 0;
  virtual Awaitable<FindResult> find_by_id(domain::OrgId organization_id,
                                           domain::ConversationMessageId id) = 0;
};

}  // namespace kestro::app
