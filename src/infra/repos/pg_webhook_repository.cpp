/*
 * Stores webhooks and their delivery attempts in PostgreSQL. Each call of a PgWebhookRepository or
 * PgWebhookDeliveryRepository method runs one named statement through the pool and maps a database
 * failure to a RepositoryError. Returned rows are decoded with decode_webhook_row or
 * decode_webhook_delivery_row. optional_row and required_row fold zero-or-one-row results into
 * either an empty success or a not_found error. Webhook statements skip soft-deleted rows and,
 * except kFindById, are scoped by organization, whereas delivery statements key only by delivery
 * id or webhook id.
 */
#include "infra/repos/pg_webhook_repository.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_webhook_repository_local {
namespace {

// Webhook select list, spelled in the names decode_webhook_row reads; secret_envelope is fetched
// through get_secret_envelope rather than by name here.
#define KESTRO_WEBHOOK_COLUMNS                                                              \
  "id, organization_id, name, target_url, crypto_purpose, secret_envelope, secret_prefix, " \
  "secret_suffix, events, status, last_rotated_at, created_at, updated_at"
// Delivery select list. The jsonb payload_summary is cast to text and renamed
// payload_summary_json, the name decode_webhook_delivery_row reads.
#define KESTRO_DELIVERY_COLUMNS                                                               \
  "id, webhook_id, event_type, payload_summary::text AS payload_summary_json, status, "       \
  "attempt_count, last_attempt_at, last_response_code, last_error, next_attempt_at, "         \
  "created_at, completed_at"

// Scoped to the organization, so another organization's webhook id finds nothing, as does a
// deleted one.
constexpr pg::Statement kFind{
    .name = "webhook_find",
    .sql = "SELECT " KESTRO_WEBHOOK_COLUMNS
           " FROM kestro.webhooks WHERE organization_id = $1 AND id = $2 AND deleted_at IS NULL"};
// Same lookup without the organization filter, still hiding deleted webhooks.
constexpr pg::Statement kFindById{
    .name = "webhook_find_by_id",
    .sql = "SELECT " KESTRO_WEBHOOK_COLUMNS
           " FROM kestro.webhooks WHERE id = $1 AND deleted_at IS NULL"};
// status, last_rotated_at and the timestamps are not inserted, so the row returned by RETURNING
// carries whatever the table fills in.
constexpr pg::Statement kInsert{
    .name = "webhook_insert",
    .sql = "INSERT INTO kestro.webhooks (id, organization_id, name, target_url, crypto_purpose, "
           "secret_envelope, secret_prefix, secret_suffix, events) "
           "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING " KESTRO_WEBHOOK_COLUMNS};
// COALESCE keeps a column wherever its parameter is NULL, so a patch changes name, target_url,
// events and status selectively but cannot clear any of them. No row comes back for a deleted,
// unknown or other-organization webhook.
constexpr pg::Statement kUpdate{
    .name = "webhook_update",
    .sql = "UPDATE kestro.webhooks SET name = COALESCE($1, name), "
           "target_url = COALESCE($2, target_url), events = COALESCE($3, events), "
           "status = COALESCE($4, status) "
           "WHERE organization_id = $5 AND id = $6 AND deleted_at IS NULL "
           "RETURNING " KESTRO_WEBHOOK_COLUMNS};
// Replaces the envelope, both secret fragments and the rotation time in one statement, so no
// stored row mixes old and new secret parts.
constexpr pg::Statement kRotate{
    .name = "webhook_rotate_secret",
    .sql = "UPDATE kestro.webhooks SET secret_envelope = $1, secret_prefix = $2, "
           "secret_suffix = $3, last_rotated_at = $4 "
           "WHERE organization_id = $5 AND id = $6 AND deleted_at IS NULL "
           "RETURNING " KESTRO_WEBHOOK_COLUMNS};
// Unlike the user soft delete, deleted_at IS NULL is kept here, so a second delete changes no row
// instead of moving the stamp.
constexpr pg::Statement kDelete{
    .name = "webhook_delete",
    .sql = "UPDATE kestro.webhooks SET deleted_at = now() "
           "WHERE organization_id = $1 AND id = $2 AND deleted_at IS NULL"};
// First page, in descending id order, with at most $2 rows.
constexpr pg::Statement kList{
    .name = "webhook_list",
    .sql = "SELECT " KESTRO_WEBHOOK_COLUMNS
           " FROM kestro.webhooks WHERE organization_id = $1 AND deleted_at IS NULL "
           "ORDER BY id DESC LIMIT $2"};
// Next page, strictly below the cursor id. Only the cursor's value counts, so a cursor pointing at
// a since-deleted webhook still works.
constexpr pg::Statement kListAfter{
    .name = "webhook_list_after",
    .sql = "SELECT " KESTRO_WEBHOOK_COLUMNS
           " FROM kestro.webhooks WHERE organization_id = $1 AND deleted_at IS NULL AND id < $2 "
           "ORDER BY id DESC LIMIT $3"};

// $4::jsonb makes PostgreSQL parse the summary text, so a summary that is not valid JSON fails the
// insert as a database error. Status, attempt count and times start from the table's own values.
constexpr pg::Statement kDeliveryInsert{
    .name = "webhook_delivery_insert",
    .sql = "INSERT INTO kestro.webhook_deliveries (id, webhook_id, event_type, payload_summary) "
           "VALUES ($1, $2, $3, $4::jsonb) RETURNING " KESTRO_DELIVERY_COLUMNS};
// No organization or webhook filter: any delivery id is found.
constexpr pg::Statement kDeliveryFind{
    .name = "webhook_delivery_find",
    .sql = "SELECT " KESTRO_DELIVERY_COLUMNS " FROM kestro.webhook_deliveries WHERE id = $1"};
// Overwrites every outcome column outright, without COALESCE, so an empty optional in the outcome
// stores NULL and clears that column.
constexpr pg::Statement kDeliveryUpdateOutcome{
    .name = "webhook_delivery_update_outcome",
    .sql = "UPDATE kestro.webhook_deliveries SET status = $1, attempt_count = $2, "
           "last_attempt_at = $3, last_response_code = $4, last_error = $5, "
           "next_attempt_at = $6, completed_at = $7 WHERE id = $8 "
           "RETURNING " KESTRO_DELIVERY_COLUMNS};
// id DESC breaks ties between deliveries created at the same instant, giving a total order the
// cursor can rely on.
constexpr pg::Statement kDeliveryList{
    .name = "webhook_delivery_list",
    .sql = "SELECT " KESTRO_DELIVERY_COLUMNS
           " FROM kestro.webhook_deliveries WHERE webhook_id = $1 "
           "ORDER BY created_at DESC, id DESC LIMIT $2"};
// Identifier text order is not creation order, so the cursor is the cursor row's
// (created_at, id), the listing order; the id alone serves only a cursor that names no row.
constexpr pg::Statement kDeliveryListAfter{
    .name = "webhook_delivery_list_after",
    .sql = "WITH cursor_row AS (SELECT created_at FROM kestro.webhook_deliveries "
           "WHERE webhook_id = $1 AND id = $2) "
           "SELECT " KESTRO_DELIVERY_COLUMNS
           " FROM kestro.webhook_deliveries WHERE webhook_id = $1 "
           "AND ((created_at, id) < ((SELECT created_at FROM cursor_row), $2) "
           "OR (NOT EXISTS (SELECT 1 FROM cursor_row) AND id < $2)) "
           "ORDER BY created_at DESC, id DESC LIMIT $3"};

#undef KESTRO_WEBHOOK_COLUMNS
#undef KESTRO_DELIVERY_COLUMNS

// Rejection texts handed to read_word for each table's status column.
constexpr std::string_view kWebhookStatusRejection = "webhooks.status fuera del CHECK";
constexpr std::string_view kDeliveryStatusRejection = "webhook_deliveries.status fuera del CHECK";

// Folds a zero-or-one-row query into a lookup result. A database failure is mapped by
// map_database_error, no row gives an empty success, and one row is decoded with its error passed
// through.
template <typename T, typename Decode>
std::expected<std::optional<T>, app::RepositoryError> optional_row(
    std::expected<std::optional<pg::Row>, pg::DbFailure> row, Decode decode) {
  if (!row) return std::unexpected(map_database_error(row.error()));
  if (!*row) return std::nullopt;
  auto value = decode(**row);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::move(*value);
}

// As optional_row, except that a missing row is a not_found error. update, rotate_secret and
// update_outcome use it, so any target their WHERE clause excludes reports not_found rather than
// an empty success.
template <typename T, typename Decode>
std::expected<T, app::RepositoryError> required_row(
    std::expected<std::optional<pg::Row>, pg::DbFailure> row, Decode decode) {
  if (!row) return std::unexpected(map_database_error(row.error()));
  if (!*row) return std::unexpected(app::RepositoryError::not_found());
  return decode(**row);
}

// Gives the status its text form, or nothing, so an unset patch status reaches kUpdate's COALESCE
// as NULL.
std::optional<std::string_view> status_text(const std::optional<domain::WebhookStatus>& status) {
  if (!status) return std::nullopt;
  return status->text();
}

}  // namespace
}  // namespace pg_webhook_repository_local

