/*
 * Request bodies the routes decode. Each is a plain struct with a constexpr describe overload on
 * json::Tag<T> that lists its JSON members by member pointer. std::optional members may be left
 * out of a body. Three PATCH members use json::Clearable instead, a separate type from
 * std::optional. The order of entries in each table fixes each value's slot in the array form, so
 * reordering entries changes which slot fills which member. UpdateSecurityRuleRequestBody is no
 * struct at all, just the raw JSON value.
 */
#pragma once

// Bodies of the security policy and rule, onboarding, system settings, webhook and knowledge
// routes. All open; words, URLs and lengths are judged by the routes. All but the knowledge-space
// create and update bodies may also come as an array of their member values in table order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "api/json/any_value.hpp"
#include "api/json/codec.hpp"

namespace kestro::api {

// PUT /v1/admin/security/policy
struct PutSecurityPolicyRequestDto {
  // Each mode arrives as text, while SecurityPolicyDto reports the same field as
  // domain::SecurityPolicyMode.
  std::optional<std::string> pii_mode;
  std::optional<std::string> prompt_injection_mode;
  std::optional<std::string> content_safety_mode;
  std::optional<std::string> rag_exfiltration_mode;
  std::optional<std::string> output_policy_mode;
  // Because it is a boost::json::value, any JSON value fits; this type does not check its shape.
  std::optional<boost::json::value> settings;
};
constexpr auto describe(json::Tag<PutSecurityPolicyRequestDto>) {
  using T = PutSecurityPolicyRequestDto;
  // In the array form the six values sit in table order, so [a, b, c, d, e, f] sets pii_mode from
  // a and settings from f. Reordering these entries changes that mapping.
  return json::or_array(json::open_object(
      json::member("pii_mode", &T::pii_mode),
      json::member("prompt_injection_mode", &T::prompt_injection_mode),
      json::member("content_safety_mode", &T::content_safety_mode),
      json::member("rag_exfiltration_mode", &T::rag_exfiltration_mode),
      json::member("output_policy_mode", &T::output_policy_mode),
      json::member("settings", &T::settings)));
}

// POST /v1/admin/security/rules
struct CreateSecurityRuleRequestDto {
  // family, name and severity are plain strings, unlike the optional pattern, config and enabled.
  std::string family;
  std::string name;
  std::optional<std::string> pattern;
  std::optional<boost::json::value> config;
  std::string severity;
  std::optional<bool> enabled;
};
constexpr auto describe(json::Tag<CreateSecurityRuleRequestDto>) {
  using T = CreateSecurityRuleRequestDto;
  // As an array, severity is the fifth element and enabled the sixth.
  return json::or_array(json::open_object(
      json::member("family", &T::family), json::member("name", &T::name),
      json::member("pattern", &T::pattern), json::member("config", &T::config),
      json::member("severity", &T::severity), json::member("enabled", &T::enabled)));
}

// PATCH /v1/admin/security/rules/{rule_id} takes any JSON value; the route reads its members.
using UpdateSecurityRuleRequestBody = boost::json::value;

// PATCH /v1/admin/onboarding
struct AdvanceOnboardingStepDto {
  std::string step;
};
constexpr auto describe(json::Tag<AdvanceOnboardingStepDto>) {
  // The array form is a one-element array holding the step text.
  return json::or_array(json::open_object(json::member("step", &AdvanceOnboardingStepDto::step)));
}

// PATCH /v1/admin/system-config
struct UpdateSystemConfigRequestDto {
  std::optional<bool> otlp_enabled;
  // The only member of this body that is a json::Clearable rather than a std::optional.
  json::Clearable<std::string> otlp_endpoint;
  // Retention days are std::uint32_t, so any decoded value lies between 0 and 4294967295.
  std::optional<std::uint32_t> log_retention_days;
  std::optional<std::uint32_t> audit_log_retention_days;
  std::optional<std::string> default_locale;
  std::optional<std::string> default_timezone;
};
constexpr auto describe(json::Tag<UpdateSystemConfigRequestDto>) {
  using T = UpdateSystemConfigRequestDto;
  return json::or_array(json::open_object(
      json::member("otlp_enabled", &T::otlp_enabled),
      json::member("otlp_endpoint", &T::otlp_endpoint),
      json::member("log_retention_days", &T::log_retention_days),
      json::member("audit_log_retention_days", &T::audit_log_retention_days),
      json::member("default_locale", &T::default_locale),
      json::member("default_timezone", &T::default_timezone)));
}

// POST /v1/admin/webhooks; an empty event list decodes, the route refuses it.
struct CreateWebhookRequestDto {
  std::string url;
  std::vector<std::string> events;
};
constexpr auto describe(json::Tag<CreateWebhookRequestDto>) {
  using T = CreateWebhookRequestDto;
  // Array form: [url, events], with events itself an array of strings.
  return json::or_array(
      json::open_object(json::member("url", &T::url), json::member("events", &T::events)));
}

// PATCH /v1/admin/webhooks/{webhook_id}
struct UpdateWebhookRequestDto {
  // All three members are optional, so a body may carry any subset of them.
  std::optional<std::string> url;
  std::optional<std::vector<std::string>> events;
  std::optional<std::string> status;
};
constexpr auto describe(json::Tag<UpdateWebhookRequestDto>) {
  using T = UpdateWebhookRequestDto;
  return json::or_array(json::open_object(json::member("url", &T::url),
                                          json::member("events", &T::events),
                                          json::member("status", &T::status)));
}

// POST /v1/admin/knowledge-spaces
struct CreateKnowledgeSpaceRequestDto {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> embedding_model_id;
};
constexpr auto describe(json::Tag<CreateKnowledgeSpaceRequestDto>) {
  using T = CreateKnowledgeSpaceRequestDto;
  return json::open_object(json::member("name", &T::name),
                           json::member("description", &T::description),
                           json::member("embedding_model_id", &T::embedding_model_id));
}

// PATCH /v1/admin/knowledge-spaces/{space_id}
struct UpdateKnowledgeSpaceRequestDto {
  std::optional<std::string> name;
  // description and embedding_model_id are json::Clearable, while name and status are
  // std::optional; the two kinds are distinct types.
  json::Clearable<std::string> description;
  std::optional<std::string> status;
  json::Clearable<std::string> embedding_model_id;
};
constexpr auto describe(json::Tag<UpdateKnowledgeSpaceRequestDto>) {
  using T = UpdateKnowledgeSpaceRequestDto;
  return json::open_object(json::member("name", &T::name),
                           json::member("description", &T::description),
                           json::member("status", &T::status),
                           json::member("embedding_model_id", &T::embedding_model_id));
}

// POST /v1/admin/knowledge-spaces/{space_id}/retrieval-test
struct RetrievalTestRequestDto {
  std::string query;
  // top_k is std::uint32_t and max_context_chars is std::uint64_t; both may be left out.
  std::optional<std::uint32_t> top_k;
  std::optional<std::uint64_t> max_context_chars;
};
constexpr auto describe(json::Tag<RetrievalTestRequestDto>) {
  using T = RetrievalTestRequestDto;
  return json::or_array(json::open_object(
      json::member("query", &T::query), json::member("top_k", &T::top_k),
      json::member("max_context_chars", &T::max_context_chars)));
}

// The JSON form of POST /v1/admin/knowledge-spaces/{space_id}/documents (json::is_json_upload
// tells it from a raw upload): the document as one array element per byte.
struct UploadDocumentRequestDto {
  std::string title;
  std::string mime_type;
  // Each element lands in a std::uint8_t, so each is 0 to 255. A 3-byte document is an array of
  // three such numbers, which makes the JSON several times the file's size.
  std::vector<std::uint8_t> bytes;
};
constexpr auto describe(json::Tag<UploadDocumentRequestDto>) {
  using T = UploadDocumentRequestDto;
  // As an array: [title, mime_type, bytes], with the third element itself an array of byte values.
  return json::or_array(json::open_object(json::member("title", &T::title),
                                          json::member("mime_type", &T::mime_type),
                                          json::member("bytes", &T::bytes)));
}

}  // namespace kestro::api
