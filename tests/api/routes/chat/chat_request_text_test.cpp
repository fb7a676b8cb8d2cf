// The canonical text of a chat body, read through the same reader and conversion as the route:
// pinned bytes, one hash for bodies that differ only in form, another for any changed value.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/json/body.hpp"
#include "api/routes/chat/chat_routes.hpp"
#include "application/usecases/chat/chat_admission.hpp"
#include "domain/blake3.hpp"

namespace kestro::api {
namespace chat_request_text_test {
namespace {

// Uses the route's reader and conversion. A refused body records a failure and continues with a
// default DTO, so the test still reaches its expectations.
app::ChatRequestBody read_body(std::string_view json) {
  auto dto = json::read_json_body<ChatCompletionRequestDto>("application/json", json);
  if (!dto) ADD_FAILURE() << "body refused: " << json;
  return to_chat_request_body(dto ? std::move(*dto) : ChatCompletionRequestDto{});
}

// Canonical text of a JSON body, as the hash is computed over it.
std::string canonical(std::string_view json) {
  return app::canonical_request_text(read_body(json));
}

// Top-level members come out in a fixed order whatever the input order. Object keys are sorted at
// every depth, including inside arrays and content parts. Strings keep their spaces as given, and
// the cost 2 is written 2.0.
TEST(ChatRequestText, WritesTheTenMembersInOrderWithSortedNestedKeys) {
  const std::string body = R"({
    "metadata": {"z": 1, "a": {"y": [{"b": 2, "a": 1}], "x": null}},
    "include_sources": true, "conversation_id": "conv_1", "knowledge_space_id": " ks_x ",
    "max_cost_usd": 2, "tier": " deep ", "mode": "cloud", "stream": true,
    "messages": [
      {"content": "hola\nmundo \"ñ\"", "role": "system"},
      {"role": "tool", "content": [{"type": "text", "text": "x"}, "s", 3, 0.5, null,
                                   [{"b": 1, "a": 0}]]}
    ],
    "model": " gpt "})";
  EXPECT_EQ(canonical(body),
            R"({"model":" gpt ","messages":[{"role":"system","content":"hola\nmundo \"ñ\""},)"
            R"({"role":"tool","content":[{"text":"x","type":"text"},"s",3,0.5,null,[{"a":0,"b":1}]]}],)"
            R"("stream":true,"mode":"cloud","tier":" deep ","max_cost_usd":2.0,)"
            R"("knowledge_space_id":" ks_x ","include_sources":true,"conversation_id":"conv_1",)"
            R"("metadata":{"a":{"x":null,"y":[{"a":1,"b":2}]},"z":1}})");
}

// Absent members become null, except stream and include_sources, which become false. The request
// hash is blake3_hex of exactly this text.
TEST(ChatRequestText, AbsentMembersAreNullOrFalse) {
  const std::string text = canonical(R"({"messages":[]})");
  EXPECT_EQ(text,
            R"({"model":null,"messages":[],"stream":false,"mode":null,"tier":null,)"
            R"("max_cost_usd":null,"knowledge_space_id":null,"include_sources":false,)"
            R"("conversation_id":null,"metadata":null})");
  EXPECT_EQ(app::chat_request_hash(read_body(R"({"messages":[]})")), domain::blake3_hex(text));
}

// Integral values gain ".0", and -0.0 keeps its sign. 1e-5 stays decimal but 9e-6 switches to an
// exponent with no plus sign or padding. 9999999999999998 stays decimal and 1e16 becomes "1e16",
// and 0.1 + 0.2 shows its shortest round-trip digits.
TEST(ChatRequestText, CostCeilingInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {2.0, "2.0"},          {0.05, "0.05"},       {0.0, "0.0"},
      {-0.0, "-0.0"},        {123.456, "123.456"}, {0.1 + 0.2, "0.30000000000000004"},
      {1e-5, "0.00001"},     {9e-6, "9e-6"},       {1e-7, "1e-7"},
      {2.5e-6, "2.5e-6"},    {1e16, "1e16"},       {9999999999999998.0, "9999999999999998.0"},
      {1.5e300, "1.5e300"},  {-0.01, "-0.01"},     {1e15, "1000000000000000.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(app::canonical_cost_text(c.value), c.text);
  }
}