// Reads the columns in select-list order and returns the first failing column's error. Among the
// times, only last_rotated_at may be NULL.
std::expected<domain::Webhook, app::RepositoryError> decode_webhook_row(const pg::Row& row) {
  auto id = read_id<domain::WebhookId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto org = read_id<domain::OrgId>(row, "organization_id");
  if (!org) return std::unexpected(std::move(org.error()));
  auto name = get_column<std::string>(row, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto target_url = get_column<std::string>(row, "target_url");
  if (!target_url) return std::unexpected(std::move(target_url.error()));
  auto purpose = get_column<std::string>(row, "crypto_purpose");
  if (!purpose) return std::unexpected(std::move(purpose.error()));
  // The envelope is read through get_secret_envelope, which takes the row alone, not through
  // get_column.
  auto envelope = get_secret_envelope(row);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  auto prefix = get_column<std::string>(row, "secret_prefix");
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto suffix = get_column<std::string>(row, "secret_suffix");
  if (!suffix) return std::unexpected(std::move(suffix.error()));
  // events is read as a list of strings.
  auto events = get_column<std::vector<std::string>>(row, "events");
  if (!events) return std::unexpected(std::move(events.error()));
  auto status = read_word<domain::WebhookStatus>(
      row, "status", pg_webhook_repository_local::kWebhookStatusRejection);
  if (!status) return std::unexpected(std::move(status.error()));
  auto rotated = read_optional_time(row, "last_rotated_at");
  if (!rotated) return std::unexpected(std::move(rotated.error()));
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  auto updated_at = read_time(row, "updated_at");
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  return domain::Webhook{.id = std::move(*id),
                         .organization_id = std::move(*org),
                         .name = std::move(*name),
                         .target_url = std::move(*target_url),
                         .crypto_purpose = std::move(*purpose),
                         .secret_envelope = std::move(*envelope),
                         .secret_prefix = std::move(*prefix),
                         .secret_suffix = std::move(*suffix),
                         .events = std::move(*events),
                         .status = *status,
                         .last_rotated_at = *rotated,
                         .created_at = *created_at,
                         .updated_at = *updated_at};
}

// Same first-failure order as decode_webhook_row. last_response_code, last_error, last_attempt_at,
// next_attempt_at and completed_at may be NULL; created_at may not.
std::expected<domain::WebhookDelivery, app::RepositoryError> decode_webhook_delivery_row(
    const pg::Row& row) {
  auto id = read_id<domain::WebhookDeliveryId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto webhook_id = read_id<domain::WebhookId>(row, "webhook_id");
  if (!webhook_id) return std::unexpected(std::move(webhook_id.error()));
  auto event_type = get_column<std::string>(row, "event_type");
  if (!event_type) return std::unexpected(std::move(event_type.error()));
  auto summary = get_column<std::string>(row, "payload_summary_json");
  if (!summary) return std::unexpected(std::move(summary.error()));
  auto status = read_word<domain::WebhookDeliveryStatus>(
      row, "status", pg_webhook_repository_local::kDeliveryStatusRejection);
  if (!status) return std::unexpected(std::move(status.error()));
  auto attempts = get_column<std::int32_t>(row, "attempt_count");
  if (!attempts) return std::unexpected(std::move(attempts.error()));
  auto last_attempt_at = read_optional_time(row, "last_attempt_at");
  if (!last_attempt_at) return std::unexpected(std::move(last_attempt_at.error()));
  auto code = get_column<std::optional<std::int32_t>>(row, "last_response_code");
  if (!code) return std::unexpected(std::move(code.error()));
  auto last_error = get_column<std::optional<std::string>>(row, "last_error");
  if (!last_error) return std::unexpected(std::move(last_error.error()));
  auto next_attempt_at = read_optional_time(row, "next_attempt_at");
  if (!next_attempt_at) return std::unexpected(std::move(next_attempt_at.error()));
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  auto completed_at = read_optional_time(row, "completed_at");
  if (!completed_at) return std::unexpected(std::move(completed_at.error()));
  return domain::WebhookDelivery{.id = std::move(*id),
                                 .webhook_id = std::move(*webhook_id),
                                 .event_type = std::move(*event_type),
                                 .payload_summary_json = std::move(*summary),
                                 .status = *status,
                                 .attempt_count = *attempts,
                                 .last_attempt_at = *last_attempt_at,
                                 .last_response_code = *code,
                                 .last_error = std::move(*last_error),
                                 .next_attempt_at = *next_attempt_at,
                                 .created_at = *created_at,
                                 .completed_at = *completed_at};
}

// ---- webhooks ----

auto PgWebhookRepository::find(domain::OrgId organization_id, domain::WebhookId id)
    -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_webhook_repository_local::kFind, organization_id, id);
  co_return pg_webhook_repository_local::optional_row<domain::Webhook>(std::move(row),
                                                                       decode_webhook_row);
}

