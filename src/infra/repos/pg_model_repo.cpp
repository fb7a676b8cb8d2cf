/*
 * Stores organization-scoped models in kestro.models through prepared statements run on the pool,
 * and turns each returned row into a domain::Model with decode_model_row. Every statement selects
 * or returns the same KESTRO_MODEL_COLUMNS list, so rows from find, insert, list and update all
 * decode the same way. Insert and update first check the two token limits, then convert them with
 * as_column, and only then reach the database. Reads, updates and deletes match only rows with
 * deleted_at IS NULL, so a soft-deleted model behaves as absent. Database failures go through
 * map_database_error, while decode failures are returned as they are.
 */
#include "infra/repos/pg_model_repo.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/input_checks.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_model_repo_local {
namespace {

// Matches on organization as well as id, so an id that belongs to another organization finds
// nothing.
constexpr pg::Statement kFind{
    .name = "model_find",
    .sql = "SELECT " KESTRO_MODEL_COLUMNS
           " FROM kestro.models WHERE organization_id = $1 AND id = $2 AND deleted_at IS NULL"};
// Status, created_at and updated_at are not inserted, so their values come from the table itself
// and RETURNING hands them back for decoding; $12 is cast to jsonb in SQL, so malformed metadata
// fails in the database.
constexpr pg::Statement kInsert{
    .name = "model_insert",
    .sql = "INSERT INTO kestro.models (id, organization_id, provider_id, external_name, "
           "display_name, capabilities, modalities, context_window, max_output_tokens, tier, "
           "locality, metadata) "
           "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12::jsonb) "
           "RETURNING " KESTRO_MODEL_COLUMNS};
// Tiers sort by their words ("balanced", "basic", "deep", "fast"), not by rank.
constexpr pg::Statement kList{
    .name = "model_list",
    .sql = "SELECT " KESTRO_MODEL_COLUMNS
           " FROM kestro.models WHERE organization_id = $1 AND deleted_at IS NULL "
           "AND ($2::text IS NULL OR status = $2) AND ($3::text IS NULL OR tier = $3) "
           "AND ($4::text IS NULL OR locality = $4) "
           "AND ($5::text IS NULL OR external_name = $5) "
           "ORDER BY CASE locality WHEN 'local' THEN 0 ELSE 1 END, tier, id DESC LIMIT $6"};
// Each COALESCE keeps the stored value when its parameter is null, so an empty patch field changes
// nothing and no field can be set to NULL through this statement. updated_at is stamped on every
// matching call, even when the whole patch is empty. A missing or soft-deleted row matches
// nothing, and no row comes back.
constexpr pg::Statement kUpdate{
    .name = "model_update",
    .sql = "UPDATE kestro.models SET display_name = COALESCE($1, display_name), "
           "capabilities = COALESCE($2::text[], capabilities), "
           "modalities = COALESCE($3::text[], modalities), "
           "context_window = COALESCE($4, context_window), "
           "max_output_tokens = COALESCE($5, max_output_tokens), "
           "tier = COALESCE($6, tier), locality = COALESCE($7, locality), "
           "status = COALESCE($8, status), metadata = COALESCE($9::jsonb, metadata), "
           "updated_at = now() "
           "WHERE organization_id = $10 AND id = $11 AND deleted_at IS NULL "
           "RETURNING " KESTRO_MODEL_COLUMNS};
// Only a live row matches, so a second delete of the same model changes zero rows.
constexpr pg::Statement kSoftDelete{
    .name = "model_soft_delete",
    .sql = "UPDATE kestro.models SET deleted_at = now() "
           "WHERE organization_id = $1 AND id = $2 AND deleted_at IS NULL"};

// Rejection texts for stored words or counters that the domain types refuse; they are passed to
// read_word and inconsistent_row_error.
constexpr std::string_view kTierRejection = "models.tier fuera del CHECK";
constexpr std::string_view kLocalityRejection = "models.locality fuera del CHECK";
constexpr std::string_view kStatusRejection = "models.status fuera del CHECK";
constexpr std::string_view kCounterRejection = "models contador fuera de rango";

// A limit as the INTEGER column holds it: 1 to 2^31 - 1.
std::optional<std::int32_t> as_column(const std::optional<std::uint32_t>& limit) {
  if (!limit) return std::nullopt;
  // Callers run check_limits before this, so the cast only sees values that limit_fits accepted.
  return static_cast<std::int32_t>(*limit);
}
bool limit_fits(const std::optional<std::uint32_t>& limit) {
  // An absent limit always fits. A present one must lie between 1 and app::kModelLimitMax, so zero
  // is refused.
  return !limit || (*limit >= 1 && *limit <= app::kModelLimitMax);
}

// Refuses limits the columns cannot hold, the context window first.
std::optional<app::RepositoryError> check_limits(const std::optional<std::uint32_t>& window,
                                                 const std::optional<std::uint32_t>& output) {
  // The window is checked first, so a call with both limits bad reports models.context_window.
  if (!limit_fits(window)) return out_of_range("models.context_window");
  if (!limit_fits(output)) return out_of_range("models.max_output_tokens");
  return std::nullopt;
}

// Works for any optional word type with a text() method. Absence stays a null parameter, which
// switches off the matching SQL filter or COALESCE.
template <typename Word>
std::optional<std::string_view> word_text(const std::optional<Word>& word) {
  if (!word) return std::nullopt;
  return word->text();
}

// Local and cloud filter on that locality; auto filters nothing.
std::optional<std::string_view> locality_filter(const std::optional<domain::RoutingMode>& mode) {
  if (!mode) return std::nullopt;
  // Routing modes map onto domain::ModelLocality words, so the filter text matches what insert
  // stores through locality.text().
  switch (*mode) {
    case domain::RoutingMode::Local:
      return domain::ModelLocality(domain::ModelLocality::Local).text();
    case domain::RoutingMode::Cloud:
      return domain::ModelLocality(domain::ModelLocality::Cloud).text();
    case domain::RoutingMode::Auto: return std::nullopt;
  }
  std::unreachable();
}

// Both counters are nullable INTEGER columns read as int32. A null stays empty, a negative value
// marks the row inconsistent, and anything else widens to uint32: -1 gives an error, 4096 gives
// 4096.
RowResult<std::optional<std::uint32_t>> read_counter(const pg::Row& row, std::string_view column) {
  auto value = get_column<std::optional<std::int32_t>>(row, column);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<std::uint32_t>();
  if (**value < 0) return std::unexpected(inconsistent_row_error(kCounterRejection));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**value));
}

