#pragma once

// End-user feedback on gateway responses, as the console lists it. PgFeedbackRepo in
// production.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::app {

// One stored feedback row.
struct FeedbackEntry {
  domain::FeedbackId id;
  std::string request_id;
  std::string api_key_id;
  std::optional<std::string> end_user_id{};
  std::string score;  // "thumbs_up", "thumbs_down", "rating_1" to "rating_5"
  std::optional<std::string> comment_redacted{};
  domain::Timestamp created_at{};

  friend bool operator==(const FeedbackEntry&, const FeedbackEntry&) = default;
};

struct FeedbackPageQuery {
  domain::OrgId organization_id;
  // Pages after this row when it names a feedback row of the organization; any other text
  // (another organization's row, no row at all) is ignored and the list starts from the newest.
  std::optional<std::string> after_id{};
  std::uint32_t limit = 50;  // clamped to 1..200
};

class FeedbackRepo {
 public:
  using ListResult = std::expected<std::vector<FeedbackEntry>, RepositoryError>;

  virtual ~FeedbackRepo() = default;

  // The organization's feedback, newest first by the stored created_at, then by id descending,
  // so rows of one second keep a fixed order and a page never skips or repeats one. Reads only.
  virtual Awaitable<ListResult> list(FeedbackPageQuery query) = 0;
};

}  // namespace kestro::app
