// Provider credentials: the envelope stored and returned byte for byte, the three-state error
// field, NotFound for writes to missing credentials, newest-first lists whose pages follow time
// order, and rows that break the record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/catalog_repos_fixture.hpp"
#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/literal_row.hpp"
#include "infra/repos/page_walk.hpp"
#include "infra/repos/pg_provider_credential_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_provider_credential_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::Clearable;
using app::NewProviderCredential;
using app::ProviderCredentialPatch;
using app::RepositoryError;
using domain::CredentialId;
using domain::CredentialStatus;
using domain::ProviderCredential;
using identity_testing::at_unix;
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

// Built at static initialization and shared by every not-found check below.
const std::string kNotFound = RepositoryError::not_found().debug();

// Every byte value, NUL and high bytes included.
std::vector<std::uint8_t> envelope_bytes() {
  std::vector<std::uint8_t> bytes;
  // Descending values: index 0 holds 255 and index 255 holds 0. The vector is 256 bytes and ends
  // in NUL, so a text-style conversion that truncates or re-encodes would change its length or
  // content.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(255 - i));
  return bytes;
}

// A valid new credential. Tests copy it and alter one field, such as crypto_purpose or an id, to
// probe one refusal at a time.
NewProviderCredential credential_of(const domain::OrgId& org, const domain::ProviderId& provider) {
  return {.organization_id = org,
          .provider_id = provider,
          .label = "primary",
          .crypto_purpose = "byok_credentials",
          .secret_envelope = envelope_bytes()};
}

// A credential with an id and time of the test's choosing, as the paging tests need.
asio::awaitable<void> insert_at(pg::Pool& pool, const domain::OrgId& org,
                                const domain::ProviderId& provider, const std::string& id,
                                domain::Timestamp created_at) {
  // Sets id and created_at directly so the test controls the newest-first order. The envelope is a
  // single byte, and unlisted columns take their defaults.
  constexpr pg::Statement kInsert{
      .sql = "INSERT INTO kestro.provider_credentials (id, organization_id, provider_id, label, "
             "secret_envelope, created_at) VALUES ($1, $2, $3, 'paged', '\\x01'::bytea, $4)"};
  auto done = co_await pool.execute(kInsert, id, org, provider, created_at);
  // A non-fatal check: a failed insert is recorded, but the coroutine goes on so later checks
  // still run.
  EXPECT_TRUE(done.has_value()) << id << ": " << done.error().describe();
}

// After insert, status is Active and there is no validation time and no error. find_by_id and the
// organization-scoped find return that same record.
asio::awaitable<void> insert_and_finds() {
  auto pool = co_await make_pool();
  PgProviderCredentialRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto other = co_await seed_org(pool);
  auto provider = co_await seed_provider(pool, org);

  auto inserted_result = co_await repo.insert(credential_of(org, provider));
  auto inserted = found(std::move(inserted_result));
  KESTRO_CO_ASSERT(inserted.has_value());
  EXPECT_EQ(inserted->organization_id, org);
  EXPECT_EQ(inserted->provider_id, provider);
  EXPECT_EQ(inserted->label, "primary");
  EXPECT_EQ(inserted->crypto_purpose, "byok_credentials");
  EXPECT_EQ(inserted->secret_envelope, envelope_bytes());
  EXPECT_EQ(inserted->status, CredentialStatus::Active);
  EXPECT_EQ(inserted->last_validated_at, std::nullopt);
  EXPECT_EQ(inserted->last_error, std::nullopt);

  auto by_id = co_await repo.find_by_id(inserted->id);
  EXPECT_EQ(found(std::move(by_id)), inserted);
  auto own = co_await repo.find(org, inserted->id);
  EXPECT_EQ(found(std::move(own)), inserted);
  // find is scoped by organization. The id exists under org, so other gets an empty result rather
  // than an error.
  auto foreign = co_await repo.find(other, inserted->id);
  EXPECT_EQ(found(std::move(foreign)), std::nullopt);

  struct Case {
    std::string name;
    NewProviderCredential credential;
    std::string outcome;
  };
  // crypto_purpose is held by a CHECK constraint, so another value fails with 23514. Unknown
  // provider or organization ids break foreign keys and fail with 23503.
  auto wrong_purpose = credential_of(org, provider);
  wrong_purpose.crypto_purpose = "webhook_secrets";
  const std::vector<Case> refusals = {
      {"another purpose", wrong_purpose,
       RepositoryError::backend("db error sqlstate=23514").debug()},
      {"unknown provider", credential_of(org, domain::ProviderId::new_id()),
       RepositoryError::backend("db error sqlstate=23503").debug()},
      {"unknown organization", credential_of(domain::OrgId::new_id(), provider),
       RepositoryError::backend("db error sqlstate=23503").debug()},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = co_await repo.insert(c.credential);
    EXPECT_EQ(error_of(r), c.outcome);
  }
  // The list shows only the first credential, so none of the refused inserts left a row.
  auto listed = co_await repo.list(org, std::nullopt, 50);
  KESTRO_CO_ASSERT(listed.has_value()) << error_of(listed);
  EXPECT_EQ(*listed, std::vector<ProviderCredential>{*inserted});  // the refused stored nothing
}

