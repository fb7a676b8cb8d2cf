/*
 * Builds the JSON bodies, URLs and headers for chat and embeddings calls, and reads chat,
 * embeddings and error bodies into plain records. Writers append straight into the request body
 * and fold every UTF-8 check into one flag, so the whole body is written before a bad text refuses
 * it. Readers parse the text once into a document, then walk it with one member callback per
 * record through read_object, which refuses repeated keys; required members are tracked with local
 * flags checked after the walk. The rest maps a read answer, finish word, usage and HTTP status
 * onto the port's types.
 */
#include "providers/openai_compatible/wire_format.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "common/json_document.hpp"
#include "common/json_text.hpp"
#include "common/utf8.hpp"
#include "providers/openai_compatible/provider_errors.hpp"

namespace kestro::providers::openai {
namespace wire_format_local {
namespace {

using common::json::Document;
using common::json::Kind;
using common::json::ValueRef;

// Shortest round-trip text, with ".0" after a whole value so a float never reads as an integer.
void append_wire_float(std::string& out, float value) {
  // Only the characters this call appends are checked: if 2.0f comes out as "2", every character
  // is a digit and ".0" makes it "2.0"; "0.5" or any form with a letter or point stays as written.
  const std::size_t start = out.size();
  common::append_json_float(out, value);
  bool plain_integer = true;
  for (std::size_t i = start; i < out.size(); ++i) {
    const char c = out[i];
    if (!(c >= '0' && c <= '9') && c != '-') plain_integer = false;
  }
  if (plain_integer) out += ".0";
}

// Our writer copies text bytes as they are; text that is not UTF-8 would make invalid JSON.
bool append_text(std::string& out, std::string_view text) {
  // Nothing is appended on refusal; callers keep writing the rest and drop the whole body
  // afterwards.
  if (!common::is_valid_utf8(text)) return false;
  common::append_json_string(out, text);
  return true;
}

void set_header(PreparedProviderRequest& prepared, std::string name, std::string_view value) {
  // Setting a name twice keeps the last value.
  prepared.headers.insert_or_assign(std::move(name), app::SecretBytes::copy_of(value));
}

void set_common_headers(PreparedProviderRequest& prepared, const app::ProviderEndpoint& endpoint,
                        std::string_view accept) {
  set_header(prepared, "content-type", "application/json");
  set_header(prepared, "accept", accept);
  if (endpoint.api_key) {
    // Built in wiping storage: the value is the key itself behind a prefix.
    constexpr std::string_view kBearer = "Bearer ";
    // Sized exactly for prefix plus key, and both copies together fill every byte, so the key
    // never passes through an ordinary string.
    app::SecretBytes value(kBearer.size() + endpoint.api_key->size());
    auto out = value.bytes();
    std::copy(kBearer.begin(), kBearer.end(), out.begin());
    std::copy(endpoint.api_key->bytes().begin(), endpoint.api_key->bytes().end(),
              out.begin() + static_cast<std::ptrdiff_t>(kBearer.size()));
    prepared.headers.insert_or_assign("authorization", std::move(value));
  }
}

// ---- strict reading ----

// Calls `on_member` for each member; false when the value is not an object, a key repeats, or
// `on_member` refuses a value.
template <typename F>
bool read_object(ValueRef value, F&& on_member) {
  if (value.kind() != Kind::Object) return false;
  // Records here have a handful of members: keys seen so far stay on the stack.
  constexpr std::size_t kInline = 16;
  // The first sixteen keys go in the array, later ones in the vector; `count` counts all of them,
  // and each new key is compared against every earlier one.
  std::array<std::string_view, kInline> inline_seen;
  std::vector<std::string_view> more_seen;
  std::size_t count = 0;
  return value.for_each_member([&](std::string_view key, ValueRef member) {
    // Only the filled slots are compared: with count 3, slots 0 to 2.
    for (std::size_t i = 0; i < std::min(count, kInline); ++i) {
      if (inline_seen[i] == key) return false;
    }
    for (auto k : more_seen) {
      if (k == key) return false;
    }
    if (count < kInline) {
      inline_seen[count] = key;
    } else {
      more_seen.push_back(key);
    }
    ++count;
    // The repeat check runs before `on_member`, so a repeated key fails the record even when its
    // member would be skipped as unknown.
    return on_member(key, member);
  });
}

bool read_u32(ValueRef v, std::uint32_t& out) {
  if (v.kind() == Kind::Int) {
    const std::int64_t i = v.as_int();
    // -1 and 4294967296 are refused; 0 through 4294967295 are kept.
    if (i < 0 || i > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(i);
    return true;
  }
  return false;  // Uint is above int64; doubles are fractional or written with an exponent
}
bool read_u64(ValueRef v, std::uint64_t& out) {
  if (v.kind() == Kind::Int) {
    // Negative Int is refused; Uint is taken whole, so the accepted range is 0 through the uint64
    // maximum.
    if (v.as_int() < 0) return false;
    out = static_cast<std::uint64_t>(v.as_int());
    return true;
  }
  if (v.kind() == Kind::Uint) {
    out = v.as_uint();
    return true;
  }
  return false;
}
bool read_opt_u32(ValueRef v, std::optional<std::uint32_t>& out) {
  // An explicit null clears the field; an absent member leaves it at its default.
  if (v.is_null()) {
    out.reset();
    return true;
  }
  std::uint32_t n = 0;
  if (!read_u32(v, n)) return false;
  out = n;
  return true;
}
bool read_opt_string(ValueRef v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (v.kind() != Kind::String) return false;
  out = std::string(v.as_string());
  return true;
}

// A nested record given as null is absent.
template <typename T, typename Reader>
bool read_opt_record(ValueRef v, std::optional<T>& out, Reader&& reader) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  // The record is filled in a local and stored only when its reader accepts it.
  T record;
  if (!reader(v, record)) return false;
  out = std::move(record);
  return true;
}

bool read_usage(ValueRef v, OpenAiUsage& out) {
  return read_object(v, [&](std::string_view key, ValueRef m) {
    if (key == "prompt_tokens") return read_opt_u32(m, out.prompt_tokens);
    if (key == "completion_tokens") return read_opt_u32(m, out.completion_tokens);
    if (key == "total_tokens") return read_opt_u32(m, out.total_tokens);
    // Unknown keys are accepted; known counts must be null or fit 32 bits.
    return true;
  });
}

bool read_owned_message(ValueRef v, OpenAiOwnedMessage& out) {
  // Role is required and must be a string, null refused; content may be missing or null.
  bool has_role = false;
  const bool ok = read_object(v, [&](std::string_view key, ValueRef m) {
    if (key == "role") {
      if (m.kind() != Kind::String) return false;
      out.role = std::string(m.as_string());
      has_role = true;
      return true;
    }
    if (key == "content") return read_opt_string(m, out.content);
    return true;
  });
  return ok && has_role;
}

bool read_delta(ValueRef v, OpenAiDelta& out) {
  return read_object(v, [&](std::string_view key, ValueRef m) {
    if (key == "role") return read_opt_string(m, out.role);
    if (key == "content") return read_opt_string(m, out.content);
    return true;
  });
}

bool read_choice(ValueRef v, OpenAiChoice& out) {
  bool has_index = false;
  const bool ok = read_object(v, [&](std::string_view key, ValueRef m) {
    if (key == "index") {
      // Index is required; an invalid value stops the walk and the record fails.
      has_index = read_u32(m, out.index);
      return has_index;
    }
    // Plain answers carry `message` and streamed chunks carry `delta`; both are read when present,
    // and neither is required here.
    if (key == "message") return read_opt_record(m, out.message, read_owned_message);
    if (key == "finish_reason") return read_opt_string(m, out.finish_reason);
    if (key == "delta") return read_opt_record(m, out.delta, read_delta);
    return true;
  });
  return ok && has_index;
}

bool read_chat(ValueRef v, OpenAiChatResponse& out) {
  bool has_choices = false;
  const bool ok = read_object(v, [&](std::string_view key, ValueRef m) {
    if (key == "id") return read_opt_string(m, out.id);
    if (key == "model") return read_opt_string(m, out.model);
    if (key == "usage") return read_opt_record(m, out.usage, read_usage);
    // Unlike the other members, `choices` may not be null; an empty array still counts as present.
    if (key == "choices") {
      if (m.kind() != Kind::Array) return false;
      has_choices = true;
      out.choices.reserve(m.size());
      // Choices keep their wire order; one unreadable choice fails the whole response.
      return m.for_each_element([&](ValueRef element) {
        OpenAiChoice choice;
        if (!read_choice(element, choice)) return false;
        out.choices.push_back(std::move(choice));
        return true;
      });
    }
    return true;
  });
  // A chunk carrying only usage must therefore still send "choices":[] to be readable.
  return ok && has_choices;
}

bool read_embedding_data(ValueRef v, OpenAiEmbeddingData& out) {
  bool has_embedding = false;
  const bool ok = read_object(v, [&](std::string_view key, ValueRef m) {
    if (key == "embedding") {
      if (m.kind() != Kind::Array) return false;
      has_embedding = true;
      out.embedding.reserve(m.size());
      return m.for_each_element([&](ValueRef x) {
        const Kind k = x.kind();
        // Any number kind is narrowed to float, so large integers or precise doubles round; a
        // string or null element fails the record.
        if (k != Kind::Int && k != Kind::Uint && k != Kind::Double) return false;
        out.embedding.push_back(static_cast<float>(x.as_number()));
        return true;
      });
    }
    if (key == "index") {
      // A null index clears it; otherwise it must be a non-negative integer that fits 64 bits.
      if (m.is_null()) {
        out.index.reset();
        return true;
      }
      std::uint64_t n = 0;
      if (!read_u64(m, n)) return false;
      out.index = n;
      return true;
    }
    return true;
  });
  return ok && has_embedding;
}

bool read_embedding_usage(ValueRef v, OpenAiEmbeddingUsage& out) {
  return read_object(v, [&](std::string_view key, ValueRef m) {
    if (key == "prompt_tokens") return read_opt_u32(m, out.prompt_tokens);
    if (key == "total_tokens") return read_opt_u32(m, out.total_tokens);
    return true;
  });
}

bool read_embeddings(ValueRef v, OpenAiEmbeddingResponse& out) {
  bool has_data = false;
  const bool ok = read_object(v, [&](std::string_view key, ValueRef m) {
    if (key == "model") return read_opt_string(m, out.model);
    if (key == "usage") return read_opt_record(m, out.usage, read_embedding_usage);
    if (key == "data") {
      if (m.kind() != Kind::Array) return false;
      has_data = true;
      out.data.reserve(m.size());
      return m.for_each_element([&](ValueRef element) {
        OpenAiEmbeddingData data;
        if (!read_embedding_data(element, data)) return false;
        out.data.push_back(std::move(data));
        return true;
      });
    }
    return true;
  });
  return ok && has_data;
}

bool read_error_body(ValueRef v, OpenAiErrorBody& out) {
  return read_object(v, [&](std::string_view key, ValueRef m) {
    if (key == "code") return read_opt_string(m, out.code);
    if (key == "type") return read_opt_string(m, out.type);
    return true;
  });
}

bool read_envelope(ValueRef v, OpenAiErrorEnvelope& out) {
  return read_object(v, [&](std::string_view key, ValueRef m) {
    if (key == "error") return read_opt_record(m, out.error, read_error_body);
    return true;
  });
}

template <typename T, typename Reader>
std::optional<T> read_document(std::string_view text, Reader&& reader) {
  auto doc = Document::parse(text);
  if (!doc) return std::nullopt;
  T out;
  // Any reader refusal, anywhere in the tree, turns the whole text into nullopt.
  if (!reader(doc->root(), out)) return std::nullopt;
  return out;
}

}  // namespace
}  // namespace wire_format_local

std::string provider_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url;
  url.reserve(base_url.size() + path.size());
  url.append(base_url);
  url.append(path);
  return url;
}

