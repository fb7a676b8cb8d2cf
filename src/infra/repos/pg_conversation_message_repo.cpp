/*
 * Stores and reads a conversation's messages in PostgreSQL, numbering each message by a
 * per-conversation sequence that the insert computes as one past the current maximum. Both appends
 * send a pipeline that first locks the conversation row and then inserts. When the insert collides
 * on the sequence index, run_append rebuilds and resends that pipeline with a fresh message id.
 * append reports only the stored message, while append_if_open also returns the conversation it
 * locked, so callers can tell a missing conversation from a closed one. Listing pages forward by
 * sequence, and decode_conversation_message decodes every row read here.
 */
#include "infra/repos/pg_conversation_message_repo.hpp"

#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/pg_conversation_repo.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_conversation_message_repo_local {
namespace {

#define KESTRO_MESSAGE_COLUMNS                                                                  \
  "id, conversation_id, organization_id, request_id, sequence, role, crypto_purpose, "         \
  "content_envelope, tokens_input, tokens_output, model_id, is_partial, created_by_principal, " \
  "created_at"

// Only a unique violation on this index is retried by run_append; any other constraint failure is
// returned at once.
constexpr std::string_view kSequenceIndex = "conversation_messages_seq_uidx";
// Total tries including the first: two sequence collisions are retried, and a third is returned as
// the error.
constexpr int kAppendAttempts = 3;

// MAX over no rows yields one row holding NULL, which max_sequence turns into 0; the query is
// keyed only by conversation, not by organization.
constexpr pg::Statement kMaxSequence{
    .name = "conversation_message_max_sequence",
    .sql = "SELECT MAX(sequence) AS max_seq FROM kestro.conversation_messages "
           "WHERE conversation_id = $1"};
// Taking the conversation's row lock first queues the appends of one conversation behind each
// other, so the next statement's MAX sees every committed message; it also ties the message's
// organization to the conversation's and moves the conversation's last activity.
constexpr pg::Statement kLockConversation{
    .name = "conversation_message_lock_conversation",
    .sql = "UPDATE kestro.conversations SET updated_at = now() "
           "WHERE id = $1 AND organization_id = $2 RETURNING id"};
// Inserts nothing when the conversation is not the organization's (the lock found no row).
constexpr pg::Statement kAppend{
    .name = "conversation_message_append",
    .sql = "INSERT INTO kestro.conversation_messages (id, conversation_id, organization_id, "
           "request_id, sequence, role, crypto_purpose, content_envelope, tokens_input, "
           "tokens_output, model_id, is_partial, created_by_principal) "
           "SELECT $1, $2, $3, $4, COALESCE(MAX(sequence) + 1, 0), $5, $6, $7, $8, $9, $10, $11, "
           "$12 FROM kestro.conversation_messages WHERE conversation_id = $2 "
           "HAVING EXISTS (SELECT 1 FROM kestro.conversations c WHERE c.id = $2 "
           "AND c.organization_id = $3) "
           "RETURNING " KESTRO_MESSAGE_COLUMNS};
// The guarded append: the first statement locks the organization's live conversation and reads
// it, so the caller learns why nothing was written; the next two touch the conversation and
// insert only when it is active and the message's principal created it.
constexpr pg::Statement kLockOpenConversation{
    .name = "conversation_message_lock_open_conversation",
    .sql = "SELECT " KESTRO_CONVERSATION_COLUMNS
           " FROM kestro.conversations WHERE organization_id = $1 AND id = $2 "
           "AND deleted_at IS NULL FOR NO KEY UPDATE"};
// Changes no row when the conversation is deleted, not active or created by another principal;
// append_if_open reads only the first and third results of its pipeline, not this one.
constexpr pg::Statement kTouchOpenConversation{
    .name = "conversation_message_touch_open_conversation",
    .sql = "UPDATE kestro.conversations SET updated_at = now() "
           "WHERE id = $1 AND organization_id = $2 AND deleted_at IS NULL "
           "AND created_by_principal = $3 AND status = 'active'"};
// The aggregate without GROUP BY forms one group even for a conversation with no messages, so
// HAVING alone decides whether a row is inserted. COALESCE numbers the first message 0, and with
// sequences 0 to 4 stored the new one gets 5. $12 is both the message's principal and the creator
// the conversation must have.
constexpr pg::Statement kAppendIfOpen{
    .name = "conversation_message_append_if_open",
    .sql = "INSERT INTO kestro.conversation_messages (id, conversation_id, organization_id, "
           "request_id, sequence, role, crypto_purpose, content_envelope, tokens_input, "
           "tokens_output, model_id, is_partial, created_by_principal) "
           "SELECT $1, $2, $3, $4, COALESCE(MAX(sequence) + 1, 0), $5, $6, $7, $8, $9, $10, $11, "
           "$12 FROM kestro.conversation_messages WHERE conversation_id = $2 "
           "HAVING EXISTS (SELECT 1 FROM kestro.conversations c WHERE c.id = $2 "
           "AND c.organization_id = $3 AND c.deleted_at IS NULL "
           "AND c.created_by_principal = $12 AND c.status = 'active') "
           "RETURNING " KESTRO_MESSAGE_COLUMNS};
// First page of a conversation, oldest message first; the organization filter makes another
// organization's conversation read as empty.
constexpr pg::Statement kList{
    .name = "conversation_message_list",
    .sql = "SELECT " KESTRO_MESSAGE_COLUMNS
           " FROM kestro.conversation_messages WHERE conversation_id = $1 "
           "AND organization_id = $2 ORDER BY sequence ASC LIMIT $3"};
// Keyset page: with after_sequence 9 the page starts at sequence 10, so a caller passes the last
// sequence it received.
constexpr pg::Statement kListAfter{
    .name = "conversation_message_list_after",
    .sql = "SELECT " KESTRO_MESSAGE_COLUMNS
           " FROM kestro.conversation_messages WHERE conversation_id = $1 "
           "AND organization_id = $2 AND sequence > $3 ORDER BY sequence ASC LIMIT $4"};
// Scoped by organization, so an id from another organization reads as absent.
constexpr pg::Statement kFindById{
    .name = "conversation_message_find_by_id",
    .sql = "SELECT " KESTRO_MESSAGE_COLUMNS
           " FROM kestro.conversation_messages WHERE id = $1 AND organization_id = $2"};

#undef KESTRO_MESSAGE_COLUMNS

// Adds one of the two message inserts (kAppend, kAppendIfOpen), which take the same parameters.
void add_insert(pg::Pipeline& batch, const pg::Statement& insert,
                const domain::ConversationMessageId& id, const app::NewConversationMessage& m) {
  // Arguments fill $1 through $12 in this order. The sequence column has no parameter because the
  // SELECT computes it, so reordering here shifts every placeholder of both inserts.
  batch.add(insert, id, m.conversation_id, m.organization_id, m.request_id, m.role.text(),
            m.crypto_purpose, m.content_envelope, m.tokens_input, m.tokens_output, m.model_id,
            m.is_partial, m.created_by_principal);
}

// Runs an append's pipeline, built afresh around a new message id for each attempt. A sequence
// collision is retried as the last guard: the row lock already orders one conversation's appends.
template <typename Build>
app::Awaitable<std::expected<std::vector<pg::Rows>, app::RepositoryError>> run_append(
    pg::Pool& pool, const Build& build) {
  // attempt counts from 1, and the loop only ends by returning, either on success or on an error
  // that is not retried.
  for (int attempt = 1;; ++attempt) {
    // The pipeline is moved into run_pipeline, so each attempt needs a new one, and each gets a
    // new message id.
    pg::Pipeline batch = build(domain::ConversationMessageId::new_id());
    auto results = co_await pool.run_pipeline(std::move(batch));
    if (results) co_return std::move(*results);
    auto error = map_database_error(results.error());
    // A failure that is not a collision on kSequenceIndex ends the loop at once, as does a
    // collision on the third attempt.
    if (!error.is_unique_violation(kSequenceIndex) || attempt >= kAppendAttempts) {
      co_return std::unexpected(std::move(error));
    }
  }
}

}  // namespace
}  // namespace pg_conversation_message_repo_local

