#include "server/serve.hpp"

#include <memory>
#include <utility>

#include "api/middleware/cors.hpp"
#include "api/routes/api_router.hpp"
#include "api/routes/production_checks.hpp"
#include "logging/log.hpp"
#include "server/build_info.hpp"
#include "server/config.hpp"
#include "server/logging_setup.hpp"
#include "server/rekey_cli.hpp"
#include "server/serving.hpp"

namespace kestro::server {

boost::asio::awaitable<std::expected<void, StartupError>> serve() {
  auto config = load_server_config();
  if (!config) {
    co_return std::unexpected(
        StartupError(config.error()).context("cargar configuración del proceso"));
  }
  init_logging(*config);

  const std::string_view env_name = app_environment_name(config->env);
  if (auto fatal = api::enforce_https_app_url_in_production(config->app_url, env_name)) {
    co_return std::unexpected(StartupError(std::move(*fatal)));
  }
  const auto cors_origins = process_env()(api::kCorsOriginsVariable);
  if (auto fatal = api::enforce_cors_origins_in_production(cors_origins, env_name)) {
    co_return std::unexpected(StartupError(std::move(*fatal)));
  }

  // The adapters, the repositories and the rest of the application state join here.
  auto state = std::make_shared<const api::AppState>(build_identity());

  auto cors = api::cors_settings(cors_origins);
  if (!cors) co_return std::unexpected(StartupError(cors.error()).context("construir router"));
  api::Handler router = api::api_router(state, std::move(*cors));

  auto served = co_await serve_until_stopped(config->bind_addr, std::move(router));
  co_return served;
}

boost::asio::awaitable<std::expected<void, StartupError>> rekey() {
  std::expected<void, StartupError> outcome = co_await run_rekey(process_env());
  co_return outcome;
}

}  // namespace kestro::server
