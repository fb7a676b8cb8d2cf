/*
 * Sends chat and embedding calls to an HTTP endpoint and turns transport failures, HTTP statuses
 * and bodies into the application's result and error types. Plain chat and embeddings share
 * `send_and_read_body`, which posts the prepared request and reads the whole body under one
 * deadline. Streamed chat reads a body itself only when the stream is refused; otherwise it hands
 * the open response, wrapped in `HttpBodySource`, to `SseChatStream`. Chat errors come from the
 * provider_errors helpers and `parse_provider_error`, while embedding errors come from the local
 * mapping functions, which fix each kind and whether it is retryable.
 */
#include "providers/openai_compatible/client.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "http_client/http_client.hpp"
#include "logging/log.hpp"
#include "providers/openai_compatible/provider_errors.hpp"
#include "providers/openai_compatible/sse.hpp"
#include "providers/openai_compatible/wire_format.hpp"

namespace kestro::providers::openai {
namespace client_local {
namespace {

using http_client::Clock;
using http_client::HttpErrorKind;

std::int64_t latency_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The views borrow the strings of `prepared`, which must outlive the request built from them;
// send_and_read_body and stream keep it alive across their awaits.
std::vector<http_client::Header> header_views(const PreparedProviderRequest& prepared) {
  std::vector<http_client::Header> headers;
  headers.reserve(prepared.headers.size());
  for (const auto& [name, value] : prepared.headers) headers.push_back({name, value.view()});
  return headers;
}

// A chat call's transport failure as the port's error.
app::ProviderError map_transport_error(http_client::HttpError error) {
  // Timeouts and unreachable or unusable endpoints are retryable; an oversized body is reported as
  // a malformed answer and is not.
  switch (error.kind) {
    case HttpErrorKind::Timeout: return timeout_error();
    case HttpErrorKind::BodyTooLarge: return malformed_error(texts::kResponseTooLarge);
    case HttpErrorKind::InvalidUrl:
    case HttpErrorKind::InvalidHeader:
    case HttpErrorKind::Other: return unavailable_error();
  }
  std::unreachable();
}

// Same split as map_transport_error, using embedding texts and kinds: timeout and other transport
// failures are retryable, while an oversized body is Malformed and final.
app::EmbeddingError map_embedding_transport_error(http_client::HttpError error) {
  using Kind = app::EmbeddingErrorKind;
  switch (error.kind) {
    case HttpErrorKind::Timeout: return embedding_error(texts::kEmbeddingTimeout, Kind::Timeout, true);
    case HttpErrorKind::BodyTooLarge:
      return embedding_error(texts::kEmbeddingTooLarge, Kind::Malformed, false);
    case HttpErrorKind::InvalidUrl:
    case HttpErrorKind::InvalidHeader:
    case HttpErrorKind::Other:
      return embedding_error(texts::kEmbeddingUnavailable, Kind::Unavailable, true);
  }
  std::unreachable();
}

// Called only for status 400 or above. 400, 401, 403 and 404 are Rejected and final; 408 counts as
// a timeout; 429 and 5xx are Unavailable and retryable. Any other status, for example 409, gets
// the generic failure text but is still Unavailable and retryable.
app::EmbeddingError map_embedding_status(std::uint16_t status) {
  using Kind = app::EmbeddingErrorKind;
  if (status == 400 || status == 401 || status == 403 || status == 404) {
    return embedding_error(texts::kEmbeddingRejected, Kind::Rejected, false);
  }
  if (status == 408) return embedding_error(texts::kEmbeddingTimeout, Kind::Timeout, true);
  if (status == 429 || (status >= 500 && status <= 599)) {
    return embedding_error(texts::kEmbeddingUnavailable, Kind::Unavailable, true);
  }
  return embedding_error(texts::kEmbeddingFailed, Kind::Unavailable, true);
}

// The whole answer of one call, read under one deadline.
struct BodyExchange {
  std::uint16_t status = 0;
  std::string body;
  // Kept so the caller can still discard the connection after reading, as complete does on
  // cancellation.
  http_client::HttpResponse response;
};

// The post and the body read share `deadline`, so a slow header phase leaves less time for the
// body; the body read is capped at kMaxResponseBytes.
app::Awaitable<std::expected<BodyExchange, http_client::HttpError>> send_and_read_body(
    http_client::HttpClient& http, const PreparedProviderRequest& prepared,
    Clock::time_point deadline) {
  http_client::HttpRequest request{prepared.url, header_views(prepared), prepared.body};
  auto response = co_await http.post(std::move(request), deadline);
  if (!response) co_return std::unexpected(response.error());
  auto body = co_await response->read_body(kMaxResponseBytes, deadline);
  if (!body) co_return std::unexpected(body.error());
  // Braced initialisation evaluates left to right, so the status is taken before the response is
  // moved into the last member.
  co_return BodyExchange{response->status(), std::move(*body), std::move(*response)};
}

// The accepted streamed response as UTF-8 text pieces. A character cut between two reads is
// held back until its last byte arrives.
class HttpBodySource final : public SseBodySource {
 public:
  explicit HttpBodySource(http_client::HttpResponse response) : response_(std::move(response)) {}

