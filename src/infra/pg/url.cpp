/*
 * Checks that a connection URL has a postgres scheme and that libpq can parse it, without
 * connecting. A parse failure is turned into a message with any quoted part of the URL removed.
 */
#include "infra/pg/url.hpp"

#include "infra/pg/handles.hpp"

namespace kestro::infra::pg {

std::expected<void, std::string> check_connection_url(std::string_view url) {
  if (!url.starts_with("postgres://") && !url.starts_with("postgresql://")) {
    return std::unexpected("the URL does not start with postgres:// or postgresql://");
  }
  const std::string text(url);
  char* raw_error = nullptr;
  // The parsed options are held only to tell success from failure.
  PqConninfo options(PQconninfoParse(text.c_str(), &raw_error));
  std::unique_ptr<char, PqFreemem> error(raw_error);
  if (options) return {};
  // A null error string with no options is reported as out of memory.
  std::string message = error ? error.get() : "out of memory";
  // libpq ends most parse errors by quoting the URL or a piece of it (": \"...\"").
  if (const auto quote = message.find(": \""); quote != std::string::npos) message.resize(quote);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  return std::unexpected(message);
}

}  // namespace kestro::infra::pg
