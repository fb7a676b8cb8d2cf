#pragma once

// Concurrent verifies of one API-key secret share one run. After a restart, or for a new key, a
// client's burst of requests would otherwise queue one Argon2 verify per request on the CPU pool:
// a thousand requests at once wait tens of seconds. The first caller under a name runs the verify;
// callers arriving while it runs wait for its answer. Nothing outlives the run: a verify that
// failed is not remembered, and the next request under the name verifies again.
//
// Names come from `VerifiedKeyMemo::verify_name` (key id, stored hash, keyed digest of the
// secret), so only requests presenting the very same secret for the same stored hash share.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "application/ports/password_hasher.hpp"
#include "application/ports/async.hpp"

namespace kestro::api {

class SharedVerifies {
 public:
  using Result = app::PasswordHasher::VerifyResult;
  using Verify = std::function<app::Awaitable<Result>()>;

  SharedVerifies() = default;
  SharedVerifies(const SharedVerifies&) = delete;
  SharedVerifies& operator=(const SharedVerifies&) = delete;

  // Runs `verify`, or waits for the run already going under `name` and answers what it answered.
  // A waiter whose leader ended without an answer (an exception, or its request abandoned) runs
  // `verify` itself.
  app::Awaitable<Result> run(std::string name, Verify verify);

  // Runs in progress.
  std::size_t in_flight() const;

  struct Flight;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace kestro::api
