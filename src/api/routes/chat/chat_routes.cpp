/*
 * Serves POST /v1/chat/completions. The route lambda passes each request to serve_chat, which
 * builds the pipeline's deps from the shared state. The handler then takes the correlation id, the
 * authenticated API key, the Idempotency-Key and X-End-User-Id headers and the JSON body, turns
 * the body into the pipeline's record, and awaits app::chat_completions. A refusal goes through
 * chat_error_to_api_error, with stage failures passed on to chat_stage_errors. An outcome becomes
 * a 202 replay, a 200 JSON body with optional sources, or a server-sent event stream fed through
 * EventStreamSink. Scope checks call back into the API-key layer through ApiKeyScopeGate, which
 * holds the state.
 */
#include "api/routes/chat/chat_routes.hpp"

#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "api/json/any_value.hpp"
#include "api/middleware/api_key_auth.hpp"
#include "api/middleware/chat_rag_runtime.hpp"
#include "api/middleware/correlation_id.hpp"
#include "api/dto/gateway_responses.hpp"
#include "api/json/body.hpp"
#include "api/json/sse.hpp"
#include "application/usecases/chat/chat_streaming.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "api/routes/chat/chat_stage_errors.hpp"
#include "api/routes/v1.hpp"
#include "common/json_text.hpp"

namespace kestro::api {

namespace chat_routes_local {
namespace {

// The only path chat_router registers.
constexpr std::string_view kChatPath = "/v1/chat/completions";

// Guardrail block codes; guardrail_block_error pairs each one with a status and a message.
constexpr std::string_view kPiiPolicyBlocked = "PII_POLICY_BLOCKED";
constexpr std::string_view kOutputPolicyBlocked = "OUTPUT_POLICY_BLOCKED";
constexpr std::string_view kPromptInjectionBlocked = "PROMPT_INJECTION_BLOCKED";
constexpr std::string_view kContentPolicyBlocked = "CONTENT_POLICY_BLOCKED";
constexpr std::string_view kRagExfiltrationBlocked = "RAG_EXFILTRATION_BLOCKED";

// Messages for field-level refusals and policy blocks, handed to ApiError by
// chat_error_to_api_error and guardrail_block_error.
constexpr std::string_view kMsgIdempotencyKeyMissing =
    "Header Idempotency-Key requerido para chat completions.";
constexpr std::string_view kMsgIdempotencyKeyInvalid = "Header Idempotency-Key inválido.";
constexpr std::string_view kMsgEndUserIdInvalid = "Header X-End-User-Id inválido.";
constexpr std::string_view kMsgTierInvalid = "Tier inválido.";
constexpr std::string_view kMsgMaxCostInvalid =
    "max_cost_usd debe ser un número finito mayor o igual a cero.";
constexpr std::string_view kMsgKnowledgeSpaceMalformed =
    "knowledge_space_id no tiene el formato esperado (ks_<26 base32>).";
constexpr std::string_view kMsgPiiBlocked = "La política PII bloqueó la solicitud.";
constexpr std::string_view kMsgOutputBlocked = "La política LLM bloqueó la salida del modelo.";
constexpr std::string_view kMsgPromptInjectionBlocked =
    "La política de prompt injection bloqueó la solicitud.";
constexpr std::string_view kMsgContentBlocked = "La política de contenido bloqueó la solicitud.";
constexpr std::string_view kMsgRagBlocked = "La política RAG bloqueó un fragmento recuperado.";

// Builds a PolicyViolation error with neither param nor the last optional field set; the message
// is copied into a std::string, and the code is passed as given.
ApiError policy_block(std::uint16_t status, std::string_view code, std::string_view message) {
  return ApiError{status,       ApiErrorType::PolicyViolation, code, std::string(message),
                  std::nullopt, std::nullopt};
}

// Stage 1 through the API-key layer's scope check, which records its refusals.
class ApiKeyScopeGate final : public app::ChatScopeGate {
 public:
  // The state is held by shared pointer, so the gate stays usable for as long as the deps that own
  // it.
  explicit ApiKeyScopeGate(std::shared_ptr<const AppState> state) : state_(std::move(state)) {}

