// Model preferences: none until the first upsert, every later upsert replacing the three
// preferences whole, the ranking kept in order with duplicates, and stored rankings that are not
// a list of model ids refused.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/literal_row.hpp"
#include "infra/repos/pg_model_preferences_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_model_preferences_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::NewModelPreferences;
using app::RepositoryError;
using domain::ModelId;
using domain::ModelPreferences;
using domain::ModelTier;
using domain::RoutingMode;
using identity_testing::DecodeCase;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::inconsistent;
using identity_testing::LiteralRow;
using identity_testing::make_pool;
using identity_testing::seed_org;
using testing_support::run_blocking;

asio::awaitable<void> replace_whole() {
  auto pool = co_await make_pool();
  PgModelPreferencesRepo repo(pool);
  auto org = co_await seed_org(pool);

  auto before = co_await repo.find(org);
  // The organization has just been seeded, so nothing has been written for it yet and the read is
  // expected to come back empty.
  EXPECT_EQ(found(std::move(before)), std::nullopt);

  // Ids of no model, and one repeated: only their form matters.
  const auto first_id = ModelId::new_id(), second_id = ModelId::new_id();
  // second_id sits at both ends, so the round trip shows that order is kept and duplicates are not
  // collapsed: the ranking must still read {second, first, second} after being stored.
  const std::vector<ModelId> ranking = {second_id, first_id, second_id};
  const NewModelPreferences chosen{
      .default_mode = RoutingMode::Cloud, .default_tier = ModelTier::Fast, .ranking = ranking};
  auto first_result = co_await repo.upsert(org, chosen);
  auto first = found(std::move(first_result));
  KESTRO_CO_ASSERT(first.has_value());
  // created_at and updated_at are copied from the returned record because the database stamps
  // them; every other field must match what was passed in.
  const ModelPreferences expected{.organization_id = org,
                                  .default_mode = RoutingMode::Cloud,
                                  .default_tier = ModelTier::Fast,
                                  .ranking = ranking,
                                  .created_at = first->created_at,
                                  .updated_at = first->updated_at};
  EXPECT_EQ(*first, expected);
  auto stored = co_await repo.find(org);
  // Reading back through find must give exactly what upsert returned, so both paths decode the
  // stored row the same way.
  EXPECT_EQ(found(std::move(stored)), first);

  // Only default_mode is set, so default_tier and ranking keep their defaults; the expected record
  // below shows the second upsert clears the Fast tier and the three ids instead of keeping them.
  const NewModelPreferences second_result_arg{.default_mode = RoutingMode::Auto};
  auto second_result = co_await repo.upsert(org, second_result_arg);
  auto second = found(std::move(second_result));
  KESTRO_CO_ASSERT(second.has_value());
  // created_at comes from the first upsert and updated_at from the second, so the row is replaced
  // in place rather than recreated.
  const ModelPreferences replaced{.organization_id = org,
                                  .default_mode = RoutingMode::Auto,
                                  .default_tier = std::nullopt,
                                  .ranking = {},
                                  .created_at = first->created_at,
                                  .updated_at = second->updated_at};
  EXPECT_EQ(*second, replaced);
  EXPECT_GT(second->updated_at, first->updated_at);
  // The raw query skips the decoder to check the stored form itself: an unset tier must be SQL
  // NULL, and an empty ranking must be the JSON array text "[]", not NULL.
  constexpr pg::Statement kRaw{
      .sql = "SELECT default_tier IS NULL AS no_tier, ranking::text AS ranking "
             "FROM kestro.model_preferences WHERE organization_id = $1"};
  auto raw = co_await pool.query_one(kRaw, org);
  KESTRO_CO_ASSERT(raw.has_value()) << raw.error().describe();
  // value_or(false) and value_or("") turn a missing value into a failed comparison rather than a
  // read of an empty value.
  EXPECT_EQ(raw->get<bool>("no_tier").value_or(false), true);
  EXPECT_EQ(raw->get<std::string>("ranking").value_or(""), "[]");

  const NewModelPreferences unknown_org_arg{};
  // This organization id was never seeded, so the insert breaks the foreign key; 23503 is
  // PostgreSQL's foreign_key_violation code, and it surfaces as a backend error carrying that
  // code.
  auto unknown_org = co_await repo.upsert(domain::OrgId::new_id(), unknown_org_arg);
  EXPECT_EQ(error_of(unknown_org), RepositoryError::backend("db error sqlstate=23503").debug());
}

TEST(PgModelPreferencesRepo, NoneUntilTheFirstUpsertThenReplacedWhole) {
  run_blocking(replace_whole());
}

