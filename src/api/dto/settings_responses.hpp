#pragma once

// Bodies of the security-policy, security-rule, onboarding, system-configuration, translation
// and webhook routes. A webhook's signing secret is shown once, only in WebhookCreatedDto (the
// creation and rotation answers); WebhookDto, which reads and lists use, has no place for it.

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json/any_value.hpp"
#include "api/json/codec.hpp"
#include "api/json/domain_values.hpp"
#include "api/json/ordinal_time.hpp"
#include "api/json/secret_text.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"
#include "domain/word_enum.hpp"

namespace kestro::api {

// GET and PUT /v1/admin/security/policy.
struct SecurityPolicyDto {
  domain::SecurityPolicyMode pii_mode = domain::SecurityPolicyMode::Redact;
  domain::SecurityPolicyMode prompt_injection_mode = domain::SecurityPolicyMode::Block;
  domain::SecurityPolicyMode content_safety_mode = domain::SecurityPolicyMode::Log;
  domain::SecurityPolicyMode rag_exfiltration_mode = domain::SecurityPolicyMode::Block;
  domain::SecurityPolicyMode output_policy_mode = domain::SecurityPolicyMode::Log;
  boost::json::value settings{};  // the stored object
  domain::Timestamp created_at{};
  domain::Timestamp updated_at{};
};
constexpr auto describe(json::Tag<SecurityPolicyDto>) {
  using T = SecurityPolicyDto;
  return json::closed_object(json::member("pii_mode", &T::pii_mode),
                             json::member("prompt_injection_mode", &T::prompt_injection_mode),
                             json::member("content_safety_mode", &T::content_safety_mode),
                             json::member("rag_exfiltration_mode", &T::rag_exfiltration_mode),
                             json::member("output_policy_mode", &T::output_policy_mode),
                             json::member("settings", &T::settings),
                             json::member("created_at", &T::created_at),
                             json::member("updated_at", &T::updated_at));
}

// A security rule; the list answers json::CursorPage<SecurityRuleDto>.
struct SecurityRuleDto {
  domain::SecurityRuleId id;
  domain::SecurityRuleFamily family = domain::SecurityRuleFamily::Pii;
  std::string name{};
  std::optional<std::string> pattern{};
  boost::json::value config{};  // the stored object
  domain::Severity severity = domain::Severity::Medium;
  bool enabled = true;
  domain::Timestamp created_at{};
  domain::Timestamp updated_at{};
};
constexpr auto describe(json::Tag<SecurityRuleDto>) {
  using T = SecurityRuleDto;
  return json::closed_object(
      json::member("id", &T::id), json::member("family", &T::family),
      json::member("name", &T::name), json::member("pattern", &T::pattern),
      json::member("config", &T::config), json::member("severity", &T::severity),
      json::member("enabled", &T::enabled), json::member("created_at", &T::created_at),
      json::member("updated_at", &T::updated_at));
}

// GET and PATCH /v1/admin/onboarding.
struct OnboardingStateDto {
  domain::OrgId organization_id;
  std::vector<domain::OnboardingStep> completed_steps{};
  std::vector<domain::OnboardingStep> pending_steps{};
  bool is_complete = false;
  std::optional<domain::Timestamp> completed_at{};
  domain::Timestamp updated_at{};
};
constexpr auto describe(json::Tag<OnboardingStateDto>) {
  using T = OnboardingStateDto;
  return json::closed_object(json::member("organization_id", &T::organization_id),
                             json::member("completed_steps", &T::completed_steps),
                             json::member("pending_steps", &T::pending_steps),
                             json::member("is_complete", &T::is_complete),
                             json::member("completed_at", &T::completed_at),
                             json::member("updated_at", &T::updated_at));
}

// GET and PATCH /v1/admin/system-config.
struct SystemConfigDto {
  bool otlp_enabled = false;
  std::optional<std::string> otlp_endpoint{};
  std::uint32_t log_retention_days = 0;
  std::uint32_t audit_log_retention_days = 0;
  std::string default_locale{};
  std::string default_timezone{};
  domain::Timestamp updated_at{};
};
constexpr auto describe(json::Tag<SystemConfigDto>) {
  using T = SystemConfigDto;
  return json::closed_object(json::member("otlp_enabled", &T::otlp_enabled),
                             json::member("otlp_endpoint", &T::otlp_endpoint),
                             json::member("log_retention_days", &T::log_retention_days),
                             json::member("audit_log_retention_days", &T::audit_log_retention_days),
                             json::member("default_locale", &T::default_locale),
                             json::member("default_timezone", &T::default_timezone),
                             json::member("updated_at", &T::updated_at));
}

// Where the translation bundle in force for a locale comes from.
class BundleSource : public domain::WordEnum<BundleSource> {
 public:
  enum Value : std::uint8_t { Bundled, Override };
  static constexpr std::array<std::string_view, 2> kWords{"bundled", "override"};
  constexpr BundleSource(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// A translation bundle. Its load time is the one timestamp of the API written as nine integers
// rather than RFC 3339 text.
struct I18nBundleDto {
  std::string locale{};
  BundleSource source = BundleSource::Bundled;
  std::string version{};
  std::optional<json::OrdinalTime> loaded_at{};
};
constexpr auto describe(json::Tag<I18nBundleDto>) {
  using T = I18nBundleDto;
  return json::closed_object(json::member("locale", &T::locale), json::member("source", &T::source),
                             json::member("version", &T::version),
                             json::omitted_when_absent("loaded_at", &T::loaded_at));
}

// GET /v1/admin/i18n/bundles: an object with "bundles", not a data page.
struct I18nBundleListDto {
  std::vector<I18nBundleDto> bundles{};
};
constexpr auto describe(json::Tag<I18nBundleListDto>) {
  return json::closed_object(json::member("bundles", &I18nBundleListDto::bundles));
}

// A webhook as read and listed (json::CursorPage<WebhookDto>): the secret only by its first
// and last six bytes.
struct WebhookDto {
  domain::WebhookId id;
  std::string url{};
  std::vector<std::string> events{};  // "webhook.created", ...
  domain::WebhookStatus status = domain::WebhookStatus::Active;
  std::string secret_prefix{};
  std::string secret_suffix{};
  domain::Timestamp created_at{};
};
constexpr auto describe(json::Tag<WebhookDto>) {
  using T = WebhookDto;
  return json::closed_object(
      json::member("id", &T::id), json::member("url", &T::url), json::member("events", &T::events),
      json::member("status", &T::status), json::member("secret_prefix", &T::secret_prefix),
      json::member("secret_suffix", &T::secret_suffix), json::member("created_at", &T::created_at));
}

// 201 to creation and 200 to rotation: the webhook and its whole signing secret.
struct WebhookCreatedDto {
  WebhookDto webhook;
  json::SecretText secret;
};
constexpr auto describe(json::Tag<WebhookCreatedDto>) {
  using T = WebhookCreatedDto;
  return json::closed_object(json::member("webhook", &T::webhook),
                             json::member("secret", &T::secret));
}

}  // namespace kestro::api
