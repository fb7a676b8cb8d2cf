// Webhook delivery end to end: the dispatcher writes rows into PostgreSQL and the worker posts to
// an HTTPS receiver on loopback whose certificate the sender trusts as an extra root. Pauses are
// short (or fixed by the test) and the clock steps one second per reading, so every attempt
// carries its own timestamp.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "application/usecases/admin/webhooks.hpp"
#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/pg_webhook_repository.hpp"
#include "infra/webhooks/webhook_dispatcher.hpp"
#include "infra/webhooks/webhook_sender.hpp"
#include "support/co_assert.hpp"
#include "support/fakes/fake_audit_log_repo.hpp"
#include "support/fakes/fake_secret_provider.hpp"
#include "support/log_capture.hpp"
#include "support/run_blocking.hpp"
#include "support/webhook_receiver.hpp"

namespace kestro::infra {
namespace webhook_delivery_pgtest {
namespace {

namespace asio = boost::asio;
using domain::WebhookDelivery;
using domain::WebhookDeliveryStatus;
using testing_support::MockAnswer;
using testing_support::run_blocking;
using testing_support::WebhookReceiver;
using std::chrono::milliseconds;

// The body of every job; tests compare each received request body with it byte for byte.
constexpr std::string_view kPayload = R"({"type":"budget.exceeded","amount":"12.50"})";

// Each reading is one second after the previous one.
class SteppingClock final : public app::Clock {
 public:
  // Returns a fixed base plus the number of earlier readings in seconds, so the first call gives
  // 1'800'000'000 s and the second 1'800'000'001 s; two fields filled from separate readings can
  // never be equal.
  domain::Timestamp now() const override {
    return domain::Timestamp(std::chrono::seconds(1'800'000'000 + step_++));
  }

 private:
  // Atomic and mutable because now() is const and may be read by the worker and the test at once.
  mutable std::atomic<std::int64_t> step_{0};
};

// The real delivery repository, keeping every outcome the worker writes.
class RecordingDeliveries final : public app::WebhookDeliveryRepository {
 public:
  // Forwards every call to a PostgreSQL repository on the shared pool; only update_outcome adds
  // anything.
  explicit RecordingDeliveries(pg::Pool pool) : inner_(std::move(pool)) {}

  // Returns a copy taken under the lock, so the test can inspect it while the worker keeps
  // appending.
  std::vector<app::DeliveryOutcome> outcomes() const {
    std::lock_guard lock(mu_);
    return outcomes_;
  }

  app::Awaitable<DeliveryResult> insert(app::NewWebhookDelivery delivery) override {
    auto r = co_await inner_.insert(std::move(delivery));
    co_return r;
  }
  app::Awaitable<FindResult> find(domain::WebhookDeliveryId id) override {
    auto r = co_await inner_.find(std::move(id));
    co_return r;
  }
  app::Awaitable<DeliveryResult> update_outcome(domain::WebhookDeliveryId id,
                                                app::DeliveryOutcome outcome) override {
    {
      std::lock_guard lock(mu_);
      // Recorded before the database write, so the list keeps each outcome the worker tried to
      // write, in call order, even when the write fails.
      outcomes_.push_back(outcome);
    }
    auto r = co_await inner_.update_outcome(std::move(id), std::move(outcome));
    co_return r;
  }
  app::Awaitable<ListResult> list_for_webhook(domain::WebhookId webhook_id,
                                              std::optional<domain::WebhookDeliveryId> cursor,
                                              std::uint32_t limit) override {
    auto r = co_await inner_.list_for_webhook(std::move(webhook_id), std::move(cursor), limit);
    co_return r;
  }

 private:
  PgWebhookDeliveryRepository inner_;
  mutable std::mutex mu_;
  std::vector<app::DeliveryOutcome> outcomes_;
};

// Owns everything one test run needs; the pool, repositories, org and dispatcher are only set by
// start_rig, which must run before any other helper.
struct Rig {
  // Optional because the pool is created asynchronously inside start_rig, after the rig itself
  // exists.
  std::optional<pg::Pool> pool;
  std::shared_ptr<PgWebhookRepository> webhooks;
  std::shared_ptr<RecordingDeliveries> deliveries;
  std::shared_ptr<testing_support::FakeSecretProvider> secrets =
      std::make_shared<testing_support::FakeSecretProvider>();
  std::shared_ptr<testing_support::FakeAuditLogRepo> audit =
      std::make_shared<testing_support::FakeAuditLogRepo>();
  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
  // The HTTPS receiver starts as soon as the rig is built, so its URL and root certificate are
  // ready when start_rig builds the client.
  std::unique_ptr<WebhookReceiver> receiver = WebhookReceiver::start();
  std::shared_ptr<WebhookDispatcher> dispatcher;
  domain::OrgId org = domain::OrgId::new_id();  // replaced by a seeded one
};

struct RigOptions {
  // In place of the HTTPS sender, and of the rig's secrets for the worker.
  std::shared_ptr<WebhookSender> sender;
  // A null pointer means the worker uses the rig's own secrets; the admin path in create_hook
  // always uses rig.secrets.
  std::shared_ptr<const app::SecretProvider> secrets;
  bool allow_loopback = true;
  milliseconds attempt_timeout{2'000};
  // Small base pause and ceiling keep retries in the millisecond range; pause_after stays empty
  // unless a test supplies a fixed pause.
  WebhookDeliverySettings delivery{.queue_capacity = 1024,
                                   .max_attempts = 6,
                                   .base_pause = milliseconds(5),
                                   .pause_ceiling = milliseconds(1'000),
                                   .pause_after = {}};
};

asio::awaitable<void> start_rig(Rig& rig, RigOptions options) {
  // Order matters: the repositories need the pool, and seed_org replaces the random org so
  // webhooks belong to a row that exists.
  rig.pool = co_await identity_testing::make_pool();
  rig.webhooks = std::make_shared<PgWebhookRepository>(*rig.pool);
  rig.deliveries = std::make_shared<RecordingDeliveries>(*rig.pool);
  rig.org = co_await identity_testing::seed_org(*rig.pool);
  // The receiver's root PEM is added so TLS to the loopback receiver verifies; the client is built
  // even when options.sender will replace it.
  auto sender = build_webhook_http_client({.attempt_timeout = options.attempt_timeout,
                                           .allow_loopback = options.allow_loopback,
                                           .extra_root_pem = rig.receiver->root_pem()});
  EXPECT_TRUE(sender.has_value());
  auto executor = co_await asio::this_coro::executor;
  rig.dispatcher =
      spawn_webhook_dispatcher(executor, rig.webhooks, rig.deliveries,
                               options.secrets ? options.secrets : rig.secrets, rig.clock,
                               options.sender ? options.sender : *sender, options.delivery);
}

// A webhook made the way the console makes it; the secret shown once comes back with it.
asio::awaitable<std::pair<domain::Webhook, std::string>> create_hook(Rig& rig, std::string url) {
  // No target check, so loopback and malformed URLs are stored as given, which the loopback and
  // invalid-URL tests depend on.
  const app::WebhookAdminDeps deps{.webhooks = rig.webhooks,
                                   .secrets = rig.secrets,
                                   .audit_log = rig.audit,
                                   .clock = rig.clock,
                                   .target_check = nullptr};
  const auto actor =
      app::AdminActorContext::create(domain::UserId::new_id(), rig.org, "req-test");
  app::CreateWebhookCommand command{.url = std::move(url), .events = {"budget.exceeded"}};
  auto made = co_await app::create_webhook(deps, actor, std::move(command));
  // Failure throws because the callers destructure the pair and have no error path.
  if (!made) throw std::runtime_error("the webhook could not be created");
  co_return std::pair{made->webhook, std::string(made->secret.view())};
}

app::WebhookDeliveryJob job_for(const domain::Webhook& hook) {
  // Every job names the same event the webhook subscribes to and carries kPayload, so request
  // bodies can be compared with it.
  return {.webhook_id = hook.id.str(),
          .event_type = "budget.exceeded",
          .payload = std::string(kPayload),
          .payload_summary = R"({"budget":"b1"})"};
}

asio::awaitable<void> sleep_for(milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Retrying counts as unfinished, so polling continues across retries until the row reaches one of
// these three states.
bool is_final(WebhookDeliveryStatus s) {
  return s == WebhookDeliveryStatus::Succeeded || s == WebhookDeliveryStatus::Dead ||
         s == WebhookDeliveryStatus::Failed;
}

// The webhook's only delivery once it has ended (30 s at most).
asio::awaitable<std::optional<WebhookDelivery>> final_delivery(Rig& rig,
                                                               const domain::WebhookId& hook) {
  // Measured on the steady clock, not the SteppingClock, so the 30 s limit is real time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto rows = co_await rig.deliveries->list_for_webhook(hook, std::nullopt, 10);
    // Requires exactly one row; a hook with more than one delivery never satisfies this and the
    // loop runs to the deadline.
    if (rows && rows->size() == 1 && is_final(rows->front().status)) co_return rows->front();
    co_await sleep_for(milliseconds(20));
  }
  ADD_FAILURE() << "the delivery never ended";
  co_return std::nullopt;
}

// Polls every 10 ms for up to 30 s; it ends either way and only records a failure, so the caller
// can still stop the worker.
asio::awaitable<void> wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    co_await sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(done());
}

asio::awaitable<void> finish(Rig& rig) {
  // Gives the worker 20 s to finish; the receiver is stopped only afterwards so an attempt in
  // flight still gets an answer.
  const bool stopped = co_await rig.dispatcher->stop(milliseconds(20'000));
  EXPECT_TRUE(stopped);
  rig.dispatcher.reset();
  rig.receiver->server().stop();
}

// ---- answers ----

asio::awaitable<void> success_statuses() {
  Rig rig;
  const RigOptions options;
  co_await start_rig(rig, options);
  // 200, 204 and 299 cover the lower end, a bodiless answer and the top of the 2xx range.
  for (const std::uint16_t status : {200, 204, 299}) {
    SCOPED_TRACE(status);
    auto [hook, secret] = co_await create_hook(rig, rig.receiver->url());
    // The receiver and its log are shared across iterations, so each iteration checks growth by
    // one from this count.
    const auto before = rig.receiver->requests().size();
    // One queued answer per iteration; each new hook gets exactly one POST.
    rig.receiver->server().push(MockAnswer::json(status, ""));
    auto queued = co_await rig.dispatcher->enqueue(job_for(hook));
    KESTRO_CO_ASSERT(queued.has_value());
    auto done = co_await final_delivery(rig, hook.id);
    KESTRO_CO_ASSERT(done.has_value());
    EXPECT_EQ(done->status, WebhookDeliveryStatus::Succeeded);
    EXPECT_EQ(done->attempt_count, 1);
    EXPECT_EQ(done->last_response_code, status);
    EXPECT_EQ(done->last_error, std::nullopt);
    EXPECT_EQ(done->next_attempt_at, std::nullopt);
    // Every clock reading is distinct, so equality shows both fields were set from one reading at
    // the end of the attempt.
    EXPECT_EQ(done->completed_at, done->last_attempt_at);
    // The expected text has a space after the colon that the job's summary lacks, so the check is
    // against the form the database hands back.
    EXPECT_EQ(done->payload_summary_json, R"({"budget": "b1"})");
    const auto requests = rig.receiver->requests();
    KESTRO_CO_ASSERT(requests.size() == before + 1);
    const auto& got = requests.back();
    EXPECT_EQ(got.target, "/hook");
    EXPECT_EQ(got.body, kPayload);
    EXPECT_EQ(testing_support::header_of(got, "content-type"), "application/json");
    // The signature must verify with the secret returned once at creation, which proves the worker
    // opened the same secret that was sealed.
    EXPECT_TRUE(testing_support::signature_verifies(
        testing_support::header_of(got, "x-kestro-signature"), secret, got.body));
  }
  co_await finish(rig);
}

TEST(WebhookDelivery, TwoHundredsSucceedAtOnceSignedWithTheSecretShownAtCreation) {
  run_blocking(success_statuses());
}

asio::awaitable<void> six_failures() {
  Rig rig;
  const RigOptions options;
  co_await start_rig(rig, options);
  auto [hook, secret] = co_await create_hook(rig, rig.receiver->url());
  // One 500 for each of the six attempts that max_attempts allows.
  for (int i = 0; i < 6; ++i) rig.receiver->server().push(MockAnswer::json(500, "{}"));
  auto queued = co_await rig.dispatcher->enqueue(job_for(hook));
  KESTRO_CO_ASSERT(queued.has_value());
  auto done = co_await final_delivery(rig, hook.id);
  KESTRO_CO_ASSERT(done.has_value());
  EXPECT_EQ(done->status, WebhookDeliveryStatus::Dead);
  EXPECT_EQ(done->attempt_count, 6);
  EXPECT_EQ(done->last_error, "respuesta HTTP 500");
  EXPECT_EQ(done->last_response_code, 500);
  EXPECT_EQ(done->next_attempt_at, std::nullopt);

  const auto outcomes = rig.deliveries->outcomes();
  // Six writes: five Retrying outcomes followed by the Dead one.
  KESTRO_CO_ASSERT(outcomes.size() == 6u);
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    const auto& o = outcomes[n - 1];
    EXPECT_EQ(o.status, WebhookDeliveryStatus::Retrying);
    EXPECT_EQ(o.attempt_count, n);
    EXPECT_EQ(o.last_response_code, 500);
    EXPECT_EQ(o.completed_at, std::nullopt);
    KESTRO_CO_ASSERT(o.next_attempt_at.has_value());
    // Both times come from the outcome itself, so the difference is the pause chosen after attempt
    // n.
    const auto pause = *o.next_attempt_at - o.last_attempt_at;
    EXPECT_GE(pause, milliseconds(0));
    // The bound doubles per attempt: n=1 allows 5 ms, n=3 allows 20 ms, n=5 allows 80 ms, all
    // below the 1'000 ms pause_ceiling.
    EXPECT_LE(pause, milliseconds(5 << (n - 1)));  // base 5 ms, doubling
  }
  EXPECT_EQ(outcomes[5].status, WebhookDeliveryStatus::Dead);

  const auto requests = rig.receiver->requests();
  EXPECT_EQ(requests.size(), 6u);
  std::vector<std::string> signatures;
  for (const auto& r : requests) {
    const auto signature = testing_support::header_of(r, "x-kestro-signature");
    EXPECT_TRUE(testing_support::signature_verifies(signature, secret, r.body));
    // Counted against the headers already seen, so six identical bodies must still carry six
    // different signatures.
    EXPECT_EQ(std::count(signatures.begin(), signatures.end(), signature), 0);
    signatures.push_back(signature);
  }
  co_await finish(rig);
}

TEST(WebhookDelivery, AReceiverFailingSixTimesGetsSixPostsThenTheDeliveryIsDead) {
  run_blocking(six_failures());
}

asio::awaitable<void> slow_receiver() {
  Rig rig;
  const RigOptions options;  // the attempt's time-out passes while the first answer is held
  co_await start_rig(rig, options);
  auto [hook, secret] = co_await create_hook(rig, rig.receiver->url());
  auto late = MockAnswer::json(200, "");
  late.hold_before = 0;  // answers only once the test is over
  rig.receiver->server().push(std::move(late));
  // The second answer serves the retry after the first attempt times out.
  rig.receiver->server().push(MockAnswer::json(200, ""));
  auto queued = co_await rig.dispatcher->enqueue(job_for(hook));
  KESTRO_CO_ASSERT(queued.has_value());
  auto done = co_await final_delivery(rig, hook.id);
  KESTRO_CO_ASSERT(done.has_value());
  EXPECT_EQ(done->status, WebhookDeliveryStatus::Succeeded);
  EXPECT_EQ(done->attempt_count, 2);
  const auto outcomes = rig.deliveries->outcomes();
  KESTRO_CO_ASSERT(!outcomes.empty());
  EXPECT_EQ(outcomes[0].status, WebhookDeliveryStatus::Retrying);
  // A timed-out attempt has no response code and is recorded as a transport failure, not as an
  // HTTP error.
  EXPECT_EQ(outcomes[0].last_error, "fallo de transporte");
  EXPECT_EQ(outcomes[0].last_response_code, std::nullopt);
  const auto requests = rig.receiver->requests();
  KESTRO_CO_ASSERT(requests.size() == 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);
  const auto first = testing_support::header_of(requests[0], "x-kestro-signature");
  const auto second = testing_support::header_of(requests[1], "x-kestro-signature");
  // Same body, different signature: the retry is signed again rather than resending the first
  // headers.
  EXPECT_NE(first, second);
  EXPECT_TRUE(testing_support::signature_verifies(second, secret, requests[1].body));
  co_await finish(rig);
}

TEST(WebhookDelivery, ASlowReceiverIsATransportFailureRetriedWithAFreshSignature) {
  run_blocking(slow_receiver());
}

asio::awaitable<void> redirect_not_followed() {
  Rig rig;
  RigOptions options;
  // Two attempts are enough to show a 302 is retried and then ends Dead, with one queued answer
  // per attempt.
  options.delivery.max_attempts = 2;
  co_await start_rig(rig, options);
  auto elsewhere = WebhookReceiver::start();
  auto [hook, secret] = co_await create_hook(rig, rig.receiver->url());
  for (int i = 0; i < 2; ++i) {
    auto moved = MockAnswer::json(302, "");
    // The location points at a second live receiver, so a followed redirect would show up in its
    // request log.
    moved.headers.emplace_back("location", elsewhere->url("/caught"));
    rig.receiver->server().push(std::move(moved));
  }
  auto queued = co_await rig.dispatcher->enqueue(job_for(hook));
  KESTRO_CO_ASSERT(queued.has_value());
  auto done = co_await final_delivery(rig, hook.id);
  KESTRO_CO_ASSERT(done.has_value());
  EXPECT_EQ(done->status, WebhookDeliveryStatus::Dead);
  EXPECT_EQ(done->last_error, "respuesta HTTP 302");
  EXPECT_EQ(done->last_response_code, 302);
  EXPECT_EQ(rig.receiver->requests().size(), 2u);
  EXPECT_TRUE(elsewhere->requests().empty());
  elsewhere->server().stop();
  co_await finish(rig);
}

TEST(WebhookDelivery, ARedirectIsAFailureAndItsTargetReceivesNothing) {
  run_blocking(redirect_not_followed());
}

// ---- deliveries that end before any request ----

asio::awaitable<void> ended_without_request() {
  Rig rig;
  const RigOptions options;
  co_await start_rig(rig, options);
  struct Case {
    std::string name;
    std::string expected_error;
  };
  // Paused and disabled webhooks share one error; deletion and an unopenable secret each have
  // their own.
  const std::vector<Case> cases = {{"paused", "webhook no activo"},
                                   {"disabled", "webhook no activo"},
                                   {"deleted", "webhook inexistente"},
                                   {"secret not openable", "secreto no disponible"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [hook, secret] = co_await create_hook(rig, rig.receiver->url());
    if (c.name == "deleted") {
      auto gone = co_await rig.webhooks->delete_webhook(rig.org, hook.id);
      EXPECT_TRUE(gone.has_value());
    } else if (c.name == "secret not openable") {
      // Set after create_hook has sealed the secret, so the failure falls on the worker's next use
      // of the provider.
      rig.secrets->fail_next(app::SecretProviderError::no_kek());
    } else {
      const app::WebhookPatch patch{
          .status = c.name == "paused" ? domain::WebhookStatus::Paused
                                       : domain::WebhookStatus::Disabled};
      // The patch changes only the status; the URL and secret stay valid, so the status alone
      // decides the outcome.
      auto changed = co_await rig.webhooks->update(rig.org, hook.id, patch);
      EXPECT_TRUE(changed.has_value());
    }
    auto queued = co_await rig.dispatcher->enqueue(job_for(hook));
    KESTRO_CO_ASSERT(queued.has_value());
    auto done = co_await final_delivery(rig, hook.id);
    KESTRO_CO_ASSERT(done.has_value());
    EXPECT_EQ(done->status, WebhookDeliveryStatus::Dead);
    // Zero attempts: these deliveries end before any request is built.
    EXPECT_EQ(done->attempt_count, 0);
    EXPECT_EQ(done->last_error, c.expected_error);
    EXPECT_EQ(done->last_response_code, std::nullopt);
    // Even without an attempt, completion and last attempt share one clock reading.
    EXPECT_EQ(done->completed_at, done->last_attempt_at);
  }
  // Checked once after all four cases: no case reached the receiver.
  EXPECT_TRUE(rig.receiver->requests().empty());
  co_await finish(rig);
}

TEST(WebhookDelivery, PausedDeletedOrUnopenableWebhooksEndDeadWithoutARequest) {
  run_blocking(ended_without_request());
}

asio::awaitable<void> loopback_refused_at_send() {
  Rig rig;
  RigOptions options;
  // The receiver is on loopback, so every send from this rig targets a refused address.
  options.allow_loopback = false;
  co_await start_rig(rig, options);
  // Stored while loopback was allowed (no check at creation here).
  auto [hook, secret] = co_await create_hook(rig, rig.receiver->url());
  auto queued = co_await rig.dispatcher->enqueue(job_for(hook));
  KESTRO_CO_ASSERT(queued.has_value());
  auto done = co_await final_delivery(rig, hook.id);
  KESTRO_CO_ASSERT(done.has_value());
  EXPECT_EQ(done->status, WebhookDeliveryStatus::Dead);
  // The refusal counts as one attempt although nothing was sent.
  EXPECT_EQ(done->attempt_count, 1);
  EXPECT_EQ(done->last_error, "destino no permitido");
  EXPECT_EQ(done->last_response_code, std::nullopt);
  // A single outcome write shows the refusal went straight to Dead without a retry.
  EXPECT_EQ(rig.deliveries->outcomes().size(), 1u);  // no retry
  EXPECT_TRUE(rig.receiver->requests().empty());
  co_await finish(rig);
}

TEST(WebhookDelivery, AReceiverOnLoopbackIsRefusedAtSendTimeWhenLoopbackIsNotAllowed) {
  run_blocking(loopback_refused_at_send());
}

asio::awaitable<void> invalid_stored_urls() {
  Rig rig;
  RigOptions options;
  // One attempt per delivery, so each URL ends Dead immediately instead of after retries.
  options.delivery.max_attempts = 1;
  co_await start_rig(rig, options);
  // An empty host, plain http and an https port with nothing listening must all end as the same
  // transport failure.
  for (const std::string url : {"https://", "http://127.0.0.1:1/hook", "https://127.0.0.1:1/x"}) {
    SCOPED_TRACE(url);
    // Stored as given, past the console's own rule.
    auto [hook, secret] = co_await create_hook(rig, "https://placeholder.invalid");
    const app::WebhookPatch patch{.target_url = url};
    auto stored = co_await rig.webhooks->update(rig.org, hook.id, patch);
    EXPECT_TRUE(stored.has_value());
    auto queued = co_await rig.dispatcher->enqueue(job_for(hook));
    KESTRO_CO_ASSERT(queued.has_value());
    auto done = co_await final_delivery(rig, hook.id);
    KESTRO_CO_ASSERT(done.has_value());
    EXPECT_EQ(done->status, WebhookDeliveryStatus::Dead);
    EXPECT_EQ(done->last_error, "fallo de transporte");
    EXPECT_EQ(done->last_response_code, std::nullopt);
  }
  co_await finish(rig);
}

TEST(WebhookDelivery, UnusableOrUnreachableUrlsAreTransportFailures) {
  run_blocking(invalid_stored_urls());
}

// ---- the queue ----

asio::awaitable<void> full_queue() {
  testing_support::LogCapture logs;
  Rig rig;
  RigOptions options;
  // One slot: with the worker busy, a single queued job fills the queue.
  options.delivery.queue_capacity = 1;
  co_await start_rig(rig, options);
  auto [hook, secret] = co_await create_hook(rig, rig.receiver->url());
  auto held = MockAnswer::json(200, "");
  // Holding the answer keeps the worker inside its first send for the rest of the check.
  held.hold_before = 0;
  rig.receiver->server().push(std::move(held));
  auto first = co_await rig.dispatcher->enqueue(job_for(hook));
  KESTRO_CO_ASSERT(first.has_value());
  auto* receiver = rig.receiver.get();
  // One received request means the worker has taken the first job off the queue, so the next job
  // occupies the only slot.
  const std::function<bool()> answered = [receiver] { return receiver->requests().size() == 1; };
  co_await wait_until(answered);
  auto second = co_await rig.dispatcher->enqueue(job_for(hook));  // fills the queue
  KESTRO_CO_ASSERT(second.has_value());

  // Waiting for room would wait for the held answer, which comes only after this check.
  const auto started = std::chrono::steady_clock::now();
  auto third = co_await rig.dispatcher->enqueue(job_for(hook));
  // The refusal must be immediate; waiting for room would block until the held answer is released.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  KESTRO_CO_ASSERT(!third.has_value());
  EXPECT_EQ(third.error(), app::WebhookQueueError::queue_full());
  auto rows = co_await rig.deliveries->list_for_webhook(hook.id, std::nullopt, 10);
  KESTRO_CO_ASSERT(rows.has_value());
  std::optional<WebhookDelivery> refused;
  for (const auto& row : *rows) {
    // The refused job still gets a row, written as Failed rather than left queued.
    if (row.status == WebhookDeliveryStatus::Failed) refused = row;
  }
  KESTRO_CO_ASSERT(refused.has_value());
  EXPECT_EQ(refused->attempt_count, 0);
  EXPECT_EQ(refused->last_error, "cola de entregas llena");
  EXPECT_TRUE(refused->completed_at.has_value());
  EXPECT_EQ(refused->completed_at, refused->last_attempt_at);
  int warnings = 0;
  for (const auto& e : logs.events()) {
    if (e.message != "entrega de webhook descartada") continue;
    ++warnings;
    EXPECT_EQ(e.level, "WARN");
    EXPECT_EQ(e.target, "kestro_infra::webhooks");
    EXPECT_EQ(e.fields.at("delivery_id"), refused->id.str());
    EXPECT_EQ(e.fields.at("webhook_id"), hook.id.str());
    EXPECT_EQ(e.fields.at("reason"), "cola de entregas llena");
  }
  // Exactly one warning for the one refused delivery, with its ids and reason as fields.
  EXPECT_EQ(warnings, 1);

  // Releasing the held answer lets the first send finish so stop can complete within its budget.
  rig.receiver->server().release();
  const bool stopped = co_await rig.dispatcher->stop(milliseconds(20'000));
  EXPECT_TRUE(stopped);
  // A stopped worker takes nothing more.
  auto late = co_await rig.dispatcher->enqueue(job_for(hook));
  KESTRO_CO_ASSERT(!late.has_value());
  // After stop, enqueue reports a closed queue instead of writing a new Failed row for a full one.
  EXPECT_EQ(late.error(), app::WebhookQueueError::queue_closed());
  auto after = co_await rig.deliveries->list_for_webhook(hook.id, std::nullopt, 10);
  KESTRO_CO_ASSERT(after.has_value());
  int stopped_rows = 0;
  for (const auto& row : *after) {
    if (row.last_error == "worker de entregas detenido") {
      ++stopped_rows;
      EXPECT_EQ(row.status, WebhookDeliveryStatus::Failed);
    }
  }
  // Exactly one row carries the stopped-worker error, and it is Failed.
  EXPECT_EQ(stopped_rows, 1);
  rig.dispatcher.reset();
  rig.receiver->server().stop();
}

TEST(WebhookDelivery, AFullQueueFailsTheNewRowAtOnceAndAStoppedWorkerTakesNothing) {
  run_blocking(full_queue());
}

asio::awaitable<void> stop_during_pause() {
  testing_support::LogCapture logs;
  Rig rig;
  RigOptions options;
  // A fixed one-hour pause for every attempt, so the worker is certainly sleeping when stop is
  // called.
  options.delivery.pause_after = [](std::int32_t) { return milliseconds(3'600'000); };
  co_await start_rig(rig, options);
  auto [hook, secret] = co_await create_hook(rig, rig.receiver->url());
  // One failing answer: the first attempt fails and the worker enters the hour-long pause.
  rig.receiver->server().push(MockAnswer::json(500, ""));
  auto queued = co_await rig.dispatcher->enqueue(job_for(hook));
  KESTRO_CO_ASSERT(queued.has_value());
  auto* deliveries = rig.deliveries.get();
  // One recorded outcome means the Retrying row is written and the worker is now pausing.
  const std::function<bool()> retrying = [deliveries] {
    return deliveries->outcomes().size() == 1;
  };
  co_await wait_until(retrying);

  // Promptly: well within the hour-long pause.
  const auto started = std::chrono::steady_clock::now();
  const bool stopped = co_await rig.dispatcher->stop(milliseconds(20'000));
  EXPECT_TRUE(stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(20'000));
  // stop returning true is not enough; the worker itself must have ended.
  EXPECT_TRUE(rig.dispatcher->worker_finished());
  // Closing the pool makes any later write fail and log the persist error, which the loop below
  // requires to be absent.
  rig.pool->close();
  // A short grace period for any late write to show up in the outcomes or the logs.
  co_await sleep_for(milliseconds(50));
  EXPECT_EQ(rig.deliveries->outcomes().size(), 1u);  // nothing written after the stop
  int finished = 0;
  for (const auto& e : logs.events()) {
    EXPECT_NE(e.message, "no se pudo persistir el resultado de la entrega de webhook");
    if (e.message == "worker de webhooks finalizado (canal cerrado)") ++finished;
  }
  EXPECT_EQ(finished, 1);
  // Only the first attempt reached the receiver; the retry was never made.
  EXPECT_EQ(rig.receiver->requests().size(), 1u);
  rig.dispatcher.reset();
  rig.receiver->server().stop();
}

TEST(WebhookDelivery, AStopDuringAPauseEndsTheWorkerPromptlyWithNoFurtherWrite) {
  run_blocking(stop_during_pause());
}

// Throws either a std::exception or an int, so both catch paths of the worker are exercised.
[[noreturn]] void throw_one(bool std_exception) {
  if (std_exception) throw std::runtime_error("broke");
  throw 42;  // not a std::exception
}

// Throws out of its first send (a fault below the sender), then accepts every delivery.
class ThrowsOnceSender final : public WebhookSender {
 public:
  explicit ThrowsOnceSender(bool std_exception) : std_exception_(std_exception) {}
  app::Awaitable<WebhookSendResult> send(std::string, std::string, std::string) override {
    // Only the first call throws; the atomic counter keeps that true if sends overlap.
    if (calls_++ == 0) throw_one(std_exception_);
    // Every later send reports a 200 without any network traffic.
    co_return WebhookSendResult{.error = std::nullopt, .status = 200, .success = true};
  }

 private:
  bool std_exception_;
  std::atomic<int> calls_{0};
};

// The rig's secrets, except that the first opening throws.
class ThrowsOnceSecrets final : public app::SecretProvider {
 public:
  ThrowsOnceSecrets(std::shared_ptr<const app::SecretProvider> inner, bool std_exception)
      : inner_(std::move(inner)), std_exception_(std_exception) {}
  // Every member delegates to the wrapped provider except open.
  std::uint32_t key_version() const override { return inner_->key_version(); }
  app::SecretProviderHealth health() const override { return inner_->health(); }
  SealResult seal(app::SecretPurpose purpose, app::SecretBytes plaintext) const override {
    return inner_->seal(purpose, std::move(plaintext));
  }
  OpenResult open(app::SecretPurpose purpose, std::vector<std::uint8_t> envelope) const override {
    // The first open throws before delegating; later opens use the real provider.
    if (opened_++ == 0) throw_one(std_exception_);
    return inner_->open(purpose, std::move(envelope));
  }

 private:
  std::shared_ptr<const app::SecretProvider> inner_;
  bool std_exception_;
  mutable std::atomic<int> opened_{0};
};

struct ThrowCase {
  std::string name;
  // True puts the throw in the sender, false in the worker's opening of the secret.
  bool in_sender;  // else while the webhook's secret is opened
  bool std_exception;
};

asio::awaitable<void> delivery_that_throws(ThrowCase c) {
  Rig rig;
  RigOptions options;
  if (c.in_sender) {
    options.sender = std::make_shared<ThrowsOnceSender>(c.std_exception);
  } else {
    // Wraps rig.secrets, which create_hook still uses directly, so sealing at creation never hits
    // the throw.
    options.secrets = std::make_shared<ThrowsOnceSecrets>(rig.secrets, c.std_exception);
  }
  co_await start_rig(rig, options);
  // Created and enqueued first, so the single throw lands on this hook's delivery.
  auto [broken, broken_secret] = co_await create_hook(rig, rig.receiver->url());
  auto [hook, secret] = co_await create_hook(rig, rig.receiver->url());
  EXPECT_TRUE((co_await rig.dispatcher->enqueue(job_for(broken))).has_value());
  EXPECT_TRUE((co_await rig.dispatcher->enqueue(job_for(hook))).has_value());
  // Checked without returning early: the worker must be stopped whatever happened.
  const auto done = co_await final_delivery(rig, hook.id);
  // EXPECT rather than an early return, so finish always runs.
  EXPECT_TRUE(done && done->status == WebhookDeliveryStatus::Succeeded);
  // Only the sender case checks the broken hook's own delivery.
  if (c.in_sender) {
    // The throw was one failed attempt, retried like any transport failure.
    const auto first = co_await final_delivery(rig, broken.id);
    EXPECT_TRUE(first && first->status == WebhookDeliveryStatus::Succeeded);
    // Two attempts: the throwing one and the 200 from the retry.
    EXPECT_TRUE(first && first->attempt_count == 2);
  }
  co_await finish(rig);
}

// An exception out of one delivery, of whatever type, neither holds nor ends the worker: the
// deliveries after it go out and stop() finds the worker ended.
TEST(WebhookDelivery, AnExceptionOutOfOneDeliveryLeavesTheWorkerRunning) {
  // Two places times two exception kinds; each case builds a fresh rig and database pool.
  const std::vector<ThrowCase> cases = {
      {"sender, std::exception", true, true},
      {"sender, another type", true, false},
      {"secret opening, std::exception", false, true},
      {"secret opening, another type", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_blocking(delivery_that_throws(c));
  }
}

asio::awaitable<void> drain_on_drop() {
  testing_support::LogCapture logs;
  Rig rig;
  const RigOptions options;
  co_await start_rig(rig, options);
  auto [first, s1] = co_await create_hook(rig, rig.receiver->url());
  auto [second, s2] = co_await create_hook(rig, rig.receiver->url());
  auto a = co_await rig.dispatcher->enqueue(job_for(first));
  auto b = co_await rig.dispatcher->enqueue(job_for(second));
  EXPECT_TRUE(a.has_value() && b.has_value());
  // Dropping the only handle must close the queue without discarding the two jobs already in it.
  rig.dispatcher.reset();  // the last handle: queued jobs are still delivered
  auto one = co_await final_delivery(rig, first.id);
  auto two = co_await final_delivery(rig, second.id);
  KESTRO_CO_ASSERT(one.has_value() && two.has_value());
  EXPECT_EQ(one->status, WebhookDeliveryStatus::Succeeded);
  EXPECT_EQ(two->status, WebhookDeliveryStatus::Succeeded);
  // Captures the log by reference, so each poll sees events written since the last one.
  const std::function<bool()> ended = [&logs] {
    for (const auto& e : logs.events()) {
      if (e.message == "worker de webhooks finalizado (canal cerrado)") return true;
    }
    return false;
  };
  // Waits for the closed-channel log line, which shows the worker ended after draining the queue.
  co_await wait_until(ended);
  rig.receiver->server().stop();
}

TEST(WebhookDelivery, DroppingTheLastHandleStillDeliversWhatIsQueued) {
  run_blocking(drain_on_drop());
}

}  // namespace
}  // namespace webhook_delivery_pgtest
}  // namespace kestro::infra
