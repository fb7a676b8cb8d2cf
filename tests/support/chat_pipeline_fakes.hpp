/*
 * Wires the chat-completions pipeline to shared fakes kept as public fields, so a test can script
 * them before run() and inspect them afterwards. The constructor completes the key, seeds the
 * catalog and cap through add_org, points every dependency in deps at its fake and fills in the
 * input. answer_with queues the provider reply that run() then consumes. The admission store is
 * built over the same idempotency store and rate limiter, and the cap and budget checks read usage
 * from a repo kept apart from the one bookings go to. store_key, request_hash and completed_with
 * read back what the pipeline left in the idempotency store for this input.
 */
#pragma once

// The chat pipeline with every port a fake: one organization with a priced cloud model ("m", 3
// and 15 USD per million input and output tokens) behind an active provider and credential, an
// active monthly cap of one dollar, and a key allowed every mode. The input is "hola" from the
// user in mode cloud under the Idempotency-Key "k".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "application/usecases/chat/chat_admission.hpp"
#include "application/usecases/chat/chat_completions.hpp"
#include "infra/cache/in_process_cap_ledger.hpp"
#include "support/fakes/fake_budget_repo.hpp"
#include "support/fakes/fake_chat_admission_store.hpp"
#include "support/fakes/fake_chat_scope_gate.hpp"
#include "support/fakes/fake_circuit_breaker.hpp"
#include "support/fakes/fake_clock.hpp"
#include "support/fakes/fake_financial_accounting_repo.hpp"
#include "support/fakes/fake_financial_cap_repo.hpp"
#include "support/fakes/fake_idempotency_store.hpp"
#include "support/fakes/fake_model_preferences_repo.hpp"
#include "support/fakes/fake_model_repo.hpp"
#include "support/fakes/fake_provider_client_factory.hpp"
#include "support/fakes/fake_provider_credential_repo.hpp"
#include "support/fakes/fake_provider_repo.hpp"
#include "support/fakes/fake_rate_limiter.hpp"
#include "support/fakes/fake_request_log_repo.hpp"
#include "support/fakes/fake_secret_provider.hpp"
#include "support/fakes/fake_security_event_repo.hpp"
#include "support/fakes/fake_security_policy_repo.hpp"
#include "support/run_blocking.hpp"

namespace kestro::testing_support {

struct ChatPipelineFakes {
  static constexpr std::string_view kRequestId = "req-corr-1";
  static constexpr std::string_view kIdempotencyKey = "k";

  // org and owner are declared before key and input because default member initializers run in
  // declaration order, so both already hold their ids when key and input read them.
  domain::OrgId org = domain::OrgId::new_id();
  domain::UserId owner = domain::UserId::new_id();
  std::shared_ptr<domain::ApiKey> key = std::make_shared<domain::ApiKey>(domain::ApiKey{
      .id = domain::ApiKeyId::new_id(), .organization_id = org, .owner_user_id = owner});
  std::shared_ptr<FakeChatScopeGate> scope = std::make_shared<FakeChatScopeGate>();
  std::shared_ptr<FakeSecurityPolicyRepo> policies = std::make_shared<FakeSecurityPolicyRepo>();
  std::shared_ptr<FakeSecurityEventRepo> events = std::make_shared<FakeSecurityEventRepo>();
  std::shared_ptr<FakeModelPreferencesRepo> preferences =
      std::make_shared<FakeModelPreferencesRepo>();
  std::shared_ptr<FakeModelRepo> models = std::make_shared<FakeModelRepo>();
  std::shared_ptr<FakeProviderRepo> providers = std::make_shared<FakeProviderRepo>();
  std::shared_ptr<FakeProviderCredentialRepo> credentials =
      std::make_shared<FakeProviderCredentialRepo>();
  std::shared_ptr<FakeCircuitBreaker> breaker = std::make_shared<FakeCircuitBreaker>();
  std::shared_ptr<FakeSecretProvider> secrets = std::make_shared<FakeSecretProvider>();
  std::shared_ptr<FakeProviderClientFactory> clients =
      std::make_shared<FakeProviderClientFactory>();
  std::shared_ptr<FakeFinancialCapRepo> caps = std::make_shared<FakeFinancialCapRepo>();
  std::shared_ptr<FakeFinancialAccountingRepo> accounting =
      std::make_shared<FakeFinancialAccountingRepo>();
  // Usage rows read by the money check, apart from the bookings so a booking can fail alone.
  std::shared_ptr<FakeFinancialAccountingRepo> usage_reads =
      std::make_shared<FakeFinancialAccountingRepo>();
  std::shared_ptr<FakeBudgetRepo> budgets = std::make_shared<FakeBudgetRepo>();
  std::shared_ptr<infra::InProcessCapLedger> ledger =
      std::make_shared<infra::InProcessCapLedger>();
  std::shared_ptr<FakeRateLimiter> limiter = std::make_shared<FakeRateLimiter>();
  std::shared_ptr<FakeRequestLogRepo> logs = std::make_shared<FakeRequestLogRepo>();
  std::shared_ptr<FakeIdempotencyStore> store = std::make_shared<FakeIdempotencyStore>();
  // Must stay declared after store and limiter, which it is built over; claims made through
  // admission and reads made through deps.idempotency then see the same entries.
  std::shared_ptr<FakeChatAdmissionStore> admission =
      std::make_shared<FakeChatAdmissionStore>(store, limiter);
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(
      domain::Timestamp{std::chrono::sys_days(std::chrono::year{2026} / 5 / 2)});
  app::ChatCompletionsDeps deps;
  // The caller's scope list starts empty here because key->scopes is not set until the constructor
  // body, which replaces it.
  app::ChatCompletionsInput input{
      .request_id = std::string(kRequestId),
      .caller = app::ChatCaller{key->id, org, owner,
                                std::make_shared<const std::vector<std::string>>(), key},
      .idempotency_key_header = std::string(kIdempotencyKey),
      .end_user_id_header = std::nullopt,
      .body = {}};

