/*
 * Records what a chat request leaves behind after the provider call. A failed call, or a stream
 * that ended without usage, gets one request-log insert whose failure is only logged. An answer is
 * booked by book_chat_request: it builds a PendingBooking and awaits run_booking as a task spawned
 * with no cancellation slot. That task repeats the transaction with jittered pauses until it
 * commits, fails for good or the retry deadline passes, then commits the cap hold and looks up any
 * attempt of unknown outcome before giving up. BookingsInFlight counts these tasks under its
 * mutex, each with the time it ends by.
 */
#include "application/usecases/chat/chat_bookkeeping.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "application/ports/clock.hpp"
#include "application/ports/request_log_repo.hpp"
#include "application/usecases/chat/model_pricing.hpp"
#include "common/backoff.hpp"
#include "logging/log.hpp"

namespace kestro::app {
namespace chat_bookkeeping_local {
namespace {

using Kind = ChatStageError::Kind;

// What a booking needs once handed to its task; owned by it.
struct PendingBooking {
  // Minted once by book_chat_request and sent with every attempt, so a repeat that finds an
  // earlier commit cannot book a second row.
  domain::RequestLogId log_id;
  NewRequestLog log;           // finished_at and latency_ms set again on every attempt
  NewUsageRecord usage_record;  // occurred_at likewise
  // Latency of each attempt is measured from this instant, not from the first attempt.
  std::chrono::steady_clock::time_point started_instant{};
  // Owns the cap hold (`ticket`) moved out of the caller's clearance, so only this task commits
  // it.
  FinancialClearance clearance;
  ChatCost cost;
  std::optional<ProviderUsage> usage;
  // For the event of a booking given up.
  ChatRequestIdentity identity;
  std::string provider_id;
  std::string model_id;
  std::string model;
};

using BookingOutcome = std::expected<BookedChat, ChatStageError>;

// Waits on a fresh steady timer on the current executor; the wait's error code is dropped, so the
// coroutine simply resumes after the pause.
Awaitable<void> pause_for(std::chrono::milliseconds pause) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
  auto waited = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)waited;  // nothing cancels this task's timer
}

// What is known of a booking given up after attempts that may have committed: looked up by its
// log id when the database answers within the retry's `check_limit`.
Awaitable<BookingCheck> check_doubtful(ChatBookkeepingPorts& ports, const domain::RequestLogId& id,
                                       std::vector<std::int64_t> sessions) {
  // With no attempt of unknown outcome, nothing can have committed, so the database is not asked.
  if (sessions.empty()) co_return BookingCheck::NotBooked;
  // The lookup is bounded by a steady-clock deadline `check_limit` from now; a nullopt answer
  // means the database did not settle it in time, reported as Unknown.
  auto found = co_await ports.accounting.find_booking(
      id, std::move(sessions), std::chrono::steady_clock::now() + ports.retry.check_limit);
  co_return found ? *found : BookingCheck::Unknown;
}

// Attempts the booking until it commits, fails for good, or the deadline passes. The cap hold
// is committed here either way, so it is settled exactly when the booking's fate is known.
// Returned inside an optional: co_spawn needs a default-constructible result.
Awaitable<std::optional<BookingOutcome>> run_booking(ChatBookkeepingPorts ports,
                                                     PendingBooking b) {
  // The deadline runs on the application clock from the first attempt, so pauses and slow attempts
  // all count against one budget.
  const domain::Timestamp first_attempt = ports.clock.now();
  const auto deadline = first_attempt + ports.retry.deadline;
  std::optional<BookingsInFlight::Entry> counted;
  // The entry's end time is the latest this task can run: the whole retry deadline plus the lookup
  // after it; the entry leaves the set when the coroutine frame is destroyed.
  if (ports.in_flight) {
    counted.emplace(ports.in_flight->enter(std::chrono::steady_clock::now() +
                                           ports.retry.deadline + ports.retry.check_limit));
  }
  // Jittered, so bookings failed together by one lost connection do not come back together.
  common::Backoff pauses(ports.retry.first_pause, ports.retry.max_pause);
  RepositoryError last_error;
  // Sessions of attempts that may have committed: only a later success settles them.
  std::vector<std::int64_t> doubtful;
  int attempts = 0;
  for (;;) {
    // Counted before the attempt, so the ERROR event reports every attempt made, including the
    // last failed one.
    ++attempts;
    const domain::Timestamp now = ports.clock.now();
    // Rebuilt from copies each time, so the pending log and usage record stay untouched for the
    // next attempt.
    RequestBooking booking{.request_log_id = b.log_id, .log = b.log, .usage = b.usage_record};
    booking.log.latency_ms = latency_ms(std::chrono::steady_clock::now() - b.started_instant);
    booking.log.finished_at = now;
    booking.usage.occurred_at = now;
    // Charge windows are taken at this attempt's time, so a booking that crosses a window boundary
    // charges the window it commits in.
    booking.charge = charge_targets(b.clearance, now);
    // Gives the attempt only the time left, floored at zero: with a 30 s deadline and 29.9 s gone,
    // the attempt gets 100 ms; once past, it gets none.
    booking.deadline = std::chrono::steady_clock::now() +
                       std::max<std::chrono::nanoseconds>(deadline - now, {});
    auto booked = co_await ports.accounting.record_request(std::move(booking));
    if (booked) {
      // nullopt: an earlier attempt got through although its answer was lost.
      if (b.clearance.ticket) ports.ledger.commit(*b.clearance.ticket, b.cost.micros);
      co_return BookingOutcome(BookedChat{b.log_id, b.cost.micros});
    }
    last_error = std::move(booked.error());
    // The session is kept so a later lookup can tell whether this attempt's commit went through.
    if (last_error.outcome_unknown) doubtful.push_back(last_error.session);
    // A lasting failure ends the loop at once; only transient ones are repeated.
    if (!last_error.is_transient()) break;
    const auto left = deadline - ports.clock.now();
    if (left <= decltype(left)::zero()) break;
    // The pause never overshoots the deadline: a next pause of 800 ms with 300.2 ms left becomes
    // 301 ms, rounded up so the loop then sees no time left.
    co_await pause_for(
        std::min(pauses.next_pause(), std::chrono::ceil<std::chrono::milliseconds>(left)));
  }
  // Unclear whether a last attempt committed: keep counting the cost against the cap.
  if (b.clearance.ticket) ports.ledger.commit(*b.clearance.ticket, b.cost.micros);
  // Checked rather than guessed: whoever charges from the event must not charge a written one.
  const BookingCheck check = co_await check_doubtful(ports, b.log_id, std::move(doubtful));
  // A doubtful attempt found committed stands as a success with the same log id and cost.
  if (check == BookingCheck::Booked) co_return BookingOutcome(BookedChat{b.log_id, b.cost.micros});
  const ChatRequestIdentity& who = b.identity;
  // `outcome_unknown` is true only when the lookup could not answer; NotBooked logs false, telling
  // whoever charges from this event that nothing was written.
  logging::error("chat.financial_accounting", "falló el accounting financiero",
                 {{"request_id", who.request_id},
                  {"reason", last_error.display()},
                  {"outcome_unknown", check == BookingCheck::Unknown},
                  {"attempts", attempts},
                  {"request_log_id", b.log_id.str()},
                  {"organization_id", who.organization_id.str()},
                  {"api_key_id", who.api_key_id.str()},
                  {"provider_id", b.provider_id},
                  {"model_id", b.model_id},
                  {"model", b.model},
                  {"tokens_input", b.usage ? b.usage->prompt_tokens : std::nullopt},
                  {"tokens_output", b.usage ? b.usage->completion_tokens : std::nullopt},
                  {"cost_micros", b.cost.micros},
                  {"cost_estimated", b.cost.estimated}});
  // Reached after a lasting failure, a passed deadline or a lookup that did not find the booking.
  co_return BookingOutcome(std::unexpected(
      ChatStageError::backend(ChatStageError::Kind::UsageAccountingFailed, last_error.display())));
}

// Builds the log fields shared by every end; token counts are filled only when usage is present,
// and latency is taken at the moment of this call.
NewRequestLog request_log(const ChatRequestIdentity& identity, const ChatRoute& route,
                          domain::RequestLogStatus status, std::uint16_t http_status,
                          std::optional<std::string> error_code,
                          const std::optional<ProviderUsage>& usage, const ChatCallTiming& timing,
                          domain::Timestamp finished_at) {
  NewRequestLog log{.request_id = identity.request_id, .organization_id = identity.organization_id};
  log.api_key_id = identity.api_key_id;
  log.status = status;
  log.http_status = http_status;
  log.error_code = std::move(error_code);
  log.requested_mode = identity.requested_mode;
  log.selected_provider_id = route.provider.id;
  log.selected_model_id = route.model.id;
  log.model = route.model.external_name;
  log.route_decision_json = route.route_decision_json;
  log.end_user_id = identity.end_user_id;
  if (usage) {
    log.tokens_input = usage->prompt_tokens;
    log.tokens_output = usage->completion_tokens;
  }
  log.latency_ms = latency_ms(std::chrono::steady_clock::now() - timing.started_instant);
  log.started_at = timing.started_at;
  log.finished_at = finished_at;
  return log;
}

}  // namespace
}  // namespace chat_bookkeeping_local