  // Each read gets a fresh deadline from `idle_timeout`, which bounds the silence between reads,
  // not the whole stream.
  app::Awaitable<Piece> next_piece(std::chrono::milliseconds idle_timeout) override {
    auto read = co_await response_.read_some(http_client::deadline_after(idle_timeout));
    if (!read) co_return std::unexpected(map_transport_error(read.error()));
    // At end of stream, bytes still held back mean the body ended inside a character; this is
    // reported as the provider being unavailable, not as a clean end.
    if (!*read) {
      if (!held_.empty()) co_return std::unexpected(unavailable_error());
      co_return std::nullopt;
    }
    std::string text;
    text.reserve(held_.size() + (*read)->size());
    text.append(held_);
    held_.clear();
    text.append(**read);
    // Only the complete prefix is validated; the unfinished tail goes back into held_ and is
    // prepended to the next read. Invalid bytes drop the connection and fail the stream.
    const std::size_t complete = complete_prefix(text);
    if (!common::is_valid_utf8(std::string_view(text).substr(0, complete))) {
      response_.discard();
      co_return std::unexpected(unavailable_error());
    }
    held_.assign(text, complete, std::string::npos);
    text.resize(complete);
    // May be empty when the whole read was the start of one character.
    co_return text;
  }

 private:
  // Length of `text` without a multi-byte character that is still missing bytes at its end.
  static std::size_t complete_prefix(std::string_view text) {
    // Scans at most the last three bytes for the lead byte of the final character. For example, a
    // text ending in 0xE2 0x82 finds a continuation at back 1 and a three-byte lead at back 2;
    // since 2 < 3, the prefix is n - 2 and both bytes are held. A final ASCII byte gives need 1
    // and keeps all n. Three trailing continuations end the loop and keep all n, leaving the check
    // to the validator.
    const std::size_t n = text.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
      const auto b = static_cast<unsigned char>(text[n - back]);
      if ((b & 0xC0) == 0x80) continue;  // continuation: look further back
      std::size_t need = 1;
      if ((b & 0xE0) == 0xC0) need = 2;
      else if ((b & 0xF0) == 0xE0) need = 3;
      else if ((b & 0xF8) == 0xF0) need = 4;
      return back < need ? n - back : n;
    }
    return n;
  }

  http_client::HttpResponse response_;
  // Bytes of an unfinished character, carried from one next_piece call to the next.
  std::string held_;
};

}  // namespace
}  // namespace client_local

OpenAiCompatibleClient::OpenAiCompatibleClient(app::ProviderEndpoint endpoint,
                                               std::shared_ptr<http_client::HttpClient> http,
                                               std::chrono::milliseconds embeddings_timeout)
    : endpoint_(std::move(endpoint)),
      http_(std::move(http)),
      embeddings_timeout_(embeddings_timeout) {}

