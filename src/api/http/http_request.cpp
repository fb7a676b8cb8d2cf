/*
 * Splits the raw target into path and query, and hands the body out once. read_body marks the body
 * taken and moves the source out before awaiting it, so any later call gets ReadFailed, even after
 * a failed first read. set_body wraps a string in a memory source for requests built by hand.
 */
#include "api/http/http_request.hpp"

#include <boost/asio/awaitable.hpp>

namespace kestro::api {

namespace http_request_local {
namespace {

class MemoryBody final : public BodySource {
 public:
  explicit MemoryBody(std::string body) : body_(std::move(body)) {}

  app::Awaitable<std::expected<std::string, BodyError>> read_all(std::size_t limit) override {
    // A body over the limit fails whole; at or under it, the string is moved out to the caller.
    if (body_.size() > limit) co_return std::unexpected(BodyError::TooLarge);
    co_return std::move(body_);
  }

 private:
  std::string body_;
};

}  // namespace
}  // namespace http_request_local

HttpRequest::HttpRequest(std::string method, std::string_view target) : method_(std::move(method)) {
  // Only the first '?' splits: "/a?b?c" gives path "/a" and query "b?c", and "/a?" gives an empty
  // query.
  const auto q = target.find('?');
  if (q == std::string_view::npos) {
    path_ = std::string(target);
  } else {
    path_ = std::string(target.substr(0, q));
    query_ = std::string(target.substr(q + 1));
  }
}

std::optional<std::string_view> HttpRequest::path_param(std::string_view name) const {
  for (const auto& [n, v] : path_params_) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

app::Awaitable<std::expected<std::string, BodyError>> HttpRequest::read_body(std::size_t limit) {
  if (body_taken_) co_return std::unexpected(BodyError::ReadFailed);
  body_taken_ = true;
  if (!body_) co_return std::string();
  auto source = std::move(body_);
  auto body = co_await source->read_all(limit);
  co_return body;
}

void HttpRequest::set_body_source(std::unique_ptr<BodySource> source) {
  body_ = std::move(source);
  body_taken_ = false;
}

void HttpRequest::set_body(std::string body) {
  set_body_source(std::make_unique<http_request_local::MemoryBody>(std::move(body)));
}

}  // namespace kestro::api