  // Scopes and modes must be set before the input copies the scopes near the end of this body; the
  // copy is a snapshot, so changing key->scopes later leaves the caller unchanged.
  ChatPipelineFakes() {
    key->scopes = {"chat:write"};
    key->allowed_modes = {domain::RoutingMode::Local, domain::RoutingMode::Cloud,
                          domain::RoutingMode::Auto};
    add_org(org, owner);

    deps.scope_gate = scope;
    deps.security_policies = policies;
    deps.security_events = events;
    deps.clock = clock;
    deps.admission = admission;
    deps.idempotency = store;
    deps.claim_timing.renew_every = std::chrono::milliseconds(0);  // no renewal task here
    deps.model_preferences = preferences;
    deps.models = models;
    deps.providers = providers;
    deps.credentials = credentials;
    deps.breaker = breaker;
    deps.secrets = secrets;
    deps.clients = clients;
    deps.caps = caps;
    // The cap and the budget both read usage_reads, so one usage row seeded there counts against
    // both checks, while bookings land only in accounting.
    deps.cap_usage = usage_reads;
    deps.budgets = budgets;
    deps.budget_usage = usage_reads;
    deps.cap_ledger = ledger;
    deps.accounting = accounting;
    deps.request_logs = logs;
    // Every stage error logs the same code, so a test can tell stages apart only by other fields.
    deps.log_code = [](const app::ChatStageError&) { return std::string_view("CODE"); };

    input.caller.scopes = std::make_shared<const std::vector<std::string>>(key->scopes);
    input.body.mode = domain::RoutingMode::Cloud;
    input.body.messages.push_back(
        app::ChatMessageInput{domain::MessageRole::User, std::string("hola")});
  }

  // The catalog and cap described above, for `organization`.
  void add_org(const domain::OrgId& organization, const domain::UserId& creator) {
    domain::Provider p{.id = domain::ProviderId::new_id(), .organization_id = organization};
    p.name = "p";
    providers->add(p);
    domain::ProviderCredential c{
        .id = domain::CredentialId::new_id(), .organization_id = organization, .provider_id = p.id};
    c.crypto_purpose = "byok_credentials";
    // Sealed by the same fake provider the pipeline is given, so the credential can be opened
    // again during a run.
    c.secret_envelope =
        *secrets->seal(app::SecretPurpose::ByokCredentials, app::SecretBytes::copy_of("k"));
    credentials->add(std::move(c));
    domain::Model m{
        .id = domain::ModelId::new_id(), .organization_id = organization, .provider_id = p.id};
    m.external_name = "m";
    m.max_output_tokens = 10;
    // Three USD per million tokens is three micro-USD per token, so 100 input and 20 output tokens
    // come to 100 × 3 + 20 × 15 = 600 micro-USD, well under the cap below.
    m.metadata_json = R"({"input_usd_per_1m_tokens":3,"output_usd_per_1m_tokens":15})";
    models->add(std::move(m));
    // 1'000'000 micro-USD is the one-dollar monthly cap.
    caps->add(domain::FinancialCap{.id = domain::FinancialCapId::new_id(),
                                   .organization_id = organization,
                                   .usd_limit = domain::UsdAmount::from_micros(1'000'000),
                                   .period = domain::BudgetPeriod::Month,
                                   .created_by = creator,
                                   .updated_by = creator});
  }

  // The provider's next plain answer: one choice, with its usage.
  void answer_with(std::string content, std::uint32_t prompt, std::uint32_t completion) {
    app::ProviderChatResponse r;
    r.model = "m";
    r.choices.push_back(app::ProviderChoice{0, domain::MessageRole::Assistant, std::move(content),
                                            app::FinishReason::Stop});
    // The total is always prompt plus completion; for example, answer_with("x", 7, 3) reports 10.
    r.usage = app::ProviderUsage{prompt, completion, prompt + completion, false};
    clients->chat->push_response(std::move(r));
  }

  // The pipeline on a copy of the input.
  app::ChatCompletionsResult run() { return run_blocking(app::chat_completions(deps, input)); }

  // Built by the same function the pipeline uses, so it addresses the entry that a run under
  // kIdempotencyKey wrote.
  std::string store_key() const {
    return app::chat_idempotency_store_key(key->id, kIdempotencyKey);
  }
  // Hashes the current body, so editing input.body after a run yields a hash that no longer
  // matches the stored one.
  std::string request_hash() const { return app::chat_request_hash(input.body); }
  // The final status the entry was completed with; nullopt while claimed or once gone.
  std::optional<std::uint16_t> completed_with() const {
    auto e = store->entry(store_key());
    // A missing entry and one that is still only claimed both give nullopt.
    if (!e || !e->completed) return std::nullopt;
    return e->completion.http_status;
  }
};

}  // namespace kestro::testing_support
