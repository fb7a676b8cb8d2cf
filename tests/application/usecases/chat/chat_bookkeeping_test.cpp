// Booking an answer the provider gave: transient failures are repeated under one log id until the
// deadline on the application clock; past it, or on a lasting failure, the request fails with one
// ERROR event that carries what is needed to charge it later, and the cap still counts the cost. A
// caller cancelled while its booking waits gets the booking's own answer, and the cap hold is
// committed, not dropped.

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include "application/usecases/chat/chat_bookkeeping.hpp"
#include "application/usecases/chat/chat_money.hpp"
#include "application/usecases/chat/chat_streaming.hpp"
#include "infra/cache/in_process_cap_ledger.hpp"
#include "runtime/wake_signal.hpp"
#include "support/fakes/fake_clock.hpp"
#include "support/fakes/fake_financial_accounting_repo.hpp"
#include "support/fakes/fake_request_log_repo.hpp"
#include "support/log_capture.hpp"
#include "support/run_blocking.hpp"

namespace kestro::app {
namespace chat_bookkeeping_test {
namespace {

namespace asio = boost::asio;
using testing_support::CapturedEvent;
using testing_support::FakeClock;
using testing_support::FakeFinancialAccountingRepo;
using testing_support::FakeRequestLogRepo;
using testing_support::LogCapture;
using testing_support::run_blocking;
using Origin = RepositoryError::Origin;

using BookingOutcome = std::expected<BookedChat, ChatStageError>;

constexpr std::uint64_t kLimit = 1'000'000;  // the cap: one dollar
constexpr std::uint64_t kEstimate = 1'000;   // held before the call
constexpr std::uint64_t kCost = 450;         // 100 tokens at 3 and 10 at 15 USD per million

// The accounting fake seen through a booking's attempts: each one is counted, its log id kept, and
// the application clock moved on by `step`, as if the attempt had taken that long. The first
// attempts fail with `fail_first`, one each, and every later one with `fail_all` when set. With a
// latch set, an attempt waits until the test releases it.
class AttemptedAccounting final : public FinancialAccountingRepo {
 public:
  AttemptedAccounting(FakeFinancialAccountingRepo& inner, FakeClock& clock)
      : inner_(inner), clock_(clock) {}

  void step_clock_by(std::chrono::seconds step) { step_ = step; }
  void fail(std::vector<RepositoryError> first, std::optional<RepositoryError> all) {
    fail_first_ = std::move(first);
    fail_all_ = std::move(all);
  }
  void hold_with(runtime::WakeSignal& latch) { latch_ = &latch; }
  void release() {
    released_ = true;
    if (latch_) latch_->set();
  }
  bool entered() const { return !attempted_.empty(); }
  const std::vector<domain::RequestLogId>& attempted() const { return attempted_; }

  Awaitable<ChargeResult> record_cost(CostCharge charge) override {
    auto charged = co_await inner_.record_cost(std::move(charge));
    co_return charged;
  }
  // What a check after doubtful attempts finds; the sessions it was given.
  void check_finds(std::optional<BookingCheck> found) { check_finds_ = found; }
  const std::vector<std::vector<std::int64_t>>& checked() const { return checked_; }
  // Per attempt, the time it was given: its deadline less the moment it began.
  const std::vector<std::chrono::steady_clock::duration>& given() const { return given_; }

  Awaitable<std::expected<BookingCheck, RepositoryError>> find_booking(
      domain::RequestLogId request_log_id, std::vector<std::int64_t> sessions,
      std::chrono::steady_clock::time_point deadline) override {
    checked_.push_back(sessions);
    if (check_fails_) co_return std::unexpected(RepositoryError::client(Origin::Io, "io error"));
    if (check_finds_) co_return *check_finds_;
    auto found = co_await inner_.find_booking(std::move(request_log_id), std::move(sessions),
                                              deadline);
    co_return found;
  }
  void check_fails() { check_fails_ = true; }

  Awaitable<BookingResult> record_request(RequestBooking booking) override {
    given_.push_back(booking.deadline - std::chrono::steady_clock::now());
    attempted_.push_back(booking.request_log_id);
    // Waits as a batched booking waits for its batch: a wake-up that finds nothing to take waits
    // again.
    while (latch_ && !released_) co_await latch_->wait();
    clock_.advance(step_);
    const std::size_t attempt = attempted_.size() - 1;
    if (attempt < fail_first_.size()) co_return std::unexpected(fail_first_[attempt]);
    if (fail_all_) co_return std::unexpected(*fail_all_);
    auto booked = co_await inner_.record_request(std::move(booking));
    co_return booked;
  }

