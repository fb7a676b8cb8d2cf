/*
 * Serves the access-control vocabulary from two tables that are built on first use and kept in
 * statics. The role list is fixed in code. The capability list is made by walking every capability
 * code through the application catalogue. Both handlers only need a console session. The caller's
 * identity and the state argument play no part, and each answers its whole table as a data list.
 */
#include "api/routes/admin_access/catalog_routes.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/json/body.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "application/usecases/admin/capability_catalog.hpp"

namespace kestro::api {

const std::vector<RoleInfoDto>& role_catalog() {
  using domain::Role;
  // Function-local static: it is built once on the first call, with initialisation safe across
  // threads by the language rules, and every later call returns the same vector. The last field is
  // true in every row listed here.
  static const std::vector<RoleInfoDto> kRoles = {
      {Role::Owner,
       "Propietario de la organización. Único rol con derecho a transferir ownership, borrar la "
       "organización y configurar el envelope financiero.",
       true},
      {Role::Admin,
       "Administrador: gestiona miembros, providers, catálogo, políticas de seguridad y MFA.",
       true},
      {Role::Operator,
       "Operador: gestiona Knowledge Spaces y consulta logs/auditoría/eventos de seguridad.",
       true},
      {Role::Developer, "Desarrollador: uso programático con API keys propias.", true},
      {Role::Viewer, "Visualizador: acceso de sólo lectura básico.", true},
  };
  return kRoles;
}

const std::vector<CapabilityInfoDto>& capability_catalog() {
  // An immediately invoked lambda fills the vector, so the static can stay const. Codes run from 0
  // to size()-1, so each row's position equals its capability code: with a size of 3 the rows are
  // codes 0, 1 and 2 in that order.
  static const std::vector<CapabilityInfoDto> kCapabilities = [] {
    std::vector<CapabilityInfoDto> rows;
    rows.reserve(domain::Capability::size());
    for (std::size_t code = 0; code < domain::Capability::size(); ++code) {
      const domain::Capability capability(static_cast<domain::Capability::Value>(code));
      app::CapabilityCatalogEntry entry = app::capability_catalog_entry(capability);
      // The description key and category are moved out of the entry, which is a fresh local for
      // each code.
      rows.push_back({capability, std::move(entry.description_key), std::move(entry.category),
                      entry.override_forbidden, entry.requires_role_at_least});
    }
    return rows;
  }();
  return kCapabilities;
}

app::Awaitable<HttpResponse> list_roles(std::shared_ptr<const AppState> /*state*/,
                                        HttpRequest req) {
  // Only the presence of a session matters; who asks changes nothing.
  auto caller = admin_access::extract_caller(req);
  // Without a session the error response from extract_caller goes back as it is, not through
  // ConsoleCaller::fail.
  if (!caller) co_return std::move(caller.error());
  co_return admin_access::json_answer(200, json::DataList<RoleInfoDto>{role_catalog()});
}

app::Awaitable<HttpResponse> list_capabilities(std::shared_ptr<const AppState> /*state*/,
                                               HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  co_return admin_access::json_answer(200,
                                      json::DataList<CapabilityInfoDto>{capability_catalog()});
}

}  // namespace kestro::api
