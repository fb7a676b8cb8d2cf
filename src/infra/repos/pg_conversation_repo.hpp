/*
 * Declares the PostgreSQL conversation repository and exports both its row decoder and the select
 * list that decoder needs. Statements in other repositories, such as the guarded message append,
 * can then return conversation rows that decode_conversation reads.
 */
#pragma once

#include "application/ports/conversation_repo.hpp"
#include "infra/pg/pool.hpp"

// The columns decode_conversation reads, for statements of other repositories too.
#define KESTRO_CONVERSATION_COLUMNS                                                           \
  "id, organization_id, created_by_principal, title, status, metadata::text AS metadata, " \
  "archived_at, created_at, updated_at, deleted_at"

namespace kestro::infra {

// Conversation headers over kestro.conversations. Holds only the pool handle.
class PgConversationRepo final : public app::ConversationRepo {
 public:
  explicit PgConversationRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::ConversationRepo
  app::Awaitable<FindResult> find_by_id(domain::ConversationId id) override;
  app::Awaitable<FindResult> find(domain::OrgId organization_id,
                                  domain::ConversationId id) override;
  app::Awaitable<ConversationResult> insert(app::NewConversation conversation) override;
  app::Awaitable<ConversationResult> set_status(domain::OrgId organization_id,
                                                domain::ConversationId id,
                                                domain::ConversationStatus status) override;
  app::Awaitable<DoneResult> soft_delete(domain::OrgId organization_id,
                                         domain::ConversationId id) override;
  app::Awaitable<ListResult> list(app::ConversationQuery query) override;

 private:
  pg::Pool pool_;
};

// Reads columns by name, metadata as text included, so any statement feeding it must select
// KESTRO_CONVERSATION_COLUMNS.
std::expected<domain::Conversation, app::RepositoryError> decode_conversation(const pg::Row& row);

}  // namespace kestro::infra
