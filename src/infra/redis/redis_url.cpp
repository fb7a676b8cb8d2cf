#include "infra/redis/redis_url.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>

#include "common/utf8.hpp"

namespace kestro::infra::redis {
namespace redis_url_local {
namespace {

constexpr std::string_view kTlsUnsupported = "rediss:// (TLS) is not supported by this client";
constexpr std::string_view kNotRedisScheme =
    "URL scheme is not a Redis one (expected redis://, redis+unix:// or unix://)";
constexpr std::string_view kMissingHost = "Missing hostname";
constexpr std::string_view kMissingSocketPath = "Missing socket path";
constexpr std::string_view kSocketPathNotAbsolute =
    "Socket path must be absolute (redis+unix:///path/to/socket)";
constexpr std::string_view kInvalidDatabase = "Invalid database number";
constexpr std::string_view kUsernameNotUtf8 = "Username is not valid UTF-8";
constexpr std::string_view kPasswordNotUtf8 = "Password is not valid UTF-8";
constexpr std::string_view kWildcardHost = "Cannot connect to a wildcard address: ";

using Parsed = std::expected<ConnectionInfo, std::string>;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Lowers ASCII letters only; every other byte passes unchanged and no locale is consulted.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return out;
}

// -1 marks a character that is not a hex digit, which percent_decode treats as a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; nullopt on a broken escape. The result may hold any bytes.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // An escape needs two characters after '%': for "ab%4" at i = 2, i + 2 = 4 is not below the
    // size 4, so it is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]);
    const int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Database numbers are plain decimal digits that fit SELECT's signed index.
std::optional<std::int64_t> parse_database(std::string_view s) {
  // Checking that every byte is a digit first refuses "-1", which from_chars alone would parse.
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // 2147483647 is the largest value accepted; 2147483648 is refused.
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return value;
}

// Characters a registered host name may hold (RFC 3986 unreserved and sub-delims, no escapes).
bool is_host_char(char c) {
  return is_alpha(c) || is_digit(c) || std::strchr("-._~!$&'()*+,;=", c) != nullptr;
}

bool is_unspecified_address(const std::string& host) {
  std::array<unsigned char, 16> buf{};
  if (inet_pton(AF_INET, host.c_str(), buf.data()) == 1) {
    return std::all_of(buf.begin(), buf.begin() + 4, [](unsigned char b) { return b == 0; });
  }
  if (inet_pton(AF_INET6, host.c_str(), buf.data()) == 1) {
    return std::all_of(buf.begin(), buf.end(), [](unsigned char b) { return b == 0; });
  }
  return false;
}

// Credentials must be UTF-8 text once decoded; the password goes straight into wiped memory.
std::optional<std::string> decode_username(std::string_view raw, std::string& error) {
  auto decoded = percent_decode(raw);
  if (!decoded) {
    error = kUrlDidNotParse;
    return std::nullopt;
  }
  // The check runs on the decoded bytes, so "%C3%A9" passes while "%FF" is refused.
  if (!common::is_valid_utf8(*decoded)) {
    error = kUsernameNotUtf8;
    return std::nullopt;
  }
  return decoded;
}

std::optional<app::SecretBytes> decode_password(std::string_view raw, std::string& error) {
  auto decoded = percent_decode(raw);
  if (!decoded) {
    error = kUrlDidNotParse;
    return std::nullopt;
  }
  // The decoded copy is wiped right after the secret is made and before the UTF-8 check, so the
  // plain buffer is cleared on both the success and the refusal path.
  app::SecretBytes secret = app::SecretBytes::copy_of(*decoded);
  OPENSSL_cleanse(decoded->data(), decoded->size());
  if (!common::is_valid_utf8(secret.view())) {
    error = kPasswordNotUtf8;
    return std::nullopt;
  }
  return secret;
}

Parsed parse_tcp(std::string_view rest) {
  // rest follows "redis:"; the authority must be there.
  if (!rest.starts_with("//")) return fail(kUrlDidNotParse);
  rest.remove_prefix(2);
  // The authority ends at the first '/', '?' or '#'; tail keeps that delimiter, so the path below
  // starts with '/'.
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  ConnectionInfo info;
  info.transport = ConnectionInfo::Transport::Tcp;

  std::string_view hostport = authority;
  // The last '@' splits credentials from host, so an unescaped '@' inside the password stays in
  // userinfo: "u:p@x@h" gives password "p@x" and host "h".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    // The first ':' ends the user name, so a password may hold an unescaped ':' but a user name
    // cannot.
    const auto colon = userinfo.find(':');
    const std::string_view user = userinfo.substr(0, colon);
    std::string error;
    if (!user.empty()) {
      info.username = decode_username(user, error);
      if (!info.username) return fail(error);
    }
    if (colon != std::string_view::npos) {
      const std::string_view pass = userinfo.substr(colon + 1);
      if (!pass.empty()) {
        info.password = decode_password(pass, error);
        if (!info.password) return fail(error);
      }
    }
  }

