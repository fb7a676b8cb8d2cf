/*
 * Reads the loopback-delivery flag from the environment and checks it against the app environment,
 * with each step returning a message string on failure.
 */
#include "server/webhook_setup.hpp"

namespace kestro::server {

std::expected<bool, std::string> parse_webhook_allow_loopback(std::string_view raw) {
  auto value = parse_env_bool(raw);
  if (!value) {
    // The message quotes the raw value trimmed, not as it was given.
    return std::unexpected(std::string(kWebhookAllowLoopbackVariable) + " inválido: " +
                           trim_owned(raw) + "; valores permitidos: true|false");
  }
  return *value;
}

std::expected<WebhookStartupSettings, std::string> webhook_settings(bool allow_loopback,
                                                                   AppEnvironment app_env) {
  // Only true in production is refused; false passes in every environment.
  if (allow_loopback && app_env == AppEnvironment::Production) {
    return std::unexpected(
        "KESTRO_WEBHOOK_ALLOW_LOOPBACK=true no está permitido con KESTRO_ENV=production");
  }
  return WebhookStartupSettings{allow_loopback};
}

std::expected<WebhookStartupSettings, std::string> load_webhook_settings(const EnvLookup& env,
                                                                        AppEnvironment app_env) {
  // An unset variable counts as false, so it still goes through the production check and passes.
  bool allow_loopback = false;
  if (auto raw = env_optional(env, kWebhookAllowLoopbackVariable)) {
    auto value = parse_webhook_allow_loopback(*raw);
    if (!value) return std::unexpected(value.error());
    allow_loopback = *value;
  }
  return webhook_settings(allow_loopback, app_env);
}

}  // namespace kestro::server