// A moved-from entry has no owner and removes nothing; otherwise it erases its own iterator, so
// two bookings with the same end time are removed one at a time.
BookingsInFlight::Entry::~Entry() {
  if (!owner_) return;
  const std::lock_guard lock(owner_->mutex_);
  owner_->ends_.erase(it_);
}

// A multiset keeps duplicate end times apart, and its iterators stay valid while other entries
// come and go, so each Entry can hold one.
BookingsInFlight::Entry BookingsInFlight::enter(TimePoint ends_by) {
  const std::lock_guard lock(mutex_);
  return Entry(this, ends_.insert(ends_by));
}

std::size_t BookingsInFlight::running() const {
  const std::lock_guard lock(mutex_);
  return ends_.size();
}

// The multiset is ordered, so its last element is the latest end.
std::optional<BookingsInFlight::TimePoint> BookingsInFlight::latest_end() const {
  const std::lock_guard lock(mutex_);
  if (ends_.empty()) return std::nullopt;
  return *ends_.rbegin();
}

// Truncates to whole milliseconds and clamps: zero or negative gives 0, 1.9 ms gives 1, and
// anything past 2^32 - 1 ms gives that maximum.
std::uint32_t latency_ms(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms > 4'294'967'295LL ? 4'294'967'295u : static_cast<std::uint32_t>(ms);
}