std::expected<PreparedProviderRequest, app::ProviderError> build_chat_request_json(
    const app::ProviderChatRequest& request, const app::ProviderEndpoint& endpoint, bool stream) {
  PreparedProviderRequest prepared;
  std::string& out = prepared.body;
  out.reserve(128);
  out += "{\"model\":";
  // `ok` gathers every text's check; the call is written before `&& ok` so later texts are still
  // appended after a failure, which swapping the operands would skip.
  bool ok = wire_format_local::append_text(out, request.model);
  out += ",\"messages\":[";
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    if (i != 0) out += ',';
    out += "{\"role\":";
    // The role's text is written without the UTF-8 check applied to the texts.
    common::append_json_string(out, request.messages[i].role.text());
    out += ",\"content\":";
    ok = wire_format_local::append_text(out, request.messages[i].content) && ok;
    out += '}';
  }
  out += "],\"stream\":";
  // Members go in a fixed order: model, messages, stream, then temperature, top_p, max_tokens and
  // stop only when set; an empty stop list is left out.
  out += stream ? "true" : "false";
  if (request.temperature) {
    out += ",\"temperature\":";
    wire_format_local::append_wire_float(out, *request.temperature);
  }
  if (request.top_p) {
    out += ",\"top_p\":";
    wire_format_local::append_wire_float(out, *request.top_p);
  }
  if (request.max_tokens) {
    out += ",\"max_tokens\":";
    // Written as an unsigned integer, so it never gains ".0".
    common::append_json_uint(out, *request.max_tokens);
  }
  if (!request.stop.empty()) {
    out += ",\"stop\":[";
    for (std::size_t i = 0; i < request.stop.size(); ++i) {
      if (i != 0) out += ',';
      ok = wire_format_local::append_text(out, request.stop[i]) && ok;
    }
    out += ']';
  }
  out += '}';
  // The partly written body is dropped with the whole request; no URL or headers are set.
  if (!ok) return std::unexpected(malformed_error(texts::kInvalidRequest));
  prepared.url = provider_url(endpoint.base_url, "/chat/completions");
  // The accept header follows `stream`: event stream for streamed calls, JSON otherwise.
  wire_format_local::set_common_headers(prepared, endpoint,
                                        stream ? "text/event-stream" : "application/json");
  return prepared;
}

