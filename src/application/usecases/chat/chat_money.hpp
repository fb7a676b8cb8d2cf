#pragma once

// Money of a chat request on a cloud model: the check before the provider call (active cap, the
// cap window's usage plus what this process already promised, blocking budgets) and the charge
// targets for the booking after it. Local models skip both.

#include <expected>
#include <optional>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/cap_ledger.hpp"
#include "application/ports/financial_accounting_repo.hpp"
#include "application/usecases/chat/chat_request_context.hpp"
#include "application/usecases/chat/chat_stage_error.hpp"
#include "domain/budget.hpp"
#include "domain/enums.hpp"
#include "domain/time.hpp"

namespace kestro::app {

class FinancialCapRepo;
class FinancialCapUsageRepo;
class BudgetRepo;
class BudgetUsageRepo;

struct ChatFinancialPorts {
  FinancialCapRepo& caps;
  FinancialCapUsageRepo& cap_usage;
  BudgetRepo& budgets;
  BudgetUsageRepo& budget_usage;
  CapLedger& ledger;
};

// What the check found, kept for the charge: the cap and the applicable budgets (their windows
// are taken again at accounting time), and the ticket holding the estimate against the cap.
struct FinancialClearance {
  bool charged = false;  // false for a local model: nothing is booked against money
  std::optional<domain::FinancialCap> cap{};
  std::vector<domain::Budget> budgets{};
  std::optional<CapTicket> ticket{};
};

// What the estimate of a request counts: the characters of its text messages, and for content
// parts the bytes of each element's compact JSON.
std::uint64_t chat_input_characters(const std::vector<ChatMessageInput>& messages);

// The check of a request with `estimate` micro-dollars at `now`; refusals FinancialCapRequired,
// InstanceCapExceeded, TierBudgetExceeded, BudgetExceeded, FinancialBackend.
Awaitable<std::expected<FinancialClearance, ChatStageError>> enforce_financial_limits(
    ChatFinancialPorts ports, domain::BudgetRequestScope scope, domain::ModelLocality locality,
    std::uint64_t estimate, domain::Timestamp now);

// Where the charge goes at `accounting_time`; nullopt for a request that is not charged.
std::optional<ChargeTargets> charge_targets(const FinancialClearance& clearance,
                                            domain::Timestamp accounting_time);

}  // namespace kestro::app