// Shared by find and update. A database failure maps through map_database_error, no row gives an
// empty optional, and a row that fails decoding returns its decode error.
app::ModelRepo::FindResult optional_model(
    std::expected<std::optional<pg::Row>, pg::DbFailure> row) {
  if (!row) return std::unexpected(map_database_error(row.error()));
  if (!*row) return std::nullopt;
  auto model = decode_model_row(**row);
  if (!model) return std::unexpected(std::move(model.error()));
  return std::move(*model);
}

}  // namespace
}  // namespace pg_model_repo_local

// Reads columns by the names that KESTRO_MODEL_COLUMNS produces, including the metadata_json alias
// of the jsonb column. It stops at the first column that fails and returns that error, working
// through ids, words, texts, counters, metadata and then timestamps.
std::expected<domain::Model, app::RepositoryError> decode_model_row(const pg::Row& row) {
  using Texts = std::vector<std::string>;
  auto id = read_id<domain::ModelId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto org = read_id<domain::OrgId>(row, "organization_id");
  if (!org) return std::unexpected(std::move(org.error()));
  auto provider = read_id<domain::ProviderId>(row, "provider_id");
  if (!provider) return std::unexpected(std::move(provider.error()));
  auto tier = read_word<domain::ModelTier>(row, "tier", pg_model_repo_local::kTierRejection);
  if (!tier) return std::unexpected(std::move(tier.error()));
  auto locality =
      read_word<domain::ModelLocality>(row, "locality", pg_model_repo_local::kLocalityRejection);
  if (!locality) return std::unexpected(std::move(locality.error()));
  auto status =
      read_word<domain::ModelStatus>(row, "status", pg_model_repo_local::kStatusRejection);
  if (!status) return std::unexpected(std::move(status.error()));
  auto external_name = get_column<std::string>(row, "external_name");
  if (!external_name) return std::unexpected(std::move(external_name.error()));
  auto display_name = get_column<std::string>(row, "display_name");
  if (!display_name) return std::unexpected(std::move(display_name.error()));
  auto capabilities = get_column<Texts>(row, "capabilities");
  if (!capabilities) return std::unexpected(std::move(capabilities.error()));
  auto modalities = get_column<Texts>(row, "modalities");
  if (!modalities) return std::unexpected(std::move(modalities.error()));
  auto window = pg_model_repo_local::read_counter(row, "context_window");
  if (!window) return std::unexpected(std::move(window.error()));
  auto output = pg_model_repo_local::read_counter(row, "max_output_tokens");
  if (!output) return std::unexpected(std::move(output.error()));
  auto metadata = get_column<std::string>(row, "metadata_json");
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  auto updated_at = read_time(row, "updated_at");
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  return domain::Model{.id = std::move(*id),
                       .organization_id = std::move(*org),
                       .provider_id = std::move(*provider),
                       .external_name = std::move(*external_name),
                       .display_name = std::move(*display_name),
                       .capabilities = std::move(*capabilities),
                       .modalities = std::move(*modalities),
                       .context_window = *window,
                       .max_output_tokens = *output,
                       .tier = *tier,
                       .locality = *locality,
                       .status = *status,
                       .metadata_json = std::move(*metadata),
                       .created_at = *created_at,
                       .updated_at = *updated_at};
}

