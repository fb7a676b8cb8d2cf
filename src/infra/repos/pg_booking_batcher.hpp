#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "application/ports/financial_accounting_repo.hpp"
#include "infra/pg/pool.hpp"
#include "infra/repos/pg_financial_accounting_repo.hpp"

namespace kestro::infra {

struct BookingBatchSettings {
  // Writers, each writing one batch at a time over one pooled connection.
  std::size_t writers = 3;
  // Bookings in one transaction at most; the rest wait for the next batch.
  std::size_t max_batch = 512;
};

// Bookings of served requests written in batches, still durable. Each booking joins the open
// batch; a writer with no batch in flight takes the whole open batch at once, so a lone booking
// waits for nobody and under load the batches grow by themselves, one transaction (and one
// commit flush) each (pg_booking_batch). A booking is answered only after its batch committed.
//
// A batch the database refuses because of one booking's data (a data or constraint error) is
// split in halves until that booking stands alone and fails by itself; any other failure (a lost
// connection, a deadlock, the pool's time-out) fails every booking of the batch, for its caller
// to retry as before. A booking handed over is the batch's until it is answered: a caller
// cancelled meanwhile still waits for its answer, so it never hears of a failure for a booking
// that commits. Deadlines hold all the same: a batch is cut off at the earliest deadline of its
// bookings (the others repeat within what they have left), and a booking still queued at its
// deadline, or found past it when a writer takes the batch, is answered unsent. Bookings of the same log id never share a batch. A booking that finds a
// writer free, with nothing waiting, is written by its caller at once (no hand-over), and a
// batch of one goes as PgFinancialAccountingRepo writes a booking. Charges without a booking
// (record_cost) are written one by one, as PgFinancialAccountingRepo writes them.
class PgBookingBatcher final : public app::FinancialAccountingRepo {
 public:
  struct State;

  // Starts the writers on `executor`.
  PgBookingBatcher(boost::asio::any_io_executor executor, pg::Pool pool,
                   BookingBatchSettings settings = {});
  // Lets the writers end once what is queued is written.
  ~PgBookingBatcher() override;
  PgBookingBatcher(const PgBookingBatcher&) = delete;
  PgBookingBatcher& operator=(const PgBookingBatcher&) = delete;

  // app::FinancialAccountingRepo
  app::Awaitable<ChargeResult> record_cost(app::CostCharge charge) override;
  app::Awaitable<BookingResult> record_request(app::RequestBooking booking) override;
  app::Awaitable<std::expected<app::BookingCheck, app::RepositoryError>> find_booking(
      domain::RequestLogId request_log_id, std::vector<std::int64_t> sessions,
      std::chrono::steady_clock::time_point deadline) override;

  // Writes what is queued and waits for the writers to end; later bookings are written one by
  // one. Call before the pool closes.
  app::Awaitable<void> stop();

  // Batches written so far, counting each part of a split one (tests).
  std::size_t batches_written() const;

 private:
  std::shared_ptr<State> state_;
  PgFinancialAccountingRepo single_;
};

}  // namespace kestro::infra
