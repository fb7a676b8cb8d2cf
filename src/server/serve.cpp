// Serve mode: every adapter, repository and service is built here exactly once, in a fixed order,
// and handed to the router through the shared application state. Nothing connects while it is
// built: the only network work before serving is the migration step and the owner bootstrap, so a
// cache or vector store that is down shows up in the readiness probes, not as a failed start.

#include "server/serve.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "api/app_state.hpp"
#include "api/middleware/cors.hpp"
#include "api/middleware/shared_key_lookups.hpp"
#include "api/middleware/shared_verifies.hpp"
#include "api/middleware/verified_key_memo.hpp"
#include "api/middleware/chat_rag_runtime.hpp"
#include "api/routes/api_router.hpp"
#include "api/routes/production_checks.hpp"
#include "application/usecases/chat/chat_streaming.hpp"
#include "application/usecases/rag/knowledge_rag_runtime.hpp"
#include "application/usecases/rag/organization_embedding_provider.hpp"
#include "http_client/http_client.hpp"
#include "infra/cache/capability_resolver.hpp"
#include "infra/cache/chat_admission.hpp"
#include "infra/cache/circuit_breaker.hpp"
#include "infra/cache/idempotency.hpp"
#include "infra/cache/in_process_cap_ledger.hpp"
#include "infra/cache/mfa_challenge.hpp"
#include "infra/cache/rate_limiter.hpp"
#include "infra/catalog_sync/offline_catalog_source.hpp"
#include "infra/clock/system_clock.hpp"
#include "infra/i18n/file_i18n_catalog.hpp"
#include "infra/password/argon2_password_hasher.hpp"
#include "infra/pg/pool.hpp"
#include "infra/redis/redis_client.hpp"
#include "infra/repos/pg_api_key_repo.hpp"
#include "infra/repos/pg_audit_log_repo.hpp"
#include "infra/repos/pg_budget_repo.hpp"
#include "infra/repos/pg_catalog_proposal_repo.hpp"
#include "infra/repos/pg_chat_read_batch.hpp"
#include "infra/repos/pg_catalog_snapshot_repo.hpp"
#include "infra/repos/pg_capability_override_repo.hpp"
#include "infra/repos/pg_feedback_repo.hpp"
#include "infra/repos/pg_feedback_writer.hpp"
#include "infra/repos/pg_booking_batcher.hpp"
#include "infra/repos/shared_chat_read_batch.hpp"
#include "infra/repos/pg_financial_accounting_repo.hpp"
#include "infra/repos/pg_financial_cap_repo.hpp"
#include "infra/repos/pg_mfa_repo.hpp"
#include "infra/repos/pg_model_preferences_repo.hpp"
#include "infra/repos/pg_model_repo.hpp"
#include "infra/repos/pg_onboarding_repo.hpp"
#include "infra/repos/pg_oracle_event_repo.hpp"
#include "infra/repos/pg_org_member_repo.hpp"
#include "infra/repos/pg_org_repo.hpp"
#include "infra/repos/pg_provider_credential_repo.hpp"
#include "infra/repos/pg_provider_repo.hpp"
#include "infra/repos/pg_request_log_repo.hpp"
#include "infra/repos/pg_security_event_repo.hpp"
#include "infra/repos/pg_security_policy_repo.hpp"
#include "infra/repos/pg_security_rule_repo.hpp"
#include "infra/repos/pg_session_repo.hpp"
#include "infra/repos/pg_conversation_message_repo.hpp"
#include "infra/repos/pg_conversation_repo.hpp"
#include "infra/repos/pg_system_config_repo.hpp"
#include "infra/repos/pg_document_chunk_repo.hpp"
#include "infra/repos/pg_document_repo.hpp"
#include "infra/repos/pg_embedding_job_repo.hpp"
#include "infra/repos/pg_knowledge_cleanup_repo.hpp"
#include "infra/repos/pg_knowledge_space_repo.hpp"
#include "infra/repos/pg_usage_record_repo.hpp"
#include "infra/repos/pg_user_repo.hpp"
#include "infra/repos/pg_webhook_repository.hpp"
#include "infra/secrets/key_source.hpp"
#include "infra/secrets/local_envelope_cipher.hpp"
#include "infra/session_token/opaque_token_issuer.hpp"
#include "infra/storage/local_filesystem_storage.hpp"
#include "infra/totp/totp_adapter.hpp"
#include "infra/vector/qdrant_client.hpp"
#include "infra/vector/qdrant_vector_store.hpp"
#include "infra/webhooks/webhook_dispatcher.hpp"
#include "infra/webhooks/webhook_target.hpp"
#include "logging/log.hpp"
#include "providers/openai_compatible/client.hpp"
#include "runtime/cpu_pool.hpp"
#include "server/bootstrap_owner.hpp"
#include "server/cores.hpp"
#include "server/build_info.hpp"
#include "server/config.hpp"
#include "server/embedded_migrations.hpp"
#include "server/knowledge_cleanup_task.hpp"
#include "server/logging_setup.hpp"
#include "server/migrate.hpp"
#include "server/pg_pool.hpp"
#include "server/readiness_setup.hpp"
#include "server/rekey_cli.hpp"
#include "server/secret_provider_setup.hpp"
#include "server/serving.hpp"
#include "server/webhook_setup.hpp"

