#pragma once

// The bytes we write to a chat-completions provider and the records we read back. Writers are
// byte-exact (member order, omission rules, number forms); readers are strict: a duplicate key,
// a wrong type, a negative, fractional or too wide integer, or trailing text makes the whole
// record unreadable. Unknown members are skipped.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/ports/chat_completion_provider.hpp"
#include "application/ports/embedding_provider.hpp"
#include "application/ports/provider_error.hpp"
#include "application/ports/secret_bytes.hpp"

namespace kestro::providers::openai {

// One call, ready to send. Header names are lower case, kept in name order; values are wiped
// when the request dies, since `authorization` carries the key.
struct PreparedProviderRequest {
  std::string url;
  std::string body;
  std::map<std::string, app::SecretBytes, std::less<>> headers;
};

// `base_url` without any trailing "/", then `path`.
std::string provider_url(std::string_view base_url, std::string_view path);

// "request invalido" when a text is not UTF-8 (it could not be written as JSON).
std::expected<PreparedProviderRequest, app::ProviderError> build_chat_request_json(
    const app::ProviderChatRequest& request, const app::ProviderEndpoint& endpoint, bool stream);
// nullopt when a text is not UTF-8.
std::optional<PreparedProviderRequest> build_embeddings_request(
    const app::EmbeddingRequest& request, const app::ProviderEndpoint& endpoint);

struct OpenAiUsage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<std::uint32_t> total_tokens;
};
struct OpenAiOwnedMessage {
  std::string role;
  std::optional<std::string> content;
};
struct OpenAiDelta {
  std::optional<std::string> role;
  std::optional<std::string> content;
};
struct OpenAiChoice {
  std::uint32_t index = 0;
  std::optional<OpenAiOwnedMessage> message;
  std::optional<std::string> finish_reason;
  std::optional<OpenAiDelta> delta;
};
// A plain chat answer, and also one streamed chunk.
struct OpenAiChatResponse {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::vector<OpenAiChoice> choices;
  std::optional<OpenAiUsage> usage;
};

struct OpenAiEmbeddingData {
  std::vector<float> embedding;
  std::optional<std::uint64_t> index;
};
struct OpenAiEmbeddingUsage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> total_tokens;
};
struct OpenAiEmbeddingResponse {
  std::vector<OpenAiEmbeddingData> data;
  std::optional<std::string> model;
  std::optional<OpenAiEmbeddingUsage> usage;
};

struct OpenAiErrorBody {
  std::optional<std::string> code;
  std::optional<std::string> type;
};
struct OpenAiErrorEnvelope {
  std::optional<OpenAiErrorBody> error;
};

// nullopt: unreadable. The reader's own detail is dropped on purpose.
std::optional<OpenAiChatResponse> read_chat_response(std::string_view text);
std::optional<OpenAiEmbeddingResponse> read_embedding_response(std::string_view text);
std::optional<OpenAiErrorEnvelope> read_error_envelope(std::string_view text);

// Exact, case-sensitive: the four role words, anything else nullopt.
std::optional<domain::MessageRole> parse_message_role(std::string_view text);
app::FinishReason parse_finish_reason(std::string_view text);
app::ProviderUsage to_provider_usage(const OpenAiUsage& usage);

// A plain answer as the port's result; fails on a missing model, a choice without message or
// an unknown role. No partial result.
std::expected<app::ProviderChatResponse, app::ProviderError> convert_chat_response(
    OpenAiChatResponse response);

// The error of a plain call answered with `status` >= 400. Never fails; never carries the
// provider's message.
app::ProviderError parse_provider_error(std::uint16_t status, std::string_view body);

}  // namespace kestro::providers::openai
