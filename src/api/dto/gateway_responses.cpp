/*
 * Turns application results into the gateway's stream events and answer ids. Each public event
 * function builds its DTO and hands it to the local event helper, which writes it as JSON and
 * wraps it as one server-sent event under a fixed name. encode_stream_event branches on the kind
 * of provider event and also records the latest usage for the caller. The error-event functions
 * pair a code with either the provider's own message or a fixed user-facing message.
 */
#include "api/dto/gateway_responses.hpp"

#include <utility>

#include "api/http_errors.hpp"
#include "api/json/body.hpp"
#include "api/json/sse.hpp"

namespace kestro::api {
namespace gateway_responses_local {
namespace {

constexpr std::string_view kCompletionIdPrefix = "chatcmpl_";
constexpr std::string_view kMsgMaxCostExceeded =
    "El costo real de la request excedió max_cost_usd.";
constexpr std::string_view kMsgUsageAccountingFailed =
    "No se pudo registrar el uso y costo de la request.";
constexpr std::string_view kMsgIdempotencyUnavailable = "Idempotencia no disponible.";
constexpr std::string_view kMsgOutputBlocked = "La política LLM bloqueó la salida del modelo.";

// Event data holds no timestamp, so writing cannot fail.
template <typename T>
std::string event(std::string_view name, const T& data) {
  return json::sse_event(name, *json::to_json(data));
}

}  // namespace
}  // namespace gateway_responses_local

std::string completion_id(const std::optional<std::string>& provider_id,
                          std::string_view request_id) {
  // A provider id is returned as given; with none and request id "abc", the result is
  // "chatcmpl_abc".
  if (provider_id) return *provider_id;
  std::string id(gateway_responses_local::kCompletionIdPrefix);
  id += request_id;
  return id;
}

std::string message_delta_event(const MessageDeltaEventDto& data) {
  return gateway_responses_local::event("message.delta", data);
}

std::string message_completed_event(const MessageCompletedEventDto& data) {
  return gateway_responses_local::event("message.completed", data);
}

std::string usage_completed_event(const ChatUsageDto& data) {
  return gateway_responses_local::event("usage.completed", data);
}

std::string stream_error_event(std::string_view code, std::string_view message) {
  return gateway_responses_local::event(
      "error", StreamErrorEventDto{std::string(code), std::string(message)});
}

namespace gateway_responses_local {
namespace {

// A one-to-one mapping from the application's reason to the answer's word. The switch covers each
// enumerator, and any value outside them is treated as impossible.
FinishReason finish_reason_dto(app::FinishReason reason) {
  switch (reason) {
    case app::FinishReason::Stop: return FinishReason::Stop;
    case app::FinishReason::Length: return FinishReason::Length;
    case app::FinishReason::ContentFilter: return FinishReason::ContentFilter;
    case app::FinishReason::ToolCalls: return FinishReason::ToolCalls;
    case app::FinishReason::Other: return FinishReason::Other;
  }
  std::unreachable();
}

}  // namespace
}  // namespace gateway_responses_local

std::string encode_stream_event(const app::ChatStreamEvent& event,
                                std::optional<ChatUsageDto>& last_usage) {
  // Delta and finish events are checked first; any other event is read as ProviderUsage through
  // std::get.
  if (const auto* delta = std::get_if<app::StreamDelta>(&event)) {
    return message_delta_event(MessageDeltaEventDto{delta->index, delta->content, delta->role});
  }
  if (const auto* finish = std::get_if<app::StreamFinish>(&event)) {
    MessageCompletedEventDto data{finish->index, std::nullopt};
    if (finish->finish_reason)
      data.finish_reason = gateway_responses_local::finish_reason_dto(*finish->finish_reason);
    return message_completed_event(data);
  }
  const auto& usage = std::get<app::ProviderUsage>(event);
  // Each usage event overwrites last_usage, so after the stream the caller holds only the most
  // recent report; the event is written from that stored copy.
  last_usage = ChatUsageDto{usage.prompt_tokens, usage.completion_tokens, usage.total_tokens,
                            usage.estimated};
  return usage_completed_event(*last_usage);
}

std::string_view provider_failure_code(app::ProviderErrorKind kind) {
  using Kind = app::ProviderErrorKind;
  // BadRequest and InvalidResponse share the bad-request code; StreamInterrupted and Cancelled
  // share the stream-interrupted code. Every other kind has its own code.
  switch (kind) {
    case Kind::AuthFailed:
      return codes::kProviderAuthFailed;
    case Kind::RateLimited:
      return codes::kProviderRateLimited;
    case Kind::Timeout:
      return codes::kProviderTimeout;
    case Kind::Unavailable:
      return codes::kProviderUnavailable;
    case Kind::CircuitOpen:
      return codes::kProviderCircuitOpen;
    case Kind::BadRequest:
    case Kind::InvalidResponse:
      return codes::kProviderBadRequest;
    case Kind::ModelUnavailable:
      return codes::kModelUnavailable;
    case Kind::StreamInterrupted:
    case Kind::Cancelled:
      return codes::kStreamInterrupted;
  }
  std::unreachable();
}

std::string provider_failure_event(const app::ProviderError& error) {
  // The provider's message is forwarded unchanged beside the mapped code.
  return stream_error_event(provider_failure_code(error.kind), error.message);
}

std::string max_cost_exceeded_event() {
  return stream_error_event(codes::kMaxCostExceeded, gateway_responses_local::kMsgMaxCostExceeded);
}

std::string usage_accounting_failed_event() {
  return stream_error_event(codes::kUsageAccountingFailed,
                            gateway_responses_local::kMsgUsageAccountingFailed);
}

// Uses the general service-unavailable code rather than a code of its own.
std::string idempotency_unavailable_event() {
  return stream_error_event(codes::kServiceUnavailable,
                            gateway_responses_local::kMsgIdempotencyUnavailable);
}

// The code comes from the caller's policy result; only the message is fixed here.
std::string output_blocked_event(std::string_view policy_code) {
  return stream_error_event(policy_code, gateway_responses_local::kMsgOutputBlocked);
}

}  // namespace kestro::api
