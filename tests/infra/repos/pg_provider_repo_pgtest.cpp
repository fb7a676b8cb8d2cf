// Providers: written and read back, names unique among live providers of an organization
// without letter case, the differing no-row outcomes of the finds and the writes, lists in id
// order, and rows that break the record.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/catalog_repos_fixture.hpp"
#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/literal_row.hpp"
#include "infra/repos/page_walk.hpp"
#include "infra/repos/pg_provider_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_provider_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::NewProvider;
using app::ProviderPatch;
using app::RepositoryError;
using domain::Provider;
using domain::ProviderId;
using domain::ProviderStatus;
using identity_testing::DecodeCase;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::ids_of;
using identity_testing::inconsistent;
using identity_testing::LiteralRow;
using identity_testing::make_pool;
using identity_testing::seed_org;
using testing_support::run_blocking;

// Expected debug text when a write (update or soft_delete) meets no live row of the organization.
// For a find, no row is checked through found as std::nullopt.
const std::string kNotFound = RepositoryError::not_found().debug();
// The index name is part of the debug text, so a clash reported under any other constraint name
// fails these comparisons.
const std::string kNameClash = RepositoryError::unique_violation("providers_org_name_uidx").debug();

// The settings are written with a double space and with timeout_ms before headers. The read-back
// then shows the stored rendering, with keys reordered and spacing normalized, rather than the
// text as written.
NewProvider provider_of(const domain::OrgId& org, std::string name) {
  return {.organization_id = org,
          .name = std::move(name),
          .base_url = "https://llm.example.test/v1",
          .settings_json = R"({"timeout_ms": 3000,  "headers": {"x-a": "1"}})"};
}