// Rankings edited by hand into something other than a list of model ids fail find; an upsert
// replaces them.
asio::awaitable<void> corrupted_rankings() {
  auto pool = co_await make_pool();
  PgModelPreferencesRepo repo(pool);
  // ranking holds an SQL expression pasted into the UPDATE, and outcome is the error text find
  // must give once that expression is stored.
  struct Case {
    std::string name;
    std::string ranking;  // SQL
    std::string outcome;
  };
  // The cases follow the decoder's checks in turn: not an array at all, an array holding a
  // non-string, then strings that do not parse as a ModelId, either one character short or
  // carrying another kind's id.
  const std::vector<Case> cases = {
      {"JSON null", "'null'::jsonb", inconsistent("model_preferences.ranking no es array JSON")},
      {"an object", "'{\"a\": 1}'::jsonb",
       inconsistent("model_preferences.ranking no es array JSON")},
      {"a number inside", "'[1]'::jsonb",
       inconsistent("model_preferences.ranking contiene valor no string")},
      {"an object inside", "jsonb_build_array('" + ModelId::new_id().str() + "', '{}'::jsonb)",
       inconsistent("model_preferences.ranking contiene valor no string")},
      {"a malformed id", "'[\"" + identity_testing::short_id("mdl") + "\"]'::jsonb",
       inconsistent("model_preferences.ranking contiene ModelId inválido")},
      {"an id of another kind", "'[\"" + domain::ProviderId::new_id().str() + "\"]'::jsonb",
       inconsistent("model_preferences.ranking contiene ModelId inválido")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case seeds its own organization, so a row corrupted by one case cannot leak into the
    // next.
    auto org = co_await seed_org(pool);
    const NewModelPreferences created_arg{};
    // An empty upsert creates the row first, because the UPDATE below only changes a row that
    // already exists.
    auto created = co_await repo.upsert(org, created_arg);
    KESTRO_CO_ASSERT(created.has_value()) << error_of(created);
    // The ranking is concatenated into the SQL instead of bound, because it is an expression such
    // as jsonb_build_array(...) rather than a value; only the organization id is bound, as $1.
    const std::string sql = "UPDATE kestro.model_preferences SET ranking = " + c.ranking +
                            " WHERE organization_id = $1";
    auto edited = co_await pool.execute(pg::Statement{.sql = sql}, org);
    KESTRO_CO_ASSERT(edited.has_value()) << edited.error().describe();
    auto read = co_await repo.find(org);
    EXPECT_EQ(error_of(read), c.outcome);
    // The new upsert overwrites the corrupt ranking without decoding it, so it succeeds and the
    // returned ranking is exactly the single fresh id.
    const NewModelPreferences fresh{.ranking = {ModelId::new_id()}};
    auto replaced = co_await repo.upsert(org, fresh);
    KESTRO_CO_ASSERT(replaced.has_value()) << error_of(replaced);
    EXPECT_EQ(replaced->ranking, fresh.ranking);
  }
}

TEST(PgModelPreferencesRepo, StoredRankingsThatAreNotModelIdListsAreRefused) {
  run_blocking(corrupted_rankings());
}

// The decoder is exercised directly on literal rows, so values the table's own constraints would
// reject can still reach it.
asio::awaitable<void> decode_refusals() {
  auto pool = co_await make_pool();
  // The baseline row gives every column an explicitly typed SQL literal; each case below replaces
  // one column's literal and leaves the others as they are.
  const LiteralRow valid = {
      {"organization_id", "'" + domain::OrgId::new_id().str() + "'::text"},
      {"default_mode", "'local'::text"},
      {"default_tier", "NULL::text"},
      {"ranking", "'[]'::jsonb"},
      {"created_at", "now()"},
      {"updated_at", "now()"},
  };
  // The last case differs from the JSON null in corrupted_rankings: an SQL NULL cannot be read as
  // the column at all and gives a backend "column error", while a JSON null reads fine and is then
  // refused as not an array.
  const std::vector<DecodeCase> cases = {
      {"well formed", "", "", "ok"},
      {"organization id malformed", "organization_id",
       "'" + identity_testing::short_id("org") + "'::text",
       inconsistent("OrgId con formato inválido")},
      {"mode outside the set", "default_mode", "'hybrid'::text",
       inconsistent("model_preferences.default_mode fuera del CHECK")},
      {"tier outside the set", "default_tier", "'ultra'::text",
       inconsistent("model_preferences.default_tier fuera del CHECK")},
      {"ranking as SQL NULL", "ranking", "NULL::jsonb",
       RepositoryError::backend("column error").debug()},
  };
  co_await identity_testing::expect_decoding(pool, valid, cases, decode_model_preferences_row);
}

TEST(PgModelPreferencesRepo, DecoderRefusesRowsThatBreakTheRecord) {
  run_blocking(decode_refusals());
}

}  // namespace
}  // namespace pg_model_preferences_repo_pgtest
}  // namespace kestro::infra
