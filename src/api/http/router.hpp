#pragma once

// Routes by method and path template. Templates are literal segments and "{name}" parameters;
// matching compares the raw path bytes segment by segment: no percent-decoding, no collapsing of
// "//", no case folding, no trailing-slash redirect, so "/v1//admin" or "/Health/" never reach a
// route. A literal segment wins over a parameter at the same place. A path that exists for other
// methods answers 405 with an Allow header and no body; GET routes also answer HEAD.
//
// Building mistakes (two handlers for one method and template, two names for one parameter
// position, two router-wide fallbacks) throw std::logic_error at start-up.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/handler.hpp"

namespace kestro::api {

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  Router& route(std::string_view method, std::string_view path_template, Handler handler);
  // Takes over the routes and fallbacks of `other`; paths stay as `other` registered them.
  Router& merge(Router other);
  // Wraps every route added so far; it runs only for requests that match one of them (not for
  // 405 answers, not for fallbacks).
  Router& route_layer(const Layer& layer);
  // Answers requests that no route and no nested fallback serves.
  Router& fallback(Handler handler);
  // Answers unmatched requests whose path is `prefix` or begins with `prefix` + "/".
  Router& nest_fallback(std::string prefix, Handler handler);

  struct RouteKey {
    std::string method;
    std::string route_template;
  };
  // Every (method, template) added so far, in registration order; lets a check walk the routes
  // (every console route has an access rule) without sending requests.
  std::vector<RouteKey> registered_routes() const;

  // The finished router as one handler; the router is consumed.
  Handler into_handler() &&;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace kestro::api
