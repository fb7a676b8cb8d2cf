#pragma once

// The start-up settings of outbound webhook delivery read from the environment.

#include <expected>
#include <string>
#include <string_view>

#include "server/config.hpp"

namespace kestro::server {

struct WebhookStartupSettings {
  // KESTRO_WEBHOOK_ALLOW_LOOPBACK: lets 127/8 and ::1 receive deliveries (tests only).
  bool allow_loopback = false;
};

inline constexpr std::string_view kWebhookAllowLoopbackVariable = "KESTRO_WEBHOOK_ALLOW_LOOPBACK";

// The variable's value: the words of parse_env_bool, or the error naming the variable.
std::expected<bool, std::string> parse_webhook_allow_loopback(std::string_view raw);

// Refuses the loopback setting in production.
std::expected<WebhookStartupSettings, std::string> webhook_settings(bool allow_loopback,
                                                                   AppEnvironment app_env);

// Both steps, reading the variable from `env`.
std::expected<WebhookStartupSettings, std::string> load_webhook_settings(const EnvLookup& env,
                                                                        AppEnvironment app_env);

}  // namespace kestro::server
