/*
 * Builds a console backend on one io_context run by two threads: a PostgreSQL pool, a Redis
 * client, and an AppState filled with PostgreSQL repositories, cheap Argon2 hashers, a fixed clock
 * and a capability resolver backed by Redis. Coroutine helpers seed data through those same
 * repositories. seed_member creates an organization and hands off to seed_member_in, which adds a
 * user and, as the MemberSpec asks, a membership, a session, MFA, overrides and a soft delete,
 * then returns the plain tokens. records_of reads back the audit and security rows. The destructor
 * tears everything down in reverse order.
 */
#include "support/console_fixture.hpp"

#include "infra/cache/capability_resolver.hpp"
#include "infra/password/argon2_password_hasher.hpp"
#include "infra/redis/redis_client.hpp"
#include "infra/repos/pg_api_key_repo.hpp"
#include "infra/repos/pg_audit_log_repo.hpp"
#include "infra/repos/pg_capability_override_repo.hpp"
#include "infra/repos/pg_mfa_repo.hpp"
#include "infra/repos/pg_model_preferences_repo.hpp"
#include "infra/repos/pg_model_repo.hpp"
#include "infra/repos/pg_provider_credential_repo.hpp"
#include "infra/repos/pg_provider_repo.hpp"
#include "infra/secrets/local_kek_secret_provider.hpp"
#include "api/middleware/verified_key_memo.hpp"
#include "infra/repos/pg_org_member_repo.hpp"
#include "infra/repos/pg_org_repo.hpp"
#include "infra/repos/pg_security_event_repo.hpp"
#include "infra/repos/pg_session_repo.hpp"
#include "infra/repos/pg_user_repo.hpp"
#include "infra/session_token/opaque_token_issuer.hpp"
#include "runtime/cpu_pool.hpp"
#include "support/test_env.hpp"

namespace kestro::testing_support {

namespace asio = boost::asio;

namespace {
// Argon2id at the lowest costs it takes: the tests check what is hashed, not how hard.
constexpr infra::Argon2Params kCheapArgon2{8, 1, 1};
}  // namespace

// Drops the first four characters of a fresh organization id's text; what remains keeps slugs and
// e-mails distinct across tests that share one database.
std::string unique_suffix() { return std::string(domain::OrgId::new_id().view().substr(4)); }

// The work guard keeps ioc_.run() from returning while nothing is queued, so the two threads stay
// alive to serve the pool and Redis.
ConsoleBackend::ConsoleBackend(std::string database_url)
    : guard_(asio::make_work_guard(ioc_)) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  infra::pg::PoolOptions options;
  options.url = std::move(database_url);
  options.acquire_timeout = std::chrono::seconds(10);
  pool_.emplace(ioc_.get_executor(), std::move(options));
  auto redis = infra::redis::build_redis_client(ioc_.get_executor(), test_redis_url());
  // Throws with the cause, so a backend is never built without its Redis client.
  if (!redis) throw std::runtime_error(redis.error().cause);

  auto clock = std::make_shared<FixedConsoleClock>();
  overrides = std::make_shared<infra::PgCapabilityOverrideRepo>(*pool_);
  orgs = std::make_shared<infra::PgOrgRepo>(*pool_);
  // Assigned before *redis is moved into the resolver on the next statement; swapping the two
  // would give this->redis a moved-from value.
  this->redis = *redis;
  auto resolver =
      std::make_shared<infra::CachedCapabilityResolver>(std::move(*redis), overrides, clock);
  state.auth.clock = clock;
  state.auth.password_hasher = std::make_shared<infra::Argon2PasswordHasher>(kCheapArgon2);
  state.auth.api_key_hasher = std::make_shared<infra::Argon2PasswordHasher>(kCheapArgon2);
  state.auth.token_issuer = std::make_shared<infra::OpaqueTokenIssuer>();
  state.auth.user_repo = std::make_shared<infra::PgUserRepo>(*pool_);
  state.auth.member_repo = std::make_shared<infra::PgOrgMemberRepo>(*pool_);
  state.auth.session_repo = std::make_shared<infra::PgSessionRepo>(*pool_);
  state.auth.mfa_repo = std::make_shared<infra::PgMfaRepo>(*pool_);
  state.auth.audit_sink = std::make_shared<infra::PgAuditLogRepo>(*pool_);
  state.auth.security_sink = std::make_shared<infra::PgSecurityEventRepo>(*pool_);
  // The console policy checks capabilities through the same resolver stored in state, so overrides
  // seeded below reach both.
  state.console_policy.capability_checker = api::resolver_capability_checker(resolver);
  state.capability_resolver = resolver;
  state.capability_overrides = overrides;
  state.orgs = orgs;
  state.api_keys = std::make_shared<infra::PgApiKeyRepo>(*pool_);
  state.cpu_pool = std::make_shared<runtime::CpuPool>(2);
  // The model estate, a real secret provider under a fixed test key, and the verified-key memo
  // the API-key layer and the key administration share.
  state.providers = std::make_shared<infra::PgProviderRepo>(*pool_);
  state.provider_credentials = std::make_shared<infra::PgProviderCredentialRepo>(*pool_);
  state.models = std::make_shared<infra::PgModelRepo>(*pool_);
  state.model_preferences = std::make_shared<infra::PgModelPreferencesRepo>(*pool_);
  // Key version 1 under the fixed test key, so envelopes sealed by one backend open in another.
  state.secret_provider = std::make_shared<infra::LocalKekSecretProvider>(
      1, app::SecretBytes::copy_of(std::string_view(kConsoleTestKek)));
  state.api_key_memo = std::make_shared<api::VerifiedKeyMemo>();
}

