#pragma once

// Many served requests booked in one transaction and one round trip: their request logs, usage
// records and accounting events inserted from column arrays (`unnest`), and one addition per
// touched cap or budget usage row with the sum of the charges that reach it. Used by
// PgFinancialAccountingRepo for one booking and by PgBookingBatcher for a batch.
//
// Exactly once: a log row that already exists (an earlier attempt got through) is skipped with
// ON CONFLICT, and only the bookings whose log row this transaction inserted get a usage record,
// an accounting event and a share of the sums. A second booking of the same log id running
// elsewhere waits for the first one's transaction and is then skipped.
//
// Usage rows are locked in one order by every transaction (caps, then budgets, each by id and
// window start in byte order), the order a single booking used, so two batches never deadlock.

#include <chrono>
#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "application/ports/financial_accounting_repo.hpp"
#include "infra/pg/db_failure.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// What the database cannot check: the usage record names the booking's log and organization,
// and its token counts fit the columns. PreconditionFailed or an inconsistent-row Backend error.
std::expected<void, app::RepositoryError> check_booking(const app::RequestBooking& booking);

// Writes `bookings` (checked, with distinct log ids) as one transaction, cut off at `deadline`.
// On success one result per booking, in order: the outcome, nullopt when its log row already
// existed, or an error when a committed row does not decode. On failure nothing was written,
// unless the failure says its commit is unknown.
boost::asio::awaitable<
    std::expected<std::vector<app::FinancialAccountingRepo::BookingResult>, pg::DbFailure>>
write_booking_batch(pg::Pool& pool, std::vector<const app::RequestBooking*> bookings,
                    std::chrono::steady_clock::time_point deadline);

}  // namespace kestro::infra