// No organization check here, unlike find.
auto PgWebhookRepository::find_by_id(domain::WebhookId id) -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_webhook_repository_local::kFindById, id);
  co_return pg_webhook_repository_local::optional_row<domain::Webhook>(std::move(row),
                                                                       decode_webhook_row);
}

auto PgWebhookRepository::insert(app::NewWebhook webhook) -> app::Awaitable<WebhookResult> {
  auto id = domain::WebhookId::new_id();
  // The envelope is handed to the pool typed as pg::Bytes, just as rotate_secret passes its
  // envelope.
  const pg::Bytes& envelope = webhook.secret_envelope;
  auto row =
      co_await pool_.query_one(pg_webhook_repository_local::kInsert, id, webhook.organization_id,
                               webhook.name, webhook.target_url, webhook.crypto_purpose, envelope,
                               webhook.secret_prefix, webhook.secret_suffix, webhook.events);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_webhook_row(*row);
}

auto PgWebhookRepository::update(domain::OrgId organization_id, domain::WebhookId id,
                                 app::WebhookPatch patch) -> app::Awaitable<WebhookResult> {
  // Uses query_optional rather than query_one, so a missing webhook arrives as no row and
  // required_row turns it into not_found.
  auto row = co_await pool_.query_optional(
      pg_webhook_repository_local::kUpdate, patch.name, patch.target_url, patch.events,
      pg_webhook_repository_local::status_text(patch.status), organization_id, id);
  co_return pg_webhook_repository_local::required_row<domain::Webhook>(std::move(row),
                                                                       decode_webhook_row);
}