// Two organizations are seeded so that each organization-scoped find is checked both in the owning
// one and in a stranger. All finds run before the case table is built, so the table only compares
// results.
asio::awaitable<void> insert_and_finds() {
  auto pool = co_await make_pool();
  PgProviderRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto other = co_await seed_org(pool);

  auto inserted_result = co_await repo.insert(provider_of(org, "Local LLM"));
  auto inserted = found(std::move(inserted_result));
  KESTRO_CO_ASSERT(inserted.has_value());
  EXPECT_EQ(inserted->organization_id, org);
  EXPECT_EQ(inserted->name, "Local LLM");
  EXPECT_EQ(inserted->base_url, "https://llm.example.test/v1");
  // Expected in the database's rendering: "headers" now comes before "timeout_ms", with one space
  // after each colon and comma.
  EXPECT_EQ(inserted->settings_json, R"({"headers": {"x-a": "1"}, "timeout_ms": 3000})");
  // provider_of sets no status, so a new provider starts Active.
  EXPECT_EQ(inserted->status, ProviderStatus::Active);

  // The one kind is written; the record has no field for it.
  constexpr pg::Statement kKind{.sql = "SELECT kind FROM kestro.providers WHERE id = $1"};
  // Read straight from the table because Provider carries no kind; the provider's own id selects
  // the row.
  auto kind = co_await pool.query_one(kKind, inserted->id);
  KESTRO_CO_ASSERT(kind.has_value()) << kind.error().describe();
  // value_or("") turns an absent kind into an empty string, so the comparison fails.
  EXPECT_EQ(kind->get<std::string>("kind").value_or(""), "openai_compatible");

  struct Case {
    std::string name;
    std::optional<Provider> got;
    std::optional<Provider> expected;
  };
  auto by_id = co_await repo.find_by_id(inserted->id);
  auto own = co_await repo.find(org, inserted->id);
  auto foreign = co_await repo.find(other, inserted->id);
  // Lower-case "local llm" must find "Local LLM": the name lookup ignores letter case.
  auto by_name = co_await repo.find_by_name(org, "local llm");
  // The exact name in the other organization finds nothing, so the name lookup is scoped to the
  // organization.
  auto by_name_elsewhere = co_await repo.find_by_name(other, "Local LLM");
  // A freshly made id matches no row, and find_by_id reports that as no provider rather than as an
  // error.
  auto unknown = co_await repo.find_by_id(ProviderId::new_id());
  // Each case pairs a find's result with the expected provider; std::nullopt marks an expected
  // miss.
  const std::vector<Case> cases = {
      {"by id, any organization", found(std::move(by_id)), inserted},
      {"in its organization", found(std::move(own)), inserted},
      {"in another organization", found(std::move(foreign)), std::nullopt},
      {"by name in other letter case", found(std::move(by_name)), inserted},
      {"by name in another organization", found(std::move(by_name_elsewhere)), std::nullopt},
      {"unknown id", found(std::move(unknown)), std::nullopt},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the case name to any failure reported inside this iteration.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST(PgProviderRepo, InsertedProvidersReadBackThroughEveryFind) {
  run_blocking(insert_and_finds());
}

// These steps run in order and depend on each other: the clashes need Acme live, and the reuse at
// the end needs it deleted.
asio::awaitable<void> names_and_deletion() {
  auto pool = co_await make_pool();
  PgProviderRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto other = co_await seed_org(pool);
  auto first = co_await repo.insert(provider_of(org, "Acme"));
  KESTRO_CO_ASSERT(first.has_value()) << error_of(first);

  // "ACME" differs from the live "Acme" only in letter case, so the insert hits the unique index.
  auto clash = co_await repo.insert(provider_of(org, "ACME"));
  EXPECT_EQ(error_of(clash), kNameClash);
  // error_of yields "ok" for a success; the same name is free in another organization.
  auto elsewhere = co_await repo.insert(provider_of(other, "ACME"));
  EXPECT_EQ(error_of(elsewhere), "ok");
  auto second = co_await repo.insert(provider_of(org, "Beta"));
  KESTRO_CO_ASSERT(second.has_value()) << error_of(second);
  // Renaming Beta to "acme" clashes too, so update is held to the same case-blind index as insert.
  const ProviderPatch rename_arg{.name = "acme"};
  auto rename = co_await repo.update(org, second->id, rename_arg);
  EXPECT_EQ(error_of(rename), kNameClash);

  // Deleting frees the name; the deleted provider is gone from every read and write.
  auto deleted = co_await repo.soft_delete(org, first->id);
  EXPECT_EQ(error_of(deleted), "ok");
  // A second delete of the same provider finds no live row and reports kNotFound. So soft_delete
  // only matches providers not yet deleted.
  auto again = co_await repo.soft_delete(org, first->id);
  EXPECT_EQ(error_of(again), kNotFound);
  auto by_id = co_await repo.find_by_id(first->id);
  EXPECT_EQ(found(std::move(by_id)), std::nullopt);
  auto by_name = co_await repo.find_by_name(org, "Acme");
  EXPECT_EQ(found(std::move(by_name)), std::nullopt);
  const ProviderPatch update_deleted_arg{.name = "Gone"};
  // Updating a deleted provider also reports not found instead of changing the hidden row.
  auto update_deleted = co_await repo.update(org, first->id, update_deleted_arg);
  EXPECT_EQ(error_of(update_deleted), kNotFound);
  // "ACME" is accepted once Acme is deleted, so uniqueness covers live rows only.
  auto reused = co_await repo.insert(provider_of(org, "ACME"));
  EXPECT_EQ(error_of(reused), "ok");

  // Another organization's provider can be neither changed nor deleted.
  const ProviderPatch foreign_update_arg{.name = "Mine"};
  // second belongs to org. Addressed through other, it is reported as not found, the same outcome
  // as an unknown id.
  auto foreign_update = co_await repo.update(other, second->id, foreign_update_arg);
  EXPECT_EQ(error_of(foreign_update), kNotFound);
  auto foreign_delete = co_await repo.soft_delete(other, second->id);
  EXPECT_EQ(error_of(foreign_delete), kNotFound);
  // An organization id that exists nowhere breaks the foreign key. The repository passes this on
  // as a backend error carrying PostgreSQL's sqlstate 23503.
  auto unknown_org = co_await repo.insert(provider_of(domain::OrgId::new_id(), "x"));
  EXPECT_EQ(error_of(unknown_org), RepositoryError::backend("db error sqlstate=23503").debug());
}

TEST(PgProviderRepo, LiveNamesAreUniqueAndDeletionFreesThem) {
  run_blocking(names_and_deletion());
}

// The cases run in sequence on one provider, and each expectation is built from the row the
// previous case returned. So the third case still expects status Disabled.
asio::awaitable<void> patches() {
  auto pool = co_await make_pool();
  PgProviderRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto inserted = co_await repo.insert(provider_of(org, "Patchy"));
  KESTRO_CO_ASSERT(inserted.has_value()) << error_of(inserted);

  struct Case {
    std::string name;
    ProviderPatch patch;
    // expect is a plain function pointer; the captureless lambdas below convert to it.
    Provider (*expect)(Provider);
  };
  // The empty patch must leave every field but updated_at, which the loop checks separately.
  const std::vector<Case> cases = {
      {"empty patch changes only updated_at", {}, [](Provider p) { return p; }},
      {"disable", {.status = ProviderStatus::Disabled},
       [](Provider p) {
         p.status = ProviderStatus::Disabled;
         return p;
       }},
      {"settings replaced whole, name and URL",
       {.name = "Renamed", .base_url = "http://10.0.0.5:8000/v1", .settings_json = "{}"},
       [](Provider p) {
         p.name = "Renamed";
         p.base_url = "http://10.0.0.5:8000/v1";
         // Settings are replaced as a whole: "{}" drops the keys provider_of wrote instead of
         // merging with them.
         p.settings_json = "{}";
         return p;
       }},
  };
  Provider current = *inserted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next_result = co_await repo.update(org, current.id, c.patch);
    auto next = found(std::move(next_result));
    KESTRO_CO_ASSERT(next.has_value());
    auto want = c.expect(current);
    // updated_at is copied from the result because the store sets it. The next check only requires
    // that it moves forward.
    want.updated_at = next->updated_at;
    EXPECT_EQ(*next, want);
    // Strictly greater: even the empty patch must advance updated_at.
    EXPECT_GT(next->updated_at, current.updated_at);
    current = *next;
  }
  // A disabled provider is still read like an active one.
  const ProviderPatch disabled_arg{.status = ProviderStatus::Disabled};
  // The provider is already disabled after the cases, so this sets the same status again and must
  // still return the row.
  auto disabled = co_await repo.update(org, current.id, disabled_arg);
  KESTRO_CO_ASSERT(disabled.has_value()) << error_of(disabled);
  auto read = co_await repo.find(org, current.id);
  EXPECT_EQ(found(std::move(read)), std::optional(*disabled));
  // list with no cursor and limit 10 returns the one provider of org, disabled status included.
  auto listed = co_await repo.list(org, std::nullopt, 10);
  KESTRO_CO_ASSERT(listed.has_value()) << error_of(listed);
  EXPECT_EQ(*listed, std::vector<Provider>{*disabled});

  // Settings that are not JSON fail and leave the row as it was.
  const ProviderPatch bad_arg{.name = "Never", .settings_json = "{oops"};
  // The name change is bundled with invalid JSON settings, so the unchanged read shows that the
  // whole update is refused, name included. 22P02 is PostgreSQL's invalid text representation
  // code.
  auto bad = co_await repo.update(org, current.id, bad_arg);
  EXPECT_EQ(error_of(bad), RepositoryError::backend("db error sqlstate=22P02").debug());
  auto unchanged = co_await repo.find(org, current.id);
  EXPECT_EQ(found(std::move(unchanged)), std::optional(*disabled));
}

TEST(PgProviderRepo, UpdatesPatchFieldByField) { run_blocking(patches()); }

// Four live providers and one soft-deleted one are created; the deleted one must be absent from
// every page.
asio::awaitable<void> lists() {
  auto pool = co_await make_pool();
  PgProviderRepo repo(pool);
  auto org = co_await seed_org(pool);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto p = co_await repo.insert(provider_of(org, "p" + std::to_string(i)));
    KESTRO_CO_ASSERT(p.has_value()) << error_of(p);
    ids.push_back(p->id.str());
  }
  auto deleted = co_await repo.insert(provider_of(org, "deleted"));
  KESTRO_CO_ASSERT(deleted.has_value()) << error_of(deleted);
  auto gone = co_await repo.soft_delete(org, deleted->id);
  KESTRO_CO_ASSERT(gone.has_value()) << error_of(gone);
  // Sorting the id strings in reverse gives the expected list order, so list order is checked as
  // string order of ids.
  std::sort(ids.rbegin(), ids.rend());  // descending id order

  struct Case {
    std::string name;
    std::optional<std::string> after;
    std::uint32_t limit;
    std::vector<std::string> ids;
  };
  // After sorting, ids[0] is the greatest id. A limit of 0 still yields one row. A cursor excludes
  // itself, so after ids[1] come ids[2] and ids[3]; after ids[3], the smallest, nothing is left.
  const std::vector<Case> cases = {
      {"all, descending id", std::nullopt, 10, ids},
      {"limit 0 gives one", std::nullopt, 0, {ids[0]}},
      {"after a cursor", ids[1], 10, {ids[2], ids[3]}},
      {"after the last", ids[3], 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ProviderId> after;
    // The strings came from real ids, so value() on the parse is expected to succeed.
    if (c.after) after = ProviderId::parse(*c.after).value();
    auto listed = co_await repo.list(org, after, c.limit);
    auto providers = found(std::move(listed));
    KESTRO_CO_ASSERT(providers.has_value());
    EXPECT_EQ(ids_of(*providers), c.ids);
  }

  // Each provider id is made from a fresh OrgId string: substr(id, 5) keeps it from the fifth
  // character on, and "prov_" is put in front. The ordinality n makes every name "bulk n"
  // distinct.
  constexpr pg::Statement kSeed{
      .sql = "INSERT INTO kestro.providers (id, organization_id, name, kind, base_url) "
             "SELECT 'prov_' || substr(id, 5), $1, 'bulk ' || n, 'openai_compatible', 'http://x' "
             "FROM unnest($2::text[]) WITH ORDINALITY AS t(id, n)"};
  auto bulk_org = co_await seed_org(pool);
  std::vector<std::string> bodies;
  // 201 rows, one more than the largest page.
  for (int i = 0; i < 201; ++i) bodies.push_back(domain::OrgId::new_id().str());
  auto seeded = co_await pool.execute(kSeed, bulk_org, bodies);
  KESTRO_CO_ASSERT(seeded.has_value()) << seeded.error().describe();
  // A limit of 1000 yields 200 rows, so list caps a page at 200.
  auto many = co_await repo.list(bulk_org, std::nullopt, 1000);
  KESTRO_CO_ASSERT(many.has_value()) << error_of(many);
  EXPECT_EQ(many->size(), 200u);
}

TEST(PgProviderRepo, ListsRunInDescendingIdOrderBelowTheCursor) { run_blocking(lists()); }

asio::awaitable<void> decode_refusals() {
  auto pool = co_await make_pool();
  // Each column is given as an SQL literal, with status 'disabled' so a disabled row must decode.
  // Each case below names one column, the literal that replaces it and the expected outcome.
  const LiteralRow valid = {
      {"id", "'" + ProviderId::new_id().str() + "'::text"},
      {"organization_id", "'" + domain::OrgId::new_id().str() + "'::text"},
      {"name", "'P'::text"},
      {"kind", "'openai_compatible'::text"},
      {"base_url", "'http://x'::text"},
      {"settings_text", "'{}'::text"},
      {"status", "'disabled'::text"},
      {"created_at", "now()"},
      {"updated_at", "now()"},
  };
  // The first case swaps nothing and must decode. A kind or status outside the allowed set is
  // reported as inconsistent, while a NULL base_url surfaces as a backend column error.
  const std::vector<DecodeCase> cases = {
      {"well formed", "", "", "ok"},
      {"id one character short", "id", "'" + identity_testing::short_id("prov") + "'::text",
       inconsistent("ProviderId con formato inválido")},
      {"organization id malformed", "organization_id",
       "'" + identity_testing::short_id("org") + "'::text",
       inconsistent("OrgId con formato inválido")},
      {"another kind", "kind", "'anthropic'::text",
       inconsistent("providers.kind fuera del CHECK")},
      {"status outside the set", "status", "'paused'::text",
       inconsistent("providers.status fuera del CHECK")},
      {"base URL NULL", "base_url", "NULL::text",
       RepositoryError::backend("column error").debug()},
  };
  // decode_provider_row is applied to each built row.
  co_await identity_testing::expect_decoding(pool, valid, cases, decode_provider_row);
}

TEST(PgProviderRepo, DecoderRefusesRowsThatBreakTheRecord) { run_blocking(decode_refusals()); }

// A stored id that passes the table's prefix check but not the decoder fails the list.
asio::awaitable<void> corrupted_row() {
  // The row is inserted with raw SQL, so the repository's own checks never see the short id.
  auto pool = co_await make_pool();
  PgProviderRepo repo(pool);
  auto org = co_await seed_org(pool);
  constexpr pg::Statement kInsert{
      .sql = "INSERT INTO kestro.providers (id, organization_id, name, kind, base_url) "
             "VALUES ($1, $2, 'short', 'openai_compatible', 'http://x')"};
  auto seeded = co_await pool.execute(kInsert, identity_testing::short_id("prov"), org);
  KESTRO_CO_ASSERT(seeded.has_value()) << seeded.error().describe();
  // list fails as a whole instead of skipping the bad row.
  auto listed = co_await repo.list(org, std::nullopt, 10);
  EXPECT_EQ(error_of(listed), inconsistent("ProviderId con formato inválido"));
  // "SHORT" reaches the row named 'short' through the case-blind lookup, so the find decodes it
  // and fails the same way.
  auto by_name = co_await repo.find_by_name(org, "SHORT");
  EXPECT_EQ(error_of(by_name), inconsistent("ProviderId con formato inválido"));
}

TEST(PgProviderRepo, CorruptedStoredRowFailsEveryReadThatMeetsIt) {
  run_blocking(corrupted_row());
}

}  // namespace
}  // namespace pg_provider_repo_pgtest
}  // namespace kestro::infra
