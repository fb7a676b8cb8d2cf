// The model registry: written and read back, limits the columns cannot hold refused before
// anything is sent, the list's filters and fixed order, none and false for missing models, and
// rows that break the record.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/catalog_repos_fixture.hpp"
#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/literal_row.hpp"
#include "infra/repos/page_walk.hpp"
#include "infra/repos/pg_model_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_model_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::ModelPatch;
using app::ModelQuery;
using app::NewModel;
using app::RepositoryError;
using domain::Model;
using domain::ModelId;
using domain::ModelLocality;
using domain::ModelStatus;
using domain::ModelTier;
using domain::RoutingMode;
using identity_testing::DecodeCase;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::ids_of;
using identity_testing::inconsistent;
using identity_testing::LiteralRow;
using identity_testing::make_pool;
using identity_testing::seed_org;
using identity_testing::seed_provider;
using testing_support::run_blocking;

// model_of fills every field of a NewModel, so a test needing a bare or out-of-range model starts
// here and clears or overwrites single fields; tier and locality default to Balanced and Cloud.
NewModel model_of(const domain::OrgId& org, const domain::ProviderId& provider,
                  std::string external_name, ModelTier tier = ModelTier::Balanced,
                  ModelLocality locality = ModelLocality::Cloud) {
  return {.organization_id = org,
          .provider_id = provider,
          .external_name = std::move(external_name),
          .display_name = "Display",
          .capabilities = {"chat", "embeddings"},
          .modalities = {"text", "image"},
          .context_window = 128'000,
          .max_output_tokens = 4'096,
          .tier = tier,
          .locality = locality,
          .metadata_json = R"({"price": {"in": 1.5}, "family": "x"})"};
}

asio::awaitable<void> insert_and_find() {
  auto pool = co_await make_pool();
  PgModelRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto other = co_await seed_org(pool);
  auto provider = co_await seed_provider(pool, org);

  // Deep and Local are passed instead of the defaults, so the round trip shows those two fields
  // are stored as given.
  const auto wanted = model_of(org, provider, "gpt-x", ModelTier::Deep, ModelLocality::Local);
  auto inserted_result = co_await repo.insert(wanted);
  auto inserted = found(std::move(inserted_result));
  KESTRO_CO_ASSERT(inserted.has_value());
  // model_of sets no status, and the record is expected back as Active; id and both timestamps are
  // copied from the result because the database assigns them.
  const Model expected{.id = inserted->id,
                       .organization_id = org,
                       .provider_id = provider,
                       .external_name = "gpt-x",
                       .display_name = "Display",
                       .capabilities = {"chat", "embeddings"},
                       .modalities = {"text", "image"},
                       .context_window = 128'000,
                       .max_output_tokens = 4'096,
                       .tier = ModelTier::Deep,
                       .locality = ModelLocality::Local,
                       .status = ModelStatus::Active,
                       .metadata_json = R"({"price": {"in": 1.5}, "family": "x"})",
                       .created_at = inserted->created_at,
                       .updated_at = inserted->updated_at};
  EXPECT_EQ(*inserted, expected);

  // Empty lists and no limits are stored as given: the modalities default never applies.
  auto bare = model_of(org, provider, "bare");
  bare.capabilities = {};
  bare.modalities = {};
  bare.context_window = std::nullopt;
  bare.max_output_tokens = std::nullopt;
  // "bare" shares the provider with "gpt-x" but not the name, so the two rows cannot clash.
  auto bare_result = co_await repo.insert(bare);
  auto stored_bare = found(std::move(bare_result));
  KESTRO_CO_ASSERT(stored_bare.has_value());
  EXPECT_TRUE(stored_bare->capabilities.empty());
  EXPECT_TRUE(stored_bare->modalities.empty());
  EXPECT_EQ(stored_bare->context_window, std::nullopt);
  EXPECT_EQ(stored_bare->max_output_tokens, std::nullopt);

  auto own = co_await repo.find(org, inserted->id);
  EXPECT_EQ(found(std::move(own)), inserted);
  // find is scoped by organization: the same id asked for under another organization reads as
  // none.
  auto foreign = co_await repo.find(other, inserted->id);
  EXPECT_EQ(found(std::move(foreign)), std::nullopt);

  // One live model per external name and provider, ignoring case; not a name the mapping knows.
  auto clash = co_await repo.insert(model_of(org, provider, "GPT-X"));
  // "GPT-X" differs from the stored "gpt-x" only in case, so it is the case-insensitive rule that
  // refuses it.
  EXPECT_EQ(error_of(clash), RepositoryError::unique_violation("unknown_unique").debug());
  auto elsewhere = co_await seed_provider(pool, org);
  // The same name under a second provider of the same organization is accepted, so the uniqueness
  // rule is per provider, not per organization.
  auto other_provider = co_await repo.insert(model_of(org, elsewhere, "GPT-X"));
  EXPECT_EQ(error_of(other_provider), "ok");
}

