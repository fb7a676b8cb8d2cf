#pragma once

// The reading stage of a chat completion: the security policy, the routing catalog and the money
// rows (cap, budgets, their usage) read together in one round trip before the policy is needed.
// The snapshot then answers the policy, routing and money stages through their usual ports, so
// those stages run unchanged; whatever it did not read (another organization, a window it was
// not asked for, any write) goes to the live repositories.

#include <memory>

#include "application/ports/async.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::app {

class BudgetRepo;
class BudgetUsageRepo;
class CapLedger;
class FinancialCapRepo;
class FinancialCapUsageRepo;
class ModelPreferencesRepo;
class ModelRepo;
class ProviderCredentialRepo;
class ProviderRepo;
class SecurityPolicyRepo;
struct ChatCompletionsDeps;

class ChatReadSnapshot {
 public:
  struct Impl;
  explicit ChatReadSnapshot(std::unique_ptr<Impl> impl);
  ~ChatReadSnapshot();
  ChatReadSnapshot(const ChatReadSnapshot&) = delete;
  ChatReadSnapshot& operator=(const ChatReadSnapshot&) = delete;

  SecurityPolicyRepo& policies();
  ModelPreferencesRepo& preferences();
  ModelRepo& models();
  ProviderRepo& providers();
  ProviderCredentialRepo& credentials();
  FinancialCapRepo& caps();
  FinancialCapUsageRepo& cap_usage();
  BudgetRepo& budgets();
  BudgetUsageRepo& budget_usage();
  // The cap ledger, opening the first ticket from a mark taken before the read: a charge
  // committed while the rows were on their way still counts.
  CapLedger& ledger();

 private:
  std::unique_ptr<Impl> impl_;
};

// The organization's rows at the clock's now, or nullptr when the server has no batch reader, the read
// failed or a list was cut; the stages then read through the live repositories as they would
// without it (and report their own failures at their own stage).
Awaitable<std::shared_ptr<ChatReadSnapshot>> read_chat_rows(const ChatCompletionsDeps& deps,
                                                            domain::OrgId organization_id);

}  // namespace kestro::app
