#pragma once

// The rows a chat completion reads before the provider call (security policy, routing catalog,
// cap and budgets with their usage), read together in one round trip. PgChatReadBatch sends them
// as one pipeline; the chat pipeline answers its policy, routing and money questions from them.

#include <expected>
#include <optional>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/budget_repo.hpp"
#include "application/ports/financial_accounting_repo.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/budget.hpp"
#include "domain/ids.hpp"
#include "domain/model.hpp"
#include "domain/provider.hpp"
#include "domain/security_policy.hpp"
#include "domain/time.hpp"

namespace kestro::app {

struct ChatReadQuery {
  domain::OrgId organization_id;
  // Window starts whose usage rows are read, for the active cap and every active budget.
  std::vector<domain::Timestamp> window_starts;
};

struct ChatReadRows {
  std::optional<domain::SecurityPolicy> policy;  // nullopt: none stored yet
  std::optional<domain::ModelPreferences> preferences;
  std::vector<domain::Model> models;                    // active and not deleted
  std::vector<domain::Provider> providers;              // not deleted
  std::vector<domain::ProviderCredential> credentials;  // not deleted
  std::optional<domain::FinancialCap> cap;              // the active one
  std::vector<FinancialCapUsage> cap_usage;             // of the active cap, at the starts asked
  std::vector<domain::Budget> budgets;                  // active, descending id
  std::vector<BudgetUsage> budget_usage;                // of active budgets, at the starts asked
  // A list reached the adapter's row limit and was cut: the lists are not the whole catalog.
  bool truncated = false;
};

class ChatReadBatch {
 public:
  using ReadResult = std::expected<ChatReadRows, RepositoryError>;

  virtual ~ChatReadBatch() = default;

  // Every row above for the organization, in one round trip. Reads only. Any failure fails all.
  virtual Awaitable<ReadResult> read(ChatReadQuery query) = 0;
};

}  // namespace kestro::app
