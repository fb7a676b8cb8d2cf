/*
 * Runs webhook deliveries through one coroutine worker on a strand, fed by a mutex-guarded deque
 * that enqueue() fills and the worker drains in order. The shared State holds the repositories,
 * sender and settings, plus two timers: wake parks the idle worker, and stop_signal is raced
 * against each attempt and each pause. enqueue() inserts the delivery row before offering the job,
 * so every job, accepted or refused, has a row to record its end. Dropping the handle closes the
 * queue and lets it drain; stop() cuts the worker off and polls for its exit.
 */
#include "infra/webhooks/webhook_dispatcher.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "application/usecases/admin/generated_secrets.hpp"
#include "infra/webhooks/webhook_signing.hpp"
#include "logging/exception_text.hpp"
#include "logging/log.hpp"
#include "logging/log_if_failed.hpp"

namespace kestro::infra {

namespace asio = boost::asio;
using domain::WebhookDeliveryStatus;

namespace webhook_dispatcher_local {
namespace {

using namespace asio::experimental::awaitable_operators;

// as_tuple turns errors, including the operation_aborted of a cancelled timer, into values, so a
// cancelled wait completes normally instead of throwing; the races and the idle wait below rely on
// this.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kMissingWebhook = "webhook inexistente";
constexpr std::string_view kInactiveWebhook = "webhook no activo";
constexpr std::string_view kSecretUnavailable = "secreto no disponible";
constexpr std::string_view kQueueFullText = "cola de entregas llena";
constexpr std::string_view kWorkerStoppedText = "worker de entregas detenido";

struct QueuedDelivery {
  domain::WebhookDeliveryId delivery_id;
  std::string webhook_id;
  std::string event_type;
  std::string payload;
  std::string payload_summary;
};

}  // namespace
}  // namespace webhook_dispatcher_local

// Owned jointly by the handle, the worker coroutine and posted handlers, so it outlives the handle
// while the worker drains the queue.
struct WebhookDispatcher::State {
  State(asio::any_io_executor executor, std::shared_ptr<app::WebhookRepository> w,
        std::shared_ptr<app::WebhookDeliveryRepository> d,
        std::shared_ptr<const app::SecretProvider> s, std::shared_ptr<const app::Clock> c,
        std::shared_ptr<WebhookSender> snd, WebhookDeliverySettings set)
      : strand(asio::make_strand(std::move(executor))),
        wake(strand, asio::steady_timer::time_point::max()),
        stop_signal(strand, asio::steady_timer::time_point::max()),
        webhooks(std::move(w)),
        deliveries(std::move(d)),
        secrets(std::move(s)),
        clock(std::move(c)),
        sender(std::move(snd)),
        settings(std::move(set)) {}

  // The worker coroutine and every handler posted here run one at a time, so stopping and both
  // timers need no lock.
  asio::strand<asio::any_io_executor> strand;
  // Touched only on the strand: the idle wait, and the wait that stop() ends.
  asio::steady_timer wake;
  // Both timers expire at time_point::max, so their waits end only through cancel(); a stop_signal
  // wait begun after stop() cancelled it would never end, which is why the stopping flag is
  // checked as well.
  asio::steady_timer stop_signal;
  // Set only by stop()'s posted handler; the worker reads it after awaits to notice a stop that
  // landed in the meantime.
  bool stopping = false;

  std::shared_ptr<app::WebhookRepository> webhooks;
  std::shared_ptr<app::WebhookDeliveryRepository> deliveries;
  std::shared_ptr<const app::SecretProvider> secrets;
  std::shared_ptr<const app::Clock> clock;
  std::shared_ptr<WebhookSender> sender;
  WebhookDeliverySettings settings;

  std::mutex mu;
  std::deque<webhook_dispatcher_local::QueuedDelivery> queue;  // guarded by mu
  bool closed = false;               // guarded by mu: every handle dropped
  // Set by stop() off the strand, so enqueue() can refuse new jobs under mu before the strand has
  // seen the stop.
  std::atomic<bool> stop_requested{false};
  // Set by FinishedOnExit when the worker ends; polled by stop() and read by enqueue() and
  // worker_finished().
  std::atomic<bool> finished{false};

