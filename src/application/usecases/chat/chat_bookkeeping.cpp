#include "application/usecases/chat/chat_bookkeeping.hpp"

#include <array>
#include <boost/asio/awaitable.hpp>
#include <string_view>
#include <utility>

#include "application/ports/clock.hpp"
#include "application/ports/request_log_repo.hpp"
#include "application/usecases/chat/model_pricing.hpp"
#include "logging/log.hpp"

namespace kestro::app {
namespace chat_bookkeeping_local {
namespace {

using Kind = ChatStageError::Kind;

constexpr int kBookingAttempts = 3;

NewRequestLog request_log(const ChatRequestIdentity& identity, const ChatRoute& route,
                          domain::RequestLogStatus status, std::uint16_t http_status,
                          std::optional<std::string> error_code,
                          const std::optional<ProviderUsage>& usage, const ChatCallTiming& timing,
                          domain::Timestamp finished_at) {
  NewRequestLog log{.request_id = identity.request_id, .organization_id = identity.organization_id};
  log.api_key_id = identity.api_key_id;
  log.status = status;
  log.http_status = http_status;
  log.error_code = std::move(error_code);
  log.requested_mode = identity.requested_mode;
  log.selected_provider_id = route.provider.id;
  log.selected_model_id = route.model.id;
  log.model = route.model.external_name;
  log.route_decision_json = route.route_decision_json;
  log.end_user_id = identity.end_user_id;
  if (usage) {
    log.tokens_input = usage->prompt_tokens;
    log.tokens_output = usage->completion_tokens;
  }
  log.latency_ms = latency_ms(std::chrono::steady_clock::now() - timing.started_instant);
  log.started_at = timing.started_at;
  log.finished_at = finished_at;
  return log;
}

}  // namespace
}  // namespace chat_bookkeeping_local

std::uint32_t latency_ms(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms > 4'294'967'295LL ? 4'294'967'295u : static_cast<std::uint32_t>(ms);
}

bool is_transient_repository_failure(const RepositoryError& error) {
  if (error.kind != RepositoryError::Kind::Backend) return false;
  constexpr std::array<std::string_view, 7> kTransient{
      "io error",
      "tls error",
      "protocol error",
      "pool timeout",
      "db error sqlstate=40001",  // serialization failure
      "db error sqlstate=40P01",  // deadlock
      "db error sqlstate=08",     // connection exceptions, by class
  };
  for (std::string_view t : kTransient) {
    if (error.detail.starts_with(t)) return true;
  }
  return false;
}

Awaitable<void> log_provider_failure(ChatBookkeepingPorts ports, ChatRequestIdentity identity,
                                     const ChatRoute& route, ChatCallTiming timing,
                                     std::string error_code) {
  NewRequestLog log = chat_bookkeeping_local::request_log(
      identity, route, domain::RequestLogStatus::Error, 502, std::move(error_code), std::nullopt,
      timing, ports.clock.now());
  auto inserted = co_await ports.request_logs.insert(std::move(log));
  if (!inserted) {
    logging::error("chat.request_log",
                   "fallo al registrar request_log de chat requerido para accounting",
                   {{"reason", inserted.error().display()}});
  }
}

Awaitable<void> log_chat_request(ChatBookkeepingPorts ports, ChatRequestIdentity identity,
                                 const ChatRoute& route, ChatCallTiming timing,
                                 std::uint16_t http_status, std::string error_code) {
  NewRequestLog log = chat_bookkeeping_local::request_log(
      identity, route, domain::RequestLogStatus::Error, http_status, std::move(error_code),
      std::nullopt, timing, ports.clock.now());
  auto inserted = co_await ports.request_logs.insert(std::move(log));
  if (!inserted) {
    logging::error("chat.request_log",
                   "fallo al registrar request_log de chat requerido para accounting",
                   {{"reason", inserted.error().display()}});
  }
}

Awaitable<std::expected<BookedChat, ChatStageError>> book_chat_request(
    ChatBookkeepingPorts ports, ChatRequestIdentity identity, const ChatRoute& route,
    std::optional<ProviderUsage> usage, ChatCallTiming timing, std::uint16_t http_status,
    std::optional<std::string> error_code, FinancialClearance& clearance) {
  const domain::RequestLogId log_id = domain::RequestLogId::new_id();
  const ChatCost cost = actual_chat_cost(usage, route.model);
  const auto status = http_status == 200 && !error_code ? domain::RequestLogStatus::Success
                                                        : domain::RequestLogStatus::Error;
  RepositoryError last_error;
  for (int attempt = 1; attempt <= chat_bookkeeping_local::kBookingAttempts; ++attempt) {
    const domain::Timestamp now = ports.clock.now();
    RequestBooking booking{
        .request_log_id = log_id,
        .log = chat_bookkeeping_local::request_log(identity, route, status, http_status, error_code,
                                                   usage, timing, now),
        .usage = NewUsageRecord{.organization_id = identity.organization_id, .request_id = log_id}};
    booking.usage.api_key_id = identity.api_key_id;
    booking.usage.model_id = route.model.id;
    booking.usage.provider_id = route.provider.id;
    booking.usage.tokens_input = usage ? usage->prompt_tokens.value_or(0) : 0;
    booking.usage.tokens_output = usage ? usage->completion_tokens.value_or(0) : 0;
    booking.usage.cost_usd = domain::UsdAmount::from_micros(cost.micros);
    booking.usage.cost_estimated = cost.estimated;
    booking.usage.occurred_at = now;
    booking.charge = charge_targets(clearance, now);
    auto booked = co_await ports.accounting.record_request(std::move(booking));
    if (booked) {
      // nullopt: an earlier attempt got through although its answer was lost.
      if (clearance.ticket) ports.ledger.commit(*clearance.ticket, cost.micros);
      BookedChat done{log_id, cost.micros};
      co_return done;
    }
    last_error = std::move(booked.error());
    if (!is_transient_repository_failure(last_error)) break;
  }
  // Unclear whether a last attempt committed: keep counting the cost against the cap.
  if (clearance.ticket) ports.ledger.commit(*clearance.ticket, cost.micros);
  logging::error("chat.financial_accounting", "falló el accounting financiero",
                 {{"request_id", identity.request_id},
                  {"reason", last_error.display()},
                  {"request_log_id", log_id.str()},
                  {"organization_id", identity.organization_id.str()},
                  {"api_key_id", identity.api_key_id.str()},
                  {"model", route.model.external_name},
                  {"tokens_input", usage ? usage->prompt_tokens : std::nullopt},
                  {"tokens_output", usage ? usage->completion_tokens : std::nullopt},
                  {"cost_micros", cost.micros}});
  co_return std::unexpected(ChatStageError::backend(
      ChatStageError::Kind::UsageAccountingFailed, last_error.display()));
}

}  // namespace kestro::app
