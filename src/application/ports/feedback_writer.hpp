#pragma once

// Writing an end user's feedback on an earlier gateway answer. PgFeedbackWriter in production,
// FakeFeedbackWriter in tests. (The console's feedback list reads the same rows elsewhere.)

#include <expected>
#include <optional>
#include <string>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/ids.hpp"

namespace kestro::app {

struct NewFeedback {
  domain::FeedbackId id;
  domain::OrgId organization_id;
  std::string request_id;  // the correlation id of the earlier answer, trimmed
  domain::ApiKeyId api_key_id;
  std::optional<std::string> end_user_id{};
  std::string score{};  // the stored word: "thumbs_up", "rating_4", ...

  friend bool operator==(const NewFeedback&, const NewFeedback&) = default;
};

class FeedbackWriter {
 public:
  // Outer nullopt: no request log of that organization, request id and key. Inner: the end user
  // of the most recently started such log, which may have none.
  using LookupResult =
      std::expected<std::optional<std::optional<std::string>>, RepositoryError>;
  using WriteResult = std::expected<void, RepositoryError>;

  virtual ~FeedbackWriter() = default;

  // Reads only.
  virtual Awaitable<LookupResult> find_request_end_user(domain::OrgId organization_id,
                                                        std::string request_id,
                                                        domain::ApiKeyId api_key_id) = 0;
  // One row per (request id, key): a repeat replaces score and end user, clears the comment and
  // keeps the first row's id and creation time.
  virtual Awaitable<WriteResult> upsert(NewFeedback feedback) = 0;
};

}  // namespace kestro::app
