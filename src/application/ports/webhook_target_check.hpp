#pragma once

// Whether a webhook URL aims at an address that may receive signed requests, checked when an
// administrator sets the URL. A literal address is judged as written; a host name is resolved
// (briefly) and refused when any address it gives is refused. A name that does not resolve, or
// a URL with no host to judge, passes: the sender checks again at every attempt.

#include <string>

#include "application/ports/async.hpp"

namespace kestro::app {

class WebhookTargetCheck {
 public:
  virtual ~WebhookTargetCheck() = default;
  // False when the URL's host is, or resolves to, a refused address.
  virtual Awaitable<bool> target_allowed(std::string url) = 0;
};

}  // namespace kestro::app