std::optional<PreparedProviderRequest> build_embeddings_request(
    const app::EmbeddingRequest& request, const app::ProviderEndpoint& endpoint) {
  PreparedProviderRequest prepared;
  std::string& out = prepared.body;
  out.reserve(128);
  out += "{\"model\":";
  bool ok = wire_format_local::append_text(out, request.model);
  out += ",\"input\":[";
  // An empty input list is still written, as "input":[].
  for (std::size_t i = 0; i < request.inputs.size(); ++i) {
    if (i != 0) out += ',';
    ok = wire_format_local::append_text(out, request.inputs[i]) && ok;
  }
  out += "]}";
  // Same UTF-8 rule as the chat body, but a refusal here gives nullopt instead of an error.
  if (!ok) return std::nullopt;
  prepared.url = provider_url(endpoint.base_url, "/embeddings");
  wire_format_local::set_common_headers(prepared, endpoint, "application/json");
  return prepared;
}

std::optional<OpenAiChatResponse> read_chat_response(std::string_view text) {
  return wire_format_local::read_document<OpenAiChatResponse>(text, wire_format_local::read_chat);
}
std::optional<OpenAiEmbeddingResponse> read_embedding_response(std::string_view text) {
  return wire_format_local::read_document<OpenAiEmbeddingResponse>(
      text, wire_format_local::read_embeddings);
}
std::optional<OpenAiErrorEnvelope> read_error_envelope(std::string_view text) {
  return wire_format_local::read_document<OpenAiErrorEnvelope>(text,
                                                               wire_format_local::read_envelope);
}