 private:
  FakeFinancialAccountingRepo& inner_;
  FakeClock& clock_;
  std::chrono::seconds step_{0};
  std::vector<RepositoryError> fail_first_;
  std::optional<RepositoryError> fail_all_;
  runtime::WakeSignal* latch_ = nullptr;
  bool released_ = false;
  std::vector<domain::RequestLogId> attempted_;
  std::vector<std::chrono::steady_clock::duration> given_;
  std::optional<BookingCheck> check_finds_;
  bool check_fails_ = false;
  std::vector<std::vector<std::int64_t>> checked_;
};

// One request's booking with everything it needs: a priced cloud route, a cap of one dollar with
// the estimate held on its ledger, and 100 prompt and 10 completion tokens.
struct Booking {
  FakeClock clock{domain::Timestamp{std::chrono::sys_days(std::chrono::year{2026} / 5 / 2)}};
  FakeFinancialAccountingRepo store;
  AttemptedAccounting accounting{store, clock};
  FakeRequestLogRepo logs;
  infra::InProcessCapLedger ledger;
  ChatRequestIdentity identity{.request_id = "corr-booking-1",
                               .organization_id = domain::OrgId::new_id(),
                               .api_key_id = domain::ApiKeyId::new_id(),
                               .requested_mode = domain::RoutingMode::Cloud};
  domain::ProviderId provider_id = domain::ProviderId::new_id();
  ChatRoute route{
      .model = domain::Model{.id = domain::ModelId::new_id(),
                             .organization_id = identity.organization_id,
                             .provider_id = provider_id},
      .provider = domain::Provider{.id = provider_id, .organization_id = identity.organization_id},
      .credential_id = domain::CredentialId::new_id()};
  FinancialClearance clearance;
  ChatCallTiming timing;

  Booking() {
    route.model.external_name = "m";
    route.model.metadata_json = R"({"input_usd_per_1m_tokens":3,"output_usd_per_1m_tokens":15})";
    clearance.charged = true;
    clearance.cap = domain::FinancialCap{.id = domain::FinancialCapId::new_id(),
                                         .organization_id = identity.organization_id,
                                         .usd_limit = domain::UsdAmount::from_micros(kLimit),
                                         .period = domain::BudgetPeriod::Month,
                                         .created_by = domain::UserId::new_id(),
                                         .updated_by = domain::UserId::new_id()};
    clearance.ticket = ledger.open(CapWindowKey{clearance.cap->id.str(), 0});
    EXPECT_TRUE(ledger.hold(*clearance.ticket, kLimit, 0, kEstimate));
    timing.started_at = clock.now();
    timing.started_instant = std::chrono::steady_clock::now();
  }

  ChatBookkeepingPorts ports(std::chrono::seconds deadline) {
    return ChatBookkeepingPorts{accounting, logs, clock, ledger,
                                BookingRetry{.deadline = deadline,
                                             .first_pause = std::chrono::milliseconds(1),
                                             .max_pause = std::chrono::milliseconds(4)}};
  }

  Awaitable<BookingOutcome> book(ChatBookkeepingPorts with, FinancialClearance& held) {
    return book_chat_request(with, identity, route, ProviderUsage{100, 10, 110, false}, timing, 200,
                             std::nullopt, held);
  }

