/*
 * Declares the PostgreSQL message repository and exports its row decoder, so other code that
 * selects message rows decodes them exactly as this repository does.
 */
#pragma once

#include "application/ports/conversation_message_repo.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// Conversation messages over kestro.conversation_messages. Holds only the pool handle.
class PgConversationMessageRepo final : public app::ConversationMessageRepo {
 public:
  explicit PgConversationMessageRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::ConversationMessageRepo
  app::Awaitable<SequenceResult> max_sequence(domain::ConversationId conversation_id) override;
  app::Awaitable<MessageResult> append(app::NewConversationMessage message) override;
  // Unlike append, reports a refused insert in its result rather than as an error.
  app::Awaitable<GuardedResult> append_if_open(app::NewConversationMessage message) override;
  app::Awaitable<ListResult> list(app::ConversationMessageQuery query) override;
  app::Awaitable<FindResult> find_by_id(domain::OrgId organization_id,
                                        domain::ConversationMessageId id) override;

 private:
  pg::Pool pool_;
};

// Reads the message columns by name, created_at included, as the repository's own selects return
// them.
std::expected<domain::ConversationMessage, app::RepositoryError> decode_conversation_message(
    const pg::Row& row);

}  // namespace kestro::infra
