// Organizations: slugs unique among live ones, patches that keep or replace, soft-deleted ones
// out of sight, and rows that break the identifier rule refused.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/pg_org_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_org_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::RepositoryError;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::inconsistent;
using identity_testing::make_pool;
using identity_testing::unique_suffix;
using testing_support::run_blocking;

// Soft-deletes by setting deleted_at directly through the pool, apart from the repository, whose
// reads are then expected to hide the row.
constexpr pg::Statement kSoftDelete{
    .sql = "UPDATE kestro.organizations SET deleted_at = now() WHERE id = $1"};

// A unique suffix per call, so inserts from separate tests do not collide on the slug index.
std::string fresh_slug() { return "s-" + unique_suffix(); }

// An insert fills in defaults: settings_json "{}" and created_at equal to updated_at. Both lookups
// then return an equal record, and the non-ASCII name comes back unchanged.
asio::awaitable<void> insert_and_find() {
  auto pool = co_await make_pool();
  PgOrgRepo repo(pool);
  const auto slug = fresh_slug();
  const app::NewOrganization inserted_arg{.slug = slug, .name = "Acme Ñandú"};
  auto inserted = co_await repo.insert(inserted_arg);
  KESTRO_CO_ASSERT(inserted.has_value()) << error_of(inserted);
  EXPECT_EQ(inserted->slug, slug);
  EXPECT_EQ(inserted->name, "Acme Ñandú");
  EXPECT_EQ(inserted->settings_json, "{}");
  EXPECT_EQ(inserted->created_at, inserted->updated_at);

  auto by_id = co_await repo.find_by_id(inserted->id);
  KESTRO_CO_ASSERT(by_id.has_value()) << error_of(by_id);
  EXPECT_EQ(*by_id, *inserted);
  auto by_slug = co_await repo.find_by_slug(slug);
  KESTRO_CO_ASSERT(by_slug.has_value()) << error_of(by_slug);
  EXPECT_EQ(*by_slug, *inserted);

  // Slugs compare exactly.
  auto upper = co_await repo.find_by_slug("S" + slug.substr(1));
  EXPECT_EQ(found(upper), std::optional<app::Organization>());
  auto unknown = co_await repo.find_by_id(domain::OrgId::new_id());
  EXPECT_EQ(found(unknown), std::optional<app::Organization>());
}

TEST(PgOrgRepo, InsertReturnsTheRowThatBothFindsReturn) { run_blocking(insert_and_find()); }

// A slug clashes only with a live organization. The second insert fails on organizations_slug_uidx
// until the first row is soft-deleted; after that the slug can be reused and both finds ignore the
// deleted row.
asio::awaitable<void> slug_freed_by_soft_delete() {
  auto pool = co_await make_pool();
  PgOrgRepo repo(pool);
  const auto slug = fresh_slug();
  const app::NewOrganization first_arg{.slug = slug, .name = "First"};
  auto first = co_await repo.insert(first_arg);
  KESTRO_CO_ASSERT(first.has_value()) << error_of(first);
  const app::NewOrganization clash_arg{.slug = slug, .name = "Second"};
  auto clash = co_await repo.insert(clash_arg);
  EXPECT_EQ(error_of(clash), RepositoryError::unique_violation("organizations_slug_uidx").debug());

  // first->id is read only after the assert above has checked that first holds a value.
  auto deleted = co_await pool.execute(kSoftDelete, first->id);
  KESTRO_CO_ASSERT(deleted.has_value());
  auto gone = co_await repo.find_by_id(first->id);
  EXPECT_EQ(found(gone), std::optional<app::Organization>());
  auto gone_by_slug = co_await repo.find_by_slug(slug);
  EXPECT_EQ(found(gone_by_slug), std::optional<app::Organization>());
  // update also skips deleted rows, answering not_found rather than changing them.
  const app::OrganizationPatch patch_deleted_arg{.name = "Back"};
  auto patch_deleted = co_await repo.update(first->id, patch_deleted_arg);
  EXPECT_EQ(error_of(patch_deleted), RepositoryError::not_found().debug());

  const app::NewOrganization second_arg{.slug = slug, .name = "Second"};
  auto second = co_await repo.insert(second_arg);
  KESTRO_CO_ASSERT(second.has_value()) << error_of(second);
  auto got = co_await repo.find_by_slug(slug);
  KESTRO_CO_ASSERT(got.has_value() && got->has_value());
  // find_by_slug returns the new row, not the deleted one that shares its slug.
  EXPECT_EQ((*got)->id, second->id);
}

TEST(PgOrgRepo, SlugIsTakenWhileItsOrganizationLivesAndFreeAfterSoftDelete) {
  run_blocking(slug_freed_by_soft_delete());
}

