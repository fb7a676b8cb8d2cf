/*
 * Start-up configuration checks. is_production decides whether each rule applies at all; outside
 * production both enforce functions return nullopt whatever the values. In production, each one
 * returns the full FATAL text naming the environment as given.
 */
#include "api/routes/production_checks.hpp"

#include "api/middleware/cors.hpp"

namespace kestro::api {

bool is_production(std::string_view environment) {
  std::string lower(environment);
  // Only ASCII letters are lowered, so "PROD" and "Production" match but " prod" with a space does
  // not.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "prod" || lower == "production";
}

std::optional<std::string> enforce_https_app_url_in_production(std::string_view app_url,
                                                               std::string_view environment) {
  if (!is_production(environment) || !app_url.starts_with("http://")) return std::nullopt;
  return "FATAL: KESTRO_APP_URL usa esquema http:// en modo produccion (" +
         std::string(environment) +
         "). Configure TLS en el reverse proxy y use https:// en KESTRO_APP_URL.";
}

std::optional<std::string> enforce_cors_origins_in_production(
    const std::optional<std::string>& cors_origins, std::string_view environment) {
  if (!is_production(environment)) return std::nullopt;
  // A value that is set but parses to no origins counts the same as an unset one.
  if (cors_origins && !parse_cors_origins(*cors_origins).empty()) return std::nullopt;
  return "FATAL: KESTRO_CORS_ALLOWED_ORIGINS vacía, ausente o sin orígenes válidos en modo "
         "produccion (" +
         std::string(environment) +
         "). Defina la lista de orígenes web permitidos; el modo CORS permisivo (cualquier "
         "origen) está prohibido en producción.";
}

}  // namespace kestro::api