namespace kestro::server {
namespace serve_local {
namespace {

using Result = std::expected<void, StartupError>;

constexpr std::string_view kTarget = "kestro_server";
// How long shutdown waits for streamed requests still settling their bookkeeping, at least; a
// booking under way is waited for until its own end (deadline and check), plus the margin.
constexpr auto kSettlementGrace = std::chrono::seconds(10);
constexpr auto kBookingMargin = std::chrono::seconds(2);
// How long shutdown waits for a cleanup sweep under way. One cut short loses nothing: every step
// is retried until its row is marked, and the mark comes last.
constexpr auto kCleanupGrace = std::chrono::seconds(1);
constexpr std::string_view kQdrantUrlContext =
    "KESTRO_QDRANT_URL inválida (revisar formato http(s)://host:6334)";
constexpr std::string_view kMfaCipherContext = "inicializar LocalEnvelopeCipher";

// Start-up fails with `context` around `error`.
std::unexpected<StartupError> failed(StartupError error, std::string_view context) {
  return std::unexpected(std::move(error).context(std::string(context)));
}

// Argon2 runs here, off the I/O threads. Half the cores, so logins never starve request handling;
// the count also caps the memory of concurrent hashes (64 MiB each for passwords).
std::size_t cpu_pool_threads() {
  return std::max<std::size_t>(1, usable_cores() / 2);
}

void log_configuration(const ServerConfig& config, const std::optional<std::string>& cors) {
  const bool cors_configured = cors && !trim_owned(*cors).empty();
  std::optional<std::size_t> allowlist_nets;
  if (config.console_ip_allowlist) allowlist_nets = config.console_ip_allowlist->size();
  logging::info(kTarget, "kestro-server configuración cargada",
                {{"env", app_environment_name(config.env)},
                 {"bind", config.bind_addr.to_string()},
                 {"app_url", config.app_url},
                 {"cors_configured", cors_configured},
                 {"log_format", log_format_name(config.log_format)},
                 {"log_level", config.log_level},
                 {"key_version", config.key_version},
                 {"trusted_proxy_hops", config.trusted_proxy_hops},
                 {"console_ip_allowlist_nets", allowlist_nets}});
}

// The key of the configured source, file first; without one, 32 fresh random bytes that die with
// the process (only outside production, where the configuration demands a key).
std::expected<infra::LocalEnvelopeCipher, StartupError> build_mfa_cipher(
    const ServerConfig& config) {
  const infra::KeySource source = select_key_source(config);
  if (source.kind() == infra::KeySource::Kind::Absent) {
    auto ephemeral = infra::LocalEnvelopeCipher::ephemeral();
    if (!ephemeral) {
      return failed(StartupError("OsRng falló al generar KEK efímera: " + ephemeral.error()),
                    kMfaCipherContext);
    }
    logging::warn(kTarget, infra::kEphemeralMfaKekWarning);
    return std::move(*ephemeral);
  }
  auto cipher = infra::build_local_envelope_cipher(source);
  if (!cipher) return failed(kek_startup_error(cipher.error()), kMfaCipherContext);
  return std::move(*cipher);
}

// Console passwords and API-key secrets get their own Argon2 settings; the repositories share the
// one pool, and the rate limiter opens its connections from the Redis client.
api::AuthDeps build_auth_deps(const infra::pg::Pool& pool, const infra::redis::RedisClient& redis,
                              infra::LocalEnvelopeCipher cipher) {
  api::AuthDeps auth;
  auth.clock = std::make_shared<const infra::SystemClock>();
  auth.password_hasher =
      std::make_shared<const infra::Argon2PasswordHasher>(infra::kPasswordArgon2Params);
  auth.token_issuer = std::make_shared<const infra::OpaqueTokenIssuer>();
  auth.user_repo = std::make_shared<infra::PgUserRepo>(pool);
  auth.member_repo = std::make_shared<infra::PgOrgMemberRepo>(pool);
  auth.session_repo = std::make_shared<infra::PgSessionRepo>(pool);
  auth.mfa_repo = std::make_shared<infra::PgMfaRepo>(pool);
  auth.totp =
      std::make_shared<const infra::TotpAdapter>(std::string(infra::kTotpIssuer), auth.clock);
  auth.mfa_cipher = std::make_shared<const infra::LocalEnvelopeCipher>(std::move(cipher));
  auth.mfa_challenges = std::make_shared<infra::RedisMfaChallengeStore>(redis);
  auth.api_key_hasher =
      std::make_shared<const infra::Argon2PasswordHasher>(infra::kBackupCodeArgon2Params);
  auth.audit_sink = std::make_shared<infra::PgAuditLogRepo>(pool);
  auth.security_sink = std::make_shared<infra::PgSecurityEventRepo>(pool);
  auth.rate_limiter = std::make_shared<infra::RedisRateLimiter>(redis);
  return auth;
}

// Closes the pool when serve mode ends, however it ends: connections must not outlive the
// io_context that drives them.
class PoolCloser {
 public:
  explicit PoolCloser(std::shared_ptr<infra::pg::Pool> pool) : pool_(std::move(pool)) {}
  ~PoolCloser() { pool_->close(); }
  PoolCloser(const PoolCloser&) = delete;
  PoolCloser& operator=(const PoolCloser&) = delete;

