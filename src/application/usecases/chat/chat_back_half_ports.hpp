#pragma once

// The ports stages 6 to 17 of the chat pipeline use, all shared with the application state.

#include <functional>
#include <memory>
#include <string_view>

#include "application/usecases/chat/chat_stage_error.hpp"

namespace kestro::app {

class BudgetRepo;
class BudgetUsageRepo;
class CapLedger;
class ChatReadBatch;
class ChatAdmissionStore;
class CircuitBreaker;
class ConversationMessageRepo;
class ConversationRepo;
class FinancialAccountingRepo;
class FinancialCapRepo;
class FinancialCapUsageRepo;
class ModelPreferencesRepo;
class ModelRepo;
class ProviderClientFactory;
class ProviderCredentialRepo;
class ProviderRepo;
class RateLimiter;
class RequestLogRepo;
class SecretProvider;

struct ChatBackHalfPorts {
  std::shared_ptr<ModelPreferencesRepo> model_preferences;
  std::shared_ptr<ModelRepo> models;
  std::shared_ptr<ProviderRepo> providers;
  std::shared_ptr<ProviderCredentialRepo> credentials;
  std::shared_ptr<CircuitBreaker> breaker;
  std::shared_ptr<const SecretProvider> secrets;
  std::shared_ptr<const ProviderClientFactory> clients;
  std::shared_ptr<FinancialCapRepo> caps;
  std::shared_ptr<FinancialCapUsageRepo> cap_usage;
  std::shared_ptr<BudgetRepo> budgets;
  std::shared_ptr<BudgetUsageRepo> budget_usage;
  std::shared_ptr<CapLedger> cap_ledger;
  std::shared_ptr<RateLimiter> rate_limiter;
  std::shared_ptr<FinancialAccountingRepo> accounting;
  std::shared_ptr<RequestLogRepo> request_logs;
  // When set, the idempotency claim and the rate-limit hit go to the store in one call.
  std::shared_ptr<ChatAdmissionStore> admission;
  // The code a request log records for a refusal (the API's code of its answer); the codes
  // live with the answers.
  std::function<std::string_view(const ChatStageError&)> log_code;
  // A request naming a conversation is checked against it and its turn stored there; without them
  // no conversation can be found.
  std::shared_ptr<ConversationRepo> conversations;
  std::shared_ptr<ConversationMessageRepo> conversation_messages;
  // When set, the policy, routing and money rows are read together in one round trip.
  std::shared_ptr<ChatReadBatch> reads;
};

}  // namespace kestro::app