  // Wakes an idle worker; runs on the strand, after the caller's change to the queue.
  static void notify(const std::shared_ptr<State>& self) {
    // Cancelling ends a pending wait only; if the worker is busy instead, it finds the
    // already-pushed job on its next pass before waiting again.
    asio::post(self->strand, [self] { self->wake.cancel(); });
  }
};

namespace webhook_dispatcher_local {
namespace {

using State = WebhookDispatcher::State;

// A failed write is only logged; the caller carries on, and the row keeps whatever was last
// written to it.
asio::awaitable<void> persist_delivery_outcome(State& s, const domain::WebhookDeliveryId& id,
                                               app::DeliveryOutcome outcome) {
  auto written = co_await s.deliveries->update_outcome(id, std::move(outcome));
  if (!written) {
    logging::warn(kWebhookLogTarget, "no se pudo persistir el resultado de la entrega de webhook",
                  {{"reason", written.error().display()}});
  }
}

// A delivery that ends before any HTTP attempt.
asio::awaitable<void> persist_delivery_failure(State& s, const domain::WebhookDeliveryId& id,
                                               std::string text) {
  const auto now = s.clock->now();
  // Dead with zero attempts: the webhook lookup, its status or its secret ruled out sending, so no
  // HTTP request was made and none will follow.
  app::DeliveryOutcome outcome{.status = WebhookDeliveryStatus::Dead,
                               .attempt_count = 0,
                               .last_attempt_at = now,
                               .last_error = std::move(text),
                               .completed_at = now};
  co_await persist_delivery_outcome(s, id, std::move(outcome));
}

std::int64_t unix_seconds(domain::Timestamp t) {
  // Whole seconds, rounded down: floor keeps 1.9 s at 1 and takes -0.5 s to -1, where a plain
  // duration_cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The sender answers every problem with a result. Should it throw all the same, the attempt is
// a transport failure: raced against the stop signal below, an exception would not surface but
// hold the worker until stop().
asio::awaitable<WebhookSendResult> send_or_transport_failure(State& s, std::string url,
                                                             std::string signature,
                                                             std::string body) {
  try {
    co_return co_await s.sender->send(std::move(url), std::move(signature), std::move(body));
  } catch (...) {
    logging::error(kWebhookLogTarget, "el envío de webhook lanzó una excepción",
                   {{"error", logging::exception_text(std::current_exception())}});
  }
  co_return WebhookSendResult{.error = std::string(kWebhookTransportFailure),
                              .status = std::nullopt,
                              .success = false};
}

// One attempt, or nullopt when stop() cut it short.
asio::awaitable<std::optional<WebhookSendResult>> send_unless_stopped(State& s, std::string url,
                                                                      std::string signature,
                                                                      std::string body) {
  // Whichever side completes first cancels the other; the variant index names the winner, 0 for
  // the send and 1 for the stop wait.
  auto outcome = co_await (send_or_transport_failure(s, std::move(url), std::move(signature),
                                                     std::move(body)) ||
                           s.stop_signal.async_wait(kToken));
  // stopping also catches a stop that landed before this race began, when the fresh stop_signal
  // wait could not end, or one that arrived while the send was winning.
  if (outcome.index() == 1 || s.stopping) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

// False when stop() cut the pause short.
asio::awaitable<bool> pause_unless_stopped(State& s, std::chrono::milliseconds pause) {
  asio::steady_timer timer(s.strand, pause);
  auto outcome = co_await (timer.async_wait(kToken) || s.stop_signal.async_wait(kToken));
  // Same rule as the send: the pause counts only if its own timer won and no stop has been seen.
  co_return outcome.index() == 0 && !s.stopping;
}

asio::awaitable<void> deliver(State& s, QueuedDelivery job) {
  const auto& id = job.delivery_id;
  auto webhook_id = domain::WebhookId::parse(job.webhook_id);
  if (!webhook_id) {
    co_await persist_delivery_failure(s, id, std::string(kMissingWebhook));
    co_return;
  }
  auto loaded = co_await s.webhooks->find_by_id(std::move(*webhook_id));
  // After each await, a stop that arrived meanwhile ends the job with nothing written.
  if (s.stopping) co_return;
  // A repository error puts its own text into last_error; an empty optional below means the query
  // found no such webhook.
  if (!loaded) {
    co_await persist_delivery_failure(s, id, loaded.error().display());
    co_return;
  }
  if (!*loaded) {
    co_await persist_delivery_failure(s, id, std::string(kMissingWebhook));
    co_return;
  }
  const domain::Webhook& webhook = **loaded;
  if (webhook.status != domain::WebhookStatus::Active) {
    co_await persist_delivery_failure(s, id, std::string(kInactiveWebhook));
    co_return;
  }
  // Opened once per job; SecretBytes wipes it when the job ends.
  auto secret = s.secrets->open(app::SecretPurpose::WebhookSecrets, webhook.secret_envelope);
  if (!secret) {
    logging::warn(kWebhookLogTarget, "no se pudo abrir el secreto del webhook",
                  {{"reason", secret.error().display()}});
    co_await persist_delivery_failure(s, id, std::string(kSecretUnavailable));
    co_return;
  }
  // At least one attempt even when max_attempts is zero or negative; with the default 6, attempts
  // 1 to 6 run and a failed sixth ends Dead.
  const std::int32_t last = std::max<std::int32_t>(1, s.settings.max_attempts);
  for (std::int32_t attempt = 1; attempt <= last; ++attempt) {
    const auto attempted_at = s.clock->now();
    // Each attempt signs with its own attempted_at, in whole seconds, over the unchanged payload.
    std::string signature =
        sign_webhook_payload(secret->bytes(), unix_seconds(attempted_at), job.payload);
    auto sent = co_await send_unless_stopped(s, webhook.target_url, std::move(signature),
                                             job.payload);
    if (!sent) co_return;
    app::DeliveryOutcome outcome{.attempt_count = attempt,
                                 .last_attempt_at = attempted_at,
                                 .last_response_code = sent->status,
                                 .last_error = sent->error};
    // Success gives Succeeded; a refused target or a failed last attempt gives Dead; any other
    // failure falls through to a retry.
    if (sent->success || sent->target_refused || attempt == last) {
      // A refused receiver stays refused: no retry.
      outcome.status = sent->success ? WebhookDeliveryStatus::Succeeded : WebhookDeliveryStatus::Dead;
      outcome.completed_at = attempted_at;
      co_await persist_delivery_outcome(s, id, std::move(outcome));
      co_return;
    }
    // With the defaults, after attempt 3 this is a draw from 0 to 4000 ms; next_attempt_at records
    // that same pause, which is then waited out.
    const auto pause =
        s.settings.pause_after
            ? s.settings.pause_after(attempt)
            : webhook_retry_delay(attempt, s.settings.base_pause, s.settings.pause_ceiling);
    outcome.status = WebhookDeliveryStatus::Retrying;
    outcome.next_attempt_at = attempted_at + pause;
    co_await persist_delivery_outcome(s, id, std::move(outcome));
    // The row already says Retrying; a stop here leaves it so, and this process makes no further
    // attempt.
    if (s.stopping) co_return;
    const bool paused = co_await pause_unless_stopped(s, pause);
    if (!paused) co_return;
  }
}

// Marks the worker finished however it ends, so stop() does not wait out its grace for a worker
// that is gone and enqueue() refuses jobs nobody would send.
class FinishedOnExit {
 public:
  explicit FinishedOnExit(State& s) : s_(s) {}
  FinishedOnExit(const FinishedOnExit&) = delete;
  FinishedOnExit& operator=(const FinishedOnExit&) = delete;
  // Runs on normal return, on an escaping exception, and when the coroutine frame is destroyed
  // while suspended.
  ~FinishedOnExit() { s_.finished = true; }

 private:
  State& s_;
};

// Loops until stopping is set, or until the queue is empty and closed; a closed queue still
// delivers every job already in it.
asio::awaitable<void> run_webhook_worker(std::shared_ptr<State> s) {
  const FinishedOnExit finished(*s);
  while (!s->stopping) {
    std::optional<QueuedDelivery> job;
    bool closed = false;
    {
      // The job and the closed flag are read under one lock; closing happens only in the
      // destructor, after which no enqueue() can run, so an empty queue seen with closed stays
      // empty.
      std::lock_guard lock(s->mu);
      if (!s->queue.empty()) {
        job = std::move(s->queue.front());
        s->queue.pop_front();
      }
      closed = s->closed;
    }
    if (job) {
      const domain::WebhookDeliveryId id = job->delivery_id;
      // Whatever one delivery throws (not only std::exception), the next ones still go out.
      try {
        co_await deliver(*s, std::move(*job));
      } catch (...) {
        logging::error(kWebhookLogTarget, "entrega de webhook interrumpida por una excepción",
                       {{"delivery_id", id.view()},
                        {"error", logging::exception_text(std::current_exception())}});
      }
      continue;
    }
    if (closed) break;
    // A job offered after the check above posts its wake-up behind this wait.
    auto [ec] = co_await s->wake.async_wait(kToken);
    (void)ec;
  }
  logging::debug(kWebhookLogTarget, "worker de webhooks finalizado (canal cerrado)");
}

}  // namespace
}  // namespace webhook_dispatcher_local

std::chrono::milliseconds webhook_retry_delay(std::int32_t attempt, std::chrono::milliseconds base,
                                              std::chrono::milliseconds ceiling) {
  // Exponent capped at 30; attempts below 1 give exponent 0, and attempt 3 gives 2.
  const int exponent = attempt < 1 ? 0 : std::min(attempt - 1, 30);
  const std::int64_t base_ms = std::max<std::int64_t>(0, base.count());
  const std::int64_t limit = std::max<std::int64_t>(0, ceiling.count());
  // base_ms << 30 fits in 64 bits for any base below 2^33 ms; larger bases are the ceiling anyway.
  const std::int64_t grown =
      base_ms > (std::int64_t{1} << 32) ? limit : base_ms * (std::int64_t{1} << exponent);
  const std::int64_t c = std::min(grown, limit);
  std::array<std::uint8_t, 8> random{};
  if (!app::fill_random(random)) return std::chrono::milliseconds(c);
  std::uint64_t r = 0;
  for (auto b : random) r = (r << 8) | b;
  // The eight bytes form a big-endian 64-bit number, and r % (c + 1) yields 0 to c inclusive: c =
  // 4000 gives 0 to 4000 ms.
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(r % (static_cast<std::uint64_t>(c) + 1)));
}

WebhookDispatcher::WebhookDispatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

WebhookDispatcher::~WebhookDispatcher() {
  {
    std::lock_guard lock(state_->mu);
    // Set under mu so the worker reads it together with the queue; the notify then wakes an idle
    // worker to see the flag and end.
    state_->closed = true;
  }
  State::notify(state_);
}

bool WebhookDispatcher::worker_finished() const { return state_->finished; }

auto WebhookDispatcher::enqueue(app::WebhookDeliveryJob job) -> app::Awaitable<EnqueueResult> {
  auto webhook_id = domain::WebhookId::parse(job.webhook_id);
  if (!webhook_id) {
    // No row could reference it; say so the way the database would.
    co_return std::unexpected(app::WebhookQueueError::persist(
        app::RepositoryError::backend("WebhookId con formato inválido").display()));
  }
  // The row is written before the job is offered, so a refused job still leaves a record, which is
  // marked Failed below.
  app::NewWebhookDelivery row{.webhook_id = *webhook_id,
                              .event_type = job.event_type,
                              .payload_summary_json = job.payload_summary};
  auto inserted = co_await state_->deliveries->insert(std::move(row));
  if (!inserted) {
    co_return std::unexpected(app::WebhookQueueError::persist(inserted.error().display()));
  }
  const domain::WebhookDeliveryId delivery_id = inserted->id;
  std::optional<app::WebhookQueueError> refused;
  {
    std::lock_guard lock(state_->mu);
    // stop_requested is read here because stopping belongs to the strand; after stop() or the
    // worker's end, nothing would ever take the job.
    if (state_->stop_requested || state_->finished) {
      refused = app::WebhookQueueError::queue_closed();
    } else if (state_->queue.size() >= state_->settings.queue_capacity) {
      refused = app::WebhookQueueError::queue_full();
    } else {
      state_->queue.push_back(webhook_dispatcher_local::QueuedDelivery{
          delivery_id, std::move(job.webhook_id), std::move(job.event_type), std::move(job.payload),
          std::move(job.payload_summary)});
    }
  }
  if (!refused) {
    // Notified after mu is released; whether the posted cancel lands before or after the worker's
    // next queue check, the job is found.
    State::notify(state_);
    co_return EnqueueResult{};
  }
  // Nothing will ever send it: the row says so instead of staying pending.
  const std::string_view reason = refused->kind == app::WebhookQueueError::Kind::QueueFull
                                      ? webhook_dispatcher_local::kQueueFullText
                                      : webhook_dispatcher_local::kWorkerStoppedText;
  logging::warn(kWebhookLogTarget, "entrega de webhook descartada",
                {{"delivery_id", delivery_id.view()},
                 {"webhook_id", inserted->webhook_id.view()},
                 {"reason", reason}});
  const auto now = state_->clock->now();
  // Failed rather than Dead: no attempt was started, and the caller also receives the refusal.
  app::DeliveryOutcome outcome{.status = WebhookDeliveryStatus::Failed,
                               .attempt_count = 0,
                               .last_attempt_at = now,
                               .last_error = std::string(reason),
                               .completed_at = now};
  co_await webhook_dispatcher_local::persist_delivery_outcome(*state_, delivery_id,
                                                              std::move(outcome));
  co_return std::unexpected(std::move(*refused));
}

app::Awaitable<bool> WebhookDispatcher::stop(std::chrono::milliseconds grace) {
  // Set first, off the strand, so enqueue() refuses new jobs at once.
  state_->stop_requested = true;
  auto self = state_;
  // On the strand, this ends any send or pause race and any idle wait; the worker then sees
  // stopping and leaves its loop.
  asio::post(self->strand, [self] {
    self->stopping = true;
    self->stop_signal.cancel();
    self->wake.cancel();
  });
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer tick(executor);
  const auto until = std::chrono::steady_clock::now() + grace;
  // Polls every 10 ms on the caller's executor; with a zero grace it only reports the current
  // state.
  while (!state_->finished && std::chrono::steady_clock::now() < until) {
    tick.expires_after(std::chrono::milliseconds(10));
    auto [ec] = co_await tick.async_wait(webhook_dispatcher_local::kToken);
    (void)ec;
  }
  co_return state_->finished.load();
}

std::shared_ptr<WebhookDispatcher> spawn_webhook_dispatcher(
    asio::any_io_executor executor, std::shared_ptr<app::WebhookRepository> webhooks,
    std::shared_ptr<app::WebhookDeliveryRepository> deliveries,
    std::shared_ptr<const app::SecretProvider> secrets, std::shared_ptr<const app::Clock> clock,
    std::shared_ptr<WebhookSender> sender, WebhookDeliverySettings settings) {
  auto state = std::make_shared<WebhookDispatcher::State>(
      std::move(executor), std::move(webhooks), std::move(deliveries), std::move(secrets),
      std::move(clock), std::move(sender), std::move(settings));
  // Bound to the strand that every posted handler also uses; log_if_failed is the completion
  // handler for the worker's end.
  asio::co_spawn(state->strand, webhook_dispatcher_local::run_webhook_worker(state),
                 logging::log_if_failed(kWebhookLogTarget));
  return std::make_shared<WebhookDispatcher>(std::move(state));
}

}  // namespace kestro::infra