auto PgWebhookRepository::rotate_secret(domain::OrgId organization_id, domain::WebhookId id,
                                        std::vector<std::uint8_t> envelope,
                                        std::string secret_prefix, std::string secret_suffix,
                                        domain::Timestamp rotated_at)
    -> app::Awaitable<WebhookResult> {
  // As in insert, the envelope goes to the pool typed as pg::Bytes.
  const pg::Bytes& sealed = envelope;
  auto row =
      co_await pool_.query_optional(pg_webhook_repository_local::kRotate, sealed, secret_prefix,
                                    secret_suffix, rotated_at, organization_id, id);
  co_return pg_webhook_repository_local::required_row<domain::Webhook>(std::move(row),
                                                                       decode_webhook_row);
}

auto PgWebhookRepository::delete_webhook(domain::OrgId organization_id, domain::WebhookId id)
    -> app::Awaitable<DeleteResult> {
  // Parameters follow kDelete's order, organization and then id; whether a row changed is left to
  // require_changed_row.
  auto changed = co_await pool_.execute(pg_webhook_repository_local::kDelete, organization_id, id);
  co_return require_changed_row(changed);
}

auto PgWebhookRepository::list(domain::OrgId organization_id,
                               std::optional<domain::WebhookId> cursor, std::uint32_t limit)
    -> app::Awaitable<ListResult> {
  // The requested size passes through clamp_page_limit before it is bound as LIMIT.
  const std::int64_t page = clamp_page_limit(limit);
  std::expected<pg::Rows, pg::DbFailure> rows;
  if (cursor) {
    rows = co_await pool_.query(pg_webhook_repository_local::kListAfter, organization_id, *cursor,
                                page);
  } else {
    rows = co_await pool_.query(pg_webhook_repository_local::kList, organization_id, page);
  }
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  co_return decode_rows(*rows, decode_webhook_row);
}