// Reads each column by name in turn and returns the first column error; nothing is built until all
// fourteen columns have read, so a bad row never yields a partial message.
std::expected<domain::ConversationMessage, app::RepositoryError> decode_conversation_message(
    const pg::Row& row) {
  auto id = read_id<domain::ConversationMessageId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto conversation_id = read_id<domain::ConversationId>(row, "conversation_id");
  if (!conversation_id) return std::unexpected(std::move(conversation_id.error()));
  auto organization_id = read_id<domain::OrgId>(row, "organization_id");
  if (!organization_id) return std::unexpected(std::move(organization_id.error()));
  // request_id, the token counts and model_id are nullable and read as optionals; the other
  // columns must be present.
  auto request_id = get_column<std::optional<std::string>>(row, "request_id");
  if (!request_id) return std::unexpected(std::move(request_id.error()));
  auto sequence = get_column<std::int64_t>(row, "sequence");
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  // The role is stored in its text form (add_insert passes m.role.text()) and read back into a
  // MessageRole here.
  auto role = read_word<domain::MessageRole>(row, "role",
                                             "conversation_messages.role fuera del CHECK");
  if (!role) return std::unexpected(std::move(role.error()));
  auto purpose = get_column<std::string>(row, "crypto_purpose");
  if (!purpose) return std::unexpected(std::move(purpose.error()));
  auto envelope = get_column<std::string>(row, "content_envelope");
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  auto tokens_input = get_column<std::optional<std::int32_t>>(row, "tokens_input");
  if (!tokens_input) return std::unexpected(std::move(tokens_input.error()));
  auto tokens_output = get_column<std::optional<std::int32_t>>(row, "tokens_output");
  if (!tokens_output) return std::unexpected(std::move(tokens_output.error()));
  auto model_id = read_optional_id<domain::ModelId>(row, "model_id");
  if (!model_id) return std::unexpected(std::move(model_id.error()));
  auto is_partial = get_column<bool>(row, "is_partial");
  if (!is_partial) return std::unexpected(std::move(is_partial.error()));
  auto principal = get_column<std::string>(row, "created_by_principal");
  if (!principal) return std::unexpected(std::move(principal.error()));
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  return domain::ConversationMessage{.id = std::move(*id),
                                     .conversation_id = std::move(*conversation_id),
                                     .organization_id = std::move(*organization_id),
                                     .request_id = std::move(*request_id),
                                     .sequence = *sequence,
                                     .role = *role,
                                     .crypto_purpose = std::move(*purpose),
                                     .content_envelope = std::move(*envelope),
                                     .tokens_input = *tokens_input,
                                     .tokens_output = *tokens_output,
                                     .model_id = std::move(*model_id),
                                     .is_partial = *is_partial,
                                     .created_by_principal = std::move(*principal),
                                     .created_at = *created_at};
}

