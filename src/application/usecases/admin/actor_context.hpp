#pragma once

// Who is acting on a console administration request: built once per request from the
// authenticated user and the request id, carried into every audit entry of the change.

#include <string>
#include <utility>

#include "domain/ids.hpp"

namespace kestro::app {

struct AdminActorContext {
  domain::OrgId organization_id;
  domain::UserId user_id;
  std::string request_id;  // the request's correlation id

  // The HTTP layer passes the authenticated user's ids and the correlation id.
  static AdminActorContext create(domain::UserId user_id, domain::OrgId organization_id,
                                  std::string request_id) {
    return {std::move(organization_id), std::move(user_id), std::move(request_id)};
  }

  friend bool operator==(const AdminActorContext&, const AdminActorContext&) = default;
};

}  // namespace kestro::app
