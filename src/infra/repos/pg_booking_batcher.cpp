#include "infra/repos/pg_booking_batcher.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/pg_booking_batch.hpp"
#include "logging/exception_text.hpp"
#include "logging/log.hpp"
#include "logging/log_if_failed.hpp"
#include "runtime/wake_signal.hpp"

namespace kestro::infra {

namespace asio = boost::asio;

namespace pg_booking_batcher_local {
namespace {

constexpr std::string_view kTarget = "kestro_infra::booking_batcher";

using BookingResult = app::FinancialAccountingRepo::BookingResult;

// One booking waiting for its batch, shared by the batch and its caller. `result` is written
// and read only under the batcher's mutex; the signal only wakes the caller to look.
struct Entry {
  Entry(app::RequestBooking b, asio::any_io_executor executor)
      : booking(std::move(b)), signal(std::move(executor)) {}
  app::RequestBooking booking;
  bool answered = false;
  std::optional<BookingResult> result;  // set once, with `answered`; taken by the caller
  runtime::WakeSignal signal;
};

using Batch = std::vector<std::shared_ptr<Entry>>;

// A refusal that one booking's data can cause: worth splitting the batch to find it. Lost
// connections, deadlocks, serialization failures and resource errors fail the whole batch.
bool caused_by_an_entry(const pg::DbFailure& failure) {
  if (!failure.is_server() || failure.sqlstate.size() != 5) return false;
  const std::string_view sql_class = std::string_view(failure.sqlstate).substr(0, 2);
  return sql_class == "22" || sql_class == "23" || sql_class == "54";
}

// A booking whose deadline passed before it was sent: nothing of it was written.
app::RepositoryError unsent_past_deadline() {
  return map_database_error(
      pg::DbFailure::client(pg::DbFailure::Kind::Deadline, "deadline passed before it was sent"));
}

// A batch runs until the first of its bookings' deadlines: the one nearest its own end decides,
// and the others, cut off with it, repeat within what they have left.
std::chrono::steady_clock::time_point batch_deadline(const Batch& batch) {
  auto deadline = std::chrono::steady_clock::time_point::max();
  for (const auto& entry : batch) deadline = std::min(deadline, entry->booking.deadline);
  return deadline;
}

}  // namespace
}  // namespace pg_booking_batcher_local

struct PgBookingBatcher::State {
  using Entry = pg_booking_batcher_local::Entry;
  using Batch = pg_booking_batcher_local::Batch;

  State(pg::Pool p, BookingBatchSettings s) : pool(p), single(p), settings(s) {}

  pg::Pool pool;
  PgFinancialAccountingRepo single;
  const BookingBatchSettings settings;

  std::mutex mutex;
  Batch open;                                   // the batch being filled
  std::vector<runtime::WakeSignal*> idle;       // writers waiting for bookings
  std::vector<std::unique_ptr<runtime::WakeSignal>> wakes;  // one per writer
  std::size_t running = 0;                      // writers not ended
  bool stopping = false;
  runtime::WakeSignal* stopped = nullptr;       // stop()'s waiter
  std::size_t batches = 0;

  // Under `mutex`. False once stopping: nobody may be left to write it.
  bool enqueue(std::shared_ptr<Entry> entry) {
    if (stopping) return false;
    open.push_back(std::move(entry));
    if (!idle.empty()) {
      idle.back()->set();
      idle.pop_back();
    }
    return true;
  }

  // Under `mutex`: the open batch, up to the size limit and without a second booking of a log
  // id already in it (that one waits for the next batch, where it is skipped as booked).
  // Bookings whose deadline has passed go to `expired`, to be answered unsent.
  Batch take(Batch& expired) {
    Batch batch;
    Batch rest;
    std::set<std::string, std::less<>> ids;
    const auto now = std::chrono::steady_clock::now();
    for (auto& entry : open) {
      if (entry->booking.deadline <= now) {
        expired.push_back(std::move(entry));
      } else if (batch.size() < settings.max_batch &&
                 ids.insert(entry->booking.request_log_id.str()).second) {
        batch.push_back(std::move(entry));
      } else {
        rest.push_back(std::move(entry));
      }
    }
    open = std::move(rest);
    return batch;
  }

  // Under `mutex`: an idle writer's place when no booking waits for one, for a caller to write
  // its own booking at once; null otherwise.
  runtime::WakeSignal* borrow() {
    if (stopping || !open.empty() || idle.empty()) return nullptr;
    runtime::WakeSignal* slot = idle.back();
    idle.pop_back();
    return slot;
  }

  // Under `mutex`: a borrowed place comes back; its writer takes what queued meanwhile, or ends
  // when stopping.
  void give_back(runtime::WakeSignal& slot) {
    if (!open.empty() || stopping) {
      slot.set();
    } else {
      idle.push_back(&slot);
    }
  }

