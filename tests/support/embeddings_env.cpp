/*
 * Stands up the embeddings gateway for tests and seeds the rows they need. The constructor starts
 * the mock provider and a TestServer routing into one shared AppState, then fills that state: API
 * keys, audit and security sinks on `pool_`, and the model, provider and credential repositories
 * on `catalog_pool_`. Each seeding or query helper wraps a repository call or SQL statement in a
 * coroutine and hands it to run(), which spawns it on the server's io_context and blocks until it
 * finishes. Seeding always writes through `pool_`, even when the catalog repositories read from
 * another database.
 */
#include "support/embeddings_env.hpp"

#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/middleware/cors.hpp"
#include "api/middleware/verified_key_memo.hpp"
#include "api/routes/api_router.hpp"
#include "application/ports/clock.hpp"
#include "application/ports/model_repo.hpp"
#include "application/ports/provider_credential_repo.hpp"
#include "application/ports/provider_repo.hpp"
#include "http_client/http_client.hpp"
#include "infra/cache/rate_limiter.hpp"
#include "infra/password/argon2_password_hasher.hpp"
#include "infra/redis/redis_client.hpp"
#include "infra/repos/pg_api_key_repo.hpp"
#include "infra/repos/pg_audit_log_repo.hpp"
#include "infra/repos/pg_model_repo.hpp"
#include "infra/repos/pg_provider_credential_repo.hpp"
#include "infra/repos/pg_provider_repo.hpp"
#include "infra/repos/pg_security_event_repo.hpp"
#include "infra/secrets/aes_gcm.hpp"
#include "infra/secrets/local_kek_secret_provider.hpp"
#include "providers/openai_compatible/client.hpp"
#include "runtime/cpu_pool.hpp"
#include "support/test_env.hpp"