// The slug rule is a database CHECK constraint, so refused slugs come back as backend errors with
// SQLSTATE 23514 (check violation). The cases probe length limits, case and hyphen placement.
asio::awaitable<void> slug_format() {
  auto pool = co_await make_pool();
  PgOrgRepo repo(pool);
  const std::string body = unique_suffix();  // 26 characters
  struct Case {
    std::string name;
    std::string slug;
    bool accepted;
  };
  // The 64-character slug is 26 + 1 + 26 + 1 + 10. The 65-character one takes 11 from body, one
  // past the limit. Two characters pass and one does not, so the minimum is 2.
  const std::vector<Case> cases = {
      {"one character", "a", false},
      {"upper case", "A" + body, false},
      {"leading hyphen", "-" + body, false},
      {"trailing hyphen", body + "-", false},
      {"two characters", body.substr(0, 2), true},
      {"64 characters", body + "-" + body + "-" + body.substr(0, 10), true},
      {"65 characters", body + "-" + body + "-" + body.substr(0, 11), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const app::NewOrganization r_arg{.slug = c.slug, .name = "Slug"};
    auto r = co_await repo.insert(r_arg);
    EXPECT_EQ(error_of(r),
              c.accepted ? "ok" : RepositoryError::backend("db error sqlstate=23514").debug());
  }
}

TEST(PgOrgRepo, SlugFormatIsCheckedByTheDatabase) { run_blocking(slug_format()); }

// In a patch, absent fields keep their value and present ones replace it.
asio::awaitable<void> update_patches() {
  auto pool = co_await make_pool();
  PgOrgRepo repo(pool);
  const app::NewOrganization org_arg{.slug = fresh_slug(), .name = "Before"};
  auto org = co_await repo.insert(org_arg);
  KESTRO_CO_ASSERT(org.has_value()) << error_of(org);

  // Nothing to change still touches the row.
  const app::OrganizationPatch same_arg{};
  // Even an empty patch writes the row: updated_at advances, while created_at and every other
  // field stay.
  auto same = co_await repo.update(org->id, same_arg);
  KESTRO_CO_ASSERT(same.has_value()) << error_of(same);
  EXPECT_EQ(same->name, "Before");
  EXPECT_EQ(same->settings_json, "{}");
  EXPECT_EQ(same->created_at, org->created_at);
  EXPECT_GT(same->updated_at, org->updated_at);

  // The stored form puts "a" before "locale" and is compared as the database returns it, not as it
  // was sent.
  const app::OrganizationPatch first_arg{.settings_json = R"({"locale": "es", "a": 1})"};
  auto first = co_await repo.update(org->id, first_arg);
  KESTRO_CO_ASSERT(first.has_value()) << error_of(first);
  EXPECT_EQ(first->name, "Before");
  EXPECT_EQ(first->settings_json, R"({"a": 1, "locale": "es"})");

  // Settings are replaced whole, not merged.
  const app::OrganizationPatch second_arg{.name = "After", .settings_json = R"({"b": 2})"};
  auto second = co_await repo.update(org->id, second_arg);
  KESTRO_CO_ASSERT(second.has_value()) << error_of(second);
  EXPECT_EQ(second->name, "After");
  // Only "b" remains; "a" and "locale" from the earlier patch are gone.
  EXPECT_EQ(second->settings_json, R"({"b": 2})");
  auto got = co_await repo.find_by_id(org->id);
  // A later find reads exactly what update returned.
  EXPECT_EQ(found(got), std::optional<app::Organization>(*second));

  // Text that is not JSON fails the database's parse with SQLSTATE 22P02 (invalid text
  // representation) and arrives as a backend error.
  const app::OrganizationPatch not_json_arg{.settings_json = "{"};
  auto not_json = co_await repo.update(org->id, not_json_arg);
  EXPECT_EQ(error_of(not_json), RepositoryError::backend("db error sqlstate=22P02").debug());
  const app::OrganizationPatch unknown_arg{.name = "X"};
  // An id that was never stored gives not_found, the same as a soft-deleted one.
  auto unknown = co_await repo.update(domain::OrgId::new_id(), unknown_arg);
  EXPECT_EQ(error_of(unknown), RepositoryError::not_found().debug());
}

TEST(PgOrgRepo, UpdateKeepsAbsentFieldsReplacesSettingsAndRefusesUnknownIds) {
  run_blocking(update_patches());
}

// Feeds the decoder two bad rows. One is a stored id the schema accepts but the OrgId parser
// refuses; the other is a literal row with a NULL name.
asio::awaitable<void> malformed_rows() {
  auto pool = co_await make_pool();
  PgOrgRepo repo(pool);
  // Passes the schema's prefix check, not the identifier's length.
  constexpr pg::Statement kRaw{
      .sql = "INSERT INTO kestro.organizations (id, slug, name) VALUES ($1, $2, 'Raw')"};
  const auto slug = fresh_slug();
  // Inserted through the pool with a chosen id, so the repository's own id generation is bypassed.
  auto raw = co_await pool.execute(kRaw, identity_testing::short_id("org"), slug);
  KESTRO_CO_ASSERT(raw.has_value()) << raw.error().describe();
  auto got = co_await repo.find_by_slug(slug);
  // The row is found by slug, but decoding it fails with the inconsistent error instead of
  // returning a record.
  EXPECT_EQ(error_of(got), inconsistent("OrgId con formato inválido"));

  // A NULL where the record needs a value is a column failure.
  constexpr pg::Statement kNullName{
      .sql = "SELECT $1::text AS id, 'x' AS slug, NULL::text AS name, '{}'::text AS "
             "settings_json, now() AS created_at, now() AS updated_at"};
  // A fresh id is bound to $1, so the row is valid apart from its NULL name and the column error
  // comes from name alone.
  auto row = co_await pool.query_one(kNullName, domain::OrgId::new_id());
  KESTRO_CO_ASSERT(row.has_value());
  EXPECT_EQ(error_of(decode_organization_row(*row)),
            RepositoryError::backend("column error").debug());
}

TEST(PgOrgRepo, RowsBreakingDomainRulesAreReportedAsInconsistent) {
  run_blocking(malformed_rows());
}

}  // namespace
}  // namespace pg_org_repo_pgtest
}  // namespace kestro::infra