// The state, resolver and repositories built over the pool and the Redis client go first; then the
// guard is dropped so run() can return, pending work is stopped, and both threads are joined.
ConsoleBackend::~ConsoleBackend() {
  state = api::AppState{};
  overrides.reset();
  orgs.reset();
  redis.reset();
  pool_.reset();
  guard_.reset();
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

// Runs one statement and discards any rows; a failure throws with the pool's description.
asio::awaitable<void> execute(ConsoleBackend& b, std::string sql) {
  const infra::pg::Statement statement{.sql = sql};
  auto done = co_await b.pool().execute(statement);
  if (!done) throw std::runtime_error(done.error().describe());
}

asio::awaitable<Seeded> seed_member(ConsoleBackend& b, MemberSpec spec) {
  app::NewOrganization new_org{"t-" + unique_suffix(), "Test org"};
  auto org_result = co_await b.orgs->insert(std::move(new_org));
  auto org = must(std::move(org_result), "insert org");
  // The new organization's id is passed on, so every seeded row belongs to an organization no
  // other test uses.
  Seeded seeded = co_await seed_member_in(b, org.id, std::move(spec));
  co_return seeded;
}

asio::awaitable<Seeded> seed_member_in(ConsoleBackend& b, domain::OrgId org, MemberSpec spec) {
  const auto& auth = b.state.auth;
  const std::string email = "u-" + unique_suffix() + "@example.test";
  app::NewUser new_user{org, email, "Test user", "not-a-real-hash"};
  auto user_result = co_await auth.user_repo->insert_with_status(std::move(new_user), spec.status);
  auto user = must(std::move(user_result), "insert user");
  // Without member, the user exists in the organization but holds no role in it.
  if (spec.member) {
    domain::OrgMember membership{org, user.id, spec.role};
    auto upserted = co_await auth.member_repo->upsert(std::move(membership));
    must(std::move(upserted), "insert membership");
  }

  auto access = auth.token_issuer->issue_access();
  auto refresh = auth.token_issuer->issue_refresh();
  // Sessions expire an hour after kConsoleNow by default, exactly at kConsoleNow for ExpiresNow,
  // and an hour before it for Expired; the refresh expiry is 24 hours ahead in every case.
  domain::Timestamp expires_at = kConsoleNow + kConsoleHour;
  if (spec.session == SessionState::ExpiresNow) expires_at = kConsoleNow;
  if (spec.session == SessionState::Expired) expires_at = kConsoleNow - kConsoleHour;
  app::NewUserSession new_session{.user_id = user.id,
                                  .access_token_hash = access.hash,
                                  .refresh_token_hash = refresh.hash,
                                  .expires_at = expires_at,
                                  .refresh_expires_at = kConsoleNow + 24 * kConsoleHour};
  auto session_result = co_await auth.session_repo->insert(std::move(new_session));
  auto session = must(std::move(session_result), "insert session");
  // A revoked session is first inserted with a live expiry, so only the revocation makes it
  // unusable.
  if (spec.session == SessionState::Revoked) {
    auto revoked = co_await auth.session_repo->revoke(session.id);
    must(std::move(revoked), "revoke session");
  }

  // Unverified is left enrolled only; Verified is also marked verified an hour before kConsoleNow.
  if (spec.mfa != Mfa::None) {
    app::NewUserMfa enrolment{org, user.id, {1, 2, 3}};
    auto enrolled = co_await auth.mfa_repo->insert(std::move(enrolment));
    must(std::move(enrolled), "insert mfa");
    if (spec.mfa == Mfa::Verified) {
      auto verified =
          co_await auth.mfa_repo->mark_verified(org, user.id, kConsoleNow - kConsoleHour);
      must(std::move(verified), "verify mfa");
    }
  }
  for (const auto& o : spec.overrides) {
    app::NewCapabilityOverride override_row{org, user.id, o.capability, o.effect,
                                            "test", user.id, o.expires_at};
    auto inserted = co_await b.overrides->insert(std::move(override_row));
    must(std::move(inserted), "insert override");
  }
  // The soft delete comes last, so a deleted user still owns the session, MFA and overrides made
  // above.
  if (spec.deleted) {
    auto deleted = co_await auth.user_repo->soft_delete(user.id);
    must(std::move(deleted), "delete user");
  }
  // Only the token hashes were stored; the plain tokens come back so callers can authenticate as
  // this user.
  co_return Seeded{std::move(org), user.id, email, std::string(access.token.view()),
                   std::string(refresh.token.view())};
}

// Default queries list both kinds of record for the organization; any failed listing throws
// through must.
asio::awaitable<Records> records_of(ConsoleBackend& b, domain::OrgId org) {
  app::AuditLogQuery audit_query;
  auto audit = co_await b.state.auth.audit_sink->list(org, audit_query);
  app::SecurityEventQuery event_query;
  auto events = co_await b.state.auth.security_sink->list(org, event_query);
  co_return Records{must(std::move(audit), "list audit").items,
                    must(std::move(events), "list events").items};
}

}  // namespace kestro::testing_support
