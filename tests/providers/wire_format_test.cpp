/*
 * Tests the OpenAI-compatible wire format from both sides. The request writers turn a chat or
 * embeddings request plus an endpoint into a prepared request whose url, headers and JSON body are
 * checked exactly. The readers parse response text strictly into records, and
 * `convert_chat_response` then maps a read record to the app response, so each conversion case
 * must read first. `parse_provider_error` maps an HTTP status and an error body to a
 * `ProviderError`. The helpers at the top build inputs with defaults and flatten outputs for
 * comparison.
 */
#include "providers/openai_compatible/wire_format.hpp"

#include <gtest/gtest.h>

#include "providers/openai_compatible/provider_errors.hpp"

namespace kestro::providers::openai {
namespace wire_format_test {
namespace {

using app::FinishReason;
using app::ProviderErrorKind;
using domain::MessageRole;

// Builds an endpoint named "prov" with the given base; the key defaults to "sk-1", and passing
// `std::nullopt` leaves `api_key` unset.
app::ProviderEndpoint endpoint(std::string base, std::optional<std::string> key = "sk-1") {
  app::ProviderEndpoint e{"prov", std::move(base), std::nullopt};
  // The key is copied only when present, so an empty string still sets a key, while `std::nullopt`
  // sets none. `HeadersAndUrl` relies on this to tell "no authorization header" from "Bearer ".
  if (key) e.api_key = app::SecretBytes::copy_of(*key);
  return e;
}

// Positional order is model, messages, stop, temperature, top_p, max_tokens, so a case names only
// the fields up to the last one it sets and the rest stay empty or unset.
app::ProviderChatRequest req(std::string model, std::vector<app::ChatMessage> messages = {},
                             std::vector<std::string> stop = {},
                             std::optional<float> temperature = std::nullopt,
                             std::optional<float> top_p = std::nullopt,
                             std::optional<std::uint32_t> max_tokens = std::nullopt) {
  app::ProviderChatRequest r;
  r.model = std::move(model);
  r.messages = std::move(messages);
  r.stop = std::move(stop);
  r.temperature = temperature;
  r.top_p = top_p;
  r.max_tokens = max_tokens;
  return r;
}

// Copies the headers into an ordered map of plain strings so the comparison ignores header order;
// a repeated name keeps its last value.
std::map<std::string, std::string> headers_of(const PreparedProviderRequest& p) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : p.headers) out[k] = std::string(v.view());
  return out;
}

// The writer emits keys in a fixed order: model, messages, stream, then temperature, top_p,
// max_tokens and stop only when set. An empty stop list is left out. max_tokens is written in full
// from 0 up to 4294967295. An infinite float becomes null, 0.7F prints as 0.7 (shortest form) and
// 1.0F as "1.0". Quotes, line feeds and backslashes are escaped, while valid UTF-8 passes through
// unescaped.
TEST(ChatRequestWriter, WritesEachBodyByteForByte) {
  struct Case {
    std::string name;
    app::ProviderChatRequest request;
    bool stream;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"NoOptions", req("m", {{MessageRole::User, "hi"}}), false,
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false})"},
      {"NoMessages", req("m"), true, R"({"model":"m","messages":[],"stream":true})"},
      {"AllOptions",
       req("gpt",
           {{MessageRole::System, "s"}, {MessageRole::Assistant, "a"}, {MessageRole::Tool, "t"}},
           {"x", "y"}, 1.0F, 0.1F, 0),
       false,
       R"({"model":"gpt","messages":[{"role":"system","content":"s"},{"role":"assistant","content":"a"},{"role":"tool","content":"t"}],"stream":false,"temperature":1.0,"top_p":0.1,"max_tokens":0,"stop":["x","y"]})"},
      {"EmptyStopLeftOut", req("m", {}, {}, {}, {}, 4294967295U), false,
       R"({"model":"m","messages":[],"stream":false,"max_tokens":4294967295})"},
      {"NonFiniteFloatIsNull", req("m", {}, {}, INFINITY, -2.5F), false,
       R"({"model":"m","messages":[],"stream":false,"temperature":null,"top_p":-2.5})"},
      {"EscapesAndUtf8",
       req("m", {{MessageRole::User, "di \"hola\"\nñandú\\"}}), false,
       R"({"model":"m","messages":[{"role":"user","content":"di \"hola\"\nñandú\\"}],"stream":false})"},
      {"ShortestFloat", req("m", {}, {}, 0.7F), false,
       R"({"model":"m","messages":[],"stream":false,"temperature":0.7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The endpoint is the same for every case, since the body does not depend on it.
    auto p = build_chat_request_json(c.request, endpoint("http://h"), c.stream);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->body, c.body);
  }
}

