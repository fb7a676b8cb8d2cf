/*
 * Decides whether a charged request may go ahead under the organization's cap and budgets, and
 * later turns that decision into the windows to charge. `enforce_financial_limits` builds a
 * FinancialClearance holding the cap, the ledger ticket and every applicable budget, and
 * `charge_targets` reads the same clearance at accounting time. `chat_input_characters` measures
 * the input that the cost estimate is based on. Repository failures become FinancialBackend errors
 * that carry the error's display text.
 */
#include "application/usecases/chat/chat_money.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "application/ports/budget_repo.hpp"
#include "application/ports/financial_cap_repo.hpp"
#include "application/usecases/chat/model_pricing.hpp"

namespace kestro::app {
namespace chat_money_local {
namespace {

using Kind = ChatStageError::Kind;

ChatStageError backend(const RepositoryError& e) {
  return ChatStageError::backend(Kind::FinancialBackend, e.display());
}

domain::Timestamp at(std::chrono::sys_days day) { return domain::Timestamp(day); }

// The window start in whole seconds since the epoch, which keys the ledger's window together with
// the cap id.
std::int64_t epoch_seconds(std::chrono::sys_days day) {
  return std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch()).count();
}

}  // namespace
}  // namespace chat_money_local

Awaitable<std::expected<FinancialClearance, ChatStageError>> enforce_financial_limits(
    ChatFinancialPorts ports, domain::BudgetRequestScope scope, domain::ModelLocality locality,
    std::uint64_t estimate, domain::Timestamp now) {
  FinancialClearance clearance;
  // Local models are neither checked nor charged: the clearance returns with `charged` false and
  // with no cap or budgets.
  if (locality == domain::ModelLocality::Local) co_return clearance;
  clearance.charged = true;

  auto cap = co_await ports.caps.find_active(scope.organization_id);
  if (!cap) co_return std::unexpected(chat_money_local::backend(cap.error()));
  // An organization with no active cap cannot run a charged request.
  if (!*cap)
    co_return std::unexpected(ChatStageError::of(ChatStageError::Kind::FinancialCapRequired));
  const domain::BudgetWindow window = (*cap)->period.window(now);
  // The ticket opens before the read, so a charge committed after the read still counts.
  CapTicket ticket = ports.ledger.open(
      CapWindowKey{(*cap)->id.str(), chat_money_local::epoch_seconds(window.start)});
  auto usage = co_await ports.cap_usage.find((*cap)->id, chat_money_local::at(window.start));
  if (!usage) co_return std::unexpected(chat_money_local::backend(usage.error()));
  const std::uint64_t limit = (*cap)->usd_limit.micros();
  const std::uint64_t used = *usage ? (*usage)->used_usd.micros() : 0;
  // Refused when a usage row already reaches the limit, or when the ledger will not hold the
  // estimate on top of `used`. Example: with a limit and usage both of 10,000,000 the request is
  // refused at once; with no usage row, `used` is 0 and only the hold decides.
  if ((*usage && used >= limit) || !ports.ledger.hold(ticket, limit, used, estimate)) {
    co_return std::unexpected(ChatStageError::of(ChatStageError::Kind::InstanceCapExceeded));
  }

  auto budgets = co_await ports.budgets.list_active(scope.organization_id);
  if (!budgets) co_return std::unexpected(chat_money_local::backend(budgets.error()));
  // Every applicable budget is kept, alert and track-only ones included, so all are charged later
  // even though only enforcing ones can refuse.
  for (const domain::Budget* budget : domain::applicable_budgets(*budgets, scope)) {
    clearance.budgets.push_back(*budget);
  }
  for (const domain::Budget& budget : clearance.budgets) {
    if (budget.enforcement == domain::BudgetEnforcement::Alert ||
        budget.enforcement == domain::BudgetEnforcement::TrackOnly) {
      continue;
    }
    const domain::BudgetWindow bw = budget.period.window(now);
    auto row = co_await ports.budget_usage.find(budget.id, chat_money_local::at(bw.start));
    if (!row) co_return std::unexpected(chat_money_local::backend(row.error()));
    // A budget refuses only when its window's row already reaches its limit; the estimate is not
    // added, and a missing row passes.
    if (!*row || (*row)->used_usd < budget.usd_limit) continue;
    co_return std::unexpected(
        ChatStageError::of(budget.is_tier_budget() ? ChatStageError::Kind::TierBudgetExceeded
                                                   : ChatStageError::Kind::BudgetExceeded));
  }
  // The cap and the ticket go into the clearance only after every budget has passed.
  clearance.cap = std::move(*cap);
  clearance.ticket = std::move(ticket);
  co_return clearance;
}

// Plain text counts its characters; content parts count the bytes of each part's compact JSON, so
// the part {"type":"text","text":"hi"} adds 27 where the plain string "hi" adds 2. Parts that fail
// to parse or are not an array add nothing.
std::uint64_t chat_input_characters(const std::vector<ChatMessageInput>& messages) {
  std::uint64_t n = 0;
  for (const auto& m : messages) {
    if (const auto* text = std::get_if<std::string>(&m.content)) {
      n += count_characters(*text);
      continue;
    }
    boost::system::error_code ec;
    const auto parts = boost::json::parse(std::get<ChatContentParts>(m.content).json, ec);
    if (ec || !parts.is_array()) continue;
    for (const auto& part : parts.get_array()) n += boost::json::serialize(part).size();
  }
  return n;
}

std::optional<ChargeTargets> charge_targets(const FinancialClearance& clearance,
                                            domain::Timestamp accounting_time) {
  // A local request gets no targets at all.
  if (!clearance.charged) return std::nullopt;
  ChargeTargets targets;
  if (clearance.cap) {
    // Windows are computed at accounting time rather than at the check, so a request that crosses
    // a period boundary is charged to the window it is accounted in.
    const auto w = clearance.cap->period.window(accounting_time);
    targets.cap = CapCharge{clearance.cap->id, chat_money_local::at(w.start),
                            chat_money_local::at(w.end)};
  }
  for (const domain::Budget& budget : clearance.budgets) {
    const auto w = budget.period.window(accounting_time);
    targets.budgets.push_back(BudgetCharge{budget.id, chat_money_local::at(w.start),
                                           chat_money_local::at(w.end)});
  }
  return targets;
}

}  // namespace kestro::app
