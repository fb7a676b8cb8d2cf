/*
 * Runs a periodic cleanup sweep as a coroutine on a strand, and shares one State between that
 * coroutine and the handle callers hold. spawn_knowledge_cleanup_task builds the State, starts
 * run_knowledge_cleanup on the State's strand and returns the handle. The loop waits on the timer,
 * sweeps through app::sweep_deleted_knowledge with the stop token, logs the report and waits
 * again. stop() requests a stop through the shared stop_source and posts a timer cancel onto the
 * strand. It then polls the finished flag every 10 ms until the flag is set or the grace period
 * runs out.
 */
#include "server/knowledge_cleanup_task.hpp"

#include <algorithm>
#include <atomic>
#include <stop_token>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "logging/log_if_failed.hpp"

namespace kestro::server {

namespace asio = boost::asio;

// Held through shared_ptr by both the coroutine and the handle, so it stays alive until both have
// let go, even when the handle is dropped during a sweep.
struct KnowledgeCleanupTask::State {
  State(asio::any_io_executor executor, app::KnowledgeCleanupDeps d,
        std::chrono::milliseconds every)
      : strand(asio::make_strand(std::move(executor))),
        wait(strand),
        deps(std::move(d)),
        interval(every) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer wait;  // touched only on the strand
  const app::KnowledgeCleanupDeps deps;
  const std::chrono::milliseconds interval;
  std::stop_source stop;
  // Written by the coroutine on a strand thread and read by stop() and finished() from other
  // executors, hence atomic.
  std::atomic<bool> finished{false};
};

namespace knowledge_cleanup_task_local {
namespace {

constexpr std::string_view kTarget = kKnowledgeCleanupTarget;
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

void log_sweep(const std::expected<app::CleanupSweepReport, app::RepositoryError>& report) {
  if (!report) {
    logging::warn(kTarget, "no se pudo leer la limpieza pendiente de conocimiento eliminado",
                  {{"reason", report.error().display()}});
    return;
  }
  // A sweep that found nothing cleaned and nothing left logs nothing, so an idle server writes no
  // line per interval.
  if (report->cleaned == 0 && report->left == 0) return;
  logging::info(kTarget, "limpieza de conocimiento eliminado",
                {{"cleaned", report->cleaned},
                 {"left", report->left},
                 {"ended_early", report->ended_early}});
}

// The first sweep waits this long (or the interval, when shorter): a process that stops right
// after it starts does not leave a sweep, and its connection attempts, behind it.
constexpr std::chrono::milliseconds kFirstSweepDelay{5'000};

asio::awaitable<void> run_knowledge_cleanup(std::shared_ptr<KnowledgeCleanupTask::State> s) {
  const std::stop_token stop = s->stop.get_token();
  // With a 1 s interval the first pause is 1 s; with a 60 s interval it is 5 s, and every later
  // pause is the full interval.
  std::chrono::milliseconds pause = std::min(kFirstSweepDelay, s->interval);
  while (true) {
    s->wait.expires_after(pause);
    // stop() requests before it posts the cancel here, so either this check sees the request or
    // the cancel finds the wait started.
    if (stop.stop_requested()) break;
    // The error code is ignored: a cancelled wait and an expired one both reach the stop check
    // below, which tells them apart.
    auto [ec] = co_await s->wait.async_wait(kToken);
    (void)ec;
    if (stop.stop_requested()) break;
    // Passing the token on lets a stop end a sweep that is already running, not only the wait
    // before it.
    auto report = co_await app::sweep_deleted_knowledge(s->deps, stop);
    log_sweep(report);
    pause = s->interval;
  }
  s->finished = true;
}

}  // namespace
}  // namespace knowledge_cleanup_task_local

KnowledgeCleanupTask::KnowledgeCleanupTask(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

bool KnowledgeCleanupTask::finished() const { return state_->finished; }

asio::awaitable<bool> KnowledgeCleanupTask::stop(std::chrono::milliseconds grace) {
  state_->stop.request_stop();
  auto self = state_;
  // The timer is touched only on the strand, so the cancel is posted there instead of being called
  // from this coroutine's executor.
  asio::post(self->strand, [self] { self->wait.cancel(); });
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer tick(executor);
  const auto until = std::chrono::steady_clock::now() + grace;
  // Polls rather than waiting on a signal. With a grace of 0 the loop never runs, and the result
  // is whatever finished already holds.
  while (!state_->finished && std::chrono::steady_clock::now() < until) {
    tick.expires_after(std::chrono::milliseconds(10));
    auto [ec] = co_await tick.async_wait(knowledge_cleanup_task_local::kToken);
    (void)ec;
  }
  co_return state_->finished.load();
}

std::shared_ptr<KnowledgeCleanupTask> spawn_knowledge_cleanup_task(
    asio::any_io_executor executor, app::KnowledgeCleanupDeps deps,
    std::chrono::milliseconds interval) {
  auto state = std::make_shared<KnowledgeCleanupTask::State>(std::move(executor), std::move(deps),
                                                             interval);
  // Any exception the coroutine ends with is handed to the completion handler from log_if_failed;
  // finished is then never set.
  asio::co_spawn(state->strand, knowledge_cleanup_task_local::run_knowledge_cleanup(state),
                 logging::log_if_failed(knowledge_cleanup_task_local::kTarget));
  return std::make_shared<KnowledgeCleanupTask>(std::move(state));
}

}  // namespace kestro::server