TEST(PgProviderCredentialRepo, TheEnvelopeIsStoredAndReturnedByteForByte) {
  run_blocking(insert_and_finds());
}

// Applies the patches in sequence, each to the record the previous one returned, so each case's
// expectation is built from current.
asio::awaitable<void> patches() {
  auto pool = co_await make_pool();
  PgProviderCredentialRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto other = co_await seed_org(pool);
  auto provider = co_await seed_provider(pool, org);
  auto inserted = co_await repo.insert(credential_of(org, provider));
  KESTRO_CO_ASSERT(inserted.has_value()) << error_of(inserted);

  struct Case {
    std::string name;
    ProviderCredentialPatch patch;
    // Maps the record before the patch to the one expected after it; updated_at is filled in from
    // the result separately.
    ProviderCredential (*expect)(ProviderCredential);
  };
  // The failure sets status, time and error. A label-only patch leaves last_error set. clear()
  // empties last_error but keeps last_validated_at, and a later time replaces the earlier one.
  // Clearable separates leaving a field alone, setting it and clearing it.
  const std::vector<Case> cases = {
      {"empty patch changes only updated_at", {}, [](ProviderCredential c) { return c; }},
      {"a validation failure",
       {.status = CredentialStatus::Invalid,
        .last_validated_at = at_unix(1'700'000'000),
        .last_error = Clearable<std::string>::set("401 from provider")},
       [](ProviderCredential c) {
         c.status = CredentialStatus::Invalid;
         c.last_validated_at = at_unix(1'700'000'000);
         c.last_error = "401 from provider";
         return c;
       }},
      {"leaving the error keeps it",
       {.label = "renamed"},
       [](ProviderCredential c) {
         c.label = "renamed";
         return c;
       }},
      {"clearing the error keeps the validation time",
       {.status = CredentialStatus::Active, .last_error = Clearable<std::string>::clear()},
       [](ProviderCredential c) {
         c.status = CredentialStatus::Active;
         c.last_error = std::nullopt;
         return c;
       }},
      {"the validation time moves forward",
       {.last_validated_at = at_unix(1'700'000'500)},
       [](ProviderCredential c) {
         c.last_validated_at = at_unix(1'700'000'500);
         return c;
       }},
  };
  ProviderCredential current = *inserted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next_result = co_await repo.update(org, current.id, c.patch);
    auto next = found(std::move(next_result));
    KESTRO_CO_ASSERT(next.has_value());
    auto want = c.expect(current);
    // updated_at is written by the database, so its value is copied from the result and only
    // checked to grow.
    want.updated_at = next->updated_at;
    EXPECT_EQ(*next, want);
    EXPECT_GT(next->updated_at, current.updated_at);
    // Carried forward so the next case patches the updated record.
    current = *next;
  }

  // Writes to another organization's credential, or a deleted one, are NotFound.
  const ProviderCredentialPatch foreign_update_arg{.label = "mine"};
  auto foreign_update = co_await repo.update(other, current.id, foreign_update_arg);
  EXPECT_EQ(error_of(foreign_update), kNotFound);
  // soft_delete is scoped by organization like update: another organization gets not_found, and
  // the find below shows the credential survived.
  auto foreign_delete = co_await repo.soft_delete(other, current.id);
  EXPECT_EQ(error_of(foreign_delete), kNotFound);
  auto still = co_await repo.find(org, current.id);
  EXPECT_EQ(found(std::move(still)), current);
  auto deleted = co_await repo.soft_delete(org, current.id);
  EXPECT_EQ(error_of(deleted), "ok");
  // A second soft delete finds no live row and answers not_found.
  auto again = co_await repo.soft_delete(org, current.id);
  EXPECT_EQ(error_of(again), kNotFound);
  const ProviderCredentialPatch update_deleted_arg{.label = "late"};
  auto update_deleted = co_await repo.update(org, current.id, update_deleted_arg);
  EXPECT_EQ(error_of(update_deleted), kNotFound);
  // find_by_id, though not scoped by organization, also hides deleted credentials.
  auto by_id = co_await repo.find_by_id(current.id);
  EXPECT_EQ(found(std::move(by_id)), std::nullopt);
}

TEST(PgProviderCredentialRepo, UpdatesPatchFieldByFieldWithAThreeStateError) {
  run_blocking(patches());
}

// Four credentials one second apart: a, b (second provider), c and d. c is then expired and d
// soft-deleted. The organization list is therefore c, b, a, newest first, and the first provider's
// list is c, a.
asio::awaitable<void> lists() {
  auto pool = co_await make_pool();
  PgProviderCredentialRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto first_provider = co_await seed_provider(pool, org);
  auto second_provider = co_await seed_provider(pool, org);
  const auto base = at_unix(1'750'000'000);
  const std::string a = CredentialId::new_id().str(), b = CredentialId::new_id().str(),
                    c = CredentialId::new_id().str(), d = CredentialId::new_id().str();
  co_await insert_at(pool, org, first_provider, a, base);
  co_await insert_at(pool, org, second_provider, b, base + std::chrono::seconds(1));
  co_await insert_at(pool, org, first_provider, c, base + std::chrono::seconds(2));
  co_await insert_at(pool, org, first_provider, d, base + std::chrono::seconds(3));
  // Every status is listed; deleted credentials are not.
  const ProviderCredentialPatch expire{.status = CredentialStatus::Expired};
  auto invalid = co_await repo.update(org, CredentialId::parse(c).value(), expire);
  KESTRO_CO_ASSERT(invalid.has_value()) << error_of(invalid);
  auto gone = co_await repo.soft_delete(org, CredentialId::parse(d).value());
  KESTRO_CO_ASSERT(gone.has_value()) << error_of(gone);

  auto all = co_await repo.list(org, std::nullopt, 50);
  KESTRO_CO_ASSERT(all.has_value()) << error_of(all);
  EXPECT_EQ(ids_of(*all), (std::vector<std::string>{c, b, a}));
  // A limit of 0 still returns one row, c, the newest.
  auto one = co_await repo.list(org, std::nullopt, 0);
  KESTRO_CO_ASSERT(one.has_value()) << error_of(one);
  EXPECT_EQ(ids_of(*one), std::vector<std::string>{c});
  auto by_provider = co_await repo.list_by_provider(org, first_provider, std::nullopt, 50);
  KESTRO_CO_ASSERT(by_provider.has_value()) << error_of(by_provider);
  EXPECT_EQ(ids_of(*by_provider), (std::vector<std::string>{c, a}));
  // A deleted credential still places the next page.
  auto after_deleted =
      co_await repo.list_by_provider(org, first_provider, CredentialId::parse(d).value(), 50);
  KESTRO_CO_ASSERT(after_deleted.has_value()) << error_of(after_deleted);
  EXPECT_EQ(ids_of(*after_deleted), (std::vector<std::string>{c, a}));
  auto other_org = co_await seed_org(pool);
  // The provider belongs to org, but rows are filtered by organization too, so another
  // organization sees none.
  auto none = co_await repo.list_by_provider(other_org, first_provider, std::nullopt, 50);
  KESTRO_CO_ASSERT(none.has_value()) << error_of(none);
  EXPECT_TRUE(none->empty());
}

TEST(PgProviderCredentialRepo, ListsAreNewestFirstWithEveryStatus) { run_blocking(lists()); }

// Walks both lists with a range of page sizes. The pages joined in order must equal the expected
// listing, with no row skipped or repeated.
asio::awaitable<void> paging_walk() {
  auto pool = co_await make_pool();
  PgProviderCredentialRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto provider = co_await seed_provider(pool, org);
  auto elsewhere = co_await seed_provider(pool, org);
  const auto rows = identity_testing::paging_rows("cred");
  for (const auto& row : rows.rows) co_await insert_at(pool, org, provider, row.id, row.at);
  // Another provider's credential in the middle of the time order.
  const std::string other_provider_credential = identity_testing::id_starting("cred", 'k');
  co_await insert_at(pool, org, elsewhere, other_provider_credential, at_unix(1'750'000'002));

  for (const std::uint32_t page_size : {1u, 2u, 3u, 6u, 7u, 8u}) {
    SCOPED_TRACE("page size " + std::to_string(page_size));
    auto provider_page = [&](std::optional<CredentialId> after, std::uint32_t limit) {
      return repo.list_by_provider(org, provider, std::move(after), limit);
    };
    auto walked = co_await identity_testing::walk_list<CredentialId>(provider_page, page_size);
    EXPECT_EQ(walked, rows.listing_order);
    auto org_page = [&](std::optional<CredentialId> after, std::uint32_t limit) {
      return repo.list(org, std::move(after), limit);
    };
    auto walked_all = co_await identity_testing::walk_list<CredentialId>(org_page, page_size);
    // The organization-wide walk holds every paging row plus the other provider's single
    // credential.
    EXPECT_EQ(walked_all.size(), rows.listing_order.size() + 1);
    std::vector<std::string> without_other;
    for (const auto& id : walked_all) {
      // Drops ids with 'k' at index 5, the mark this test gave the other provider's credential, so
      // the rest can be compared with the provider-only order.
      if (id[5] != 'k') without_other.push_back(id);
    }
    EXPECT_EQ(without_other, rows.listing_order);
  }

  // absent_cursor names no stored credential, yet list_by_provider still answers with the
  // rows.below_cursor listing instead of failing.
  auto cursor = CredentialId::parse(rows.absent_cursor);
  KESTRO_CO_ASSERT(cursor.has_value());
  auto fallback = co_await repo.list_by_provider(org, provider, *cursor, 50);
  KESTRO_CO_ASSERT(fallback.has_value()) << error_of(fallback);
  EXPECT_EQ(ids_of(*fallback), rows.below_cursor);
}

TEST(PgProviderCredentialRepo, PagesFollowTimeOrderWithoutSkippingOrRepeating) {
  run_blocking(paging_walk());
}

// Each case names one column and the SQL expression put in its place; an empty column name leaves
// the valid row as it is.
asio::awaitable<void> decode_refusals() {
  auto pool = co_await make_pool();
  const LiteralRow valid = {
      {"id", "'" + CredentialId::new_id().str() + "'::text"},
      {"organization_id", "'" + domain::OrgId::new_id().str() + "'::text"},
      {"provider_id", "'" + domain::ProviderId::new_id().str() + "'::text"},
      {"label", "'L'::text"},
      {"crypto_purpose", "'anything'::text"},  // not tested when read
      {"secret_envelope", "'\\x00ff'::bytea"},
      {"status", "'expired'::text"},
      {"last_validated_at", "NULL::timestamptz"},
      {"last_error", "NULL::text"},
      {"created_at", "now()"},
      {"updated_at", "now()"},
  };
  // A NULL or a wrong SQL type in a required column fails while the column is read, before any
  // domain check, so such cases share this backend error.
  const std::string column_error = RepositoryError::backend("column error").debug();
  // A well-formed ModelId is refused as a ProviderId, so the decoder checks the id's kind and not
  // only its shape. 'revoked' is outside the status set the decoder accepts.
  const std::vector<DecodeCase> cases = {
      {"well formed", "", "", "ok"},
      {"id one character short", "id", "'" + identity_testing::short_id("cred") + "'::text",
       inconsistent("CredentialId con formato inválido")},
      {"organization id malformed", "organization_id",
       "'" + identity_testing::short_id("org") + "'::text",
       inconsistent("OrgId con formato inválido")},
      {"provider id of another kind", "provider_id",
       "'" + domain::ModelId::new_id().str() + "'::text",
       inconsistent("ProviderId con formato inválido")},
      {"status outside the set", "status", "'revoked'::text",
       inconsistent("provider_credentials.status fuera del CHECK")},
      {"envelope NULL", "secret_envelope", "NULL::bytea", column_error},
      {"envelope as text", "secret_envelope", "'sealed'::text", column_error},
  };
  co_await identity_testing::expect_decoding(pool, valid, cases, decode_provider_credential_row);
}

TEST(PgProviderCredentialRepo, DecoderRefusesRowsThatBreakTheRecord) {
  run_blocking(decode_refusals());
}

// A stored id that passes the table's prefix check but not the decoder fails the lists.
asio::awaitable<void> corrupted_row() {
  auto pool = co_await make_pool();
  PgProviderCredentialRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto provider = co_await seed_provider(pool, org);
  const std::string broken = identity_testing::short_id("cred");
  co_await insert_at(pool, org, provider, broken, at_unix(1'700'000'000));
  // One undecodable row fails the whole list rather than being skipped, and list_by_provider below
  // behaves the same.
  auto listed = co_await repo.list(org, std::nullopt, 10);
  EXPECT_EQ(error_of(listed), inconsistent("CredentialId con formato inválido"));
  auto by_provider = co_await repo.list_by_provider(org, provider, std::nullopt, 10);
  EXPECT_EQ(error_of(by_provider), inconsistent("CredentialId con formato inválido"));
}

TEST(PgProviderCredentialRepo, CorruptedStoredRowFailsTheListsThatMeetIt) {
  run_blocking(corrupted_row());
}

}  // namespace
}  // namespace pg_provider_credential_repo_pgtest
}  // namespace kestro::infra
