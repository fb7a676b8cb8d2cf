#pragma once

// Handlers and layers. A handler turns a request into a response; a layer wraps a handler in
// another (correlation id, CORS, authentication). Handlers are built once at start-up and live
// as long as the server, so a call may borrow the handler object it was made through.

#include <functional>

#include "api/http/http_request.hpp"
#include "api/http/http_response.hpp"
#include "application/ports/async.hpp"

namespace kestro::api {

using Handler = std::function<app::Awaitable<HttpResponse>(HttpRequest)>;
using Layer = std::function<Handler(Handler inner)>;

}  // namespace kestro::api
