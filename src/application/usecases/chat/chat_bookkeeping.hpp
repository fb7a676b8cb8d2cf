#pragma once

// What a chat request leaves behind once the provider was called: a request log for every end,
// and for an answer that came back (served or blocked by output screening) its usage record and
// its charge, booked in one transaction and repeated on transient database failures.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "application/ports/async.hpp"
#include "application/ports/chat_completion_provider.hpp"
#include "application/ports/financial_accounting_repo.hpp"
#include "application/ports/repository_error.hpp"
#include "application/usecases/chat/chat_money.hpp"
#include "application/usecases/chat/chat_routing.hpp"
#include "application/usecases/chat/chat_stage_error.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::app {

class Clock;
class RequestLogRepo;

// Who asked, as the request log records it.
struct ChatRequestIdentity {
  std::string request_id;  // the correlation id
  domain::OrgId organization_id;
  domain::ApiKeyId api_key_id;
  domain::RoutingMode requested_mode = domain::RoutingMode::Auto;
  std::optional<std::string> end_user_id{};
};

// Taken once the breaker admitted the call.
struct ChatCallTiming {
  domain::Timestamp started_at{};
  std::chrono::steady_clock::time_point started_instant{};
};

// How an answer's booking is repeated after transient database failures: with a growing,
// jittered pause, until it commits or `deadline` (from the first attempt, on the application
// clock) has passed. Each attempt gets only the time left, waiting for a connection included,
// and is cut off at the deadline. The server sets the deadline to the pool's acquire wait, so a
// booking outlasts a database restart about as long as a request waits for a connection. A
// booking given up after an attempt whose commit is unknown is looked up for at most
// `check_limit` more.
struct BookingRetry {
  std::chrono::milliseconds deadline{30'000};
  std::chrono::milliseconds first_pause{50};
  std::chrono::milliseconds max_pause{1'000};
  std::chrono::milliseconds check_limit{2'000};
};

// Bookings under way, each with the moment it ends by at the latest (its deadline and the check
// after it), so a shutdown can wait for them rather than close the pool under one that may still
// commit. Shared; any thread.
class BookingsInFlight {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Counts a booking until it dies.
  class Entry {
   public:
    Entry(BookingsInFlight* owner, std::multiset<TimePoint>::iterator it)
        : owner_(owner), it_(it) {}
    Entry(Entry&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), it_(other.it_) {}
    Entry& operator=(Entry&&) = delete;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

   private:
    BookingsInFlight* owner_;
    std::multiset<TimePoint>::iterator it_;
  };

  [[nodiscard]] Entry enter(TimePoint ends_by);
  std::size_t running() const;
  // The latest end among the bookings running; nullopt when none runs.
  std::optional<TimePoint> latest_end() const;

 private:
  mutable std::mutex mutex_;
  std::multiset<TimePoint> ends_;
};

struct ChatBookkeepingPorts {
  FinancialAccountingRepo& accounting;
  RequestLogRepo& request_logs;
  const Clock& clock;
  CapLedger& ledger;
  BookingRetry retry{};
  BookingsInFlight* in_flight = nullptr;  // counted there when set
};

// Whole milliseconds, at most 2^32 - 1.
std::uint32_t latency_ms(std::chrono::nanoseconds elapsed);

// The request log of a failed provider call: status error, HTTP status 502 and the failure's
// code. A failed insert is logged and changes nothing.
Awaitable<void> log_provider_failure(ChatBookkeepingPorts ports, ChatRequestIdentity identity,
                                     const ChatRoute& route, ChatCallTiming timing,
                                     std::string error_code);

// The request log alone (status error, no usage, no charge), for a streamed request that ended
// without usage. A failed insert is logged and changes nothing.
Awaitable<void> log_chat_request(ChatBookkeepingPorts ports, ChatRequestIdentity identity,
                                 const ChatRoute& route, ChatCallTiming timing,
                                 std::uint16_t http_status, std::string error_code);

struct BookedChat {
  domain::RequestLogId request_log_id;
  std::uint64_t cost_micros = 0;
};

// Books an answer the provider gave: the log (success/200, or error with `http_status` and
// `error_code` for an output block; any error code makes it an error), the usage record with the
// actual cost, and the charge of a cloud model against the cap and budgets the money check found,
// windows at accounting time. The log id is minted once and reused by every attempt, so a repeat
// never books twice; transient failures are repeated as `ports.retry` says.
//
// The booking runs as a task of its own that the caller awaits and cannot cut short: a cancelled
// caller still waits for it, and the cap hold (`clearance.ticket`, taken over here) is committed
// once the booking's fate is known. Past the deadline, or on a lasting failure, one ERROR event
// carries what is needed to charge the request later and UsageAccountingFailed comes back. When
// an attempt may have committed (its connection was lost, or it was cut off, after the commit
// went out), the booking is looked up first: found, it stands as booked; otherwise the event's
// `outcome_unknown` says whether it may still be written, so nobody charges it twice.
Awaitable<std::expected<BookedChat, ChatStageError>> book_chat_request(
    ChatBookkeepingPorts ports, ChatRequestIdentity identity, const ChatRoute& route,
    std::optional<ProviderUsage> usage, ChatCallTiming timing, std::uint16_t http_status,
    std::optional<std::string> error_code, FinancialClearance& clearance);

}  // namespace kestro::app