// Returns the next free sequence, not the highest used one: stored sequences 0, 1, 2 give 3, and a
// conversation with no messages gives 0.
auto PgConversationMessageRepo::max_sequence(domain::ConversationId conversation_id)
    -> app::Awaitable<SequenceResult> {
  auto row =
      co_await pool_.query_one(pg_conversation_message_repo_local::kMaxSequence, conversation_id);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  auto highest = get_column<std::optional<std::int64_t>>(*row, "max_seq");
  if (!highest) co_return std::unexpected(std::move(highest.error()));
  co_return highest->has_value() ? **highest + 1 : 0;
}

// Sends kLockConversation and then kAppend in one pipeline. The lock's RETURNING is not inspected;
// the insert's row count alone tells success from not_found.
auto PgConversationMessageRepo::append(app::NewConversationMessage message)
    -> app::Awaitable<MessageResult> {
  // Captures message by reference; it lives in the coroutine frame, so it stays valid across every
  // retry in run_append.
  const auto build = [&](const domain::ConversationMessageId& id) {
    pg::Pipeline batch;
    batch.add(pg_conversation_message_repo_local::kLockConversation, message.conversation_id,
              message.organization_id);
    pg_conversation_message_repo_local::add_insert(
        batch, pg_conversation_message_repo_local::kAppend, id, message);
    return batch;
  };
  auto results = co_await pg_conversation_message_repo_local::run_append(pool_, build);
  if (!results) co_return std::unexpected(std::move(results.error()));
  // Index 1 is kAppend's result; index 0 is the lock.
  const auto& inserted = (*results)[1];
  // No row means the insert's HAVING found no conversation with this id in this organization.
  if (inserted.size() == 0) co_return std::unexpected(app::RepositoryError::not_found());
  co_return decode_conversation_message(inserted[0]);
}

