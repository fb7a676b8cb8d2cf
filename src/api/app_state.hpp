#pragma once

// The shared application state: what start-up built, handed to the router once and read by
// handlers for as long as the server runs. Routes hold one shared pointer to it, so a request
// costs one reference count, not a copy of every handle. Members arrive with their adapters;
// every adapter behind a handle is safe to use from several threads at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/capability_resolver_error.hpp"
#include "application/usecases/chat/chat_claim.hpp"
#include "domain/ids.hpp"
#include "domain/net.hpp"
#include "domain/role.hpp"

namespace kestro::app {
class ApiKeyRepo;
class AuditLogRepo;
class BudgetRepo;
class BudgetUsageRepo;
class CapLedger;
class ChatAdmissionStore;
class ChatReadBatch;
class CapabilityOverrideRepo;
class CatalogProposalRepo;
class CatalogSnapshotRepo;
class CuratedCatalogSource;
class CapabilityResolver;
class CircuitBreaker;
class Clock;
class ConversationMessageRepo;
class ConversationRepo;
class DocumentChunkRepo;
class DocumentRepo;
class DocumentStorage;
class EmbeddingJobRepo;
class KnowledgeCleanupRepo;
class KnowledgeSpaceRepo;
class EmbeddingProviderResolver;
class EnvelopeCipher;
class FeedbackRepo;
class FeedbackWriter;
class IdempotencyStore;
class MfaChallengeStore;
class FinancialAccountingRepo;
class FinancialCapRepo;
class FinancialCapUsageRepo;
class I18nCatalog;
class MfaRepo;
class ModelPreferencesRepo;
class ModelRepo;
class OnboardingRepo;
class OracleEventRepo;
class OrgMemberRepo;
class OrgRepo;
class PasswordHasher;
class ProviderCredentialRepo;
class ProviderRepo;
class ProviderClientFactory;
class RateLimiter;
class ReadinessProbe;
class RequestLogRepo;
class SecretProvider;
class SecurityEventRepo;
class SecurityPolicyRepo;
class StreamSettlements;
class BookingsInFlight;
class SecurityRuleRepo;
class SessionRepo;
class SystemConfigRepo;
class TokenIssuer;
class TotpService;
class UsageRecordRepo;
class UserRepo;
class VectorStore;
class WebhookDeliveryQueue;
class WebhookDeliveryRepository;
class WebhookRepository;
class WebhookTargetCheck;
}  // namespace kestro::app

namespace kestro::runtime {
class CpuPool;
}  // namespace kestro::runtime

namespace kestro::infra {
class QdrantClient;
namespace pg {
class Pool;
}
namespace redis {
class RedisClient;
}
}  // namespace kestro::infra

namespace kestro::api {

enum class ReleaseChannel : std::uint8_t { Stable, Rc, Dev };

// "stable", "rc", "dev".
std::string_view release_channel_name(ReleaseChannel channel);

// What authentication needs: the console login and MFA flows, the API-key layer, and the user
// and API-key administration. Two hashers: `password_hasher` for console passwords and
// `api_key_hasher` for API-key secrets and backup codes.
struct AuthDeps {
  std::shared_ptr<const app::Clock> clock;
  std::shared_ptr<const app::PasswordHasher> password_hasher;
  std::shared_ptr<const app::TokenIssuer> token_issuer;
  std::shared_ptr<app::UserRepo> user_repo;
  std::shared_ptr<app::OrgMemberRepo> member_repo;
  std::shared_ptr<app::SessionRepo> session_repo;
  std::shared_ptr<app::MfaRepo> mfa_repo;
  std::shared_ptr<const app::TotpService> totp;
  std::shared_ptr<const app::EnvelopeCipher> mfa_cipher;
  std::shared_ptr<app::MfaChallengeStore> mfa_challenges;
  std::shared_ptr<const app::PasswordHasher> api_key_hasher;
  std::shared_ptr<app::AuditLogRepo> audit_sink;
  std::shared_ptr<app::SecurityEventRepo> security_sink;
  std::shared_ptr<app::RateLimiter> rate_limiter;

