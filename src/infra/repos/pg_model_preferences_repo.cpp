/*
 * Stores each organization's model routing preferences as one row of kestro.model_preferences: a
 * default routing mode, an optional default tier and an ordered ranking of model ids. The ranking
 * travels as a JSON array, written by ranking_json and checked back by read_ranking.
 * decode_model_preferences_row uses read_ranking together with the enum parsers. upsert both
 * creates and replaces the row, and find returns an empty optional when none exists.
 */
#include "infra/repos/pg_model_preferences_repo.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/json_text.hpp"
#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_model_preferences_repo_local {
namespace {

// organization_id is the conflict key of the upsert, so at most one row matches.
constexpr pg::Statement kFind{
    .name = "model_preferences_find",
    .sql = "SELECT " KESTRO_MODEL_PREFERENCES_COLUMNS
           " FROM kestro.model_preferences WHERE organization_id = $1"};
// Every later call replaces the three preference columns whole; created_at stays.
constexpr pg::Statement kUpsert{
    .name = "model_preferences_upsert",
    .sql = "INSERT INTO kestro.model_preferences (organization_id, default_mode, default_tier, "
           "ranking) VALUES ($1, $2, $3, $4::jsonb) "
           "ON CONFLICT (organization_id) DO UPDATE SET default_mode = EXCLUDED.default_mode, "
           "default_tier = EXCLUDED.default_tier, ranking = EXCLUDED.ranking, "
           "updated_at = now() RETURNING " KESTRO_MODEL_PREFERENCES_COLUMNS};

// Reasons for inconsistent-row errors when a stored value fails the decoder's checks.
constexpr std::string_view kModeRejection = "model_preferences.default_mode fuera del CHECK";
constexpr std::string_view kTierRejection = "model_preferences.default_tier fuera del CHECK";
constexpr std::string_view kNotArray = "model_preferences.ranking no es array JSON";
constexpr std::string_view kNotString = "model_preferences.ranking contiene valor no string";
constexpr std::string_view kBadModelId = "model_preferences.ranking contiene ModelId inválido";

// The ranking as a JSON array of id strings, in order.
std::string ranking_json(const std::vector<domain::ModelId>& ranking) {
  std::string out = "[";
  for (const auto& id : ranking) {
    // A comma goes before every id but the first, detected by any character past the opening
    // bracket. Two ids give ["a","b"], and none gives [].
    if (out.size() > 1) out += ',';
    common::append_json_string(out, id.view());
  }
  out += ']';
  return out;
}

// Every element must be a string that parses as a ModelId. The first bad element fails the whole
// row, and order is kept.
RowResult<std::vector<domain::ModelId>> read_ranking(const pg::Row& row) {
  auto text = get_column<std::string>(row, "ranking");
  if (!text) return std::unexpected(std::move(text.error()));
  std::error_code ec;
  // Parsing with an error code instead of the throwing overload keeps a malformed value on the
  // error path.
  const boost::json::value value = boost::json::parse(*text, ec);
  // The database printed it, so it parses; a failure counts as "not an array".
  if (ec || !value.is_array()) return std::unexpected(inconsistent_row_error(kNotArray));
  std::vector<domain::ModelId> ranking;
  ranking.reserve(value.get_array().size());
  for (const auto& element : value.get_array()) {
    if (!element.is_string()) return std::unexpected(inconsistent_row_error(kNotString));
    const auto& s = element.get_string();
    auto id = domain::ModelId::parse(std::string_view(s.data(), s.size()));
    if (!id) return std::unexpected(inconsistent_row_error(kBadModelId));
    ranking.push_back(std::move(*id));
  }
  return ranking;
}

}  // namespace
}  // namespace pg_model_preferences_repo_local

// Reads columns in order and returns the first failure. A NULL default_tier gives no tier, while
// non-null text that ModelTier cannot parse is an error.
std::expected<domain::ModelPreferences, app::RepositoryError> decode_model_preferences_row(
    const pg::Row& row) {
  auto org = read_id<domain::OrgId>(row, "organization_id");
  if (!org) return std::unexpected(std::move(org.error()));
  auto mode = read_word<domain::RoutingMode>(row, "default_mode",
                                             pg_model_preferences_repo_local::kModeRejection);
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto tier_text = get_column<std::optional<std::string>>(row, "default_tier");
  if (!tier_text) return std::unexpected(std::move(tier_text.error()));
  std::optional<domain::ModelTier> tier;
  if (*tier_text) {
    tier = domain::ModelTier::parse(**tier_text);
    if (!tier)
      return std::unexpected(
          inconsistent_row_error(pg_model_preferences_repo_local::kTierRejection));
  }
  auto ranking = pg_model_preferences_repo_local::read_ranking(row);
  if (!ranking) return std::unexpected(std::move(ranking.error()));
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  auto updated_at = read_time(row, "updated_at");
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  return domain::ModelPreferences{.organization_id = std::move(*org),
                                  .default_mode = *mode,
                                  .default_tier = tier,
                                  .ranking = std::move(*ranking),
                                  .created_at = *created_at,
                                  .updated_at = *updated_at};
}

auto PgModelPreferencesRepo::find(domain::OrgId organization_id) -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_model_preferences_repo_local::kFind, organization_id);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  // No row means the organization has no stored preferences, returned as an empty optional rather
  // than an error.
  if (!*row) co_return std::nullopt;
  auto preferences = decode_model_preferences_row(**row);
  if (!preferences) co_return std::unexpected(std::move(preferences.error()));
  co_return std::move(*preferences);
}

auto PgModelPreferencesRepo::upsert(domain::OrgId organization_id,
                                    app::NewModelPreferences preferences)
    -> app::Awaitable<PreferencesResult> {
  // A missing tier binds NULL, and because the upsert replaces all three columns, this clears a
  // previously stored tier.
  std::optional<std::string_view> tier;
  if (preferences.default_tier) tier = preferences.default_tier->text();
  // The ranking is bound as JSON text and cast to jsonb by the statement.
  auto row = co_await pool_.query_one(
      pg_model_preferences_repo_local::kUpsert, organization_id, preferences.default_mode.text(),
      tier, pg_model_preferences_repo_local::ranking_json(preferences.ranking));
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_model_preferences_row(*row);
}

}  // namespace kestro::infra
