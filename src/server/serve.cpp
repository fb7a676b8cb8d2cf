#include "server/serve.hpp"

#include "logging/log.hpp"
#include "server/config.hpp"
#include "server/logging_setup.hpp"

namespace kestro::server {

boost::asio::awaitable<std::expected<void, StartupError>> serve() {
  auto config = load_server_config();
  if (!config) {
    co_return std::unexpected(
        StartupError(config.error()).context("cargar configuración del proceso"));
  }
  init_logging(*config);
  // Serving arrives with the HTTP frame; until then the process stops after configuration.
  logging::warn("kestro_server", "servidor HTTP aún no disponible; configuración validada",
                {{"bind_addr", config->bind_addr.to_string()}});
  co_return std::expected<void, StartupError>{};
}

boost::asio::awaitable<std::expected<void, StartupError>> rekey() {
  co_return std::unexpected(StartupError("modo rekey aún no disponible"));
}

}  // namespace kestro::server
