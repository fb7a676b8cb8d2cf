#pragma once

// The start-up settings of outbound webhook delivery read from the environment.

#include <expected>
#include <string>

#include "server/config.hpp"

namespace kestro::server {

struct WebhookStartupSettings {
  // KESTRO_WEBHOOK_ALLOW_LOOPBACK: lets 127/8 and ::1 receive deliveries (tests only).
  bool allow_loopback = false;
};

// Refuses the loopback setting in production.
std::expected<WebhookStartupSettings, std::string> load_webhook_settings(const EnvLookup& env,
                                                                        AppEnvironment app_env);

}  // namespace kestro::server