std::optional<domain::MessageRole> parse_message_role(std::string_view text) {
  return domain::MessageRole::parse(text);
}

app::FinishReason parse_finish_reason(std::string_view text) {
  // Unknown words do not fail: they map to Other, unlike an unknown role, which fails the chunk or
  // the answer.
  if (text == "stop") return app::FinishReason::Stop;
  if (text == "length") return app::FinishReason::Length;
  if (text == "content_filter") return app::FinishReason::ContentFilter;
  if (text == "tool_calls") return app::FinishReason::ToolCalls;
  return app::FinishReason::Other;
}

app::ProviderUsage to_provider_usage(const OpenAiUsage& usage) {
  // The three counts pass through unchanged; absent ones stay absent.
  return app::ProviderUsage{usage.prompt_tokens, usage.completion_tokens, usage.total_tokens,
                            false};
}

std::expected<app::ProviderChatResponse, app::ProviderError> convert_chat_response(
    OpenAiChatResponse response) {
  // The reader accepts an answer without model, but conversion requires it; `id` may stay absent.
  if (!response.model) return std::unexpected(malformed_error(texts::kNoModel));
  app::ProviderChatResponse result;
  result.choices.reserve(response.choices.size());
  for (auto& choice : response.choices) {
    // The first bad choice fails the whole conversion, so no partial list is returned.
    if (!choice.message) return std::unexpected(malformed_error(texts::kChoiceWithoutMessage));
    auto role = parse_message_role(choice.message->role);
    if (!role) return std::unexpected(malformed_error(texts::kUnknownRole));
    // Finish reason starts absent and is set only when the wire sent one.
    app::ProviderChoice out{.index = choice.index,
                            .role = *role,
                            .content = std::move(choice.message->content),
                            .finish_reason = std::nullopt};
    if (choice.finish_reason) out.finish_reason = parse_finish_reason(*choice.finish_reason);
    result.choices.push_back(std::move(out));
  }
  result.id = std::move(response.id);
  result.model = std::move(*response.model);
  // Usage is left unset when the answer carries none.
  if (response.usage) result.usage = to_provider_usage(*response.usage);
  return result;
}