auto OpenAiCompatibleClient::complete(app::ProviderChatRequest request, app::CancelFlag cancel)
    -> app::Awaitable<CompleteResult> {
  // Cancellation is checked only here and after the whole body is read; a request already in
  // flight is not interrupted by this method.
  if (cancel && cancel->load()) co_return std::unexpected(cancelled_error());
  const auto start = http_client::Clock::now();
  // The model name is kept for both log lines below.
  const std::string model = request.model;
  // `false` asks for the non-streamed request form; stream passes true.
  auto prepared = build_chat_request_json(request, endpoint_, false);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  const auto deadline = http_client::deadline_after(request.timeout);
  auto exchange = co_await client_local::send_and_read_body(*http_, *prepared, deadline);
  if (!exchange) co_return std::unexpected(client_local::map_transport_error(exchange.error()));
  if (cancel && cancel->load()) {
    exchange->response.discard();
    co_return std::unexpected(cancelled_error());
  }
  // Any status from 400 up is parsed as a provider error and logged at WARN; below that, the body
  // is read as a chat answer.
  if (exchange->status >= 400) {
    auto error = parse_provider_error(exchange->status, exchange->body);
    logging::warn(kLogTarget, "provider chat completion failed",
                  {{"provider", endpoint_.provider_name},
                   {"model", model},
                   {"status", exchange->status},
                   {"error_code", app::provider_error_code(error.kind)},
                   {"latency_ms", client_local::latency_ms(start)}});
    co_return std::unexpected(std::move(error));
  }
  auto parsed = read_chat_response(exchange->body);
  if (!parsed) co_return std::unexpected(malformed_error(texts::kInvalidChatResponse));
  auto converted = convert_chat_response(std::move(*parsed));
  if (!converted) co_return std::unexpected(std::move(converted.error()));
  // Left empty when there is no usage, so the info line omits the token fields instead of writing
  // them.
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  if (converted->usage) {
    prompt_tokens = converted->usage->prompt_tokens;
    completion_tokens = converted->usage->completion_tokens;
  }
  logging::info(kLogTarget, "provider chat completion completed",
                {{"provider", endpoint_.provider_name},
                 {"model", model},
                 {"latency_ms", client_local::latency_ms(start)},
                 {"prompt_tokens", prompt_tokens},
                 {"completion_tokens", completion_tokens}});
  co_return std::move(*converted);
}

auto OpenAiCompatibleClient::stream(app::ProviderChatRequest request, app::CancelFlag cancel)
    -> app::Awaitable<StreamResult> {
  if (cancel && cancel->load()) co_return std::unexpected(cancelled_error());
  auto prepared = build_chat_request_json(request, endpoint_, true);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  const auto deadline = http_client::deadline_after(request.timeout);
  http_client::HttpRequest http_request{prepared->url, client_local::header_views(*prepared),
                                        prepared->body};
  auto response = co_await http_->post(std::move(http_request), deadline);
  if (!response) co_return std::unexpected(client_local::map_transport_error(response.error()));
  // Only 4xx and 5xx count as refusals; any other status opens the stream.
  const std::uint16_t status = response->status();
  if (status >= 400 && status <= 599) {
    // A refused stream is judged like a refused plain call, so a bad key or payload is not
    // counted as the provider being down.
    auto body = co_await response->read_body(kMaxResponseBytes, deadline);
    if (!body) co_return std::unexpected(client_local::map_transport_error(body.error()));
    co_return std::unexpected(parse_provider_error(status, *body));
  }
  // The response moves into the source, which the stream owns from here; the stream also receives
  // both timeouts and the cancel flag.
  auto source = std::make_unique<client_local::HttpBodySource>(std::move(*response));
  co_return std::make_unique<SseChatStream>(std::move(source), std::move(cancel), request.timeout,
                                            request.idle_timeout);
}

