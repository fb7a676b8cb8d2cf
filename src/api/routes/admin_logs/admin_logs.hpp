#pragma once

// Handlers of the console's log lists: request logs, audit logs and security events of the
// caller's organization, newest first, one page at a time.

#include <memory>

#include "api/app_state.hpp"
#include "api/http/http_request.hpp"
#include "api/http/http_response.hpp"
#include "application/ports/async.hpp"

namespace kestro::api {

app::Awaitable<HttpResponse> list_request_logs(std::shared_ptr<const AppState> state,
                                               HttpRequest req);
app::Awaitable<HttpResponse> list_audit_logs(std::shared_ptr<const AppState> state,
                                             HttpRequest req);
app::Awaitable<HttpResponse> list_security_events(std::shared_ptr<const AppState> state,
                                                  HttpRequest req);

}  // namespace kestro::api
