#pragma once

// The start-up step that loads the key-encryption key and reports the secret provider's health.

#include "application/ports/secret_provider.hpp"

#include <expected>
#include <memory>

#include "infra/secrets/key_source.hpp"
#include "server/config.hpp"
#include "server/startup_error.hpp"

namespace kestro::server {

// The key source the configuration names: the file when KESTRO_MASTER_KEY_FILE is set (the
// inline key is then never decoded), else the inline KESTRO_MASTER_KEY, else none.
infra::KeySource select_key_source(const ServerConfig& config);

// The shared provider of the configured key and KESTRO_KEY_VERSION; without a key outside
// production, a degraded one. Start-up wraps the error in "inicializar SecretProvider".
std::expected<std::shared_ptr<const app::SecretProvider>, StartupError> build_secret_provider(
    const ServerConfig& config);

// A loading failure as a start-up error: the message, caused by the decoder's complaint when
// there is one.
StartupError kek_startup_error(const infra::KekLoadError& error);

// One line under the target "kestro_server": INFO when ready, WARN when degraded, ERROR when
// failed, each with `key_version` (and `reason` unless ready). Never fails.
void log_secret_provider_health(const app::SecretProvider& provider);

}  // namespace kestro::server
