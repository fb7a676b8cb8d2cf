// API keys: the prefix look-up the gateway runs on every request, allow-lists read back as
// networks, patches and rotation of live keys, and revocation that hides a key from everything.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/page_walk.hpp"
#include "infra/repos/pg_api_key_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_api_key_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::ApiKeyPatch;
using app::RepositoryError;
using domain::ApiKey;
using domain::ApiKeyStatus;
using domain::RoutingMode;
using identity_testing::at_unix;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::ids_of;
using identity_testing::inconsistent;
using identity_testing::make_pool;
using identity_testing::seed_org;
using identity_testing::seed_user;
using identity_testing::unique_suffix;
using testing_support::run_blocking;

using Found = std::optional<ApiKey>;
// The debug text of a not-found error; `revoke` and `touch_last_used` return no key that could
// come back empty, so their misses are checked against this text, while `find`, `update` and
// `rotate` report a miss as an empty `Found`.
const std::string kNotFound = RepositoryError::not_found().debug();

// Each call gets a new suffix, so keys made in one test, or in earlier runs against the same
// database, do not collide on the unique prefix index unless a test copies a prefix on purpose.
std::string fresh_prefix() { return "ak_" + unique_suffix(); }

// A key with nearly every field set, so that a round trip compares real values rather than
// defaults; `ip_allowlist` starts empty, `last_used_at` unset and `created_at` default. Each call
// draws a new id and prefix, so several samples can be inserted side by side; `owner` must be a
// seeded user of `org`.
ApiKey sample_key(const domain::OrgId& org, const domain::UserId& owner) {
  return {.id = domain::ApiKeyId::new_id(),
          .organization_id = org,
          .owner_user_id = owner,
          .label = "CI pipeline",
          .prefix = fresh_prefix(),
          .secret_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA",
          .scopes = {"embeddings:write", "chat:write"},
          .allowed_modes = {RoutingMode::Cloud, RoutingMode::Local},
          .allowed_ks = {domain::KnowledgeSpaceId::new_id().str()},
          .ip_allowlist = {},
          .rate_limit_rpm = 60,
          .max_tier = "balanced",
          .status = ApiKeyStatus::Active,
          .expires_at = at_unix(1'900'000'000),
          .last_used_at = std::nullopt,
          .created_at = {}};
}

// The key as the repository reads it back: `created_at` is the database's.
ApiKey as_stored(ApiKey key, const ApiKey& read) {
  // Only `created_at` is taken from the read row, so any other field the database changed shows up
  // as a mismatch.
  key.created_at = read.created_at;
  return key;
}

// An organization with one member to own keys.
struct Owner {
  domain::OrgId org;
  domain::UserId user;
};

// The organization is seeded before the user because the user is created inside it.
asio::awaitable<Owner> seed_owner(pg::Pool& pool) {
  auto org = co_await seed_org(pool);
  auto user = co_await seed_user(pool, org);
  co_return Owner{org, user};
}

// One key must come back identical through all three look-ups, and the misses (another
// organization, an unknown prefix, an unknown id) must be empty results rather than errors.
asio::awaitable<void> insert_and_find() {
  auto pool = co_await make_pool();
  PgApiKeyRepo repo(pool);
  auto owner = co_await seed_owner(pool);
  auto key = sample_key(owner.org, owner.user);
  // Set before the insert and cleared after it, so the comparison below proves the insert ignored
  // the value instead of storing it.
  key.last_used_at = at_unix(1'700'000'000);  // not written: a new key has no last use
  auto inserted = co_await repo.insert(key);
  KESTRO_CO_ASSERT(inserted.has_value()) << error_of(inserted);
  key.last_used_at.reset();

  auto by_prefix_result = co_await repo.find_by_prefix(key.prefix);
  auto by_prefix = found(std::move(by_prefix_result));
  KESTRO_CO_ASSERT(by_prefix.has_value());
  // The whole key is compared, so every written field must read back exactly.
  EXPECT_EQ(*by_prefix, as_stored(key, *by_prefix));
  auto by_id = co_await repo.find_by_id(key.id);
  // `find_by_id` and `find` must agree with the prefix look-up field for field.
  EXPECT_EQ(found(by_id), by_prefix);
  auto in_org = co_await repo.find(owner.org, key.id);
  EXPECT_EQ(found(in_org), by_prefix);

  auto other_org = co_await seed_org(pool);
  // The key exists but belongs to `owner.org`, so an empty result here shows `find` is scoped by
  // organization.
  auto elsewhere = co_await repo.find(other_org, key.id);
  EXPECT_EQ(found(elsewhere), Found());
  auto unknown_prefix = co_await repo.find_by_prefix(fresh_prefix());
  EXPECT_EQ(found(unknown_prefix), Found());
  auto unknown_id = co_await repo.find_by_id(domain::ApiKeyId::new_id());
  EXPECT_EQ(found(unknown_id), Found());
}

TEST(PgApiKeyRepo, InsertedKeyIsFoundByPrefixIdAndOrganization) {
  run_blocking(insert_and_find());
}

// After one key is stored, each case below tries a second insert that the unique indexes or the
// schema must refuse.
asio::awaitable<void> insert_refusals() {
  auto pool = co_await make_pool();
  PgApiKeyRepo repo(pool);
  auto owner = co_await seed_owner(pool);
  auto key = sample_key(owner.org, owner.user);
  auto inserted = co_await repo.insert(key);
  KESTRO_CO_ASSERT(inserted.has_value()) << error_of(inserted);

  struct Case {
    std::string name;
    ApiKey key;
    std::string outcome;
  };
  std::vector<Case> cases;
  // Reusing the live key's prefix is reported as a unique violation naming the prefix index.
  auto same_prefix = sample_key(owner.org, owner.user);
  same_prefix.prefix = key.prefix;
  cases.push_back({"prefix of a live key", same_prefix,
                   RepositoryError::unique_violation("api_keys_prefix_uidx").debug()});
  auto same_id = sample_key(owner.org, owner.user);
  // Reusing the id hits the primary key, reported as a unique violation of its own.
  same_id.id = key.id;
  cases.push_back(
      {"duplicate id", same_id, RepositoryError::unique_violation("api_keys_pkey").debug()});
  // A fresh user id that was never seeded; the refusal comes back only as a backend error carrying
  // its SQLSTATE, not as a named unique violation.
  auto no_owner = sample_key(owner.org, domain::UserId::new_id());
  cases.push_back({"unknown owner", no_owner, RepositoryError::backend("db error sqlstate=23503").debug()});
  auto zero_rate = sample_key(owner.org, owner.user);
  // Zero is refused by the schema, which again surfaces only as a backend error with a SQLSTATE.
  zero_rate.rate_limit_rpm = 0;
  cases.push_back({"rate limit not positive", zero_rate,
                   RepositoryError::backend("db error sqlstate=23514").debug()});
  auto host_bits = sample_key(owner.org, owner.user);
  // The address has bits set past the prefix length of 8, so the database refuses it with the same
  // SQLSTATE as text that is no address at all.
  host_bits.ip_allowlist = {"10.0.0.1/8"};
  cases.push_back({"network with host bits", host_bits,
                   RepositoryError::backend("db error sqlstate=22P02").debug()});
  auto not_ip = sample_key(owner.org, owner.user);
  not_ip.ip_allowlist = {"intranet"};
  cases.push_back(
      {"not a network", not_ip, RepositoryError::backend("db error sqlstate=22P02").debug()});

  // The cases run one after another against the same stored key, and each must fail on its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = co_await repo.insert(c.key);
    EXPECT_EQ(error_of(r), c.outcome);
  }
  // The first key is untouched, and no refused key was stored.
  auto kept_result = co_await repo.find_by_prefix(key.prefix);
  auto kept = found(std::move(kept_result));
  KESTRO_CO_ASSERT(kept.has_value());
  EXPECT_EQ(*kept, as_stored(key, *kept));
  auto refused = co_await repo.find_by_id(host_bits.id);
  EXPECT_EQ(found(refused), Found());
}

TEST(PgApiKeyRepo, InsertRefusesTakenPrefixesAndIdsAndValuesTheSchemaRejects) {
  run_blocking(insert_refusals());
}

// Each case inserts its own key and reads it back: a bare address comes back with a full-length
// prefix (/32 for IPv4, /128 for IPv6), and several entries keep their written order rather than
// being sorted.
asio::awaitable<void> allowlist_forms() {
  auto pool = co_await make_pool();
  PgApiKeyRepo repo(pool);
  auto owner = co_await seed_owner(pool);
  struct Case {
    std::string name;
    std::vector<std::string> written;
    std::vector<std::string> read;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"network", {"10.0.0.0/8"}, {"10.0.0.0/8"}},
      {"bare IPv4 address", {"192.0.2.7"}, {"192.0.2.7/32"}},
      {"bare IPv6 address", {"2001:db8::1"}, {"2001:db8::1/128"}},
      {"stored order kept",
       {"192.0.2.0/24", "10.0.0.0/8", "2001:db8::/32"},
       {"192.0.2.0/24", "10.0.0.0/8", "2001:db8::/32"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = sample_key(owner.org, owner.user);
    key.ip_allowlist = c.written;
    auto inserted = co_await repo.insert(key);
    KESTRO_CO_ASSERT(inserted.has_value()) << error_of(inserted);
    auto read_result = co_await repo.find_by_prefix(key.prefix);
    auto read = found(std::move(read_result));
    KESTRO_CO_ASSERT(read.has_value());
    EXPECT_EQ(read->ip_allowlist, c.read);
  }
}

TEST(PgApiKeyRepo, AllowListEntriesReadBackAsNetworksWithPrefixLength) {
  run_blocking(allowlist_forms());
}

// Both orders of the same two modes are tried, so a stored set or a sorted copy would fail; the
// empty list must not turn into a default set of modes.
asio::awaitable<void> stored_modes() {
  auto pool = co_await make_pool();
  PgApiKeyRepo repo(pool);
  auto owner = co_await seed_owner(pool);
  const std::vector<std::vector<RoutingMode>> lists = {
      {RoutingMode::Auto, RoutingMode::Local}, {RoutingMode::Local, RoutingMode::Auto}, {}};
  for (const auto& modes : lists) {
    SCOPED_TRACE(testing::PrintToString(modes));
    auto key = sample_key(owner.org, owner.user);
    key.allowed_modes = modes;
    auto inserted = co_await repo.insert(key);
    KESTRO_CO_ASSERT(inserted.has_value()) << error_of(inserted);
    auto read_result = co_await repo.find_by_id(key.id);
    auto read = found(std::move(read_result));
    KESTRO_CO_ASSERT(read.has_value());
    EXPECT_EQ(read->allowed_modes, modes);
  }
}

TEST(PgApiKeyRepo, AllowedModesKeepTheirOrderAndAnEmptyListStaysEmpty) {
  run_blocking(stored_modes());
}

// `find_by_prefix` returns what was stored without judging it: a disabled key stays disabled, and
// a key whose expiry is long past still reads as active.
asio::awaitable<void> stored_status_is_returned() {
  auto pool = co_await make_pool();
  PgApiKeyRepo repo(pool);
  auto owner = co_await seed_owner(pool);
  auto disabled = sample_key(owner.org, owner.user);
  disabled.status = ApiKeyStatus::Disabled;
  auto expired = sample_key(owner.org, owner.user);
  expired.expires_at = at_unix(1'000'000'000);  // long past; the status stays active
  // Clearing both optionals checks that null columns read back as empty rather than as zero or an
  // empty string.
  expired.rate_limit_rpm.reset();
  expired.max_tier.reset();
  const std::vector<const ApiKey*> keys = {&disabled, &expired};
  for (const ApiKey* key : keys) {
    auto inserted = co_await repo.insert(*key);
    KESTRO_CO_ASSERT(inserted.has_value()) << error_of(inserted);
    auto read_result = co_await repo.find_by_prefix(key->prefix);
    auto read = found(std::move(read_result));
    KESTRO_CO_ASSERT(read.has_value());
    EXPECT_EQ(*read, as_stored(*key, *read));
  }
}

TEST(PgApiKeyRepo, FindByPrefixReturnsDisabledAndExpiredKeysAsStored) {
  run_blocking(stored_status_is_returned());
}

asio::awaitable<void> updates() {
  auto pool = co_await make_pool();
  PgApiKeyRepo repo(pool);
  auto owner = co_await seed_owner(pool);
  auto key = sample_key(owner.org, owner.user);
  key.ip_allowlist = {"10.0.0.0/8"};
  auto inserted = co_await repo.insert(key);
  KESTRO_CO_ASSERT(inserted.has_value()) << error_of(inserted);
  // Read straight from the table, because the key the repository returns is only compared through
  // its own fields.
  constexpr pg::Statement kUpdatedAt{
      .sql = "SELECT updated_at FROM kestro.api_keys WHERE id = $1"};
  auto before = co_await pool.query_one(kUpdatedAt, key.id);
  KESTRO_CO_ASSERT(before.has_value());

  // Nothing to change: the same key back, the row touched.
  const ApiKeyPatch nothing;
  // An empty patch still returns the current key, and the check below expects `updated_at` to be
  // strictly later, so even a no-op update rewrites the row.
  auto same_result = co_await repo.update(owner.org, key.id, nothing);
  auto same = found(std::move(same_result));
  KESTRO_CO_ASSERT(same.has_value());
  EXPECT_EQ(*same, as_stored(key, *same));
  auto after = co_await pool.query_one(kUpdatedAt, key.id);
  KESTRO_CO_ASSERT(after.has_value());
  EXPECT_GT(after->get<pg::Timestamp>("updated_at").value(),
            before->get<pg::Timestamp>("updated_at").value());

  ApiKeyPatch everything;
  everything.label = "renamed";
  everything.scopes = std::vector<std::string>{"chat:write"};
  everything.ip_allowlist = std::vector<std::string>{"192.0.2.7", "10.1.0.0/16"};
  everything.max_tier = "deep";
  everything.rate_limit_rpm = 5;
  everything.status = ApiKeyStatus::Disabled;
  // Every field of the patch is present, so each must replace the stored value and nothing else
  // may change.
  auto patched_result = co_await repo.update(owner.org, key.id, everything);
  auto patched = found(std::move(patched_result));
  KESTRO_CO_ASSERT(patched.has_value());
  ApiKey expected = as_stored(key, *patched);
  expected.label = "renamed";
  expected.scopes = {"chat:write"};
  // The bare address is widened to /32 on update just as on insert.
  expected.ip_allowlist = {"192.0.2.7/32", "10.1.0.0/16"};
  expected.max_tier = "deep";
  expected.rate_limit_rpm = 5;
  expected.status = ApiKeyStatus::Disabled;
  EXPECT_EQ(*patched, expected);

  // A refused allow-list leaves the row as it was.
  ApiKeyPatch bad_list;
  bad_list.label = "not applied";
  bad_list.ip_allowlist = std::vector<std::string>{"10.0.0.1/8"};
  auto refused = co_await repo.update(owner.org, key.id, bad_list);
  EXPECT_EQ(error_of(refused), RepositoryError::backend("db error sqlstate=22P02").debug());
  auto kept = co_await repo.find_by_id(key.id);
  EXPECT_EQ(found(kept), Found(expected));

  // Another organization's key is not there to patch.
  auto other_org = co_await seed_org(pool);
  // A key of another organization is reported as absent, not as an error.
  auto elsewhere = co_await repo.update(other_org, key.id, everything);
  EXPECT_EQ(found(elsewhere), Found());
}

TEST(PgApiKeyRepo, UpdateAppliesPresentFieldsOnlyAndKeepsTheRowOnFailure) {
  run_blocking(updates());
}

asio::awaitable<void> rotation() {
  auto pool = co_await make_pool();
  PgApiKeyRepo repo(pool);
  auto owner = co_await seed_owner(pool);
  auto key = sample_key(owner.org, owner.user);
  // Disabled on purpose: rotation must work whatever the status and must leave the status as it
  // was.
  key.status = ApiKeyStatus::Disabled;
  auto other = sample_key(owner.org, owner.user);
  auto inserted = co_await repo.insert(key);
  auto inserted_other = co_await repo.insert(other);
  KESTRO_CO_ASSERT(inserted.has_value() && inserted_other.has_value());

  const auto new_prefix = fresh_prefix();
  // `expected` differs from the stored key only in prefix and hash, so the timestamp passed here
  // changes no field that is read back.
  auto rotated_result = co_await repo.rotate(owner.org, key.id, new_prefix, "new-hash",
                                            at_unix(1'780'000'000));
  auto rotated = found(std::move(rotated_result));
  KESTRO_CO_ASSERT(rotated.has_value());
  ApiKey expected = as_stored(key, *rotated);
  expected.prefix = new_prefix;
  expected.secret_hash = "new-hash";
  EXPECT_EQ(*rotated, expected);  // still disabled
  // The old prefix must stop resolving at once, or the old secret would keep finding the key.
  auto old = co_await repo.find_by_prefix(key.prefix);
  EXPECT_EQ(found(old), Found());
  auto by_new = co_await repo.find_by_prefix(new_prefix);
  EXPECT_EQ(found(by_new), Found(expected));

  // Taking another live key's prefix fails and changes nothing.
  auto clash = co_await repo.rotate(owner.org, key.id, other.prefix, "x", at_unix(1'780'000'001));
  EXPECT_EQ(error_of(clash), RepositoryError::unique_violation("api_keys_prefix_uidx").debug());
  auto kept = co_await repo.find_by_id(key.id);
  EXPECT_EQ(found(kept), Found(expected));

  auto other_org = co_await seed_org(pool);
  // Rotating from another organization finds nothing to rotate.
  auto elsewhere = co_await repo.rotate(other_org, key.id, fresh_prefix(), "x",
                                        at_unix(1'780'000'002));
  EXPECT_EQ(found(elsewhere), Found());
}

TEST(PgApiKeyRepo, RotateReplacesPrefixAndHashWhateverTheStatus) { run_blocking(rotation()); }

asio::awaitable<void> revocation() {
  auto pool = co_await make_pool();
  PgApiKeyRepo repo(pool);
  auto owner = co_await seed_owner(pool);
  auto key = sample_key(owner.org, owner.user);
  auto inserted = co_await repo.insert(key);
  KESTRO_CO_ASSERT(inserted.has_value()) << error_of(inserted);

  // Marking use works on a live key; the same call after revocation, further down, must report not
  // found.
  auto touched = co_await repo.touch_last_used(key.id, at_unix(1'780'000'000));
  EXPECT_EQ(error_of(touched), "ok");
  auto used_result = co_await repo.find_by_id(key.id);
  auto used = found(std::move(used_result));
  KESTRO_CO_ASSERT(used.has_value());
  EXPECT_EQ(used->last_used_at, at_unix(1'780'000'000));

  auto other_org = co_await seed_org(pool);
  // Revoking from another organization fails and leaves the key live, which the successful revoke
  // just after it proves.
  auto wrong_org = co_await repo.revoke(other_org, key.id);
  EXPECT_EQ(error_of(wrong_org), kNotFound);
  auto revoked = co_await repo.revoke(owner.org, key.id);
  EXPECT_EQ(error_of(revoked), "ok");

  // After revocation every read and write path treats the key as absent, and a second revoke is a
  // not-found error rather than a silent success.
  auto by_id = co_await repo.find_by_id(key.id);
  EXPECT_EQ(found(by_id), Found());
  auto in_org = co_await repo.find(owner.org, key.id);
  EXPECT_EQ(found(in_org), Found());
  auto by_prefix = co_await repo.find_by_prefix(key.prefix);
  EXPECT_EQ(found(by_prefix), Found());
  const ApiKeyPatch rename{.label = "x"};
  auto update = co_await repo.update(owner.org, key.id, rename);
  EXPECT_EQ(found(update), Found());
  auto rotate = co_await repo.rotate(owner.org, key.id, fresh_prefix(), "x", at_unix(1));
  EXPECT_EQ(found(rotate), Found());
  auto again = co_await repo.revoke(owner.org, key.id);
  EXPECT_EQ(error_of(again), kNotFound);
  auto touch = co_await repo.touch_last_used(key.id, at_unix(1'780'000'001));
  EXPECT_EQ(error_of(touch), kNotFound);

  // The row itself survives with status `revoked` and `deleted_at` set, so revocation marks the
  // row instead of deleting it.
  constexpr pg::Statement kStored{
      .sql = "SELECT status, deleted_at IS NOT NULL AS deleted FROM kestro.api_keys WHERE id = $1"};
  auto stored = co_await pool.query_one(kStored, key.id);
  KESTRO_CO_ASSERT(stored.has_value());
  EXPECT_EQ(stored->get<std::string>("status").value_or(""), "revoked");
  EXPECT_TRUE(stored->get<bool>("deleted").value_or(false));

  // The prefix is free again.
  auto successor = sample_key(owner.org, owner.user);
  successor.prefix = key.prefix;
  auto reused = co_await repo.insert(successor);
  EXPECT_EQ(error_of(reused), "ok");
  auto now_found_result = co_await repo.find_by_prefix(key.prefix);
  auto now_found = found(std::move(now_found_result));
  KESTRO_CO_ASSERT(now_found.has_value());
  EXPECT_EQ(now_found->id, successor.id);
}

TEST(PgApiKeyRepo, RevokedKeyIsGoneForEveryOperationAndFreesItsPrefix) {
  run_blocking(revocation());
}

// Keys inserted in one statement; returns their ids.
asio::awaitable<std::vector<std::string>> bulk_keys(pg::Pool& pool, const Owner& owner, int n) {
  // Prefixes are built as 'ak_' plus the id, so they are unique whenever the ids are; the columns
  // not listed take the table's defaults.
  constexpr pg::Statement kBulk{
      .sql = "INSERT INTO kestro.api_keys (id, organization_id, owner_user_id, label, prefix, "
             "secret_hash) SELECT id, $1, $2, 'Bulk', 'ak_' || id, 'hash' "
             "FROM unnest($3::text[]) AS id"};
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(domain::ApiKeyId::new_id().str());
  auto done = co_await pool.execute(kBulk, owner.org, owner.user, ids);
  // A failed insert counts as zero rows here, so it shows up as a count mismatch.
  EXPECT_EQ(done.value_or(0), static_cast<std::uint64_t>(n));
  co_return ids;
}

// With 5 keys sorted by descending id and the third one revoked, 4 live keys remain: the first
// page of 3 holds ids[0..3) and the page after its last id holds the last one.
asio::awaitable<void> paging() {
  auto pool = co_await make_pool();
  PgApiKeyRepo repo(pool);
  auto owner = co_await seed_owner(pool);
  auto ids = co_await bulk_keys(pool, owner, 5);
  auto stranger = co_await seed_owner(pool);
  // A key in another organization must never show up in this organization's pages.
  auto others = co_await bulk_keys(pool, stranger, 1);
  // Sorted in descending order because the listing runs by descending id.
  std::sort(ids.rbegin(), ids.rend());
  auto revoked = co_await repo.revoke(owner.org, domain::ApiKeyId::parse(ids[2]).value());
  KESTRO_CO_ASSERT(revoked.has_value());
  // The revoked key is dropped from the expected ids, since listings skip it.
  ids.erase(ids.begin() + 2);

  auto page1 = co_await repo.list_by_org(owner.org, std::nullopt, 3);
  KESTRO_CO_ASSERT(page1.has_value()) << error_of(page1);
  EXPECT_EQ(ids_of(*page1), std::vector<std::string>(ids.begin(), ids.begin() + 3));
  auto page2 = co_await repo.list_by_org(owner.org, page1->back().id, 3);
  KESTRO_CO_ASSERT(page2.has_value()) << error_of(page2);
  EXPECT_EQ(ids_of(*page2), std::vector<std::string>(ids.begin() + 3, ids.end()));

  // A limit of 0 counts as 1, giving only the highest live id.
  auto zero = co_await repo.list_by_org(owner.org, std::nullopt, 0);
  KESTRO_CO_ASSERT(zero.has_value()) << error_of(zero);
  EXPECT_EQ(ids_of(*zero), std::vector<std::string>{ids.front()});

  // The other organization now has 1 + 200 = 201 keys, so a limit of 1000 must be cut down to 200.
  auto many = co_await bulk_keys(pool, stranger, 200);
  auto capped = co_await repo.list_by_org(stranger.org, std::nullopt, 1000);
  KESTRO_CO_ASSERT(capped.has_value()) << error_of(capped);
  EXPECT_EQ(capped->size(), 200u);
}

TEST(PgApiKeyRepo, ListByOrgPagesLiveKeysByDescendingIdWithTheLimitClamped) {
  run_blocking(paging());
}

asio::awaitable<void> malformed_rows() {
  auto pool = co_await make_pool();
  PgApiKeyRepo repo(pool);
  auto owner = co_await seed_owner(pool);
  constexpr pg::Statement kRaw{
      .sql = "INSERT INTO kestro.api_keys (id, organization_id, owner_user_id, label, prefix, "
             "secret_hash) VALUES ($1, $2, $3, 'Raw', $4, 'hash')"};
  const auto prefix = fresh_prefix();
  // An id of the wrong form that the table still accepts, so a badly formed id reaches the decoder
  // through the repository's own queries.
  auto raw = co_await pool.execute(kRaw, identity_testing::short_id("key"), owner.org, owner.user,
                                   prefix);
  KESTRO_CO_ASSERT(raw.has_value()) << raw.error().describe();
  auto by_prefix = co_await repo.find_by_prefix(prefix);
  EXPECT_EQ(error_of(by_prefix), inconsistent("ApiKeyId con formato inválido"));
  // A single undecodable row fails the whole listing instead of being skipped.
  auto list = co_await repo.list_by_org(owner.org, std::nullopt, 10);
  EXPECT_EQ(error_of(list), inconsistent("ApiKeyId con formato inválido"));

  // Rows built from literal values reach the decoder with what the schema would refuse.
  struct Case {
    std::string name;
    std::string column;
    std::string expression;
    std::string outcome;
  };
  // Each case swaps one column's expression in an otherwise valid row; "valid" names no column, so
  // every column keeps its value.
  const std::vector<Case> cases = {
      {"valid", "", "", "ok"},
      {"short organization id", "organization_id", "'org_1'",
       inconsistent("OrgId con formato inválido")},
      {"short owner id", "owner_user_id", "'usr_1'", inconsistent("UserId con formato inválido")},
      {"unknown mode", "allowed_modes", "ARRAY['cloud','turbo']",
       inconsistent("allowed_modes fuera del CHECK")},
      {"mode in upper case", "allowed_modes", "ARRAY['AUTO']",
       inconsistent("allowed_modes fuera del CHECK")},
      {"unknown status", "status", "'paused'", inconsistent("status fuera del CHECK")},
      {"null allow-list is empty", "ip_allowlist_text", "NULL::text[]", "ok"},
      {"null scopes", "scopes", "NULL::text[]", RepositoryError::backend("column error").debug()},
      {"rate limit of another type", "rate_limit_rpm", "'60'::text",
       RepositoryError::backend("column error").debug()},
  };
  // Selected as literals rather than from the table, so the table's CHECK constraints and types
  // are not applied and the decoder sees values the schema would refuse.
  const std::vector<std::pair<std::string, std::string>> valid = {
      {"id", "'" + domain::ApiKeyId::new_id().str() + "'"},
      {"organization_id", "'" + owner.org.str() + "'"},
      {"owner_user_id", "'" + owner.user.str() + "'"},
      {"label", "'l'"},
      {"prefix", "'p'"},
      {"secret_hash", "'h'"},
      {"scopes", "ARRAY['chat:write']"},
      {"allowed_modes", "ARRAY['auto','local']"},
      {"allowed_ks", "ARRAY[]::text[]"},
      {"ip_allowlist_text", "ARRAY['10.0.0.0/8']"},
      {"rate_limit_rpm", "NULL::int4"},
      {"max_tier", "'fast'"},
      {"status", "'expired'"},
      {"expires_at", "NULL::timestamptz"},
      {"last_used_at", "now()"},
      {"created_at", "now()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sql = "SELECT ";
    for (const auto& [column, expression] : valid) {
      // "SELECT " is 7 characters long, so the separator goes before every column except the
      // first.
      if (sql.size() > 7) sql += ", ";
      sql += (column == c.column ? c.expression : expression) + " AS " + column;
    }
    auto row = co_await pool.query_one(pg::Statement{.sql = sql});
    KESTRO_CO_ASSERT(row.has_value()) << row.error().describe();
    // Called directly on the row, so only decoding is under test here, not any repository query.
    auto key = decode_api_key_row(*row);
    EXPECT_EQ(error_of(key), c.outcome);
    // A null allow-list must decode as an empty list; null scopes, by contrast, are a column
    // error.
    if (key && c.column == "ip_allowlist_text") {
      EXPECT_TRUE(key->ip_allowlist.empty());
    }
  }
}

TEST(PgApiKeyRepo, RowsBreakingDomainRulesAreReportedAsInconsistent) {
  run_blocking(malformed_rows());
}

}  // namespace
}  // namespace pg_api_key_repo_pgtest
}  // namespace kestro::infra