  std::string_view port_text;
  bool has_port = false;
  // A bracketed host must be a literal IPv6 address, and anything after ']' must be a ':' followed
  // by the port.
  if (hostport.starts_with('[')) {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return fail(kUrlDidNotParse);
    info.host = std::string(hostport.substr(1, close - 1));
    std::array<unsigned char, 16> buf{};
    if (inet_pton(AF_INET6, info.host.c_str(), buf.data()) != 1) return fail(kUrlDidNotParse);
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(kUrlDidNotParse);
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    // Without brackets, the last ':' starts the port; a host that still holds a ':', as in
    // "a:b:6379", then fails the character check.
    const auto colon = hostport.rfind(':');
    const std::string_view host = hostport.substr(0, colon);
    if (!std::all_of(host.begin(), host.end(), is_host_char)) return fail(kUrlDidNotParse);
    info.host = std::string(host);
    if (colon != std::string_view::npos) {
      port_text = hostport.substr(colon + 1);
      has_port = true;
    }
  }
  // A ':' with no digits after it, as in "h:", leaves info.port as initialised.
  if (has_port && !port_text.empty()) {
    // The five-digit cap keeps from_chars within unsigned range; values from 65536 to 99999 are
    // refused just below.
    if (!std::all_of(port_text.begin(), port_text.end(), is_digit) || port_text.size() > 5) {
      return fail(kUrlDidNotParse);
    }
    unsigned value = 0;
    std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (value > 65535) return fail(kUrlDidNotParse);
    info.port = static_cast<std::uint16_t>(value);
  }
  if (info.host.empty()) return fail(kMissingHost);
  if (is_unspecified_address(info.host)) return fail(std::string(kWildcardHost) + info.host);

  // The path names the database; query and fragment carry nothing for TCP.
  const std::string_view path = tail.substr(0, tail.find_first_of("?#"));
  // "/" or no path leaves info.database as initialised; "/2" selects 2, and "/2/3" is refused
  // because the digit check sees the slash.
  if (!path.empty() && path != "/") {
    auto db = parse_database(path.substr(1));
    if (!db) return fail(kInvalidDatabase);
    info.database = *db;
  }
  return info;
}

Parsed parse_unix(std::string_view rest) {
  // rest follows "unix:" or "redis+unix:": an empty authority, then the absolute path.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') {
      return fail(kSocketPathNotAbsolute);
    }
  }
  const std::size_t path_end = rest.find_first_of("?#");
  const std::string_view raw_path = rest.substr(0, path_end);
  ConnectionInfo info;
  info.transport = ConnectionInfo::Transport::Unix;
  if (raw_path.empty()) return fail(kMissingSocketPath);
  // The absolute check runs before decoding, so an escaped slash such as "%2Ftmp" does not count.
  if (raw_path.front() != '/') return fail(kSocketPathNotAbsolute);
  auto path = percent_decode(raw_path);
  if (!path) return fail(kUrlDidNotParse);
  info.socket_path = std::move(*path);

  if (path_end == std::string_view::npos || rest[path_end] != '?') return info;
  std::string_view query = rest.substr(path_end + 1);
  query = query.substr(0, query.find('#'));
  // Pairs split on '&' and then '='. A name without '=' gets an empty value, so "?db" is refused
  // as an invalid database.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    std::string error;
    // Names other than db, user and pass are ignored, and a name given twice keeps its last value.
    if (name == "db") {
      auto db = parse_database(value);
      if (!db) return fail(kInvalidDatabase);
      info.database = *db;
    } else if (name == "user") {
      info.username = decode_username(value, error);
      if (!info.username) return fail(error);
    } else if (name == "pass") {
      info.password = decode_password(value, error);
      if (!info.password) return fail(error);
    }
  }
  return info;
}

}  // namespace
}  // namespace redis_url_local

std::string ConnectionInfo::endpoint() const {
  if (transport == Transport::Unix) return socket_path;
  // A ':' marks an IPv6 literal, which gets its brackets back: host "::1" with port 6379 gives
  // "[::1]:6379".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

ConnectionInfo ConnectionInfo::clone() const {
  ConnectionInfo out;
  out.transport = transport;
  out.host = host;
  out.port = port;
  out.socket_path = socket_path;
  out.database = database;
  out.username = username;
  // The password is duplicated through SecretBytes::clone, and an absent one stays absent.
  if (password) out.password = password->clone();
  return out;
}

std::expected<ConnectionInfo, std::string> parse_redis_url(std::string_view url) {
  // Spaces and control characters never belong in a URL.
  if (url.empty() || std::any_of(url.begin(), url.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
      })) {
    return redis_url_local::fail(kUrlDidNotParse);
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !redis_url_local::is_alpha(url.front())) {
    return redis_url_local::fail(kUrlDidNotParse);
  }
  const std::string_view scheme_raw = url.substr(0, colon);
  if (!std::all_of(scheme_raw.begin(), scheme_raw.end(), [](char c) {
        return redis_url_local::is_alpha(c) || redis_url_local::is_digit(c) || c == '+' ||
               c == '-' || c == '.';
      })) {
    return redis_url_local::fail(kUrlDidNotParse);
  }
  const std::string scheme = redis_url_local::lower(scheme_raw);
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "redis") return redis_url_local::parse_tcp(rest);
  if (scheme == "redis+unix" || scheme == "unix") return redis_url_local::parse_unix(rest);
  if (scheme == "rediss") return redis_url_local::fail(redis_url_local::kTlsUnsupported);
  return redis_url_local::fail(redis_url_local::kNotRedisScheme);
}

}  // namespace kestro::infra::redis