  // Whether the ledger counts the request's cost: a request that read the window's usage (nothing
  // yet) before the charge, estimating what is left once the cost is counted, is refused exactly
  // when the cost was committed against the cap.
  bool cap_counts_the_cost(CapTicket& opened_before) {
    return !ledger.hold(opened_before, kLimit, 0, kLimit - kCost + 1) &&
           ledger.hold(opened_before, kLimit, 0, kLimit - kCost);
  }
};

std::vector<CapturedEvent> errors_of(const LogCapture& capture) {
  std::vector<CapturedEvent> out;
  for (auto& e : capture.events()) {
    if (e.level == "ERROR") out.push_back(std::move(e));
  }
  return out;
}

struct Case {
  std::string name;
  std::optional<RepositoryError> fail_all;  // every attempt
  std::vector<RepositoryError> fail_first;  // the first attempts, one each
  std::chrono::seconds step;                // the clock's move per attempt
  std::size_t attempts;
  bool booked;
};

TEST(BookChatRequest, RepeatsTransientFailuresUntilTheDeadline) {
  const std::vector<Case> cases = {
      {"CommitsAfterTheServerRestarts",
       std::nullopt,
       {RepositoryError::server("57P01"), RepositoryError::client(Origin::Io, "io error"),
        RepositoryError::server("57P03"), RepositoryError::server("57P05")},
       std::chrono::seconds(1),
       5,
       true},
      {"GivesUpOnceTheDeadlinePassed",
       RepositoryError::server("57P01"),
       {},
       std::chrono::seconds(10),
       3,  // at 0, 10 and 20 s; the third ends at 30 s, the deadline
       false},
      {"ALastingFailureIsNotRepeated",
       RepositoryError::server("23503"),
       {},
       std::chrono::seconds(0),
       1,
       false},
      {"AnErrorWithoutOriginIsNotRepeated",
       RepositoryError::backend("db error sqlstate=57P01"),
       {},
       std::chrono::seconds(0),
       1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    Booking b;
    b.accounting.step_clock_by(c.step);
    b.accounting.fail(c.fail_first, c.fail_all);
    CapTicket reader = b.ledger.open(b.clearance.ticket->key());

    const BookingOutcome outcome =
        run_blocking(b.book(b.ports(std::chrono::seconds(30)), b.clearance));

    EXPECT_EQ(b.accounting.attempted().size(), c.attempts);
    for (const auto& id : b.accounting.attempted()) EXPECT_EQ(id, b.accounting.attempted()[0]);
    EXPECT_TRUE(b.cap_counts_the_cost(reader)) << "the cap must keep counting the cost";
    const auto errors = errors_of(capture);
    if (c.booked) {
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(outcome->request_log_id, b.accounting.attempted()[0]);
      EXPECT_EQ(outcome->cost_micros, kCost);
      EXPECT_EQ(b.store.booked_usage().size(), 1u);
      EXPECT_TRUE(errors.empty());
      continue;
    }
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, ChatStageError::Kind::UsageAccountingFailed);
    EXPECT_TRUE(b.store.booked_usage().empty());
    ASSERT_EQ(errors.size(), 1u);
    const CapturedEvent& e = errors[0];
    EXPECT_EQ(e.target, "chat.financial_accounting");
    EXPECT_EQ(e.message, "falló el accounting financiero");
    const std::map<std::string, std::string> expected = {
        {"request_id", "corr-booking-1"},
        {"request_log_id", b.accounting.attempted()[0].str()},
        {"organization_id", b.identity.organization_id.str()},
        {"api_key_id", b.identity.api_key_id.str()},
        {"provider_id", b.route.provider.id.str()},
        {"model_id", b.route.model.id.str()},
        {"model", "m"},
        {"tokens_input", "100"},
        {"tokens_output", "10"},
        {"cost_micros", std::to_string(kCost)},
    };
    for (const auto& [field, value] : expected) {
      SCOPED_TRACE(field);
      ASSERT_TRUE(e.fields.contains(field));
      EXPECT_EQ(e.fields.at(field), value);
    }
  }
}

// A request's booking as its pipeline calls it, the clearance in the caller's own frame. Returned
// inside an optional: co_spawn needs a default-constructible result.
Awaitable<std::optional<BookingOutcome>> call_and_keep(Booking& b, ChatBookkeepingPorts ports,
                                                       FinancialClearance clearance) {
  auto booked = co_await b.book(ports, clearance);
  co_return booked;
}

// An attempt whose connection was lost after its commit went out, in session `session`.
RepositoryError lost_after_commit(std::int64_t session) {
  RepositoryError error = RepositoryError::client(Origin::Io, "io error");
  error.outcome_unknown = true;
  error.session = session;
  return error;
}

struct DoubtCase {
  std::string name;
  std::vector<RepositoryError> fail_first;
  RepositoryError fail_all;
  std::optional<BookingCheck> check_finds;  // nullopt: the check itself fails
  std::vector<std::int64_t> checked;        // the sessions the check is given; empty: no check
  bool booked;
  std::string outcome_unknown;  // the event's field when given up
};

// Given up, a booking is looked up when an attempt may have committed: found, it stands; not
// found with no session left to write it, the event says the outcome is known; otherwise (a
// session still running, or no answer) it says it is unknown. Without such an attempt there is
// no lookup.
TEST(BookChatRequest, ABookingGivenUpAfterADoubtfulAttemptIsLookedUp) {
  const std::vector<DoubtCase> cases = {
      {"FoundWrittenStandsAsBooked", {}, lost_after_commit(77), BookingCheck::Booked,
       {77, 77, 77}, true, ""},
      {"NotWrittenAndNoSessionLeft", {}, lost_after_commit(77), BookingCheck::NotBooked,
       {77, 77, 77}, false, "false"},
      {"ASessionMayStillCommitIt", {}, lost_after_commit(77), BookingCheck::Unknown,
       {77, 77, 77}, false, "true"},
      {"TheLookupFails", {}, lost_after_commit(77), std::nullopt, {77, 77, 77}, false, "true"},
      // A later attempt that never reached the database settles nothing.
      {"DoubtFromAnEarlierAttemptStays",
       {lost_after_commit(5)},
       RepositoryError::client(Origin::PoolTimeout, "pool timeout"),
       BookingCheck::Unknown,
       {5},
       false,
       "true"},
      {"NoDoubtfulAttemptNoLookup", {}, RepositoryError::client(Origin::Io, "io error"),
       BookingCheck::Booked, {}, false, "false"},
      {"ALastingFailureAfterADoubtfulOne",
       {lost_after_commit(9)},
       RepositoryError::server("23503"),
       BookingCheck::NotBooked,
       {9},
       false,
       "false"},
  };
  for (const DoubtCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    Booking b;
    b.accounting.step_clock_by(std::chrono::seconds(10));
    b.accounting.fail(c.fail_first, c.fail_all);
    if (c.check_finds) b.accounting.check_finds(c.check_finds);
    else b.accounting.check_fails();
    CapTicket reader = b.ledger.open(b.clearance.ticket->key());

    const BookingOutcome outcome =
        run_blocking(b.book(b.ports(std::chrono::seconds(30)), b.clearance));

    EXPECT_TRUE(b.cap_counts_the_cost(reader));
    if (c.checked.empty()) {
      EXPECT_TRUE(b.accounting.checked().empty());
    } else {
      ASSERT_EQ(b.accounting.checked().size(), 1u);
      EXPECT_EQ(b.accounting.checked()[0], c.checked);
    }
    const auto errors = errors_of(capture);
    if (c.booked) {
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(outcome->request_log_id, b.accounting.attempted()[0]);
      EXPECT_EQ(outcome->cost_micros, kCost);
      EXPECT_TRUE(errors.empty());
      continue;
    }
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, ChatStageError::Kind::UsageAccountingFailed);
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_TRUE(errors[0].fields.contains("outcome_unknown"));
    EXPECT_EQ(errors[0].fields.at("outcome_unknown"), c.outcome_unknown);
  }
}

// Each attempt may take only what is left before the deadline, waiting for a connection
// included: 30, 20 and 10 s when every attempt takes 10 s of the application clock.
TEST(BookChatRequest, EachAttemptIsGivenOnlyTheTimeLeft) {
  Booking b;
  b.accounting.step_clock_by(std::chrono::seconds(10));
  b.accounting.fail({}, RepositoryError::server("57P01"));

  const BookingOutcome outcome =
      run_blocking(b.book(b.ports(std::chrono::seconds(30)), b.clearance));

  ASSERT_FALSE(outcome.has_value());
  ASSERT_EQ(b.accounting.given().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto left = std::chrono::seconds(30 - 10 * static_cast<int>(i));
    SCOPED_TRACE(i);
    EXPECT_LE(b.accounting.given()[i], left);
    // Real time passed between the reading and the attempt; far less than this.
    EXPECT_GT(b.accounting.given()[i], left - std::chrono::seconds(5));
  }
}

// A booking counts as in flight, with the moment it ends by at the latest, until it is over.
TEST(BookChatRequest, IsCountedInFlightUntilItsFateIsKnown) {
  asio::io_context ioc;
  Booking b;
  BookingsInFlight in_flight;
  runtime::WakeSignal latch(ioc.get_executor());
  b.accounting.hold_with(latch);
  ChatBookkeepingPorts ports = b.ports(std::chrono::seconds(30));
  ports.in_flight = &in_flight;
  const auto before = std::chrono::steady_clock::now();
  std::optional<BookingOutcome> outcome;
  asio::co_spawn(ioc, call_and_keep(b, ports, std::move(b.clearance)),
                 [&](std::exception_ptr, std::optional<BookingOutcome> r) { outcome = std::move(r); });
  while (!b.accounting.entered()) ASSERT_EQ(ioc.run_one(), 1u);

  EXPECT_EQ(in_flight.running(), 1u);
  ASSERT_TRUE(in_flight.latest_end().has_value());
  // Its deadline and the lookup after it.
  EXPECT_GE(*in_flight.latest_end(), before + std::chrono::seconds(32));
  b.accounting.release();
  ioc.run();
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ(in_flight.running(), 0u);
  EXPECT_FALSE(in_flight.latest_end().has_value());
}


// The caller is cancelled while its booking waits (as behind a held row lock); the booking is then
// let through. The caller learns the booking's own outcome, and the cost is committed to the cap's
// ledger instead of the hold being dropped.
TEST(BookChatRequest, ACancelledCallerStillGetsItsBookingAndTheCapCountsIt) {
  asio::io_context ioc;
  Booking b;
  runtime::WakeSignal latch(ioc.get_executor());
  b.accounting.hold_with(latch);
  CapTicket reader = b.ledger.open(b.clearance.ticket->key());

  asio::cancellation_signal cancel;
  std::optional<BookingOutcome> outcome;
  std::exception_ptr thrown;
  bool done = false;
  // The caller owns the clearance, as the request's pipeline does.
  asio::co_spawn(ioc, call_and_keep(b, b.ports(std::chrono::seconds(30)), std::move(b.clearance)),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr e, std::optional<BookingOutcome> r) {
                       done = true;
                       thrown = e;
                       outcome = std::move(r);
                     }));
  while (!b.accounting.entered()) ASSERT_EQ(ioc.run_one(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  ioc.poll();
  b.accounting.release();
  ioc.run();

  ASSERT_TRUE(done);
  EXPECT_FALSE(thrown) << "the caller must not be cut off from its booking";
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ((*outcome)->cost_micros, kCost);
  EXPECT_EQ(b.store.booked_usage().size(), 1u);
  EXPECT_TRUE(b.cap_counts_the_cost(reader));
}

struct ShutdownWaitCase {
  std::string name;
  std::optional<std::chrono::milliseconds> booking_ends_in;  // a booking in flight
  bool settlement = false;                                    // a settlement running
  std::optional<std::chrono::milliseconds> ends_after;        // when what runs is over
  std::chrono::milliseconds floor{0};
  bool idle;                                                  // what the wait returns
  std::chrono::milliseconds earliest{0};                      // it returns no sooner
};

// Shutdown waits for bookings until their own end (plus the margin), for settlements at least
// the floor, and returns as soon as nothing runs. Bounds on the late side are ten times the
// early one.
TEST(WaitForBookkeeping, WaitsForEachBookingUntilItsEndAndNoLonger) {
  using std::chrono::milliseconds;
  const std::vector<ShutdownWaitCase> cases = {
      {"NothingRuns", std::nullopt, false, std::nullopt, milliseconds(0), true, milliseconds(0)},
      {"ABookingThatEndsInTime", milliseconds(60'000), false, milliseconds(100), milliseconds(0),
       true, milliseconds(100)},
      {"ABookingPastItsEnd", milliseconds(300), false, std::nullopt, milliseconds(0), false,
       milliseconds(300)},
      {"ASettlementUpToTheFloor", std::nullopt, true, std::nullopt, milliseconds(300), false,
       milliseconds(300)},
      {"ABookingOutlastsTheFloor", milliseconds(400), true, std::nullopt, milliseconds(100), false,
       milliseconds(400)},
  };
  for (const ShutdownWaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    StreamSettlements settlements;
    BookingsInFlight bookings;
    const auto start = std::chrono::steady_clock::now();
    std::optional<BookingsInFlight::Entry> booking;
    if (c.booking_ends_in) booking.emplace(bookings.enter(start + *c.booking_ends_in));
    if (c.settlement) settlements.started();
    asio::steady_timer over(ioc);
    if (c.ends_after) {
      over.expires_after(*c.ends_after);
      over.async_wait([&](boost::system::error_code) {
        booking.reset();
        if (c.settlement) settlements.ended();
      });
    }
    std::optional<bool> idle;
    asio::co_spawn(ioc, wait_for_bookkeeping(settlements, bookings, c.floor, milliseconds(0)),
                   [&](std::exception_ptr, bool r) { idle = r; });
    ioc.run();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ(*idle, c.idle);
    EXPECT_GE(took, c.earliest);
    EXPECT_LT(took, std::max(10 * c.earliest, milliseconds(1'000)));
  }
}

}  // namespace
}  // namespace chat_bookkeeping_test
}  // namespace kestro::app