app::ProviderError parse_provider_error(std::uint16_t status, std::string_view body) {
  using Kind = app::ProviderErrorKind;
  // The status table wins over the body: a 400 whose body names a missing model is still a bad
  // request.
  if (status == 400) return provider_error(texts::kRejected, Kind::BadRequest, false);
  if (status == 401 || status == 403) {
    return provider_error(texts::kAuthFailed, Kind::AuthFailed, false);
  }
  if (status == 404) return provider_error(texts::kModelUnavailable, Kind::ModelUnavailable, true);
  if (status == 408) return timeout_error();
  if (status == 429) return provider_error(texts::kRateLimited, Kind::RateLimited, true);
  if (status >= 500 && status <= 599) return unavailable_error();
  // Only statuses the table does not name consult the body.
  const auto envelope = read_error_envelope(body);
  if (envelope && envelope->error) {
    const auto& e = *envelope->error;
    // An absent code or type compares unequal to every word here; a 422 with
    // {"error":{"code":"model_not_found"}} becomes ModelUnavailable.
    if (e.code == "model_not_available" || e.code == "model_not_found" ||
        e.type == "model_not_found") {
      return provider_error(texts::kModelUnavailable, Kind::ModelUnavailable, true);
    }
  }
  // Every other case, including an unreadable body or an envelope without error, ends here with
  // the Unavailable kind.
  return provider_error(texts::kUnrecognisedError, Kind::Unavailable, true);
}

}  // namespace kestro::providers::openai
