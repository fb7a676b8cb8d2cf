#pragma once

// Where a part of the system hands an outbound webhook event for delivery. The queue records a
// pending delivery row and never waits for room. WebhookDispatcher in production.

#include <expected>
#include <string>
#include <utility>

#include "application/ports/async.hpp"

namespace kestro::app {

struct WebhookDeliveryJob {
  std::string webhook_id;       // a WebhookId
  std::string event_type;
  std::string payload;          // the exact JSON body sent to the receiver
  std::string payload_summary;  // JSON stored with the delivery; no secret, no signature
};

struct WebhookQueueError {
  enum class Kind { Persist, QueueFull, QueueClosed };
  Kind kind = Kind::Persist;
  std::string detail;  // Persist: the repository error's display text

  static WebhookQueueError persist(std::string text) { return {Kind::Persist, std::move(text)}; }
  static WebhookQueueError queue_full() { return {Kind::QueueFull, {}}; }
  static WebhookQueueError queue_closed() { return {Kind::QueueClosed, {}}; }
  friend bool operator==(const WebhookQueueError&, const WebhookQueueError&) = default;
};

class WebhookDeliveryQueue {
 public:
  using EnqueueResult = std::expected<void, WebhookQueueError>;
  virtual ~WebhookDeliveryQueue() = default;
  // Callable from any task.
  virtual Awaitable<EnqueueResult> enqueue(WebhookDeliveryJob job) = 0;
};

}  // namespace kestro::app
