#pragma once

// Outbound webhook deliveries: a bounded in-process queue and one worker task. enqueue() records
// a pending delivery row and offers the job without waiting; the worker takes jobs one at a
// time, loads the webhook and opens its secret once per job, signs every attempt afresh, and
// retries failed attempts after a jittered exponential pause, writing each outcome into the
// delivery row. Jobs live only in memory: whatever is queued or retrying when the process stops
// stays unsent, its row as last written.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "application/ports/async.hpp"
#include "application/ports/clock.hpp"
#include "application/ports/secret_provider.hpp"
#include "application/ports/webhook_delivery_queue.hpp"
#include "application/ports/webhook_repository.hpp"
#include "infra/webhooks/webhook_sender.hpp"

namespace kestro::infra {

// Log target of the dispatcher and worker.
inline constexpr std::string_view kWebhookLogTarget = "kestro_infra::webhooks";

struct WebhookDeliverySettings {
  std::size_t queue_capacity = 1024;
  std::int32_t max_attempts = 6;
  std::chrono::milliseconds base_pause{1'000};
  std::chrono::milliseconds pause_ceiling{300'000};
  // The pause after a failed attempt; empty: webhook_retry_delay with the two values above.
  // Tests set a fixed one.
  std::function<std::chrono::milliseconds(std::int32_t attempt)> pause_after;
};

// The pause after failed attempt `attempt`: a uniform draw from 0 to
// min(base * 2^min(attempt - 1, 30), ceiling) milliseconds from the operating system's random
// source (the ceiling itself when the source fails). Attempts below 1 count as 1.
std::chrono::milliseconds webhook_retry_delay(
    std::int32_t attempt, std::chrono::milliseconds base = std::chrono::milliseconds(1'000),
    std::chrono::milliseconds ceiling = std::chrono::milliseconds(300'000));

class WebhookDispatcher final : public app::WebhookDeliveryQueue {
 public:
  struct State;
  explicit WebhookDispatcher(std::shared_ptr<State> state);
  // Closes the queue: the worker still delivers what is queued, then ends.
  ~WebhookDispatcher() override;
  WebhookDispatcher(const WebhookDispatcher&) = delete;
  WebhookDispatcher& operator=(const WebhookDispatcher&) = delete;

  // app::WebhookDeliveryQueue. A full queue or a stopped worker marks the new row failed.
  app::Awaitable<EnqueueResult> enqueue(app::WebhookDeliveryJob job) override;

  // Stops the worker at once: its pause or attempt is cancelled and nothing more is written.
  // Waits up to `grace` for it to end; false when it has not.
  app::Awaitable<bool> stop(std::chrono::milliseconds grace);
  bool worker_finished() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts the worker on `executor` (the process's runtime) and returns the queue's handle.
std::shared_ptr<WebhookDispatcher> spawn_webhook_dispatcher(
    boost::asio::any_io_executor executor, std::shared_ptr<app::WebhookRepository> webhooks,
    std::shared_ptr<app::WebhookDeliveryRepository> deliveries,
    std::shared_ptr<const app::SecretProvider> secrets, std::shared_ptr<const app::Clock> clock,
    std::shared_ptr<WebhookSender> sender, WebhookDeliverySettings settings = {});

}  // namespace kestro::infra