// Order, white space, an explicit false or null equal to absence, 2 against 2.0, and an escaped
// letter against the plain one are all erased by the canonical form.
TEST(ChatRequestText, FormOnlyDifferencesHashAlike) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
  };
  const std::vector<Case> cases = {
      {"top-level order", R"({"model":"m","messages":[{"role":"user","content":"hi"}],"tier":"fast"})",
       R"({"tier":"fast","messages":[{"content":"hi","role":"user"}],"model":"m"})"},
      {"white space between tokens", R"({"messages":[{"role":"user","content":"hi"}]})",
       "{ \"messages\" : [ { \"role\" : \"user\" ,\n\t\"content\" : \"hi\" } ] }"},
      {"stream false or absent", R"({"messages":[],"stream":false})", R"({"messages":[]})"},
      {"include_sources false or absent", R"({"messages":[],"include_sources":false})",
       R"({"messages":[]})"},
      {"mode null or absent", R"({"messages":[],"mode":null})", R"({"messages":[]})"},
      {"metadata key order", R"({"messages":[],"metadata":{"a":1,"b":{"d":2,"c":3}}})",
       R"({"messages":[],"metadata":{"b":{"c":3,"d":2},"a":1}})"},
      {"content part key order",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"x"}]}]})",
       R"({"messages":[{"role":"user","content":[{"text":"x","type":"text"}]}]})"},
      {"cost written 2 or 2.0", R"({"messages":[],"max_cost_usd":2})",
       R"({"messages":[],"max_cost_usd":2.0})"},
      {"escaped or plain letters", R"({"messages":[],"model":"\u00f1"})",
       R"({"messages":[],"model":"ñ"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::chat_request_hash(read_body(c.a)), app::chat_request_hash(read_body(c.b)));
  }
}

// Each variant changes exactly one value of base, including spacing inside strings, an explicit
// mode of auto, empty metadata, and a plain string against a one-element parts array.
TEST(ChatRequestText, AnyChangedValueHashesApart) {
  const std::string base =
      R"({"model":"m","messages":[{"role":"user","content":"hola mundo"}],"max_cost_usd":0.05,)"
      R"("metadata":{"a":1}})";
  const std::vector<std::pair<const char*, std::string>> variants = {
      {"trailing space in model",
       R"({"model":"m ","messages":[{"role":"user","content":"hola mundo"}],"max_cost_usd":0.05,)"
       R"("metadata":{"a":1}})"},
      {"white space inside a message",
       R"({"model":"m","messages":[{"role":"user","content":"hola  mundo"}],"max_cost_usd":0.05,)"
       R"("metadata":{"a":1}})"},
      {"role tool instead of user",
       R"({"model":"m","messages":[{"role":"tool","content":"hola mundo"}],"max_cost_usd":0.05,)"
       R"("metadata":{"a":1}})"},
      {"stream true",
       R"({"model":"m","messages":[{"role":"user","content":"hola mundo"}],"max_cost_usd":0.05,)"
       R"("metadata":{"a":1},"stream":true})"},
      {"mode auto given",
       R"({"model":"m","messages":[{"role":"user","content":"hola mundo"}],"max_cost_usd":0.05,)"
       R"("metadata":{"a":1},"mode":"auto"})"},
      {"other cost",
       R"({"model":"m","messages":[{"role":"user","content":"hola mundo"}],"max_cost_usd":0.050000001,)"
       R"("metadata":{"a":1}})"},
      {"other metadata value",
       R"({"model":"m","messages":[{"role":"user","content":"hola mundo"}],"max_cost_usd":0.05,)"
       R"("metadata":{"a":2}})"},
      {"empty metadata",
       R"({"model":"m","messages":[{"role":"user","content":"hola mundo"}],"max_cost_usd":0.05,)"
       R"("metadata":{}})"},
      {"text in parts form",
       R"({"model":"m","messages":[{"role":"user","content":["hola mundo"]}],"max_cost_usd":0.05,)"
       R"("metadata":{"a":1}})"},
      {"conversation given",
       R"({"model":"m","messages":[{"role":"user","content":"hola mundo"}],"max_cost_usd":0.05,)"
       R"("metadata":{"a":1},"conversation_id":"c"})"},
  };
  const std::string base_hash = app::chat_request_hash(read_body(base));
  // A 64-character hash is the hex form of a 32-byte digest.
  EXPECT_EQ(base_hash.size(), 64u);
  for (const auto& [name, body] : variants) {
    SCOPED_TRACE(name);
    // Every variant's hash differs from the base hash.
    EXPECT_NE(app::chat_request_hash(read_body(body)), base_hash);
  }
}

}  // namespace
}  // namespace chat_request_text_test
}  // namespace kestro::api