  // Answers the entries of `batch` not answered yet: each with its own result from `results`
  // (in order), or with `failure` when `results` is empty. Then wakes their callers.
  void answer(const Batch& batch, std::vector<BookingResult> results,
              const std::optional<app::RepositoryError>& failure) {
    std::vector<Entry*> woken;
    {
      const std::lock_guard lock(mutex);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        Entry& entry = *batch[i];
        if (entry.answered) continue;
        entry.answered = true;
        if (i < results.size()) {
          entry.result = std::move(results[i]);
        } else {
          entry.result = std::unexpected(failure.value_or(
              app::RepositoryError::backend("booking writer failed")));
        }
        woken.push_back(&entry);
      }
    }
    for (Entry* entry : woken) entry->signal.set();
  }

  // The entry's result once answered, taken under `mutex`; nullopt before.
  std::optional<BookingResult> take_result(Entry& entry) {
    const std::lock_guard lock(mutex);
    return std::exchange(entry.result, std::nullopt);
  }

  // Takes the entry back out of the open batch, answered unsent, when no writer has taken it
  // yet; false once a writer has it (its batch ends by the entry's deadline).
  bool withdraw(const std::shared_ptr<Entry>& entry) {
    const std::lock_guard lock(mutex);
    const auto it = std::find(open.begin(), open.end(), entry);
    if (it == open.end()) return false;
    open.erase(it);
    entry->answered = true;
    entry->result = std::unexpected(pg_booking_batcher_local::unsent_past_deadline());
    return true;
  }

  // Under `mutex`.
  void request_stop() {
    stopping = true;
    for (auto* w : idle) w->set();
    idle.clear();
  }
};

namespace pg_booking_batcher_local {
namespace {

using State = PgBookingBatcher::State;

// One transaction for `batch`, or halves of it while one booking's data refuses it. A booking
// alone goes as the single booking's few plain statements, cheaper than the array statement.
asio::awaitable<void> write_batch(State& s, Batch batch) {
  if (batch.size() == 1) {
    BookingResult alone = co_await s.single.record_request(batch.front()->booking);
    {
      const std::lock_guard lock(s.mutex);
      ++s.batches;
    }
    std::vector<BookingResult> results;
    results.push_back(std::move(alone));
    s.answer(batch, std::move(results), std::nullopt);
    co_return;
  }
  std::vector<const app::RequestBooking*> bookings;
  bookings.reserve(batch.size());
  for (const auto& entry : batch) bookings.push_back(&entry->booking);
  auto written = co_await write_booking_batch(s.pool, std::move(bookings), batch_deadline(batch));
  {
    const std::lock_guard lock(s.mutex);
    ++s.batches;
  }
  if (written) {
    s.answer(batch, std::move(*written), std::nullopt);
    co_return;
  }
  if (batch.size() > 1 && caused_by_an_entry(written.error())) {
    const auto middle = batch.begin() + static_cast<std::ptrdiff_t>(batch.size() / 2);
    Batch second(std::make_move_iterator(middle), std::make_move_iterator(batch.end()));
    batch.erase(middle, batch.end());
    co_await write_batch(s, std::move(batch));
    co_await write_batch(s, std::move(second));
    co_return;
  }
  s.answer(batch, {}, map_database_error(written.error()));
}

// Every booking of `batch` is answered when this returns, whatever was thrown on the way: a
// caller left without an answer would wait for ever.
asio::awaitable<void> write(State& s, Batch batch) {
  try {
    co_await write_batch(s, batch);
    co_return;
  } catch (...) {
    logging::error(kTarget, "escritura de lote de reservas falló",
                   {{"error", logging::exception_text(std::current_exception())}});
  }
  s.answer(batch, {}, std::nullopt);
}

// A writer's place lent to a caller, given back however the caller's write ends.
class Borrowed {
 public:
  Borrowed(State& state, runtime::WakeSignal& slot) : state_(state), slot_(slot) {}
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  ~Borrowed() {
    const std::lock_guard lock(state_.mutex);
    state_.give_back(slot_);
  }

 private:
  State& state_;
  runtime::WakeSignal& slot_;
};

// A writer's end, however it comes: stop() waits until every writer has counted itself out.
class WriterExit {
 public:
  explicit WriterExit(State& state) : state_(state) {}
  WriterExit(const WriterExit&) = delete;
  WriterExit& operator=(const WriterExit&) = delete;
  ~WriterExit() {
    const std::lock_guard lock(state_.mutex);
    if (--state_.running == 0 && state_.stopped) state_.stopped->set();
  }