  AuthDeps clone() const { return *this; }
};

// Whether a console member holds every capability a route requires.
class CapabilityChecker {
 public:
  using CheckResult = std::expected<bool, app::CapabilityResolverError>;

  virtual ~CapabilityChecker() = default;
  virtual app::Awaitable<CheckResult> has_capabilities(domain::OrgId organization_id,
                                                       domain::UserId user_id, domain::Role role,
                                                       std::vector<std::string> required) = 0;
};

// The checker over the capability resolver: an empty requirement is met without resolving.
std::shared_ptr<CapabilityChecker> resolver_capability_checker(
    std::shared_ptr<app::CapabilityResolver> resolver);

struct ConsolePolicyDeps {
  std::shared_ptr<const std::vector<domain::IpNetwork>> console_ip_allowlist;  // null: no list
  std::shared_ptr<CapabilityChecker> capability_checker;
  std::uint8_t trusted_proxy_hops = 0;
};

class SharedKeyLookups;
class SharedVerifies;
class VerifiedKeyMemo;

struct AppState {
  // Build identity, reported by GET /info.
  std::string version;
  std::string commit;  // 40 lower-case hexadecimal digits of the source revision
  std::string built_at;
  ReleaseChannel release_channel = ReleaseChannel::Rc;

  std::shared_ptr<const app::SecretProvider> secret_provider;
  std::shared_ptr<infra::pg::Pool> db;
  std::shared_ptr<const infra::redis::RedisClient> redis;
  std::shared_ptr<infra::QdrantClient> qdrant;
  // Chunk vectors of the knowledge spaces, over the `qdrant` client.
  std::shared_ptr<app::VectorStore> vector_store;
  // postgres, redis, qdrant, secrets: the order /ready reports them in.
  std::shared_ptr<const std::vector<std::shared_ptr<const app::ReadinessProbe>>> readiness_probes;
  // Where handlers run the hashers' Argon2 work, off the I/O threads.
  std::shared_ptr<runtime::CpuPool> cpu_pool;
  AuthDeps auth;
  ConsolePolicyDeps console_policy;
  std::shared_ptr<app::CapabilityOverrideRepo> capability_overrides;
  std::shared_ptr<app::CapabilityResolver> capability_resolver;
  std::shared_ptr<app::OrgRepo> orgs;
  std::shared_ptr<app::ApiKeyRepo> api_keys;
  // Clients of model providers, all over the process's one pooled HTTP client.
  std::shared_ptr<const app::ProviderClientFactory> provider_clients;
  // The catalog oracle: its three stores and the signed curated catalog.
  std::shared_ptr<app::OracleEventRepo> oracle_events;
  std::shared_ptr<app::CatalogProposalRepo> catalog_proposals;
  std::shared_ptr<app::CatalogSnapshotRepo> catalog_snapshots;
  std::shared_ptr<app::CuratedCatalogSource> curated_catalog;
  // API-key secrets already verified, so a key's later requests skip Argon2; null: verify always.
  std::shared_ptr<VerifiedKeyMemo> api_key_memo;
  // Verifies of API-key secrets in progress, shared by concurrent requests presenting one secret.
  std::shared_ptr<SharedVerifies> api_key_verifies;
  // Key lookups by prefix shared by concurrent requests; null: each request reads alone.
  std::shared_ptr<SharedKeyLookups> api_key_lookups;
  // Claims of the chat pipeline's idempotency keys.
  std::shared_ptr<app::IdempotencyStore> idempotency;
  // How long a chat request's claim lives and how often it is renewed while the request runs.
  app::ChatClaimTiming chat_claim_timing{};
  // How long an answer's booking is repeated through database failures: the pool's acquire wait.
  std::chrono::milliseconds booking_deadline{30'000};
  // Settlements of streamed chat requests still running; shutdown waits for them, bounded.
  std::shared_ptr<app::StreamSettlements> stream_settlements;
  std::shared_ptr<app::BookingsInFlight> bookings_in_flight;
  // Admission of provider calls per route.
  std::shared_ptr<app::CircuitBreaker> circuit_breaker;
  // The bytes of uploaded knowledge documents (disabled without a configured path).
  std::shared_ptr<app::DocumentStorage> document_storage;
  // Guardrail policy and rules, onboarding and instance settings.
  std::shared_ptr<app::SecurityPolicyRepo> security_policies;
  std::shared_ptr<app::SecurityRuleRepo> security_rules;
  std::shared_ptr<app::OnboardingRepo> onboarding;
  std::shared_ptr<app::SystemConfigRepo> system_config;
  // The translation bundles of the console and their overrides.
  std::shared_ptr<app::I18nCatalog> i18n;
  // Providers, their credentials, the model registry and the routing preferences.
  std::shared_ptr<app::ProviderRepo> providers;
  std::shared_ptr<app::ProviderCredentialRepo> provider_credentials;
  std::shared_ptr<app::ModelRepo> models;
  std::shared_ptr<app::ModelPreferencesRepo> model_preferences;
  // Money: budgets and their usage rows, the financial cap and its usage, charging and whole
  // request bookings, request logs and usage records.
  std::shared_ptr<app::BudgetRepo> budgets;
  std::shared_ptr<app::BudgetUsageRepo> budget_usage;
  std::shared_ptr<app::FinancialCapRepo> financial_caps;
  std::shared_ptr<app::FinancialCapUsageRepo> financial_cap_usage;
  std::shared_ptr<app::FinancialAccountingRepo> financial_accounting;
  std::shared_ptr<app::RequestLogRepo> request_logs;
  std::shared_ptr<app::UsageRecordRepo> usage_records;
  // Conversations and their sealed messages.
  std::shared_ptr<app::ConversationRepo> conversations;
  std::shared_ptr<app::ConversationMessageRepo> conversation_messages;
  // End-user feedback, as the console lists it.
  std::shared_ptr<app::FeedbackRepo> feedback;
  // Outbound webhooks: their records and deliveries, the check of a receiver URL, and the
  // delivery queue (null until start-up spawns its worker).
  std::shared_ptr<app::WebhookRepository> webhooks;
  std::shared_ptr<app::WebhookDeliveryRepository> webhook_deliveries;
  std::shared_ptr<app::WebhookTargetCheck> webhook_target_check;
  std::shared_ptr<app::WebhookDeliveryQueue> webhook_queue;
  // The chat pipeline: idempotency claim and rate-limit hit in one step, and the estimates this
  // process holds against financial cap windows.
  std::shared_ptr<app::ChatAdmissionStore> chat_admission;
  std::shared_ptr<app::CapLedger> cap_ledger;
  // End-user feedback on earlier gateway answers.
  std::shared_ptr<app::FeedbackWriter> feedback_writer;
  // Embedding providers bound to one organization, for retrieval and ingestion.
  std::shared_ptr<const app::EmbeddingProviderResolver> embedding_providers;
  // Knowledge spaces, their documents, the documents' chunks and the jobs that index them.
  std::shared_ptr<app::KnowledgeSpaceRepo> knowledge_spaces;
  std::shared_ptr<app::DocumentRepo> documents;
  std::shared_ptr<app::DocumentChunkRepo> document_chunks;
  std::shared_ptr<app::EmbeddingJobRepo> embedding_jobs;
  // What deleted spaces and documents still leave behind (vector points, chunk rows, bytes).
  std::shared_ptr<app::KnowledgeCleanupRepo> knowledge_cleanup;
  // The chat pipeline's policy, routing and money reads in one round trip.
  std::shared_ptr<app::ChatReadBatch> chat_reads;
};

// The handles API-key administration takes from the state.
struct ApiKeyAdminDeps {
  std::shared_ptr<app::ApiKeyRepo> api_keys;
  std::shared_ptr<app::AuditLogRepo> audit_sink;
  std::shared_ptr<const app::PasswordHasher> api_key_hasher;
  std::shared_ptr<const app::Clock> clock;
};

ApiKeyAdminDeps api_key_admin_deps(const AppState& state);

}  // namespace kestro::api
