#include "infra/probes/redis_probe.hpp"

#include <cstdio>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace kestro::infra::probes {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Owns a copy of the client, so the check borrows nothing from the probe.
app::Awaitable<std::optional<std::string>> ping(redis::RedisClient client) {
  redis::RedisClient::Result reply = co_await client.command("PING");
  co_return ping_failure(reply);
}

}  // namespace

std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> ping_failure(const redis::RedisClient::Result& result) {
  if (!result) return "redis error: " + result.error().message();
  const auto text = result->as_text();
  if (!text) {
    return "redis error: " +
           redis::RedisError::unexpected_reply("expected text, got " +
                                               std::string(redis::reply_type_name(result->type)))
               .message();
  }
  if (equals_ignoring_ascii_case(*text, "PONG")) return std::nullopt;
  return "redis PING devolvió " + quoted_debug(*text) + " en lugar de PONG";
}

app::Awaitable<app::ProbeOutcome> RedisProbe::check() const {
  return timed_check(name(), timeout_, ping(client_));
}

}  // namespace kestro::infra::probes