// Status and HTTP status are fixed here (error, 502), usage is absent and finished_at is taken
// now.
Awaitable<void> log_provider_failure(ChatBookkeepingPorts ports, ChatRequestIdentity identity,
                                     const ChatRoute& route, ChatCallTiming timing,
                                     std::string error_code) {
  NewRequestLog log = chat_bookkeeping_local::request_log(
      identity, route, domain::RequestLogStatus::Error, 502, std::move(error_code), std::nullopt,
      timing, ports.clock.now());
  auto inserted = co_await ports.request_logs.insert(std::move(log));
  if (!inserted) {
    logging::error("chat.request_log",
                   "fallo al registrar request_log de chat requerido para accounting",
                   {{"reason", inserted.error().display()}});
  }
}

// Same as the provider-failure log, except the HTTP status comes from the caller.
Awaitable<void> log_chat_request(ChatBookkeepingPorts ports, ChatRequestIdentity identity,
                                 const ChatRoute& route, ChatCallTiming timing,
                                 std::uint16_t http_status, std::string error_code) {
  NewRequestLog log = chat_bookkeeping_local::request_log(
      identity, route, domain::RequestLogStatus::Error, http_status, std::move(error_code),
      std::nullopt, timing, ports.clock.now());
  auto inserted = co_await ports.request_logs.insert(std::move(log));
  if (!inserted) {
    logging::error("chat.request_log",
                   "fallo al registrar request_log de chat requerido para accounting",
                   {{"reason", inserted.error().display()}});
  }
}

Awaitable<std::expected<BookedChat, ChatStageError>> book_chat_request(
    ChatBookkeepingPorts ports, ChatRequestIdentity identity, const ChatRoute& route,
    std::optional<ProviderUsage> usage, ChatCallTiming timing, std::uint16_t http_status,
    std::optional<std::string> error_code, FinancialClearance& clearance) {
  namespace local = chat_bookkeeping_local;
  // One id serves both the request log and the usage record's request_id.
  const domain::RequestLogId log_id = domain::RequestLogId::new_id();
  const ChatCost cost = actual_chat_cost(usage, route.model);
  // Success only for 200 with no error code: 200 with an output-block code is logged as an error.
  const auto status = http_status == 200 && !error_code ? domain::RequestLogStatus::Success
                                                        : domain::RequestLogStatus::Error;
  NewUsageRecord usage_record{.organization_id = identity.organization_id, .request_id = log_id};
  usage_record.api_key_id = identity.api_key_id;
  usage_record.model_id = route.model.id;
  usage_record.provider_id = route.provider.id;
  // Missing token counts are recorded as 0 in the usage record, while the request log leaves them
  // unset.
  usage_record.tokens_input = usage ? usage->prompt_tokens.value_or(0) : 0;
  usage_record.tokens_output = usage ? usage->completion_tokens.value_or(0) : 0;
  usage_record.cost_usd = domain::UsdAmount::from_micros(cost.micros);
  usage_record.cost_estimated = cost.estimated;
  NewRequestLog log = local::request_log(identity, route, status, http_status,
                                         std::move(error_code), usage, timing, ports.clock.now());
  // The ticket is moved, leaving the caller's clearance without a hold; the cap and budgets are
  // copied.
  local::PendingBooking pending{
      .log_id = log_id,
      .log = std::move(log),
      .usage_record = std::move(usage_record),
      .started_instant = timing.started_instant,
      .clearance = FinancialClearance{.charged = clearance.charged,
                                      .cap = clearance.cap,
                                      .budgets = clearance.budgets,
                                      .ticket = std::move(clearance.ticket)},
      .cost = cost,
      .usage = usage,
      .identity = std::move(identity),
      .provider_id = route.provider.id.str(),
      .model_id = route.model.id.str(),
      .model = route.model.external_name};
  // The booking's own task, not the caller's: no cancellation slot is bound, so nothing that
  // happens to the caller cuts a transaction or the retries short, and the caller resumes only
  // once the booking has committed or failed for good.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto finished = co_await boost::asio::co_spawn(
      executor, local::run_booking(ports, std::move(pending)),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                          boost::asio::use_awaitable));
  // run_booking returns a value on every path, so the optional is always engaged here.
  co_return std::move(*finished);
}

}  // namespace kestro::app