TEST(PgModelRepo, InsertedModelsReadBackAsGiven) { run_blocking(insert_and_find()); }

// Each pair of limits is tried on insert and on update against the live pool, and refused pairs
// are tried again against a closed pool.
asio::awaitable<void> limit_refusals() {
  auto pool = co_await make_pool();
  PgModelRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto provider = co_await seed_provider(pool, org);
  // The closed pool cannot reach the database, so a repo over it can return the expected
  // precondition error only if the check runs before any query.
  auto closed = co_await identity_testing::closed_pool();
  PgModelRepo unreachable(closed);
  const std::string window =
      RepositoryError::precondition_failed("models.context_window fuera de rango").debug();
  const std::string output =
      RepositoryError::precondition_failed("models.max_output_tokens fuera de rango").debug();

  struct Case {
    std::string name;
    std::optional<std::uint32_t> context_window;
    std::optional<std::uint32_t> max_output_tokens;
    std::string outcome;
  };
  // Accepted values lie in 1..2'147'483'647, the largest signed 32-bit integer, which the decoder
  // baseline also uses for an integer column; 2'147'483'648 is one past it, and 4'294'967'295 is
  // the uint32 maximum. When both limits are out, the window is checked first.
  const std::vector<Case> cases = {
      {"window zero", 0, 10, window},
      {"window above the column", 3'000'000'000u, 10, window},
      {"window just above", 2'147'483'648u, 10, window},
      {"output zero", 10, 0, output},
      {"output above the column", 10, 4'294'967'295u, output},
      {"both out: the window is named", 0, 0, window},
      {"the largest both", 2'147'483'647u, 2'147'483'647u, "ok"},
      {"one each", 1, 1, "ok"},
  };
  // A single model serves as the update target for every case, so accepted patches keep rewriting
  // its limits.
  auto target = co_await repo.insert(model_of(org, provider, "target"));
  KESTRO_CO_ASSERT(target.has_value()) << error_of(target);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case inserts under a fresh name, m0, m1 and so on, so accepted inserts never clash with
    // each other or with "target".
    auto m = model_of(org, provider, "m" + std::to_string(n++));
    m.context_window = c.context_window;
    m.max_output_tokens = c.max_output_tokens;
    auto inserted = co_await repo.insert(m);
    EXPECT_EQ(error_of(inserted), c.outcome);
    const ModelPatch patch{.context_window = c.context_window,
                           .max_output_tokens = c.max_output_tokens};
    auto updated = co_await repo.update(org, target->id, patch);
    EXPECT_EQ(error_of(updated), c.outcome);
    if (c.outcome != "ok") {
      // Refused before anything is sent: the closed pool is never reached.
      auto unsent = co_await unreachable.insert(m);
      // Matching the live pool's message here means the refusal was made before any query was
      // sent.
      EXPECT_EQ(error_of(unsent), c.outcome);
      auto unsent_update = co_await unreachable.update(org, target->id, patch);
      EXPECT_EQ(error_of(unsent_update), c.outcome);
    } else {
      // The result wraps an optional model; both layers must be present before the limits are
      // compared.
      KESTRO_CO_ASSERT(updated.has_value() && updated->has_value());
      EXPECT_EQ((*updated)->context_window, c.context_window);
      EXPECT_EQ((*updated)->max_output_tokens, c.max_output_tokens);
    }
  }
}

TEST(PgModelRepo, LimitsTheColumnsCannotHoldAreRefusedBeforeAnythingIsSent) {
  run_blocking(limit_refusals());
}

asio::awaitable<void> patches_and_deletion() {
  auto pool = co_await make_pool();
  PgModelRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto other = co_await seed_org(pool);
  auto provider = co_await seed_provider(pool, org);
  auto inserted = co_await repo.insert(model_of(org, provider, "patched"));
  KESTRO_CO_ASSERT(inserted.has_value()) << error_of(inserted);

  // expect is a plain function pointer, which the captureless lambdas below convert to; it maps
  // the model before the patch to the model expected after it.
  struct Case {
    std::string name;
    ModelPatch patch;
    Model (*expect)(Model);
  };
  const std::vector<Case> cases = {
      {"status only leaves everything else", {.status = ModelStatus::Deprecated},
       [](Model m) {
         m.status = ModelStatus::Deprecated;
         return m;
       }},
      {"lists, limits and metadata replaced whole",
       {.display_name = "New",
        .capabilities = std::vector<std::string>{},
        .modalities = std::vector<std::string>{"audio"},
        .context_window = 8'192,
        .max_output_tokens = 1'024,
        .tier = ModelTier::Fast,
        .locality = ModelLocality::Local,
        .metadata_json = "{}"},
       [](Model m) {
         m.display_name = "New";
         m.capabilities = {};
         m.modalities = {"audio"};
         m.context_window = 8'192;
         m.max_output_tokens = 1'024;
         m.tier = ModelTier::Fast;
         m.locality = ModelLocality::Local;
         m.metadata_json = "{}";
         return m;
       }},
      {"empty patch changes only updated_at", {}, [](Model m) { return m; }},
  };
  // The cases are chained: each patch applies to the record the previous case returned, so the
  // empty patch runs against the model the second case rewrote and must still advance updated_at.
  Model current = *inserted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next_result = co_await repo.update(org, current.id, c.patch);
    auto next = found(std::move(next_result));
    KESTRO_CO_ASSERT(next.has_value());
    auto want = c.expect(current);
    // updated_at is the only field taken from the result, because the database stamps it; the next
    // check requires it to have moved forward.
    want.updated_at = next->updated_at;
    EXPECT_EQ(*next, want);
    EXPECT_GT(next->updated_at, current.updated_at);
    current = *next;
  }
  // find returns deprecated and inactive models too.
  const ModelPatch deprecated_arg{.status = ModelStatus::Inactive};
  auto deprecated = co_await repo.update(org, current.id, deprecated_arg);
  KESTRO_CO_ASSERT(deprecated.has_value() && deprecated->has_value());
  current = **deprecated;
  // The first case left the model Deprecated and this patch made it Inactive; find returns it in
  // both states.
  auto read = co_await repo.find(org, current.id);
  EXPECT_EQ(found(std::move(read)), current);

  // A foreign model is none and false, and stays as it was.
  const ModelPatch foreign_update_arg{.display_name = "Mine"};
  auto foreign_update = co_await repo.update(other, current.id, foreign_update_arg);
  EXPECT_EQ(found(std::move(foreign_update)), std::nullopt);
  auto foreign_delete = co_await repo.soft_delete(other, current.id);
  EXPECT_EQ(foreign_delete, false);
  // soft_delete is true only for the call that actually deletes; a second call on the same id
  // finds nothing live and gives false.
  auto deleted = co_await repo.soft_delete(org, current.id);
  EXPECT_EQ(deleted, true);
  auto again = co_await repo.soft_delete(org, current.id);
  EXPECT_EQ(again, false);
  const ModelPatch update_deleted_arg{.display_name = "Late"};
  // An update on a soft-deleted model gives none, just as it does for a foreign model.
  auto update_deleted = co_await repo.update(org, current.id, update_deleted_arg);
  EXPECT_EQ(found(std::move(update_deleted)), std::nullopt);
  auto gone = co_await repo.find(org, current.id);
  EXPECT_EQ(found(std::move(gone)), std::nullopt);
  // Deletion frees the external name on the provider.
  auto reused = co_await repo.insert(model_of(org, provider, "PATCHED"));
  // "PATCHED" would clash with "patched" ignoring case if that row were still live.
  EXPECT_EQ(error_of(reused), "ok");
}

TEST(PgModelRepo, UpdatesPatchFieldByFieldAndMissingModelsAreNoneOrFalse) {
  run_blocking(patches_and_deletion());
}

asio::awaitable<void> list_order_and_filters() {
  auto pool = co_await make_pool();
  PgModelRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto provider = co_await seed_provider(pool, org);
  struct Spec {
    std::string name;
    ModelTier tier;
    ModelLocality locality;
  };
  // Seven models on one provider cover both localities and all four tiers, with two basic cloud
  // models added for the tie-break.
  const std::vector<Spec> specs = {
      {"cloud-deep", ModelTier::Deep, ModelLocality::Cloud},
      {"cloud-basic", ModelTier::Basic, ModelLocality::Cloud},
      {"cloud-balanced", ModelTier::Balanced, ModelLocality::Cloud},
      {"cloud-fast", ModelTier::Fast, ModelLocality::Cloud},
      {"local-fast", ModelTier::Fast, ModelLocality::Local},
      {"local-deep", ModelTier::Deep, ModelLocality::Local},
      {"cloud-basic-2", ModelTier::Basic, ModelLocality::Cloud},
  };
  std::map<std::string, std::string> id_of;
  for (const auto& s : specs) {
    auto m = co_await repo.insert(model_of(org, provider, s.name, s.tier, s.locality));
    KESTRO_CO_ASSERT(m.has_value()) << error_of(m);
    id_of[s.name] = m->id.str();
  }
  // Ids are kept as strings to compare with what ids_of gives, and parsed back here to get the
  // ModelId that update takes.
  const auto cloud_fast = ModelId::parse(id_of["cloud-fast"]).value();
  const ModelPatch make_inactive{.status = ModelStatus::Inactive};
  // cloud-fast becomes Inactive, so "active only" drops it while the unfiltered list keeps it.
  auto inactive = co_await repo.update(org, cloud_fast, make_inactive);
  KESTRO_CO_ASSERT(inactive.has_value()) << error_of(inactive);
  auto deleted = co_await repo.insert(model_of(org, provider, "deleted", ModelTier::Basic,
                                               ModelLocality::Local));
  KESTRO_CO_ASSERT(deleted.has_value()) << error_of(deleted);
  // This model appears in no case's expected ids, so every listing leaves soft-deleted models out.
  auto gone = co_await repo.soft_delete(org, deleted->id);
  KESTRO_CO_ASSERT(gone.value_or(false));

  // Two basic cloud models tie on tier: the larger id first.
  std::vector<std::string> basics = {id_of["cloud-basic"], id_of["cloud-basic-2"]};
  // Sorting through reverse iterators orders the two ids in descending order, so basics[0] is the
  // larger one, which the list puts first.
  std::sort(basics.rbegin(), basics.rend());
  struct Case {
    std::string name;
    ModelQuery query;
    std::vector<std::string> ids;
  };
  // Among the cases, Auto as locality applies no locality filter, the external_name filter matches
  // with case, unlike the insert's uniqueness rule, and a limit of 0 still returns one model, the
  // first in list order.
  const std::vector<Case> cases = {
      // Local first; then the tier words in text order: balanced, basic, deep, fast.
      {"no filter",
       {.organization_id = org},
       {id_of["local-deep"], id_of["local-fast"], id_of["cloud-balanced"], basics[0], basics[1],
        id_of["cloud-deep"], id_of["cloud-fast"]}},
      {"active only",
       {.organization_id = org, .status = ModelStatus::Active},
       {id_of["local-deep"], id_of["local-fast"], id_of["cloud-balanced"], basics[0], basics[1],
        id_of["cloud-deep"]}},
      {"one tier", {.organization_id = org, .tier = ModelTier::Fast},
       {id_of["local-fast"], id_of["cloud-fast"]}},
      {"local", {.organization_id = org, .locality = RoutingMode::Local},
       {id_of["local-deep"], id_of["local-fast"]}},
      {"cloud and deep",
       {.organization_id = org, .tier = ModelTier::Deep, .locality = RoutingMode::Cloud},
       {id_of["cloud-deep"]}},
      {"auto filters nothing",
       {.organization_id = org, .tier = ModelTier::Deep, .locality = RoutingMode::Auto},
       {id_of["local-deep"], id_of["cloud-deep"]}},
      {"external name exact", {.organization_id = org, .external_name = "local-fast"},
       {id_of["local-fast"]}},
      {"external name in other case", {.organization_id = org, .external_name = "LOCAL-FAST"},
       {}},
      {"limit 0 gives one", {.organization_id = org, .limit = 0}, {id_of["local-deep"]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = co_await repo.list(c.query);
    auto models = found(std::move(listed));
    KESTRO_CO_ASSERT(models.has_value());
    EXPECT_EQ(ids_of(*models), c.ids);
  }

  // The bulk insert bypasses the repo: each OrgId string has its first four characters replaced by
  // "mdl_" to make a model id, and WITH ORDINALITY numbers the names "bulk 1", "bulk 2" and so on;
  // $1, $2 and $3 follow the order of the execute arguments.
  constexpr pg::Statement kSeed{
      .sql = "INSERT INTO kestro.models (id, organization_id, provider_id, external_name, "
             "display_name) SELECT 'mdl_' || substr(id, 5), $1, $3, 'bulk ' || n, 'B' "
             "FROM unnest($2::text[]) WITH ORDINALITY AS t(id, n)"};
  auto bulk_org = co_await seed_org(pool);
  auto bulk_provider = co_await seed_provider(pool, bulk_org);
  std::vector<std::string> bodies;
  // 201 rows are seeded, one more than the list will return.
  for (int i = 0; i < 201; ++i) bodies.push_back(domain::OrgId::new_id().str());
  auto seeded = co_await pool.execute(kSeed, bulk_org, bodies, bulk_provider);
  KESTRO_CO_ASSERT(seeded.has_value()) << seeded.error().describe();
  const ModelQuery many_arg{.organization_id = bulk_org, .limit = 500};
  auto many = co_await repo.list(many_arg);
  KESTRO_CO_ASSERT(many.has_value()) << error_of(many);
  // Asking for 500 yields 200, so the list caps the limit at 200; the extra seeded row shows the
  // cap was reached rather than the rows running out.
  EXPECT_EQ(many->size(), 200u);
}

TEST(PgModelRepo, ListsFilterAndOrderLocalFirstThenTierWordThenId) {
  run_blocking(list_order_and_filters());
}

asio::awaitable<void> decode_refusals() {
  auto pool = co_await make_pool();
  // The baseline sits at edges that must still decode: NULL context_window, the largest accepted
  // max_output_tokens, empty modalities and a non-active status.
  const LiteralRow valid = {
      {"id", "'" + ModelId::new_id().str() + "'::text"},
      {"organization_id", "'" + domain::OrgId::new_id().str() + "'::text"},
      {"provider_id", "'" + domain::ProviderId::new_id().str() + "'::text"},
      {"external_name", "'e'::text"},
      {"display_name", "'d'::text"},
      {"capabilities", "ARRAY['chat']::text[]"},
      {"modalities", "ARRAY[]::text[]"},
      {"context_window", "NULL::integer"},
      {"max_output_tokens", "2147483647::integer"},
      {"tier", "'basic'::text"},
      {"locality", "'local'::text"},
      {"status", "'deprecated'::text"},
      {"metadata_json", "'{}'::text"},
      {"created_at", "now()"},
      {"updated_at", "now()"},
  };
  // A value that cannot be read at the column's expected type, such as a bigint or a NULL array,
  // is a backend column error; a readable but negative counter is an inconsistency instead.
  const std::string column_error = RepositoryError::backend("column error").debug();
  const std::vector<DecodeCase> cases = {
      {"well formed", "", "", "ok"},
      {"id one character short", "id", "'" + identity_testing::short_id("mdl") + "'::text",
       inconsistent("ModelId con formato inválido")},
      {"organization id malformed", "organization_id",
       "'" + identity_testing::short_id("org") + "'::text",
       inconsistent("OrgId con formato inválido")},
      {"provider id malformed", "provider_id",
       "'" + identity_testing::short_id("prov") + "'::text",
       inconsistent("ProviderId con formato inválido")},
      {"tier by rank name", "tier", "'premium'::text", inconsistent("models.tier fuera del CHECK")},
      {"locality outside the set", "locality", "'edge'::text",
       inconsistent("models.locality fuera del CHECK")},
      {"status outside the set", "status", "'retired'::text",
       inconsistent("models.status fuera del CHECK")},
      {"negative window", "context_window", "-1::integer",
       inconsistent("models contador fuera de rango")},
      {"negative output", "max_output_tokens", "-5::integer",
       inconsistent("models contador fuera de rango")},
      {"window as bigint", "context_window", "5000000000::bigint", column_error},
      {"capabilities NULL", "capabilities", "NULL::text[]", column_error},
  };
  co_await identity_testing::expect_decoding(pool, valid, cases, decode_model_row);
}

TEST(PgModelRepo, DecoderRefusesRowsThatBreakTheRecord) { run_blocking(decode_refusals()); }

// A stored id that passes the table's prefix check but not the decoder fails the list.
asio::awaitable<void> corrupted_row() {
  auto pool = co_await make_pool();
  PgModelRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto provider = co_await seed_provider(pool, org);
  // Every column not listed takes the table's default, and short_id("mdl") keeps the prefix the
  // table checks while being one character short of a valid id.
  constexpr pg::Statement kInsert{
      .sql = "INSERT INTO kestro.models (id, organization_id, provider_id, external_name, "
             "display_name) VALUES ($1, $2, $3, 'short', 'Short')"};
  auto seeded = co_await pool.execute(kInsert, identity_testing::short_id("mdl"), org, provider);
  KESTRO_CO_ASSERT(seeded.has_value()) << seeded.error().describe();
  const ModelQuery listed_arg{.organization_id = org};
  auto listed = co_await repo.list(listed_arg);
  // One bad row fails the whole list instead of being skipped.
  EXPECT_EQ(error_of(listed), inconsistent("ModelId con formato inválido"));
}

TEST(PgModelRepo, CorruptedStoredRowFailsTheList) { run_blocking(corrupted_row()); }

}  // namespace
}  // namespace pg_model_repo_pgtest
}  // namespace kestro::infra