auto OpenAiCompatibleClient::embed(app::EmbeddingRequest request) -> app::Awaitable<EmbedResult> {
  using Kind = app::EmbeddingErrorKind;
  // Checked before any network work: a model that is empty or all white space, or no inputs at
  // all, is Rejected and final.
  if (common::trim_white_space(request.model).empty() || request.inputs.empty()) {
    co_return std::unexpected(embedding_error(texts::kEmbeddingInvalidRequest, Kind::Rejected, false));
  }
  auto prepared = build_embeddings_request(request, endpoint_);
  if (!prepared) {
    co_return std::unexpected(embedding_error(texts::kEmbeddingInvalidBody, Kind::Rejected, false));
  }
  // Embeddings use the client's fixed timeout, not a per-request one.
  const auto deadline = http_client::deadline_after(embeddings_timeout_);
  auto exchange = co_await client_local::send_and_read_body(*http_, *prepared, deadline);
  if (!exchange)
    co_return std::unexpected(client_local::map_embedding_transport_error(exchange.error()));
  // Unlike chat, the error body is not parsed; the status alone decides the error.
  if (exchange->status >= 400)
    co_return std::unexpected(client_local::map_embedding_status(exchange->status));
  auto parsed = read_embedding_response(exchange->body);
  if (!parsed) {
    co_return std::unexpected(
        embedding_error(texts::kEmbeddingInvalidResponse, Kind::Malformed, false));
  }
  // Indexed entries in index order; entries without an index after them, as sent.
  std::stable_sort(parsed->data.begin(), parsed->data.end(),
                   [](const OpenAiEmbeddingData& a, const OpenAiEmbeddingData& b) {
                     // An unindexed entry never sorts before another, and an indexed one sorts
                     // before any unindexed one. For example, indices [2, none, 0] become [0, 2,
                     // none]; stable_sort keeps unindexed entries in their received order.
                     if (!a.index) return false;
                     if (!b.index) return true;
                     return *a.index < *b.index;
                   });
  app::EmbeddingResult result;
  // The response's model name wins; the requested name is used only when the response carries
  // none.
  result.model = parsed->model ? std::move(*parsed->model) : std::move(request.model);
  result.vectors.reserve(parsed->data.size());
  for (auto& entry : parsed->data) result.vectors.push_back(std::move(entry.embedding));
  if (parsed->usage) {
    result.usage = app::EmbeddingUsage{parsed->usage->prompt_tokens, parsed->usage->total_tokens,
                                       false};
  }
  // Checked after the vectors are built: 3 inputs with 2 returned vectors fail as Malformed even
  // though each vector parsed.
  if (result.vectors.size() != request.inputs.size()) {
    co_return std::unexpected(
        embedding_error(texts::kEmbeddingSizeMismatch, Kind::Malformed, false));
  }
  co_return result;
}

OpenAiCompatibleClientFactory::OpenAiCompatibleClientFactory(
    std::shared_ptr<http_client::HttpClient> http, std::chrono::milliseconds embeddings_timeout)
    : http_(std::move(http)), embeddings_timeout_(embeddings_timeout) {}

std::shared_ptr<app::ChatCompletionProvider> OpenAiCompatibleClientFactory::chat_client(
    app::ProviderEndpoint endpoint) const {
  // Every call builds a new client sharing the one HTTP client and embeddings timeout, so a
  // factory's clients differ only by endpoint.
  return std::make_shared<OpenAiCompatibleClient>(std::move(endpoint), http_, embeddings_timeout_);
}

std::shared_ptr<app::EmbeddingProvider> OpenAiCompatibleClientFactory::embeddings_client(
    app::ProviderEndpoint endpoint) const {
  return std::make_shared<OpenAiCompatibleClient>(std::move(endpoint), http_, embeddings_timeout_);
}

}  // namespace kestro::providers::openai
