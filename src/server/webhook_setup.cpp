#include "server/webhook_setup.hpp"

namespace kestro::server {

std::expected<WebhookStartupSettings, std::string> load_webhook_settings(const EnvLookup& env,
                                                                        AppEnvironment app_env) {
  constexpr std::string_view kName = "KESTRO_WEBHOOK_ALLOW_LOOPBACK";
  WebhookStartupSettings settings;
  if (auto raw = env_optional(env, kName)) {
    auto value = parse_env_bool(*raw);
    if (!value) {
      return std::unexpected(std::string(kName) + " inválido: " + trim_owned(*raw) +
                             "; valores permitidos: true|false");
    }
    settings.allow_loopback = *value;
  }
  if (settings.allow_loopback && app_env == AppEnvironment::Production) {
    return std::unexpected(
        "KESTRO_WEBHOOK_ALLOW_LOOPBACK=true no está permitido con KESTRO_ENV=production");
  }
  return settings;
}

}  // namespace kestro::server