// A byte sequence that is not valid UTF-8 in the model name, in a message's content or in a stop
// entry makes the whole build fail. No partial body is returned.
TEST(ChatRequestWriter, TextThatIsNotUtf8CannotBeEncoded) {
  for (const auto& request : {req("m\xff"), req("m", {{MessageRole::User, "\xc3"}}),
                              req("m", {}, {"\xed\xa0\x80"})}) {
    auto p = build_chat_request_json(request, endpoint("http://h"), false);
    ASSERT_FALSE(p);
    // Each of the three inputs fails with the same malformed error, whichever field holds the bad
    // bytes.
    EXPECT_EQ(p.error(), malformed_error("request invalido"));
  }
}

TEST(ChatRequestWriter, HeadersAndUrl) {
  struct Case {
    std::string name;
    std::string base;
    std::optional<std::string> key;
    bool stream;
    std::string url;
    std::map<std::string, std::string> headers;
  };
  const std::vector<Case> cases = {
      {"PlainWithKey", "https://api.x/v1", "sk-1", false, "https://api.x/v1/chat/completions",
       {{"accept", "application/json"}, {"authorization", "Bearer sk-1"},
        {"content-type", "application/json"}}},
      {"StreamedNoKey", "http://h:8/v1///", std::nullopt, true, "http://h:8/v1/chat/completions",
       {{"accept", "text/event-stream"}, {"content-type", "application/json"}}},
      {"EmptyKeyStillSent", "http://h/", "", false, "http://h/chat/completions",
       {{"accept", "application/json"}, {"authorization", "Bearer "},
        {"content-type", "application/json"}}},
      {"EmptyBase", "", std::nullopt, false, "/chat/completions",
       {{"accept", "application/json"}, {"content-type", "application/json"}}},
      {"OnlyTrailingSlashesGo", "http://h/a//b/", std::nullopt, false,
       "http://h/a//b/chat/completions",
       {{"accept", "application/json"}, {"content-type", "application/json"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request itself is fixed at model "m", so only the endpoint and the stream flag vary.
    auto p = build_chat_request_json(req("m"), endpoint(c.base, c.key), c.stream);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->url, c.url);
    EXPECT_EQ(headers_of(*p), c.headers);
  }
}

// Even a single input is written as a JSON array. The url ends in "/embeddings" with the base's
// trailing slash dropped, empty strings and escaped quotes are kept as inputs, and invalid UTF-8
// makes the build fail.
TEST(EmbeddingsRequestWriter, AlwaysAnArrayOfInputs) {
  auto one = build_embeddings_request({"emb", {"uno"}}, endpoint("http://h/v1/"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->body, R"({"model":"emb","input":["uno"]})");
  EXPECT_EQ(one->url, "http://h/v1/embeddings");
  EXPECT_EQ(headers_of(*one).at("accept"), "application/json");
  auto two = build_embeddings_request({"emb", {"a\"", ""}}, endpoint("http://h"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->body, R"({"model":"emb","input":["a\"",""]})");
  EXPECT_FALSE(build_embeddings_request({"emb", {"\x80"}}, endpoint("http://h")));
}

// Reading is strict. choices must be present and not null. A duplicated key is refused at any
// level, even for an unknown member, while unknown members are otherwise skipped. An index must be
// a non-negative integer that fits 32 bits: 4294967295 passes, while 4294967296 and 1.0 are
// refused. Token counts follow the same width. A present message needs a non-null role, but a null
// message counts as absent. Only whitespace may follow the object.
TEST(ChatResponseReader, ReadsOrRefusesWholeRecords) {
  struct Case {
    std::string name;
    std::string text;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"Minimal", R"({"choices":[]})", true},
      {"UnknownMembersSkipped", R"({"choices":[],"object":{"x":[1,2]},"created":-5})", true},
      {"NullOptionals", R"({"id":null,"model":null,"usage":null,"choices":[]})", true},
      {"ChoicesAbsent", R"({"model":"m"})", false},
      {"ChoicesNull", R"({"choices":null})", false},
      {"DuplicateKey", R"({"choices":[],"model":"a","model":"b"})", false},
      {"DuplicateUnknownKey", R"({"choices":[],"x":1,"x":2})", false},
      {"DuplicateInChoice", R"({"choices":[{"index":0,"index":0}]})", false},
      {"ChoiceWithoutIndex", R"({"choices":[{"message":{"role":"assistant"}}]})", false},
      {"NegativeIndex", R"({"choices":[{"index":-1}]})", false},
      {"FractionalIndex", R"({"choices":[{"index":1.0}]})", false},
      {"IndexTooWide", R"({"choices":[{"index":4294967296}]})", false},
      {"IndexMax", R"({"choices":[{"index":4294967295}]})", true},
      {"NullIndex", R"({"choices":[{"index":null}]})", false},
      {"TokensTooWide", R"({"choices":[],"usage":{"prompt_tokens":4294967296}})", false},
      {"TokensWrongType", R"({"choices":[],"usage":{"total_tokens":"3"}})", false},
      {"ModelWrongType", R"({"choices":[],"model":3})", false},
      {"MessageRoleNull", R"({"choices":[{"index":0,"message":{"role":null}}]})", false},
      {"MessageWithoutRole", R"({"choices":[{"index":0,"message":{"content":"x"}}]})", false},
      {"MessageNullIsAbsent", R"({"choices":[{"index":0,"message":null}]})", true},
      {"TrailingText", R"({"choices":[]} x)", false},
      {"TrailingWhitespace", "{\"choices\":[]} \n", true},
      {"NotAnObject", R"([])", false},
      {"Empty", "", false},
      {"Html", "<html></html>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only whether reading succeeds is checked here; the contents are checked by the conversion
    // test.
    EXPECT_EQ(read_chat_response(c.text).has_value(), c.readable);
  }
}

// Conversion requires a model and a message on every choice, so a null message that reads fine
// fails here. Roles must match in lower case exactly, so "Assistant" is unknown. The first failing
// choice's error is returned. finish_reason "stop", "length", "content_filter" and "tool_calls"
// map to their kinds, any other string, including "STOP" and "", maps to Other, and null maps to
// unset. Usage numbers are kept as given: 1+2 is not checked against the total of 9. delta is
// ignored.
TEST(ChatResponseConversion, FollowsTheRules) {
  struct Case {
    std::string name;
    std::string text;
    std::expected<app::ProviderChatResponse, app::ProviderError> expected;
  };
  using R = app::ProviderChatResponse;
  const std::vector<Case> cases = {
      {"Full",
       R"({"id":"r1","model":"m2","choices":[{"index":3,"message":{"role":"assistant","content":"hola"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":9}})",
       R{"r1", "m2", {{3, MessageRole::Assistant, "hola", FinishReason::Stop}},
         app::ProviderUsage{1, 2, 9, false}}},
      {"EmptyChoices", R"({"model":"m","choices":[]})", R{std::nullopt, "m", {}, std::nullopt}},
      {"NoModel", R"({"choices":[]})", std::unexpected(malformed_error("respuesta sin modelo"))},
      {"NullMessage", R"({"model":"m","choices":[{"index":0,"message":null}]})",
       std::unexpected(malformed_error("choice sin message"))},
      {"UnknownRole", R"({"model":"m","choices":[{"index":0,"message":{"role":"Assistant"}}]})",
       std::unexpected(malformed_error("role de proveedor desconocido"))},
      {"FirstFailingChoiceEnds",
       R"({"model":"m","choices":[{"index":0,"message":{"role":"user"}},{"index":1}]})",
       std::unexpected(malformed_error("choice sin message"))},
      {"FinishReasons",
       R"({"model":"m","choices":[{"index":0,"message":{"role":"tool"},"finish_reason":"STOP"},{"index":1,"message":{"role":"system"},"finish_reason":null},{"index":2,"message":{"role":"user"},"finish_reason":"length"},{"index":3,"message":{"role":"user"},"finish_reason":"content_filter"},{"index":4,"message":{"role":"user"},"finish_reason":"tool_calls"},{"index":5,"message":{"role":"user"},"finish_reason":""}]})",
       R{std::nullopt,
         "m",
         {{0, MessageRole::Tool, std::nullopt, FinishReason::Other},
          {1, MessageRole::System, std::nullopt, std::nullopt},
          {2, MessageRole::User, std::nullopt, FinishReason::Length},
          {3, MessageRole::User, std::nullopt, FinishReason::ContentFilter},
          {4, MessageRole::User, std::nullopt, FinishReason::ToolCalls},
          {5, MessageRole::User, std::nullopt, FinishReason::Other}},
         std::nullopt}},
      {"OnlyPromptTokens", R"({"model":"m","choices":[],"usage":{"prompt_tokens":4}})",
       R{std::nullopt, "m", {}, app::ProviderUsage{4, std::nullopt, std::nullopt, false}}},
      {"DeltaIgnored",
       R"({"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":""},"delta":{"role":"bogus"}}]})",
       R{std::nullopt, "m", {{0, MessageRole::Assistant, "", std::nullopt}}, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_chat_response(c.text);
    // Every text here must read, so each expected error comes from conversion, not from reading.
    ASSERT_TRUE(read);
    EXPECT_EQ(convert_chat_response(std::move(*read)), c.expected);
  }
}

// Integers, negatives and exponents such as 0.1e1 all become floats. index fits 64 bits up to
// 18446744073709551615 and is unset when absent. Each bad record is refused: data missing or null,
// an entry without an embedding, a non-number element, a negative or fractional index, or data
// given twice.
TEST(EmbeddingResponseReader, ReadsNumbersAndRefusesBadRecords) {
  auto ok = read_embedding_response(
      R"({"data":[{"embedding":[1,-2.5,0.1e1],"index":18446744073709551615},{"embedding":[]}],"model":"e","usage":{"prompt_tokens":2}})");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->data.size(), 2U);
  EXPECT_EQ(ok->data[0].embedding, (std::vector<float>{1.0F, -2.5F, 1.0F}));
  EXPECT_EQ(ok->data[0].index, 18446744073709551615ULL);
  EXPECT_FALSE(ok->data[1].index);
  EXPECT_EQ(ok->model, "e");
  EXPECT_EQ(ok->usage->prompt_tokens, 2U);
  for (std::string bad : {R"({})", R"({"data":null})", R"({"data":[{"index":0}]})",
                          R"({"data":[{"embedding":["1"]}]})", R"({"data":[{"embedding":[1],"index":-1}]})",
                          R"({"data":[{"embedding":[1],"index":1.5}]})", R"({"data":[],"data":[]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_embedding_response(bad));
  }
}

// The status decides first. 400 is BadRequest and not retryable, even with a model code in the
// body. 401 and 403 are AuthFailed and not retryable. 404 is ModelUnavailable, 408 Timeout, 429
// RateLimited, and 500 to 599 Unavailable, each whatever the body holds. For any other status the
// body is read: a string error.code of "model_not_found" or "model_not_available", or an
// error.type of "model_not_found", means ModelUnavailable. Anything else is an unrecognized,
// retryable Unavailable.
TEST(ParseProviderError, MapsStatusesThenTheBody) {
  using K = ProviderErrorKind;
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string message;
    K kind;
    bool retryable;
  };
  // This body is valid and carries a model code. Reusing it shows which statuses ignore the body:
  // 400 and 500 do, while 422 and 600 use it.
  const std::string model_code = R"({"error":{"code":"model_not_found","message":"x"}})";
  const std::vector<Case> cases = {
      {400, model_code, "el proveedor rechazo el payload", K::BadRequest, false},
      {401, "", "credencial del proveedor invalida", K::AuthFailed, false},
      {403, "{}", "credencial del proveedor invalida", K::AuthFailed, false},
      {404, "nonsense", "modelo no disponible en el proveedor", K::ModelUnavailable, true},
      {408, "", "timeout del proveedor", K::Timeout, true},
      {429, "", "proveedor limito la solicitud", K::RateLimited, true},
      {500, model_code, "proveedor no disponible", K::Unavailable, true},
      {503, "<html>", "proveedor no disponible", K::Unavailable, true},
      {599, "", "proveedor no disponible", K::Unavailable, true},
      {422, model_code, "modelo no disponible en el proveedor", K::ModelUnavailable, true},
      {422, R"({"error":{"code":"model_not_available"}})", "modelo no disponible en el proveedor",
       K::ModelUnavailable, true},
      {409, R"({"error":{"type":"model_not_found"}})", "modelo no disponible en el proveedor",
       K::ModelUnavailable, true},
      {422, R"({"error":{"type":"model_not_available"}})",
       "respuesta de error no reconocida del proveedor", K::Unavailable, true},
      {422, R"({"error":{"code":404}})", "respuesta de error no reconocida del proveedor",
       K::Unavailable, true},
      {422, "not json", "respuesta de error no reconocida del proveedor", K::Unavailable, true},
      {422, R"({"error":null})", "respuesta de error no reconocida del proveedor", K::Unavailable,
       true},
      {422, R"({"error":{"code":"model_not_found"}} trailing)",
       "respuesta de error no reconocida del proveedor", K::Unavailable, true},
      {402, R"({"error":{"code":"Model_Not_Found"}})",
       "respuesta de error no reconocida del proveedor", K::Unavailable, true},
      {600, model_code, "modelo no disponible en el proveedor", K::ModelUnavailable, true},
      {600, "", "respuesta de error no reconocida del proveedor", K::Unavailable, true},
  };
  for (const auto& c : cases) {
    // The trace names both status and body because several cases share a status.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(parse_provider_error(c.status, c.body),
              (app::ProviderError{c.message, c.retryable, c.kind}));
  }
}

}  // namespace
}  // namespace wire_format_test
}  // namespace kestro::providers::openai
