/*
 * Turns the server configuration into a key source and a shared secret provider. It converts
 * key-loading failures into start-up errors and logs the provider's health once.
 */
#include "server/secret_provider_setup.hpp"

#include <utility>

#include "logging/log.hpp"

namespace kestro::server {

infra::KeySource select_key_source(const ServerConfig& config) {
  if (config.master_key_file) return infra::KeySource::file(*config.master_key_file);
  // The inline key is cloned, so the configuration keeps its own copy of the text.
  if (config.master_key) return infra::KeySource::inline_text(config.master_key->clone());
  return infra::KeySource::absent();
}

std::expected<std::shared_ptr<const app::SecretProvider>, StartupError> build_secret_provider(
    const ServerConfig& config) {
  // The loaded provider is moved into one shared const object that every holder of the pointer
  // uses.
  auto provider = infra::load_secret_provider(select_key_source(config), config.key_version);
  if (!provider) return std::unexpected(kek_startup_error(provider.error()));
  return std::make_shared<const infra::LocalKekSecretProvider>(std::move(*provider));
}

StartupError kek_startup_error(const infra::KekLoadError& error) {
  // With a cause, the cause becomes the base error and the loader's message wraps it as context,
  // so the message reads as the outer layer.
  if (!error.cause) return StartupError(error.message);
  return StartupError(*error.cause).context(error.message);
}

void log_secret_provider_health(const app::SecretProvider& provider) {
  using State = app::SecretProviderHealth::State;
  const app::SecretProviderHealth health = provider.health();
  const std::uint32_t key_version = provider.key_version();
  // Each state returns from its own case; the unreachable after the switch covers values outside
  // the three enumerators.
  switch (health.state) {
    case State::Ready:
      logging::info("kestro_server", "SecretProvider listo", {{"key_version", key_version}});
      return;
    case State::Degraded:
      logging::warn("kestro_server",
                    "SecretProvider en estado degradado (no bloqueante en development/test)",
                    {{"key_version", key_version}, {"reason", health.reason}});
      return;
    case State::Fail:
      logging::error("kestro_server", "SecretProvider en estado Fail",
                     {{"key_version", key_version}, {"reason", health.reason}});
      return;
  }
  std::unreachable();
}

}  // namespace kestro::server
