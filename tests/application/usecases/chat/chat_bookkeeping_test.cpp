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

#include <gtest/gtest.h>

#include "application/usecases/chat/chat_bookkeeping.hpp"
#include "application/usecases/chat/chat_money.hpp"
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
  Awaitable<BookingResult> record_request(RequestBooking booking) override {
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
Awaitable<std::optional<BookingOutcome>> call_and_keep(Booking& b, FinancialClearance clearance) {
  auto booked = co_await b.book(b.ports(std::chrono::seconds(30)), clearance);
  co_return booked;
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
  asio::co_spawn(ioc, call_and_keep(b, std::move(b.clearance)),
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

}  // namespace
}  // namespace chat_bookkeeping_test
}  // namespace kestro::app
