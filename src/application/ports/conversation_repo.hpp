#pragma once

// Conversation headers. PgConversationRepo in production. Reads never see a soft-deleted
// conversation; callers check the creating principal and the status themselves.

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

// The repository makes the id; status active, timestamps the database's.
struct NewConversation {
  domain::OrgId organization_id;
  std::string created_by_principal;
  std::string title;
  std::string metadata;  // JSON text
};

struct ConversationQuery {
  domain::OrgId organization_id;
  std::optional<std::string> created_by{};             // only this principal's conversations
  std::optional<domain::ConversationId> after{};       // only ids below it
  std::uint32_t limit = 50;                            // clamped to 1..200
};

class ConversationRepo {
 public:
  using FindResult = std::expected<std::optional<domain::Conversation>, RepositoryError>;
  using ConversationResult = std::expected<domain::Conversation, RepositoryError>;
  using DoneResult = std::expected<void, RepositoryError>;
  using ListResult = std::expected<std::vector<domain::Conversation>, RepositoryError>;

  virtual ~ConversationRepo() = default;

  // The live conversation with that id, whatever its organization.
  virtual Awaitable<FindResult> find_by_id(domain::ConversationId id) = 0;
  // The organization's live conversation with that id.
  virtual Awaitable<FindResult> find(domain::OrgId organization_id, domain::ConversationId id) = 0;
  virtual Awaitable<ConversationResult> insert(NewConversation conversation) = 0;
  // The first move to archived stamps archived_at; NotFound without a live row of the
  // organization.
  virtual Awaitable<ConversationResult> set_status(domain::OrgId organization_id,
                                                   domain::ConversationId id,
                                                   domain::ConversationStatus status) = 0;
  // Status deleted and deleted_at now, in one statement; NotFound when nothing changed.
  virtual Awaitable<DoneResult> soft_delete(domain::OrgId organization_id,
                                            domain::ConversationId id) = 0;
  // One page by descending id text; no paging information.
  virtual Awaitable<ListResult> list(ConversationQuery query) = 0;
};

}  // namespace kestro::app