  // app::ChatScopeGate
  app::Awaitable<bool> require_scopes(const app::ChatCaller& caller, std::string request_id,
                                      std::string route_template,
                                      std::vector<std::string> required) override {
    // Rebuilds the API-key record that require_api_key_scope expects from the pipeline's caller
    // view; to_chat_caller does the reverse with the same five fields in the same order.
    const AuthenticatedApiKey key{caller.key_id, caller.organization_id, caller.owner_user_id,
                                  caller.scopes, caller.key};
    // The views point into `required`, which lives in this coroutine frame until the awaited check
    // has returned.
    std::vector<std::string_view> views(required.begin(), required.end());
    auto checked = co_await require_api_key_scope(*state_, std::move(request_id),
                                                  std::move(route_template), key,
                                                  std::move(views));
    // The pipeline learns only whether the check passed, not why it failed.
    co_return checked.has_value();
  }

 private:
  std::shared_ptr<const AppState> state_;
};

// Moves each field of the key into the caller, so the key is left hollow afterwards.
app::ChatCaller to_chat_caller(AuthenticatedApiKey key) {
  return {std::move(key.key_id), std::move(key.organization_id), std::move(key.owner_user_id),
          std::move(key.scopes), std::move(key.key)};
}

// Absent header gives nullopt, which stays distinct from a present but empty value; the copy owns
// its bytes independently of the request.
std::optional<std::string> header_copy(const HttpRequest& req, std::string_view name) {
  auto value = req.headers().get(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// One-to-one mapping of the pipeline's finish reasons onto the DTO's; std::unreachable covers a
// value outside the enum.
FinishReason finish_reason_of(app::FinishReason reason) {
  switch (reason) {
    case app::FinishReason::Stop: return FinishReason::Stop;
    case app::FinishReason::Length: return FinishReason::Length;
    case app::FinishReason::ContentFilter: return FinishReason::ContentFilter;
    case app::FinishReason::ToolCalls: return FinishReason::ToolCalls;
    case app::FinishReason::Other: return FinishReason::Other;
  }
  std::unreachable();
}

// The 200 body: the provider's choices after output screening and its usage as reported.
ChatCompletionResponseDto chat_completion_body(const app::ProviderChatResponse& response,
                                               domain::Timestamp created,
                                               const RequestCorrelationId& id) {
  ChatCompletionResponseDto body;
  // The completion id is derived from both the provider's id and this request's correlation id.
  body.id = completion_id(response.id, id.value);
  body.request_id = id.value;
  body.created = created;
  body.model = response.model;
  for (const auto& choice : response.choices) {
    ChatChoiceDto dto;
    dto.index = choice.index;
    dto.message.role = choice.role;
    // A choice with no content is sent with an empty string, not left unset.
    dto.message.content = choice.content.value_or(std::string());
    // finish_reason stays unset when the provider gave none for that choice.
    if (choice.finish_reason) dto.finish_reason = finish_reason_of(*choice.finish_reason);
    body.choices.push_back(std::move(dto));
  }
  // Usage is left out when the provider reported none; the `estimated` flag is passed through
  // unchanged.
  if (response.usage) {
    body.usage = ChatUsageDto{response.usage->prompt_tokens, response.usage->completion_tokens,
                              response.usage->total_tokens, response.usage->estimated};
  }
  return body;
}

// The stream's events as server-sent events on the response body.
class EventStreamSink final : public app::ChatStreamSink {
 public:
  // The writer is borrowed; produce_chat_stream keeps both the sink and the writer's owner alive
  // for the whole stream.
  explicit EventStreamSink(BodyWriter& writer) : writer_(writer) {}

  // app::ChatStreamSink
  app::Awaitable<bool> send(app::ChatStreamOutput item) override {
    if (gone_) co_return false;
    waiting_ += encode(item);
    co_return true;
  }
  // Sends everything buffered as one write. For example, three deltas followed by a flush produce
  // a single write holding three events. With nothing buffered, flush returns true without writing
  // unless the client is already gone. A failed write marks the client gone for good.
  app::Awaitable<bool> flush() override {
    if (gone_ || waiting_.empty()) co_return !gone_;
    std::string events;
    events.swap(waiting_);
    const bool sent = co_await writer_.write(std::move(events));
    gone_ = !sent;
    co_return sent;
  }

 private:
  // Dispatches on the variant alternative. Deltas, the finish and usage all pass last_usage_ to
  // encode_stream_event; a failure becomes an error event; every other alternative yields the done
  // event.
  std::string encode(const app::ChatStreamOutput& item) {
    if (const auto* delta = std::get_if<app::StreamDelta>(&item)) {
      return encode_stream_event(*delta, last_usage_);
    }
    if (const auto* finish = std::get_if<app::StreamFinish>(&item)) {
      return encode_stream_event(*finish, last_usage_);
    }
    if (const auto* usage = std::get_if<app::ProviderUsage>(&item)) {
      return encode_stream_event(*usage, last_usage_);
    }
    if (const auto* failure = std::get_if<app::StreamFailure>(&item)) return failure_event(*failure);
    return json::sse_done_event();
  }

  // An output block uses the code guardrail_block_error gives for the failed check, so a streamed
  // block carries the same code as a non-streamed one.
  static std::string failure_event(const app::StreamFailure& failure) {
    using Kind = app::StreamFailure::Kind;
    switch (failure.kind) {
      case Kind::Provider:
        return provider_failure_event(failure.provider);
      case Kind::UsageAccountingFailed:
        return usage_accounting_failed_event();
      case Kind::MaxCostExceeded:
        return max_cost_exceeded_event();
      case Kind::IdempotencyUnavailable:
        return idempotency_unavailable_event();
      case Kind::OutputBlocked:
        return output_blocked_event(guardrail_block_error(failure.check).code);
    }
    std::unreachable();
  }

  BodyWriter& writer_;
  std::string waiting_;  // events taken since the last flush
  bool gone_ = false;
  // Passed to every encode_stream_event call for deltas, finish and usage.
  std::optional<ChatUsageDto> last_usage_;
};

// The sink lives in this coroutine frame and is borrowed by the runner. The stream is shared, so
// the producer keeps it alive after answer_outcome has returned.
app::Awaitable<void> produce_chat_stream(std::shared_ptr<app::ChatCompletionStream> stream,
                                         BodyWriter& writer) {
  EventStreamSink sink(writer);
  co_await app::run_chat_completion_stream(std::move(stream), sink);
  co_await sink.flush();  // whatever an early end left waiting
}

// A null list leaves body.sources unset; an empty list sets it to an empty vector, so the two
// cases stay distinct in the DTO.
void add_chat_sources(ChatCompletionResponseDto& body,
                      const std::optional<std::vector<app::RagSource>>& sources) {
  if (!sources) return;
  body.sources.emplace();
  body.sources->reserve(sources->size());
  for (const app::RagSource& s : *sources) {
    body.sources->push_back(ChatSourceDto{s.document_id, s.chunk_id, s.title, s.score});
  }
}

// Replay answers 202 with the stored status and id; Answered answers 200 with the completion and
// optional sources. Streamed returns an event stream whose producer captures its own copy of the
// shared stream pointer.
HttpResponse answer_outcome(const app::ChatCompletionsOutcome& outcome,
                            const RequestCorrelationId& id) {
  using Kind = app::ChatCompletionsOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Replay:
      return HttpResponse::from_plain(idempotency_replay_response(
          outcome.original_request_id, outcome.original_http_status, id.value));
    case Kind::Answered: {
      // Answered requires outcome.response to be set, because it is dereferenced without a check.
      ChatCompletionResponseDto body = chat_completion_body(*outcome.response, outcome.created, id);
      add_chat_sources(body, outcome.sources);
      return HttpResponse::from_plain(json::json_response(200, body));
    }
    case Kind::Streamed:
      return HttpResponse::event_stream(
          [stream = outcome.stream](BodyWriter& writer) {
            return produce_chat_stream(stream, writer);
          });
  }
  std::unreachable();
}

app::Awaitable<HttpResponse> serve_chat(std::shared_ptr<const AppState> state,
                                        std::function<app::Awaitable<void>()> after_claim,
                                        HttpRequest req) {
  // The ports are read from the state per request: start-up may fill the state after the router
  // exists.
  app::ChatCompletionsDeps deps = chat_completions_deps(state);
  // Replaces the after_claim that chat_completions_deps leaves empty; chat_router's default is
  // also empty.
  deps.after_claim = std::move(after_claim);
  // The RAG runtime is looked up on the request itself, so each request sees whatever was attached
  // to it before the route ran.
  deps.rag_runtime = find_chat_rag_runtime(req);
  auto response = co_await chat_completions_handler(*state, deps, std::move(req));
  co_return response;
}

}  // namespace
}  // namespace chat_routes_local

// Input checks answer 403 and output checks 422. PiiOutput and ContentSafetyOutput share one code
// and message, so the answer does not say which output check fired.
ApiError guardrail_block_error(app::GuardrailCheck check) {
  using Check = app::GuardrailCheck;
  switch (check) {
    case Check::PiiInput:
      return chat_routes_local::policy_block(403, chat_routes_local::kPiiPolicyBlocked,
                                             chat_routes_local::kMsgPiiBlocked);
    case Check::PiiOutput:
    case Check::ContentSafetyOutput:
      return chat_routes_local::policy_block(422, chat_routes_local::kOutputPolicyBlocked,
                                             chat_routes_local::kMsgOutputBlocked);
    case Check::PromptInjectionInput:
      return chat_routes_local::policy_block(403, chat_routes_local::kPromptInjectionBlocked,
                                             chat_routes_local::kMsgPromptInjectionBlocked);
    case Check::ContentSafetyInput:
      return chat_routes_local::policy_block(403, chat_routes_local::kContentPolicyBlocked,
                                             chat_routes_local::kMsgContentBlocked);
    case Check::DataExfiltrationRag:
      return chat_routes_local::policy_block(403, chat_routes_local::kRagExfiltrationBlocked,
                                             chat_routes_local::kMsgRagBlocked);
  }
  std::unreachable();
}

// IdempotencyInProgress answers as rate limited, with retry-after seconds taken from the error.
// Stage delegates to chat_stage_error_to_api_error, and GuardrailBlocked to guardrail_block_error.
ApiError chat_error_to_api_error(const app::ChatError& error) {
  using Kind = app::ChatError::Kind;
  switch (error.kind) {
    case Kind::ScopeDenied:
      return ApiError::scope_denied();
    case Kind::IdempotencyKeyMissing:
      return ApiError::invalid_field("Idempotency-Key",
                                     chat_routes_local::kMsgIdempotencyKeyMissing);
    case Kind::IdempotencyKeyInvalid:
      return ApiError::invalid_field("Idempotency-Key",
                                     chat_routes_local::kMsgIdempotencyKeyInvalid);
    case Kind::EndUserIdInvalid:
      return ApiError::invalid_field("X-End-User-Id", chat_routes_local::kMsgEndUserIdInvalid);
    case Kind::ModeUnavailable:
      return ApiError::mode_unavailable(ApiError::kModeNotAllowed);
    case Kind::TierInvalid:
      return ApiError::invalid_field("tier", chat_routes_local::kMsgTierInvalid);
    case Kind::MaxCostInvalid:
      return ApiError::invalid_field("max_cost_usd", chat_routes_local::kMsgMaxCostInvalid);
    case Kind::KnowledgeSpaceMalformed:
      return ApiError::invalid_field("knowledge_space_id",
                                     chat_routes_local::kMsgKnowledgeSpaceMalformed);
    case Kind::KnowledgeSpaceNotAllowed:
      return ApiError::knowledge_space_not_allowed();
    case Kind::GuardrailBlocked:
      return guardrail_block_error(error.check);
    case Kind::IdempotencyConflict:
      return ApiError::idempotency_conflict();
    case Kind::IdempotencyInProgress:
      return ApiError::rate_limited(error.retry_after_secs);
    case Kind::IdempotencyUnavailable:
      return ApiError::service_unavailable();
    case Kind::NotServed:
      return v1_not_available_error();
    case Kind::Stage:
      return chat_stage_error_to_api_error(error.stage);
  }
  std::unreachable();
}

// Written by hand with keys in ascending order. For example, status 200, original id "r1" and
// request id "r2" give
// {"idempotency":{"original_http_status":200,"original_request_id":"r1","replay_available":false,"status":"completed"},"request_id":"r2"},
// sent with status 202.
PlainResponse idempotency_replay_response(const std::optional<std::string>& original_request_id,
                                          std::uint16_t original_http_status,
                                          std::string_view request_id) {
  std::string body = "{\"idempotency\":{\"original_http_status\":";
  common::append_json_uint(body, original_http_status);
  body += ",\"original_request_id\":";
  if (original_request_id) {
    common::append_json_string(body, *original_request_id);
  } else {
    body += "null";
  }
  body += ",\"replay_available\":false,\"status\":\"completed\"},\"request_id\":";
  common::append_json_string(body, request_id);
  body += '}';
  return PlainResponse{202, std::string(kJsonContentType), std::move(body), {}};
}

// Takes the DTO by value so its strings and vectors can be moved out rather than copied.
app::ChatRequestBody to_chat_request_body(ChatCompletionRequestDto dto) {
  app::ChatRequestBody body;
  body.model = std::move(dto.model);
  body.messages.reserve(dto.messages.size());
  for (ChatMessageDto& m : dto.messages) {
    app::ChatMessageInput message;
    message.role = m.role;
    // Text content moves across unchanged; any other form must be the parts array, otherwise
    // std::get throws std::bad_variant_access.
    if (auto* text = std::get_if<std::string>(&m.content.form)) {
      message.content = std::move(*text);
    } else {
      // The parts are joined into one array, each written by append_sorted_json. For example, two
      // object parts give "[{...},{...}]" with no spaces between elements.
      std::string json = "[";
      bool first = true;
      for (const auto& part : std::get<std::vector<boost::json::value>>(m.content.form)) {
        if (!first) json += ',';
        first = false;
        json::append_sorted_json(json, part);
      }
      json += ']';
      message.content = app::ChatContentParts{std::move(json)};
    }
    body.messages.push_back(std::move(message));
  }
  body.stream = dto.stream;
  body.mode = dto.mode;
  body.tier = std::move(dto.tier);
  body.max_cost_usd = dto.max_cost_usd;
  body.knowledge_space_id = std::move(dto.knowledge_space_id);
  body.include_sources = dto.include_sources;
  body.conversation_id = std::move(dto.conversation_id);
  // Absent metadata stays absent; present but empty metadata becomes "{}".
  if (dto.metadata) {
    // The map already holds its keys in ascending byte order.
    std::string json = "{";
    bool first = true;
    for (const auto& [name, value] : *dto.metadata) {
      if (!first) json += ',';
      first = false;
      common::append_json_string(json, name);
      json += ':';
      json::append_sorted_json(json, value);
    }
    json += '}';
    body.metadata = std::move(json);
  }
  return body;
}

app::ChatCompletionsDeps chat_completions_deps(std::shared_ptr<const AppState> state) {
  app::ChatCompletionsDeps deps;
  deps.security_policies = state->security_policies;
  deps.security_events = state->auth.security_sink;
  deps.idempotency = state->idempotency;
  deps.clock = state->auth.clock;
  deps.claim_timing = state->chat_claim_timing;
  deps.model_preferences = state->model_preferences;
  deps.models = state->models;
  deps.providers = state->providers;
  deps.credentials = state->provider_credentials;
  deps.breaker = state->circuit_breaker;
  deps.secrets = state->secret_provider;
  deps.clients = state->provider_clients;
  deps.caps = state->financial_caps;
  deps.cap_usage = state->financial_cap_usage;
  deps.budgets = state->budgets;
  deps.budget_usage = state->budget_usage;
  deps.cap_ledger = state->cap_ledger;
  deps.accounting = state->financial_accounting;
  deps.request_logs = state->request_logs;
  deps.booking_deadline = state->booking_deadline;
  deps.conversations = state->conversations;
  deps.conversation_messages = state->conversation_messages;
  deps.admission = state->chat_admission;
  deps.stream_settlements = state->stream_settlements;
  deps.bookings_in_flight = state->bookings_in_flight;
  deps.reads = state->chat_reads;
  // Logged codes come from the same mapping as the answer, so a stage failure logs the code the
  // client receives.
  deps.log_code = [](const app::ChatStageError& e) {
    return chat_stage_error_to_api_error(e).code;
  };
  // `state` is moved here, so this must stay its last use; every read of it above depends on
  // coming first.
  deps.scope_gate = std::make_shared<chat_routes_local::ApiKeyScopeGate>(std::move(state));
  return deps;
}

// The state argument is unused; everything the pipeline needs comes through deps.
app::Awaitable<HttpResponse> chat_completions_handler(const AppState& /*state*/,
                                                      const app::ChatCompletionsDeps& deps,
                                                      HttpRequest req) {
  // Without a correlation id there is no request id to put on an error body, so this answer comes
  // before all others.
  const auto* id = find_correlation_id(req);
  if (!id) co_return missing_extension_response("RequestCorrelationId");
  const RequestCorrelationId request_id = *id;
  auto key = extract_authenticated_api_key(req);
  // The key extraction's error is already a full response and is returned as it is.
  if (!key) co_return std::move(key.error());
  // Only copied here; checking these headers, including a missing Idempotency-Key, is left to the
  // pipeline.
  auto idempotency_key = chat_routes_local::header_copy(req, "idempotency-key");
  auto end_user_id = chat_routes_local::header_copy(req, "x-end-user-id");
  auto dto = co_await admin_access::read_json_request<ChatCompletionRequestDto>(req);
  // A body that cannot be read is answered before the pipeline runs, so the pipeline never sees a
  // malformed DTO.
  if (!dto) co_return respond_error(std::move(dto.error()), request_id);

  app::ChatCompletionsInput input{.request_id = request_id.value,
                                  .caller = chat_routes_local::to_chat_caller(std::move(*key)),
                                  .idempotency_key_header = std::move(idempotency_key),
                                  .end_user_id_header = std::move(end_user_id),
                                  .body = to_chat_request_body(std::move(*dto))};
  auto result = co_await app::chat_completions(deps, std::move(input));
  // Every pipeline refusal goes through the single mapping, with this request's id attached.
  if (!result) co_return respond_error(chat_error_to_api_error(result.error()), request_id);
  co_return chat_routes_local::answer_outcome(*result, request_id);
}

Router chat_router(std::shared_ptr<const AppState> state,
                   std::function<app::Awaitable<void>()> after_claim) {
  Router router;
  router.route("POST", chat_routes_local::kChatPath,
               [state = std::move(state), after_claim = std::move(after_claim)](HttpRequest req) {
                 return chat_routes_local::serve_chat(state, after_claim, std::move(req));
               });
  return router;
}

}  // namespace kestro::api