 private:
  State& state_;
};

// Takes the open batch whenever it has none in flight; ends once stopping and nothing is left.
asio::awaitable<void> run_writer(std::shared_ptr<State> state, std::size_t index) {
  State& s = *state;
  const WriterExit exit(s);
  runtime::WakeSignal& wake = *s.wakes[index];
  for (;;) {
    Batch batch;
    Batch expired;
    {
      const std::lock_guard lock(s.mutex);
      batch = s.take(expired);
      if (batch.empty() && expired.empty()) {
        if (s.stopping) co_return;
        s.idle.push_back(&wake);
      }
    }
    if (!expired.empty()) s.answer(expired, {}, unsent_past_deadline());
    if (batch.empty() && expired.empty()) {
      co_await wake.wait();
      continue;
    }
    if (!batch.empty()) co_await write(s, std::move(batch));
  }
}

// A booking from its hand-over to its answer: written at once in a borrowed writer's place,
// queued for the next batch, or written alone once the writers have stopped.
asio::awaitable<BookingResult> book(std::shared_ptr<State> state,
                                    std::shared_ptr<State::Entry> entry) {
  State& s = *state;
  runtime::WakeSignal* borrowed = nullptr;
  bool queued = false;
  {
    const std::lock_guard lock(s.mutex);
    borrowed = s.borrow();
    if (!borrowed) queued = s.enqueue(entry);
  }
  if (borrowed) {
    // Nothing waiting and a writer free: write it here, without a hand-over to the writer.
    const Borrowed slot(s, *borrowed);
    Batch alone;
    alone.push_back(entry);
    co_await write(s, std::move(alone));
  } else if (!queued) {
    BookingResult single = co_await s.single.record_request(std::move(entry->booking));
    co_return single;
  }
  // Queued: a writer may be busy past this booking's deadline, so the wait ends there too, with
  // the booking withdrawn unless a writer took it meanwhile.
  asio::steady_timer deadline(co_await asio::this_coro::executor, entry->booking.deadline);
  bool watch_deadline =
      queued && entry->booking.deadline != asio::steady_timer::time_point::max();
  for (;;) {
    std::optional<BookingResult> result = s.take_result(*entry);
    if (result) co_return std::move(*result);
    if (!watch_deadline) {
      co_await entry->signal.wait();
      continue;
    }
    using namespace asio::experimental::awaitable_operators;
    // Reported, not thrown: most of these timers are cancelled by the answer.
    auto woken =
        co_await (entry->signal.wait() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woken.index() == 1) {
      watch_deadline = false;
      s.withdraw(entry);  // answered unsent, or left to the batch that has it
    }
  }
}

}  // namespace
}  // namespace pg_booking_batcher_local

PgBookingBatcher::PgBookingBatcher(asio::any_io_executor executor, pg::Pool pool,
                                   BookingBatchSettings settings)
    : state_(std::make_shared<State>(pool, settings)), single_(pool) {
  if (state_->settings.writers == 0) state_->stopping = true;  // one by one
  if (state_->settings.max_batch == 0) state_->stopping = true;
  for (std::size_t i = 0; i < state_->settings.writers && !state_->stopping; ++i) {
    state_->wakes.push_back(std::make_unique<runtime::WakeSignal>(executor));
  }
  state_->running = state_->wakes.size();
  for (std::size_t i = 0; i < state_->wakes.size(); ++i) {
    // Each on a strand: a writer races its batch against the deadline (pg::Pool).
    asio::co_spawn(asio::make_strand(executor), pg_booking_batcher_local::run_writer(state_, i),
                   logging::log_if_failed(pg_booking_batcher_local::kTarget));
  }
}

PgBookingBatcher::~PgBookingBatcher() {
  const std::lock_guard lock(state_->mutex);
  state_->request_stop();
}

auto PgBookingBatcher::record_cost(app::CostCharge charge) -> app::Awaitable<ChargeResult> {
  ChargeResult charged = co_await single_.record_cost(std::move(charge));
  co_return charged;
}

auto PgBookingBatcher::record_request(app::RequestBooking booking)
    -> app::Awaitable<BookingResult> {
  if (auto checked = check_booking(booking); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto executor = co_await asio::this_coro::executor;
  auto entry = std::make_shared<State::Entry>(std::move(booking), executor);
  // Its own task, with no cancellation slot bound: a cancelled caller still gets the answer of
  // the batch that holds its booking, rather than a failure for a booking that commits.
  // On a strand: a queued booking races its answer against its deadline.
  BookingResult result = co_await asio::co_spawn(
      asio::make_strand(executor), pg_booking_batcher_local::book(state_, std::move(entry)),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return result;
}

auto PgBookingBatcher::find_booking(domain::RequestLogId request_log_id,
                                    std::vector<std::int64_t> sessions,
                                    std::chrono::steady_clock::time_point deadline)
    -> app::Awaitable<std::expected<app::BookingCheck, app::RepositoryError>> {
  auto found = co_await single_.find_booking(std::move(request_log_id), std::move(sessions),
                                             deadline);
  co_return found;
}

app::Awaitable<void> PgBookingBatcher::stop() {
  auto executor = co_await asio::this_coro::executor;
  runtime::WakeSignal stopped(std::move(executor));
  {
    const std::lock_guard lock(state_->mutex);
    state_->request_stop();
    if (state_->running == 0) co_return;
    state_->stopped = &stopped;
  }
  for (;;) {
    co_await stopped.wait();
    const std::lock_guard lock(state_->mutex);
    if (state_->running == 0) {
      state_->stopped = nullptr;
      co_return;
    }
  }
}

std::size_t PgBookingBatcher::batches_written() const {
  const std::lock_guard lock(state_->mutex);
  return state_->batches;
}

}  // namespace kestro::infra
