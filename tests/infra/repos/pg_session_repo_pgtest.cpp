// Console sessions: found by either token hash until revoked, expired or not; revocation is
// final; hashes never repeat, not even those of revoked sessions.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/pg_session_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_session_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::NewUserSession;
using app::RepositoryError;
using domain::UserSession;
using identity_testing::at_unix;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::inconsistent;
using identity_testing::make_pool;
using identity_testing::seed_org;
using identity_testing::seed_user;
using identity_testing::unique_suffix;
using testing_support::run_blocking;

using Found = std::optional<UserSession>;
// The debug text of a not-found error. Every "no live session" outcome below is checked against it
// by string equality, the same way success is checked against "ok".
const std::string kNotFound = RepositoryError::not_found().debug();

// Stand-ins for the hex hashes the console authentication computes.
std::string fresh_hash() { return "h" + unique_suffix(); }

// Builds a session for the given user with two fresh hashes, so no call reuses an earlier pair.
// The refresh expiry lies 86'400 seconds (one day) after the access expiry. Tests then overwrite
// single fields to shape their cases.
NewUserSession new_session(const domain::UserId& user) {
  return {.user_id = user,
          .access_token_hash = fresh_hash(),
          .refresh_token_hash = fresh_hash(),
          .user_agent = "Mozilla/5.0",
          .source_ip = "192.0.2.7",
          .expires_at = at_unix(1'900'000'000),
          .refresh_expires_at = at_unix(1'900'086'400)};
}

// Seeds an organization and then a user in it, because a session needs an existing user. An insert
// naming an unknown user is refused, as insert_refusals shows.
asio::awaitable<domain::UserId> seed_member(pg::Pool& pool) {
  auto org = co_await seed_org(pool);
  auto user = co_await seed_user(pool, org);
  co_return user;
}

// Checks that insert echoes every written field back with no revocation and no last use. Each hash
// finds the session only through its own lookup, and touch sets last_used_at, which a later lookup
// reads back.
asio::awaitable<void> insert_and_lookups() {
  auto pool = co_await make_pool();
  PgSessionRepo repo(pool);
  auto user = co_await seed_member(pool);
  auto session = new_session(user);
  // Long expired: lookups still return it, the callers judge the times.
  session.expires_at = at_unix(1'000'000'000);
  // Keeps the one-day gap between access and refresh expiry, here 1'000'000'000 and 1'000'086'400.
  session.refresh_expires_at = at_unix(1'000'086'400);
  auto inserted = co_await repo.insert(session);
  KESTRO_CO_ASSERT(inserted.has_value()) << error_of(inserted);
  EXPECT_EQ(inserted->user_id, user);
  EXPECT_EQ(inserted->access_token_hash, session.access_token_hash);
  EXPECT_EQ(inserted->refresh_token_hash, session.refresh_token_hash);
  EXPECT_EQ(inserted->user_agent, "Mozilla/5.0");
  EXPECT_EQ(inserted->source_ip, "192.0.2.7");
  EXPECT_EQ(inserted->expires_at, at_unix(1'000'000'000));
  EXPECT_EQ(inserted->refresh_expires_at, at_unix(1'000'086'400));
  // A new session is neither revoked nor used. Only revoke and touch set these two fields.
  EXPECT_EQ(inserted->revoked_at, std::nullopt);
  EXPECT_EQ(inserted->last_used_at, std::nullopt);

  auto by_access = co_await repo.find_by_access_hash(session.access_token_hash);
  // found turns the result into an optional, so both a hit and an empty lookup compare against the
  // same Found type.
  EXPECT_EQ(found(by_access), Found(*inserted));
  auto by_refresh = co_await repo.find_by_refresh_hash(session.refresh_token_hash);
  EXPECT_EQ(found(by_refresh), Found(*inserted));
  // The two hashes are not interchangeable.
  auto crossed = co_await repo.find_by_access_hash(session.refresh_token_hash);
  EXPECT_EQ(found(crossed), Found());
  // A hash that was never inserted yields an empty optional rather than an error.
  auto unknown = co_await repo.find_by_refresh_hash(fresh_hash());
  EXPECT_EQ(found(unknown), Found());

  // touch takes the session id, not a hash. Its effect is read back through a fresh lookup, not
  // from the touch result.
  auto touched = co_await repo.touch(inserted->id, at_unix(1'780'000'000));
  EXPECT_EQ(error_of(touched), "ok");
  auto after_touch_result = co_await repo.find_by_access_hash(session.access_token_hash);
  auto after_touch = found(std::move(after_touch_result));
  KESTRO_CO_ASSERT(after_touch.has_value());
  EXPECT_EQ(after_touch->last_used_at, at_unix(1'780'000'000));
}

TEST(PgSessionRepo, InsertedSessionIsFoundByEitherHashEvenWhenExpired) {
  run_blocking(insert_and_lookups());
}

// Inserts one session per case with the source address as given and no user agent, then checks the
// outcome and the address read back. A "/32" prefix on an IPv4 address is dropped on reading. Text
// that is not an address is refused by PostgreSQL with state 22P02 (invalid text representation),
// which surfaces as a generic backend error.
asio::awaitable<void> source_addresses() {
  auto pool = co_await make_pool();
  PgSessionRepo repo(pool);
  auto user = co_await seed_member(pool);
  struct Case {
    std::string name;
    std::optional<std::string> written;
    std::string outcome;
    std::optional<std::string> read;
  };
  const std::vector<Case> cases = {
      {"IPv4", "192.0.2.7", "ok", "192.0.2.7"},
      {"IPv6", "2001:db8::7", "ok", "2001:db8::7"},
      {"IPv4 with /32", "192.0.2.8/32", "ok", "192.0.2.8"},
      {"none", std::nullopt, "ok", std::nullopt},
      {"not an address", "localhost", RepositoryError::backend("db error sqlstate=22P02").debug(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = new_session(user);
    session.source_ip = c.written;
    // Clearing the user agent too makes every case also check that a missing agent reads back as
    // nullopt.
    session.user_agent.reset();
    auto inserted = co_await repo.insert(session);
    EXPECT_EQ(error_of(inserted), c.outcome);
    // A refused insert returns no row, so there is nothing to read back.
    if (!inserted) continue;
    EXPECT_EQ(inserted->source_ip, c.read);
    EXPECT_EQ(inserted->user_agent, std::nullopt);
  }
}

TEST(PgSessionRepo, SourceAddressReadsBackWithoutPrefixLength) { run_blocking(source_addresses()); }

// A revoked session's hashes stay reserved for both insert and rotate_access. Inserting for a user
// that does not exist fails on the foreign key.
asio::awaitable<void> insert_refusals() {
  auto pool = co_await make_pool();
  PgSessionRepo repo(pool);
  auto user = co_await seed_member(pool);
  auto first = new_session(user);
  auto inserted = co_await repo.insert(first);
  KESTRO_CO_ASSERT(inserted.has_value()) << error_of(inserted);
  auto revoked = co_await repo.revoke(inserted->id);
  // Revoking first shows that the uniqueness also covers revoked rows, not just live ones.
  KESTRO_CO_ASSERT(revoked.has_value());

  // Hashes stay taken after revocation.
  auto same_access = new_session(user);
  same_access.access_token_hash = first.access_token_hash;
  auto same_refresh = new_session(user);
  same_refresh.refresh_token_hash = first.refresh_token_hash;
  // A random user id that was never seeded, so the insert trips the foreign key to users
  // (PostgreSQL state 23503) instead of a unique index.
  auto no_user = new_session(domain::UserId::new_id());
  struct Case {
    std::string name;
    NewUserSession session;
    std::string outcome;
  };
  // Unique-index violations map to their own error kind carrying the index name. The foreign-key
  // failure falls through to a generic backend error carrying the raw state.
  const std::vector<Case> cases = {
      {"access hash of a revoked session", same_access,
       RepositoryError::unique_violation("user_sessions_access_token_hash_uidx").debug()},
      {"refresh hash of a revoked session", same_refresh,
       RepositoryError::unique_violation("user_sessions_refresh_token_hash_uidx").debug()},
      {"unknown user", no_user, RepositoryError::backend("db error sqlstate=23503").debug()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = co_await repo.insert(c.session);
    EXPECT_EQ(error_of(r), c.outcome);
  }

  // rotate_access to a hash another session holds.
  auto live = co_await repo.insert(new_session(user));
  KESTRO_CO_ASSERT(live.has_value()) << error_of(live);
  // rotate_access is checked by the same unique index as insert. Moving a live session onto the
  // revoked session's access hash is refused with that index's name.
  auto taken = co_await repo.rotate_access(live->id, first.access_token_hash,
                                           at_unix(1'900'000'000), at_unix(1'900'086'400));
  EXPECT_EQ(error_of(taken),
            RepositoryError::unique_violation("user_sessions_access_token_hash_uidx").debug());
}

TEST(PgSessionRepo, TokenHashesNeverRepeatNotEvenOfRevokedSessions) {
  run_blocking(insert_refusals());
}

// Rotation swaps the access hash and both expiries on the same row. The id, user, refresh hash and
// all other fields stay as inserted, which the edited copy of *inserted encodes.
asio::awaitable<void> rotation() {
  auto pool = co_await make_pool();
  PgSessionRepo repo(pool);
  auto user = co_await seed_member(pool);
  auto session = new_session(user);
  auto inserted = co_await repo.insert(session);
  KESTRO_CO_ASSERT(inserted.has_value()) << error_of(inserted);

  const auto new_access = fresh_hash();
  auto rotated = co_await repo.rotate_access(inserted->id, new_access, at_unix(1'950'000'000),
                                             at_unix(1'950'086'400));
  EXPECT_EQ(error_of(rotated), "ok");
  UserSession expected = *inserted;
  expected.access_token_hash = new_access;
  expected.expires_at = at_unix(1'950'000'000);
  expected.refresh_expires_at = at_unix(1'950'086'400);

  // The old access hash stops matching as soon as the rotation returns.
  auto old = co_await repo.find_by_access_hash(session.access_token_hash);
  EXPECT_EQ(found(old), Found());
  auto by_new = co_await repo.find_by_access_hash(new_access);
  EXPECT_EQ(found(by_new), Found(expected));
  // The session is still reachable through its unchanged refresh hash and now shows the new
  // values.
  auto by_refresh = co_await repo.find_by_refresh_hash(session.refresh_token_hash);
  EXPECT_EQ(found(by_refresh), Found(expected));

  // A session id that was never inserted gives not-found. Its times, at_unix(1) and at_unix(2),
  // play no part because no row matches.
  auto unknown = co_await repo.rotate_access(domain::SessionId::new_id(), fresh_hash(), at_unix(1),
                                             at_unix(2));
  EXPECT_EQ(error_of(unknown), kNotFound);
}

TEST(PgSessionRepo, RotateAccessReplacesTheAccessHashAndBothExpiries) { run_blocking(rotation()); }

// After revoke, both lookups return nothing and every id-based operation answers not-found. A
// revoked session cannot be touched, rotated or revoked again.
asio::awaitable<void> revocation() {
  auto pool = co_await make_pool();
  PgSessionRepo repo(pool);
  auto user = co_await seed_member(pool);
  auto session = new_session(user);
  auto inserted = co_await repo.insert(session);
  KESTRO_CO_ASSERT(inserted.has_value()) << error_of(inserted);

  auto revoked = co_await repo.revoke(inserted->id);
  EXPECT_EQ(error_of(revoked), "ok");
  auto by_access = co_await repo.find_by_access_hash(session.access_token_hash);
  EXPECT_EQ(found(by_access), Found());
  auto by_refresh = co_await repo.find_by_refresh_hash(session.refresh_token_hash);
  EXPECT_EQ(found(by_refresh), Found());
  auto touch = co_await repo.touch(inserted->id, at_unix(1'780'000'000));
  EXPECT_EQ(error_of(touch), kNotFound);
  auto rotate = co_await repo.rotate_access(inserted->id, fresh_hash(), at_unix(1'950'000'000),
                                            at_unix(1'950'086'400));
  EXPECT_EQ(error_of(rotate), kNotFound);
  // A second revoke is not a silent success. It reports not-found, the same as for an id that
  // never existed.
  auto again = co_await repo.revoke(inserted->id);
  EXPECT_EQ(error_of(again), kNotFound);
  auto unknown = co_await repo.revoke(domain::SessionId::new_id());
  EXPECT_EQ(error_of(unknown), kNotFound);
}

TEST(PgSessionRepo, RevokedSessionIsDeadForEveryOperation) { run_blocking(revocation()); }

// revoke_all_for_user returns how many live sessions of that user it revoked. It skips rows
// already revoked and leaves other users' sessions alone.
asio::awaitable<void> revoke_all() {
  auto pool = co_await make_pool();
  PgSessionRepo repo(pool);
  auto user = co_await seed_member(pool);
  // A second user whose session must survive the bulk revoke of the first.
  auto bystander = co_await seed_member(pool);
  using Count = std::optional<std::uint32_t>;

  // With no sessions yet the count is zero, not an error.
  auto none = co_await repo.revoke_all_for_user(user);
  EXPECT_EQ(found(none), Count(0u));

  std::vector<UserSession> sessions;
  for (int i = 0; i < 4; ++i) {
    auto s = co_await repo.insert(new_session(user));
    KESTRO_CO_ASSERT(s.has_value()) << error_of(s);
    sessions.push_back(*s);
  }
  auto theirs = co_await repo.insert(new_session(bystander));
  KESTRO_CO_ASSERT(theirs.has_value()) << error_of(theirs);
  // One of the four sessions is revoked beforehand, so only three are live. The bulk revoke must
  // count exactly those three.
  auto old = co_await repo.revoke(sessions[0].id);
  KESTRO_CO_ASSERT(old.has_value());
  // Reads the column straight from the table, because hash lookups no longer return revoked
  // sessions.
  constexpr pg::Statement kRevokedAt{
      .sql = "SELECT revoked_at FROM kestro.user_sessions WHERE id = $1"};
  auto old_stamp = co_await pool.query_one(kRevokedAt, sessions[0].id);
  KESTRO_CO_ASSERT(old_stamp.has_value());

  auto three = co_await repo.revoke_all_for_user(user);
  EXPECT_EQ(found(three), Count(3u));
  for (const auto& s : sessions) {
    auto live = co_await repo.find_by_access_hash(s.access_token_hash);
    EXPECT_EQ(found(live), Found());
  }
  auto stamp = co_await pool.query_one(kRevokedAt, sessions[0].id);
  KESTRO_CO_ASSERT(stamp.has_value());
  // An unchanged stamp shows that the bulk revoke left earlier revocations as they were instead of
  // rewriting revoked_at.
  EXPECT_EQ(stamp->get<pg::Timestamp>("revoked_at").value(),
            old_stamp->get<pg::Timestamp>("revoked_at").value());
  auto untouched = co_await repo.find_by_access_hash(theirs->access_token_hash);
  EXPECT_EQ(found(untouched), Found(*theirs));
  // A second bulk revoke finds nothing live and counts zero.
  auto twice = co_await repo.revoke_all_for_user(user);
  EXPECT_EQ(found(twice), Count(0u));
}

TEST(PgSessionRepo, RevokeAllForUserCountsOnlyTheSessionsItRevoked) { run_blocking(revoke_all()); }

// Writes rows around the repository with ids the schema accepts but the domain id types reject.
// Reading such a row back gives an inconsistent error naming the id type, not a session.
asio::awaitable<void> malformed_rows() {
  auto pool = co_await make_pool();
  PgSessionRepo repo(pool);
  auto org = co_await seed_org(pool);
  // Both pass the schema's prefix checks, not the identifiers' length.
  constexpr pg::Statement kRawUser{
      .sql =
          "INSERT INTO kestro.users (id, organization_id, email, display_name, password_hash) "
          "VALUES ($1, $2, $1 || '@raw.test', 'Raw', 'hash')"};
  // short_id gives an id with the expected prefix but too short for the domain type, so the raw
  // insert succeeds while mapping the row later fails.
  const auto bad_user = identity_testing::short_id("usr");
  auto raw_user = co_await pool.execute(kRawUser, bad_user, org);
  KESTRO_CO_ASSERT(raw_user.has_value()) << raw_user.error().describe();
  // A well-formed user, so the first case isolates the bad session id.
  auto good_user = co_await seed_user(pool, org);

  // Both expiries are now(). That does not affect the outcome, because lookups do not filter on
  // expiry.
  constexpr pg::Statement kRawSession{
      .sql =
          "INSERT INTO kestro.user_sessions (id, user_id, access_token_hash, "
          "refresh_token_hash, expires_at, refresh_expires_at) "
          "VALUES ($1, $2, $3, $4, now(), now())"};
  struct Case {
    std::string name;
    std::string id;
    std::string user_id;
    std::string outcome;
  };
  // Each case breaks exactly one id: a short session id with a valid user, or a valid session id
  // with the short user. The message then tells which id failed to parse.
  const std::vector<Case> cases = {
      {"short session id", identity_testing::short_id("ses"), good_user.str(),
       inconsistent("SessionId con formato inválido")},
      {"short user id", domain::SessionId::new_id().str(), bad_user,
       inconsistent("UserId con formato inválido")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto access = fresh_hash();
    // Written through the pool, bypassing the repository, so the malformed id reaches the table as
    // given.
    auto raw = co_await pool.execute(kRawSession, c.id, c.user_id, access, fresh_hash());
    KESTRO_CO_ASSERT(raw.has_value()) << raw.error().describe();
    auto r = co_await repo.find_by_access_hash(access);
    EXPECT_EQ(error_of(r), c.outcome);
  }
}

TEST(PgSessionRepo, RowsBreakingDomainRulesAreReportedAsInconsistent) {
  run_blocking(malformed_rows());
}

}  // namespace
}  // namespace pg_session_repo_pgtest
}  // namespace kestro::infra