auto PgModelRepo::find(domain::OrgId organization_id, domain::ModelId id)
    -> app::Awaitable<FindResult> {
  // kFind skips soft-deleted rows, so a deleted model comes back as an empty optional and not as
  // an error.
  auto row = co_await pool_.query_optional(pg_model_repo_local::kFind, organization_id, id);
  co_return pg_model_repo_local::optional_model(std::move(row));
}

auto PgModelRepo::insert(app::NewModel model) -> app::Awaitable<ModelResult> {
  // Limits are checked before an id is made or a query is sent, so a refused insert never touches
  // the database.
  if (auto refused =
          pg_model_repo_local::check_limits(model.context_window, model.max_output_tokens)) {
    co_return std::unexpected(std::move(*refused));
  }
  // The id is generated here, not by the database, and bound as $1.
  auto id = domain::ModelId::new_id();
  auto row = co_await pool_.query_one(
      pg_model_repo_local::kInsert, id, model.organization_id, model.provider_id,
      model.external_name, model.display_name, model.capabilities, model.modalities,
      pg_model_repo_local::as_column(model.context_window),
      pg_model_repo_local::as_column(model.max_output_tokens), model.tier.text(),
      model.locality.text(), model.metadata_json);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  // The returned row is decoded, so the result carries fields the database set, such as status and
  // the timestamps.
  co_return decode_model_row(*row);
}

auto PgModelRepo::list(app::ModelQuery query) -> app::Awaitable<ListResult> {
  // An empty status, tier, locality or external name becomes a null parameter that switches its
  // filter off. Rows come local first, then by tier text, then by descending id; a local fast
  // model comes before a cloud balanced one.
  auto rows = co_await pool_.query(pg_model_repo_local::kList, query.organization_id,
                                   pg_model_repo_local::word_text(query.status),
                                   pg_model_repo_local::word_text(query.tier),
                                   pg_model_repo_local::locality_filter(query.locality),
                                   query.external_name, clamp_page_limit(query.limit));
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  co_return decode_rows(*rows, decode_model_row);
}

auto PgModelRepo::update(domain::OrgId organization_id, domain::ModelId id, app::ModelPatch patch)
    -> app::Awaitable<FindResult> {
  if (auto refused =
          pg_model_repo_local::check_limits(patch.context_window, patch.max_output_tokens)) {
    co_return std::unexpected(std::move(*refused));
  }
  // Arguments follow the statement's placeholders: patch fields fill $1 to $9, then the
  // organization is $10 and the id is $11. Changing the order on either side breaks the mapping.
  auto row = co_await pool_.query_optional(
      pg_model_repo_local::kUpdate, patch.display_name, patch.capabilities, patch.modalities,
      pg_model_repo_local::as_column(patch.context_window),
      pg_model_repo_local::as_column(patch.max_output_tokens),
      pg_model_repo_local::word_text(patch.tier), pg_model_repo_local::word_text(patch.locality),
      pg_model_repo_local::word_text(patch.status), patch.metadata_json, organization_id, id);
  // An empty result means the model is missing, soft-deleted or owned by another organization.
  co_return pg_model_repo_local::optional_model(std::move(row));
}

auto PgModelRepo::soft_delete(domain::OrgId organization_id, domain::ModelId id)
    -> app::Awaitable<DeletedResult> {
  auto changed = co_await pool_.execute(pg_model_repo_local::kSoftDelete, organization_id, id);
  if (!changed) co_return std::unexpected(map_database_error(changed.error()));
  // execute returns the number of changed rows, so the result is true only when a live row was
  // marked, and a repeated delete yields false.
  co_return *changed > 0;
}

}  // namespace kestro::infra