// Sends the read-and-lock, the touch and the guarded insert as one pipeline. It reports both what
// it found and what it stored, and does not turn a refused insert into an error.
auto PgConversationMessageRepo::append_if_open(app::NewConversationMessage message)
    -> app::Awaitable<GuardedResult> {
  const auto build = [&](const domain::ConversationMessageId& id) {
    pg::Pipeline batch;
    batch.add(pg_conversation_message_repo_local::kLockOpenConversation, message.organization_id,
              message.conversation_id);
    batch.add(pg_conversation_message_repo_local::kTouchOpenConversation, message.conversation_id,
              message.organization_id, message.created_by_principal);
    pg_conversation_message_repo_local::add_insert(
        batch, pg_conversation_message_repo_local::kAppendIfOpen, id, message);
    return batch;
  };
  auto results = co_await pg_conversation_message_repo_local::run_append(pool_, build);
  if (!results) co_return std::unexpected(std::move(results.error()));
  app::GuardedAppend done;
  // An empty first result leaves done.conversation unset: the conversation is missing, deleted or
  // in another organization.
  if ((*results)[0].size() > 0) {
    auto conversation = decode_conversation((*results)[0][0]);
    if (!conversation) co_return std::unexpected(std::move(conversation.error()));
    done.conversation = std::move(*conversation);
  }
  // Index 2 is kAppendIfOpen. When the conversation is set but nothing is stored, the conversation
  // was not active or another principal created it.
  const auto& inserted = (*results)[2];
  if (inserted.size() > 0) {
    auto stored = decode_conversation_message(inserted[0]);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    done.stored = std::move(*stored);
  }
  co_return done;
}

// Uses kListAfter when after_sequence is given, else kList; both take the clamped limit and return
// messages in ascending sequence.
auto PgConversationMessageRepo::list(app::ConversationMessageQuery query)
    -> app::Awaitable<ListResult> {
  const std::int64_t limit = clamp_page_limit(query.limit);
  std::expected<pg::Rows, pg::DbFailure> rows;
  if (query.after_sequence) {
    rows =
        co_await pool_.query(pg_conversation_message_repo_local::kListAfter, query.conversation_id,
                             query.organization_id, *query.after_sequence, limit);
  } else {
    rows = co_await pool_.query(pg_conversation_message_repo_local::kList, query.conversation_id,
                                query.organization_id, limit);
  }
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  co_return decode_rows(*rows, decode_conversation_message);
}

auto PgConversationMessageRepo::find_by_id(domain::OrgId organization_id,
                                           domain::ConversationMessageId id)
    -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_conversation_message_repo_local::kFindById, id,
                                           organization_id);
  co_return decode_optional_row(row, decode_conversation_message);
}

}  // namespace kestro::infra