 private:
  std::shared_ptr<infra::pg::Pool> pool_;
};

// Closes the provider client's pooled connections when serve mode ends, before the io_context
// they are bound to.
class IdleConnectionCloser {
 public:
  explicit IdleConnectionCloser(std::shared_ptr<http_client::HttpClient> http)
      : http_(std::move(http)) {}
  ~IdleConnectionCloser() { http_->close_idle(); }
  IdleConnectionCloser(const IdleConnectionCloser&) = delete;
  IdleConnectionCloser& operator=(const IdleConnectionCloser&) = delete;

 private:
  std::shared_ptr<http_client::HttpClient> http_;
};

// Stops the webhook worker when serve mode ends, before the pool it writes through is closed:
// a pause or attempt under way is cancelled and nothing more is written.
class WebhookWorkerStopper {
 public:
  explicit WebhookWorkerStopper(std::shared_ptr<infra::WebhookDispatcher> dispatcher)
      : dispatcher_(std::move(dispatcher)) {}
  boost::asio::awaitable<void> stop() {
    const bool ended = co_await dispatcher_->stop(std::chrono::seconds(1));
    if (!ended) logging::warn(kTarget, "worker de webhooks no terminó a tiempo");
  }

 private:
  std::shared_ptr<infra::WebhookDispatcher> dispatcher_;
};

}  // namespace
}  // namespace serve_local

boost::asio::awaitable<std::expected<void, StartupError>> serve() {
  auto config = load_server_config();
  if (!config)
    co_return serve_local::failed(StartupError(config.error()), "cargar configuración del proceso");
  init_logging(*config);

  const std::string_view env_name = app_environment_name(config->env);
  if (auto fatal = api::enforce_https_app_url_in_production(config->app_url, env_name)) {
    co_return std::unexpected(StartupError(std::move(*fatal)));
  }
  const std::optional<std::string>& cors_origins = config->cors_allowed_origins;
  if (auto fatal = api::enforce_cors_origins_in_production(cors_origins, env_name)) {
    co_return std::unexpected(StartupError(std::move(*fatal)));
  }
  auto webhook_settings = server::webhook_settings(config->webhook_allow_loopback, config->env);
  if (!webhook_settings) co_return std::unexpected(StartupError(webhook_settings.error()));
  serve_local::log_configuration(*config, cors_origins);

  auto secrets = build_secret_provider(*config);
  if (!secrets)
    co_return serve_local::failed(std::move(secrets.error()), "inicializar SecretProvider");
  log_secret_provider_health(**secrets);

  // Held from here on, so the pool's threads are joined after everything that may hash on them.
  auto cpu_pool = std::make_shared<runtime::CpuPool>(serve_local::cpu_pool_threads());
  auto executor = co_await boost::asio::this_coro::executor;

  // How long a query waits for a connection before it fails; tests shorten the wait.
  auto built_pool = build_pg_pool(executor, config->database_url, 10, 0,
                                  config->database_acquire_timeout, config->database_tcp);
  if (!built_pool)
    co_return serve_local::failed(std::move(built_pool.error()), "inicializar pool Postgres");
  auto pool = std::make_shared<infra::pg::Pool>(std::move(*built_pool));
  const serve_local::PoolCloser pool_closer(pool);

  // A connection per I/O thread by default: replies are parsed on all of them, and a late reply
  // drops only its own connection, failing what was sent on it and nothing else.
  infra::redis::ClientOptions redis_options;
  redis_options.connections = config->redis_connections.value_or(usable_cores());
  auto built_redis =
      infra::redis::build_redis_client(executor, config->redis_url, redis_options);
  if (!built_redis) {
    co_return serve_local::failed(StartupError(std::move(built_redis.error().cause))
                                      .context(std::move(built_redis.error().context)),
                                  "inicializar cliente Redis");
  }
  auto redis = std::make_shared<const infra::redis::RedisClient>(std::move(*built_redis));

  auto qdrant = infra::QdrantClient::create(config->qdrant_url);
  if (!qdrant) {
    co_return serve_local::failed(StartupError(std::move(qdrant.error()))
                                      .context(std::string(serve_local::kQdrantUrlContext)),
                                  "inicializar cliente Qdrant");
  }

  auto document_storage = infra::build_document_storage(config->document_storage_path);
  // One HTTP client for every provider call, so connections are pooled across requests.
  auto provider_http = http_client::HttpClient::create();
  if (!provider_http) {
    co_return serve_local::failed(StartupError(std::move(provider_http.error())),
                                  "inicializar cliente HTTP de proveedores");
  }
  const serve_local::IdleConnectionCloser provider_http_closer(*provider_http);
  auto provider_clients =
      std::make_shared<const providers::openai::OpenAiCompatibleClientFactory>(*provider_http);

  auto migrated = co_await migrate_on_start(*pool, config->migrate_on_boot, config->lock_wait_secs,
                                            embedded_migrations());
  if (!migrated) co_return serve_local::failed(std::move(migrated.error()), "migrate-on-start");
  logging::info(serve_local::kTarget, "migrate-on-start finalizado",
                {{"outcome", migration_outcome_name(*migrated)},
                 {"migrate_on_boot", config->migrate_on_boot},
                 {"lock_wait_secs", config->lock_wait_secs}});
  logging::info(serve_local::kTarget,
                "adaptadores de infraestructura inicializados (apertura diferida al primer uso)",
                {{"db", "lazy"}, {"cache", "lazy"}, {"vector", "lazy"}});

  {
    // Its own hasher with the console-password settings: AuthDeps does not exist yet.
    const infra::Argon2PasswordHasher owner_hasher(infra::kPasswordArgon2Params);
    BootstrapOwnerSettings owner{config->owner_email, config->org_slug,
                                 config->owner_password_file, config->lock_wait_secs};
    auto bootstrapped =
        co_await bootstrap_first_owner(*pool, std::move(owner), owner_hasher, *cpu_pool);
    if (!bootstrapped)
      co_return serve_local::failed(std::move(bootstrapped.error()), kBootstrapOwnerContext);
  }

  auto probes = std::make_shared<const ReadinessProbes>(
      build_readiness_probes(*pool, *redis, *qdrant, *secrets));

  auto mfa_cipher = serve_local::build_mfa_cipher(*config);
  if (!mfa_cipher) co_return std::unexpected(std::move(mfa_cipher.error()));
  // Both keys it feeds are loaded: the key text is wiped now, not at exit.
  config->master_key.reset();

  api::AuthDeps auth = serve_local::build_auth_deps(*pool, *redis, std::move(*mfa_cipher));
  logging::info(serve_local::kTarget,
                "AuthDeps cableado (Argon2id + OpaqueTokenIssuer + SystemClock + MFA "
                "TOTP/cipher/store + AuditLog/SecurityEvent sinks + RedisRateLimiter)");

  // Webhook delivery: the guarded sender over its own HTTP client, then the worker.
  auto webhooks = std::make_shared<infra::PgWebhookRepository>(*pool);
  auto webhook_deliveries = std::make_shared<infra::PgWebhookDeliveryRepository>(*pool);
  infra::WebhookSenderSettings sender_settings;
  sender_settings.allow_loopback = webhook_settings->allow_loopback;
  auto webhook_sender = infra::build_webhook_http_client(std::move(sender_settings));
  if (!webhook_sender) co_return std::unexpected(StartupError(webhook_sender.error()));
  auto webhook_dispatcher = infra::spawn_webhook_dispatcher(
      executor, webhooks, webhook_deliveries, *secrets,
      std::make_shared<const infra::SystemClock>(), *webhook_sender);
  serve_local::WebhookWorkerStopper webhook_stopper(webhook_dispatcher);
  logging::info(serve_local::kTarget,
                "WebhookDispatcher cableado (worker async + HMAC-SHA256 + retry/backoff)");

  auto orgs = std::make_shared<infra::PgOrgRepo>(*pool);
  auto capability_overrides = std::make_shared<infra::PgCapabilityOverrideRepo>(*pool);
  auto capability_resolver = std::make_shared<infra::CachedCapabilityResolver>(
      *redis, capability_overrides, auth.clock);
  api::ConsolePolicyDeps console_policy{config->console_ip_allowlist,
                                        api::resolver_capability_checker(capability_resolver),
                                        config->trusted_proxy_hops};
  auto api_keys = std::make_shared<infra::PgApiKeyRepo>(*pool);
  auto idempotency = std::make_shared<infra::RedisIdempotencyStore>(*redis);
  auto circuit_breaker = std::make_shared<infra::InMemoryCircuitBreaker>();
  // One object per table family; the budget and accounting repositories each serve two ports.
  auto budgets = std::make_shared<infra::PgBudgetRepo>(*pool);
  auto financial_caps = std::make_shared<infra::PgFinancialCapRepo>(*pool);
  auto financial_accounting = std::make_shared<infra::PgFinancialAccountingRepo>(*pool);
  // Served requests are booked in batches: one commit flush for many bookings.
  infra::BookingBatchSettings booking_settings;
  booking_settings.writers = config->booking_writers;
  auto bookings = std::make_shared<infra::PgBookingBatcher>(executor, *pool, booking_settings);
  auto request_logs = std::make_shared<infra::PgRequestLogRepo>(*pool);
  auto usage_records = std::make_shared<infra::PgUsageRecordRepo>(*pool);

  if (!config->document_storage_path) {
    logging::warn(serve_local::kTarget,
                  "KESTRO_DOCUMENT_STORAGE_PATH ausente: upload documental RAG no está cableado");
  }

  // The catalog oracle's stores, then the built-in curated catalog, signed now.
  auto oracle_events = std::make_shared<infra::PgOracleEventRepo>(*pool);
  auto catalog_proposals = std::make_shared<infra::PgCatalogProposalRepo>(*pool);
  auto catalog_snapshots = std::make_shared<infra::PgCatalogSnapshotRepo>(*pool);
  auto curated_catalog = infra::sign_offline_catalog();
  if (!curated_catalog) co_return std::unexpected(StartupError(std::move(curated_catalog.error())));

  auto state = std::make_shared<api::AppState>(build_identity());
  state->secret_provider = *secrets;
  state->db = pool;
  state->redis = redis;
  state->qdrant = *qdrant;
  state->vector_store = std::make_shared<infra::QdrantVectorStore>(*qdrant);
  state->readiness_probes = probes;
  state->cpu_pool = cpu_pool;
  state->auth = std::move(auth);
  state->console_policy = std::move(console_policy);
  state->capability_overrides = std::move(capability_overrides);
  state->capability_resolver = std::move(capability_resolver);
  state->orgs = std::move(orgs);
  state->api_keys = std::move(api_keys);
  state->provider_clients = std::move(provider_clients);
  state->oracle_events = std::move(oracle_events);
  state->catalog_proposals = std::move(catalog_proposals);
  state->catalog_snapshots = std::move(catalog_snapshots);
  state->curated_catalog = std::move(*curated_catalog);
  state->api_key_memo = std::make_shared<api::VerifiedKeyMemo>();
  state->api_key_verifies = std::make_shared<api::SharedVerifies>();
  state->api_key_lookups = std::make_shared<api::SharedKeyLookups>();
  state->idempotency = std::move(idempotency);
  state->circuit_breaker = std::move(circuit_breaker);
  state->document_storage = std::move(document_storage);
  state->security_policies = std::make_shared<infra::PgSecurityPolicyRepo>(*pool);
  state->security_rules = std::make_shared<infra::PgSecurityRuleRepo>(*pool);
  state->onboarding = std::make_shared<infra::PgOnboardingRepo>(*pool);
  state->system_config = std::make_shared<infra::PgSystemConfigRepo>(*pool);
  // An unset variable is an empty path: nothing loads from it and no override is written.
  state->i18n = std::make_shared<infra::FileI18nCatalog>(
      config->i18n_bundled_dir, config->i18n_overrides_dir, cpu_pool, state->auth.clock);
  state->providers = std::make_shared<infra::PgProviderRepo>(*pool);
  state->provider_credentials = std::make_shared<infra::PgProviderCredentialRepo>(*pool);
  state->models = std::make_shared<infra::PgModelRepo>(*pool);
  state->model_preferences = std::make_shared<infra::PgModelPreferencesRepo>(*pool);
  state->budgets = budgets;
  state->budget_usage = std::move(budgets);
  state->financial_caps = std::move(financial_caps);
  state->financial_cap_usage = std::move(financial_accounting);
  state->financial_accounting = bookings;
  state->request_logs = std::move(request_logs);
  state->usage_records = std::move(usage_records);
  state->conversations = std::make_shared<infra::PgConversationRepo>(*pool);
  state->conversation_messages = std::make_shared<infra::PgConversationMessageRepo>(*pool);
  state->feedback = std::make_shared<infra::PgFeedbackRepo>(*pool);
  state->webhooks = std::move(webhooks);
  state->webhook_deliveries = std::move(webhook_deliveries);
  state->webhook_target_check =
      std::make_shared<infra::ResolvingWebhookTargetCheck>(webhook_settings->allow_loopback);
  state->webhook_queue = webhook_dispatcher;
  state->chat_admission = std::make_shared<infra::RedisChatAdmissionStore>(*redis);
  state->cap_ledger = std::make_shared<infra::InProcessCapLedger>();
  state->chat_reads = std::make_shared<infra::SharedChatReadBatch>(
      std::make_shared<infra::PgChatReadBatch>(*pool));
  state->feedback_writer = std::make_shared<infra::PgFeedbackWriter>(*pool);
  state->embedding_providers = std::make_shared<const app::OrganizationEmbeddingProviderResolver>(
      app::EmbeddingProviderDeps{state->models, state->providers, state->provider_credentials,
                                 state->secret_provider, state->provider_clients});
  state->knowledge_spaces = std::make_shared<infra::PgKnowledgeSpaceRepo>(*pool);
  state->documents = std::make_shared<infra::PgDocumentRepo>(*pool);
  state->document_chunks = std::make_shared<infra::PgDocumentChunkRepo>(*pool);
  state->embedding_jobs = std::make_shared<infra::PgEmbeddingJobRepo>(*pool);
  state->knowledge_cleanup = std::make_shared<infra::PgKnowledgeCleanupRepo>(*pool);
  const app::KnowledgeCleanupDeps cleanup_deps{.marks = state->knowledge_cleanup,
                                               .chunks = state->document_chunks,
                                               .storage = state->document_storage,
                                               .vectors = state->vector_store};
  auto rag_runtime = std::make_shared<const app::KnowledgeRagRuntime>(
      state->knowledge_spaces,
      app::EmbeddingProviderDeps{state->models, state->providers, state->provider_credentials,
                                 state->secret_provider, state->provider_clients},
      state->vector_store, state->documents);

  // A held chat claim is renewed a third of its lifetime apart; tests shorten the cadence.
  if (config->chat_claim_renew_every) {
    state->chat_claim_timing.renew_every = *config->chat_claim_renew_every;
  }
  state->booking_deadline = config->database_acquire_timeout;
  state->stream_settlements = std::make_shared<app::StreamSettlements>();
  const std::shared_ptr<app::StreamSettlements> settlements = state->stream_settlements;
  state->bookings_in_flight = std::make_shared<app::BookingsInFlight>();
  const std::shared_ptr<app::BookingsInFlight> bookings_in_flight = state->bookings_in_flight;

  auto cors = api::cors_settings(cors_origins);
  if (!cors) co_return serve_local::failed(StartupError(cors.error()), "construir router");
  api::Handler router = api::api_router(std::move(state), std::move(*cors));
  router = api::attach_chat_rag_runtime(std::move(rag_runtime), std::move(router));
  logging::info(serve_local::kTarget,
                "RAG runtime cableado (KnowledgeSpaceRepo + embeddings BYOK + Qdrant)", {});

  // Spawned last, so no early return leaves it running past the pool; stopped before the pool
  // closes.
  auto knowledge_cleanup = spawn_knowledge_cleanup_task(
      executor, cleanup_deps, std::chrono::seconds(config->knowledge_cleanup_interval_secs));
  serve_local::Result served = co_await serve_until_stopped(config->bind_addr, std::move(router));
  // A sweep cut short here loses nothing, so it is no news once the server said it stopped.
  if (!co_await knowledge_cleanup->stop(serve_local::kCleanupGrace)) {
    logging::debug(kKnowledgeCleanupTarget, "limpieza de conocimiento eliminado cortada al apagar");
  }
  // Streams whose client left are still settling in tasks of their own, and a booking may repeat
  // until its deadline: the pool stays open until none may still commit.
  if (!co_await app::wait_for_bookkeeping(*settlements, *bookings_in_flight,
                                          serve_local::kSettlementGrace,
                                          serve_local::kBookingMargin)) {
    logging::warn(serve_local::kTarget, "liquidaciones de streams pendientes al apagar",
                  {{"running", settlements->running()},
                   {"bookings", bookings_in_flight->running()}});
  }
  co_await bookings->stop();
  co_await webhook_stopper.stop();
  (*webhook_sender)->close_idle();
  co_return served;
}

boost::asio::awaitable<std::expected<void, StartupError>> rekey() {
  std::expected<void, StartupError> outcome = co_await run_rekey(process_env());
  co_return outcome;
}

}  // namespace kestro::server