// ---- deliveries ----

auto PgWebhookDeliveryRepository::insert(app::NewWebhookDelivery delivery)
    -> app::Awaitable<DeliveryResult> {
  // The delivery id is generated here and bound as $1.
  auto id = domain::WebhookDeliveryId::new_id();
  auto row = co_await pool_.query_one(pg_webhook_repository_local::kDeliveryInsert, id,
                                      delivery.webhook_id, delivery.event_type,
                                      delivery.payload_summary_json);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_webhook_delivery_row(*row);
}

auto PgWebhookDeliveryRepository::find(domain::WebhookDeliveryId id)
    -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_webhook_repository_local::kDeliveryFind, id);
  co_return pg_webhook_repository_local::optional_row<domain::WebhookDelivery>(
      std::move(row), decode_webhook_delivery_row);
}

auto PgWebhookDeliveryRepository::update_outcome(domain::WebhookDeliveryId id,
                                                 app::DeliveryOutcome outcome)
    -> app::Awaitable<DeliveryResult> {
  // The status is bound as its text, and the other outcome fields follow as $2 to $7 in SQL order,
  // with the id last.
  auto row = co_await pool_.query_optional(
      pg_webhook_repository_local::kDeliveryUpdateOutcome, outcome.status.text(),
      outcome.attempt_count, outcome.last_attempt_at, outcome.last_response_code,
      outcome.last_error, outcome.next_attempt_at, outcome.completed_at, id);
  co_return pg_webhook_repository_local::required_row<domain::WebhookDelivery>(
      std::move(row), decode_webhook_delivery_row);
}

auto PgWebhookDeliveryRepository::list_for_webhook(domain::WebhookId webhook_id,
                                                   std::optional<domain::WebhookDeliveryId> cursor,
                                                   std::uint32_t limit)
    -> app::Awaitable<ListResult> {
  const std::int64_t page = clamp_page_limit(limit);
  std::expected<pg::Rows, pg::DbFailure> rows;
  // With a cursor, the (created_at, id) statement runs; without one, the first page is read.
  if (cursor) {
    rows = co_await pool_.query(pg_webhook_repository_local::kDeliveryListAfter, webhook_id,
                                *cursor, page);
  } else {
    rows = co_await pool_.query(pg_webhook_repository_local::kDeliveryList, webhook_id, page);
  }
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  co_return decode_rows(*rows, decode_webhook_delivery_row);
}

}  // namespace kestro::infra