namespace kestro::testing_support {

namespace {

namespace asio = boost::asio;

// One fixed instant in whole seconds; FixedClock answers with it on every call, so the auth layer
// sees the same time throughout a test.
const domain::Timestamp kNow{std::chrono::seconds(1'950'000'000)};

class FixedClock final : public app::Clock {
 public:
  domain::Timestamp now() const override { return kNow; }
};

// Drops the first four characters of a new organization id and keeps the rest, giving fresh text
// for slugs, e-mails, secrets and names.
std::string fresh_text() { return std::string(domain::OrgId::new_id().view().substr(4)); }

// Function-local static: the migrated database is created once per process, on first call, and
// every env after that reuses its URL.
const std::string& database_url() {
  static const std::string url = create_migrated_database();
  return url;
}

// At most four connections per pool; the catalog pool passes its own acquire timeout, so a dead
// catalog database fails a read only after that wait.
infra::pg::Pool make_pool(asio::any_io_executor executor, std::string url,
                          std::chrono::milliseconds acquire_timeout = std::chrono::seconds(5)) {
  infra::pg::PoolOptions options;
  options.url = std::move(url);
  options.max_connections = 4;
  options.acquire_timeout = acquire_timeout;
  return infra::pg::Pool(executor, std::move(options));
}

// Turns a repository error into an exception carrying `what` and the error's debug text, so a
// failed seeding step stops the test at once.
template <typename T>
T must(std::expected<T, app::RepositoryError> r, std::string_view what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().debug());
  return std::move(*r);
}

// Inserts the organization, then its owner user with a fresh e-mail; if the organization insert
// fails, the user insert is skipped and false is returned.
asio::awaitable<bool> insert_org(infra::pg::Pool pool, SeededOrg org) {
  constexpr infra::pg::Statement kOrg{
      .sql = "INSERT INTO kestro.organizations (id, slug, name) VALUES ($1, $2, 'Embed org')"};
  constexpr infra::pg::Statement kUser{
      .sql =
          "INSERT INTO kestro.users (id, organization_id, email, display_name, password_hash) "
          "VALUES ($1, $2, $3, 'Embed owner', 'hash')"};
  auto inserted = co_await pool.execute(kOrg, org.org, "e-" + fresh_text());
  if (!inserted) co_return false;
  auto user = co_await pool.execute(kUser, org.owner, org.org, fresh_text() + "@example.test");
  co_return user.has_value();
}

// Thin coroutine wrappers so repository calls can be passed to run(). The repository is borrowed
// by reference; the stack-local repositories in the seeding methods stay alive because run()
// blocks until the call completes.
asio::awaitable<std::expected<void, app::RepositoryError>> insert_key(app::ApiKeyRepo& repo,
                                                                      domain::ApiKey key) {
  auto done = co_await repo.insert(std::move(key));
  co_return done;
}

asio::awaitable<app::ProviderRepo::ProviderResult> insert_provider(app::ProviderRepo& repo,
                                                                   app::NewProvider p) {
  auto done = co_await repo.insert(std::move(p));
  co_return done;
}

asio::awaitable<app::ProviderRepo::ProviderResult> update_provider(app::ProviderRepo& repo,
                                                                   domain::OrgId org,
                                                                   domain::ProviderId id,
                                                                   app::ProviderPatch patch) {
  auto done = co_await repo.update(std::move(org), std::move(id), std::move(patch));
  co_return done;
}

asio::awaitable<app::ProviderCredentialRepo::CredentialResult> insert_credential(
    app::ProviderCredentialRepo& repo, app::NewProviderCredential c) {
  auto done = co_await repo.insert(std::move(c));
  co_return done;
}

asio::awaitable<app::ProviderCredentialRepo::CredentialResult> update_credential(
    app::ProviderCredentialRepo& repo, domain::OrgId org, domain::CredentialId id,
    app::ProviderCredentialPatch patch) {
  auto done = co_await repo.update(std::move(org), std::move(id), std::move(patch));
  co_return done;
}

asio::awaitable<app::ModelRepo::ModelResult> insert_model(app::ModelRepo& repo, app::NewModel m) {
  auto done = co_await repo.insert(std::move(m));
  co_return done;
}

asio::awaitable<app::ModelRepo::FindResult> update_model(app::ModelRepo& repo, domain::OrgId org,
                                                         domain::ModelId id,
                                                         app::ModelPatch patch) {
  auto done = co_await repo.update(std::move(org), std::move(id), std::move(patch));
  co_return done;
}

// Sums four per-organization counts in one query. For example, 2 request logs, 2 usage records, 0
// audit entries and 1 security event give 5. A failed query or a null result gives -1.
asio::awaitable<std::int64_t> count_rows(infra::pg::Pool pool, domain::OrgId org) {
  constexpr infra::pg::Statement kCount{
      .sql =
          "SELECT (SELECT count(*) FROM kestro.request_logs WHERE organization_id = $1) + "
          "(SELECT count(*) FROM kestro.usage_records WHERE organization_id = $1) + "
          "(SELECT count(*) FROM kestro.audit_logs WHERE organization_id = $1) + "
          "(SELECT count(*) FROM kestro.security_events WHERE organization_id = $1) AS n"};
  auto row = co_await pool.query_one(kCount, org);
  if (!row) co_return -1;
  co_return row->get<std::int64_t>("n").value_or(-1);
}

// Built from SQL text supplied at run time with no parameters; only success or failure is
// reported.
asio::awaitable<bool> run_sql(infra::pg::Pool pool, std::string sql) {
  const infra::pg::Statement statement{.sql = sql};
  auto done = co_await pool.execute(statement);
  co_return done.has_value();
}

// Each line joins kind, reason and route with single spaces, and a missing metadata key becomes
// empty text. For example, an event with a reason but no route ends in a trailing space. There is
// no ORDER BY, so row order is whatever the database returns. A failed query yields an empty list,
// the same as having no events.
asio::awaitable<std::vector<std::string>> read_events(infra::pg::Pool pool, domain::OrgId org) {
  constexpr infra::pg::Statement kEvents{
      .sql =
          "SELECT event_kind || ' ' || coalesce(metadata->>'reason', '') || ' ' || "
          "coalesce(metadata->>'route', '') AS line FROM kestro.security_events "
          "WHERE organization_id = $1"};
  std::vector<std::string> out;
  auto rows = co_await pool.query(kEvents, org);
  if (!rows) co_return out;
  for (const auto& row : *rows) out.push_back(row.get<std::string>("line").value_or(""));
  co_return out;
}

}  // namespace

EmbeddingsEnv::EmbeddingsEnv(EmbeddingsEnvOptions options)
    : state_(std::make_shared<api::AppState>()) {
  // The mock provider is started first; if it cannot start, the constructor throws before any pool
  // or server exists.
  auto mock = MockProvider::start();
  if (!mock) throw std::runtime_error(mock.error());
  mock_ = std::move(*mock);

  // The router shares ownership of `state_`, so every later assignment into the state is visible
  // to requests the server handles.
  server_ = std::make_unique<TestServer>(api::api_router(state_, api::CorsSettings{}), 4);
  // Pools and the Redis client are bound to the server's io_context, so their work runs on the
  // server's threads and run() can drive them.
  const auto executor = server_->io_context().get_executor();
  // value_or evaluates its argument eagerly, so the shared migrated database is created even when
  // a URL is supplied.
  const std::string url = options.database_url.value_or(database_url());
  pool_.emplace(make_pool(executor, url));
  // Without a catalog URL, the catalog pool connects to the same database as `pool_` but is still
  // a separate pool with its own timeout.
  catalog_pool_.emplace(make_pool(executor, options.catalog_database_url.value_or(url),
                                  options.catalog_acquire_timeout));
  auto redis = infra::redis::build_redis_client(executor, test_redis_url());
  if (!redis) throw std::runtime_error(redis.error().cause);
  auto http = http_client::HttpClient::create();
  if (!http) throw std::runtime_error(http.error());
  http_ = std::move(*http);

  // A fresh random 32-byte key for each env, registered below as key version 1.
  app::SecretBytes kek(32);
  if (!infra::fill_random(kek.bytes())) throw std::runtime_error("no random key");

  state_->api_keys = std::make_shared<infra::PgApiKeyRepo>(*pool_);
  state_->cpu_pool = std::make_shared<runtime::CpuPool>(2);
  state_->api_key_memo = std::make_shared<api::VerifiedKeyMemo>();
  state_->auth.clock = std::make_shared<FixedClock>();
  // The API-key secret hasher is Argon2 with the backup-code parameters; seed_key hashes with this
  // same object, so seeded keys verify.
  state_->auth.api_key_hasher =
      std::make_shared<infra::Argon2PasswordHasher>(infra::kBackupCodeArgon2Params);
  state_->auth.audit_sink = std::make_shared<infra::PgAuditLogRepo>(*pool_);
  state_->auth.security_sink = std::make_shared<infra::PgSecurityEventRepo>(*pool_);
  state_->auth.rate_limiter = std::make_shared<infra::RedisRateLimiter>(std::move(*redis));
  state_->secret_provider = std::make_shared<infra::LocalKekSecretProvider>(1, std::move(kek));
  state_->provider_clients = std::make_shared<providers::openai::OpenAiCompatibleClientFactory>(
      http_, options.embeddings_timeout);
  // Only these three repositories use the catalog pool, so a dead catalog database breaks catalog
  // reads but not API-key checks, auditing or security events.
  state_->models = std::make_shared<infra::PgModelRepo>(*catalog_pool_);
  state_->providers = std::make_shared<infra::PgProviderRepo>(*catalog_pool_);
  state_->provider_credentials = std::make_shared<infra::PgProviderCredentialRepo>(*catalog_pool_);
  // Must come after the five handles are set, because provider_deps() copies them out of the state
  // at this point.
  state_->embedding_providers =
      std::make_shared<app::OrganizationEmbeddingProviderResolver>(provider_deps());
}

// Pools, Redis and pooled provider connections go while the server's io_context still exists;
// the handler inside the server holds the last reference to the state.
EmbeddingsEnv::~EmbeddingsEnv() {
  // Stops the mock first, then releases idle provider connections and closes both pools while the
  // server's io_context still runs.
  mock_->stop();
  http_->close_idle();
  pool_->close();
  catalog_pool_->close();
  pool_.reset();
  catalog_pool_.reset();
  // Drops the env's reference; the router inside `server_` still holds the state until the server
  // is destroyed on the next line.
  state_.reset();
  server_.reset();
}

const app::SecretProvider& EmbeddingsEnv::secrets() const { return *state_->secret_provider; }

// Copies the shared handles out of the state, in the order EmbeddingProviderDeps lists them; the
// env keeps its own references.
app::EmbeddingProviderDeps EmbeddingsEnv::provider_deps() const {
  return {state_->models, state_->providers, state_->provider_credentials, state_->secret_provider,
          state_->provider_clients};
}

// Fresh organization and owner ids on each call; throws if either insert fails.
SeededOrg EmbeddingsEnv::seed_org() {
  SeededOrg org{domain::OrgId::new_id(), domain::UserId::new_id()};
  if (!run(insert_org(*pool_, org))) throw std::runtime_error("seed organization");
  return org;
}

// The secret is hashed with the state's own hasher, and the returned token is "<prefix>.<secret>".
// The prefix is "ak_" plus fresh text from its fifteenth character on, so each key gets a distinct
// prefix.
std::string EmbeddingsEnv::seed_key(const SeededOrg& org, KeyOptions options) {
  const std::string secret = "s3cr3t-" + fresh_text();
  auto hash = state_->auth.api_key_hasher->hash(secret);
  if (!hash) throw std::runtime_error("hash key secret");
  domain::ApiKey key{.id = domain::ApiKeyId::new_id(),
                     .organization_id = org.org,
                     .owner_user_id = org.owner,
                     .label = "embeddings test",
                     .prefix = "ak_" + fresh_text().substr(14),
                     .secret_hash = std::move(*hash),
                     .scopes = std::move(options.scopes),
                     .allowed_modes = std::move(options.allowed_modes),
                     .rate_limit_rpm = 100'000};
  std::string token = key.prefix + "." + secret;
  // The key goes through the state's repository, on `pool_`.
  auto inserted = run(insert_key(*state_->api_keys, std::move(key)));
  if (!inserted) throw std::runtime_error("seed key: " + inserted.error().debug());
  return token;
}

SeededProvider EmbeddingsEnv::add_provider(const SeededOrg& org, std::string base_url,
                                           domain::ProviderStatus status) {
  // A repository built on `pool_`, not the catalog pool, so seeded providers land in the main
  // database even when catalog reads point elsewhere.
  infra::PgProviderRepo repo(*pool_);
  app::NewProvider p{.organization_id = org.org,
                     .name = "prov-" + fresh_text().substr(14),
                     .base_url = std::move(base_url)};
  auto provider = must(run(insert_provider(repo, std::move(p))), "insert provider");
  // Any status other than Active is applied by a second update after the insert.
  if (status != domain::ProviderStatus::Active) set_provider_status(org, provider.id, status);
  return {provider.id, provider.name};
}

void EmbeddingsEnv::set_provider_status(const SeededOrg& org, const domain::ProviderId& id,
                                        domain::ProviderStatus status) {
  infra::PgProviderRepo repo(*pool_);
  must(run(update_provider(repo, org.org, id, app::ProviderPatch{.status = status})),
       "update provider");
}

domain::CredentialId EmbeddingsEnv::add_credential(const SeededOrg& org,
                                                   const domain::ProviderId& provider,
                                                   std::string_view secret,
                                                   domain::CredentialStatus status) {
  // Sealed by the env's own secret provider under the BYOK purpose, so only this env's key can
  // open it.
  auto sealed =
      secrets().seal(app::SecretPurpose::ByokCredentials, app::SecretBytes::copy_of(secret));
  if (!sealed) throw std::runtime_error("seal credential");
  auto id = add_sealed_credential(org, provider, std::move(*sealed));
  if (status != domain::CredentialStatus::Active) set_credential_status(org, id, status);
  return id;
}

domain::CredentialId EmbeddingsEnv::add_sealed_credential(const SeededOrg& org,
                                                          const domain::ProviderId& provider,
                                                          std::vector<std::uint8_t> sealed) {
  infra::PgProviderCredentialRepo repo(*pool_);
  app::NewProviderCredential c{.organization_id = org.org,
                               .provider_id = provider,
                               .label = "key",
                               .secret_envelope = std::move(sealed)};
  // Unlike add_credential, the bytes are stored exactly as given, with no sealing.
  return must(run(insert_credential(repo, std::move(c))), "insert credential").id;
}

void EmbeddingsEnv::set_credential_status(const SeededOrg& org, const domain::CredentialId& id,
                                          domain::CredentialStatus status) {
  infra::PgProviderCredentialRepo repo(*pool_);
  must(run(update_credential(repo, org.org, id, app::ProviderCredentialPatch{.status = status})),
       "update credential");
}

domain::ModelId EmbeddingsEnv::add_model(const SeededOrg& org, const domain::ProviderId& provider,
                                         ModelOptions options) {
  infra::PgModelRepo repo(*pool_);
  app::NewModel m{.organization_id = org.org,
                  .provider_id = provider,
                  .external_name = options.external_name,
                  .display_name = options.external_name,
                  .capabilities = std::move(options.capabilities),
                  .tier = options.tier,
                  .locality = options.locality};
  auto model = must(run(insert_model(repo, std::move(m))), "insert model");
  // A non-Active status needs a second update; must() catches a repository error, and the empty
  // result caught next means the model was not found.
  if (options.status != domain::ModelStatus::Active) {
    auto updated = must(run(update_model(repo, org.org, model.id,
                                         app::ModelPatch{.status = options.status})),
                        "update model");
    if (!updated) throw std::runtime_error("update model: not found");
  }
  return model.id;
}

TestResponse EmbeddingsEnv::post(std::string_view token, std::string body,
                                 std::optional<std::string> request_id) {
  // Every call opens a new HTTP/1 connection to the server's port and sends one request.
  TestRequest req{"POST", "/v1/embeddings",
                  {{"authorization", "Bearer " + std::string(token)},
                   {"content-type", "application/json"}},
                  std::move(body)};
  // The request id header is added only when a value is given.
  if (request_id) req.headers.emplace_back("x-request-id", std::move(*request_id));
  return connect_client(Protocol::Http1, port())->send(req);
}

void EmbeddingsEnv::execute(std::string sql) {
  if (!run(run_sql(*pool_, std::move(sql)))) throw std::runtime_error("statement failed");
}

std::vector<std::string> EmbeddingsEnv::security_events_of(const SeededOrg& org) {
  // Blocks until the query finishes; see read_events for the line format and order.
  return run(read_events(*pool_, org.org));
}

std::int64_t EmbeddingsEnv::rows_of(const SeededOrg& org) {
  return run(count_rows(*pool_, org.org));
}

}  // namespace kestro::testing_support
