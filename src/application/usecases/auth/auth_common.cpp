/*
 * Implements the helpers that the console login and MFA flows share. check_auth_rate_limit builds
 * a limiter key and counts one hit. When the limiter fails, it refuses only the login route and
 * emits a security event through emit_auth_security_event. The event recorders build their JSON
 * metadata by hand with append_json_string, so free text is escaped. The subject helpers turn an
 * e-mail into a shortened BLAKE3 digest of its lower-cased form, and an address into its IPv4 text
 * or its IPv6 /64. issue_console_session stores only the token hashes, records the last login and
 * the audit entry concurrently, then hands the plain tokens back.
 */
#include "application/usecases/auth/auth_common.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "application/ports/rate_limiter.hpp"
#include "application/ports/session_repo.hpp"
#include "application/ports/token_issuer.hpp"
#include "application/ports/user_repo.hpp"
#include "application/ports/store_keys.hpp"
#include "application/usecases/auth/auth_events.hpp"
#include "common/json_text.hpp"
#include "common/unicode.hpp"
#include "domain/blake3.hpp"
#include "logging/log.hpp"
#include "runtime/all_of.hpp"
#include "runtime/cpu_pool.hpp"

namespace kestro::app {
namespace {

// The time of the last sign-in is informative: failing to record it fails no login.
Awaitable<void> touch_last_login(const AuthPorts& ports, domain::UserId user_id,
                                 domain::Timestamp at) {
  (void)co_await ports.users->touch_last_login(std::move(user_id), at);
}

// Log target for limiter backend failures. The caller only ever sees an outcome kind, never the
// limiter's error text.
constexpr std::string_view kRateLimitTarget = "auth.rate_limit";

// Encodes one code point in one to four UTF-8 bytes, chosen by range: below 0x80 one byte, below
// 0x800 two, below 0x10000 three, otherwise four. For example, é (U+00E9) is below 0x800, so it
// becomes 0xC0|(0xE9>>6)=0xC3 followed by 0x80|(0xE9&0x3F)=0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The C library's Unicode case table, independent of the process's own locale.
locale_t utf8_locale() {
  // The locale is created on the first call and shared by every later call. If newlocale fails it
  // returns the null locale_t, and unicode_lower then leaves non-ASCII code points as they are
  // instead of calling towlower_l.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Lower-cases code point by code point; bytes that are not UTF-8 pass unchanged.
std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = utf8_locale();
  // pos advances by each code point's decoded length, or by one byte when decoding fails, so every
  // input byte is consumed exactly once.
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = common::decode_code_point(text, pos);
    // A byte that does not decode, such as a lone 0xFF, is copied as it is, and the scan resumes
    // at the next byte.
    if (!decoded) {
      out.push_back(text[pos]);
      ++pos;
      continue;
    }
    char32_t c = decoded->code_point;
    // ASCII is folded without the locale, so A to Z are lowered even when the locale is missing.
    // "ÉCOLE" becomes "école" only through towlower_l.
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    } else if (loc != static_cast<locale_t>(0)) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    }
    // The possibly changed code point is re-encoded, because its lower-case form may take a
    // different number of bytes than the original.
    append_utf8(out, c);
    pos += decoded->length;
  }
  return out;
}

}  // namespace

// Builds the key from dimension, subject and route, then counts the hit against the rule's limit
// and window. Limited carries the limiter's retry delay; Allowed and Unavailable carry zero.
Awaitable<AuthRateLimitOutcome> check_auth_rate_limit(const AuthPorts& ports,
                                                      std::string_view dimension,
                                                      std::string_view subject,
                                                      AuthRateLimitRule rule) {
  using Kind = AuthRateLimitOutcome::Kind;
  std::string key = auth_rate_limit_key(dimension, subject, rule.route);
  auto hit = co_await ports.rate_limiter->hit(std::move(key), rule.limit, rule.window_secs);
  if (hit) {
    if (hit->limited()) co_return AuthRateLimitOutcome{Kind::Limited, hit->retry_after_secs};
    co_return AuthRateLimitOutcome{Kind::Allowed, 0};
  }
  // The reason is copied out of the error because it feeds both the log line and the event
  // metadata.
  const std::string reason = hit.error().message;
  logging::error(kRateLimitTarget, "rate limiter backend error",
                 {{"reason", reason}, {"dim", dimension}, {"route", rule.route}});
  // Only the login route is refused on a limiter failure. Every other route is let through after
  // the log line.
  if (rule.route != kLoginRoute) co_return AuthRateLimitOutcome{Kind::Allowed, 0};

  // The reason and dimension are escaped, while the route is written as a literal, which holds
  // because only the login route gets this far. With reason "timeout" and dimension "ip" the
  // result is
  // {"backend_error":"timeout","dim":"ip","reason":"rate_limiter_backend","route":"auth.login"}.
  std::string metadata = "{\"backend_error\":";
  common::append_json_string(metadata, reason);
  metadata += ",\"dim\":";
  common::append_json_string(metadata, dimension);
  metadata += ",\"reason\":\"rate_limiter_backend\",\"route\":\"auth.login\"}";
  NewSecurityEvent event{
      .event_kind = "auth.rate_limiter.backend_down",
      .severity = domain::Severity::High,
      .decision = domain::SecurityDecision::Block,
      .metadata = std::move(metadata),
  };
  // The event is written before Unavailable is returned. A failure to write it is only logged, so
  // the login is refused either way.
  co_await emit_auth_security_event(ports, std::move(event));
  co_return AuthRateLimitOutcome{Kind::Unavailable, 0};
}

Awaitable<void> record_auth_rate_limited(const AuthPorts& ports,
                                         std::optional<domain::OrgId> organization_id,
                                         std::optional<domain::UserId> user_id,
                                         std::optional<std::string> request_id,
                                         std::string_view route, std::string_view dimension,
                                         std::uint32_t retry_after_secs) {
  // The retry delay is written as a bare number and the two texts are escaped. For route
  // auth.login, dimension email and 120 seconds this reads
  // {"route":"auth.login","dim":"email","retry_after_seconds":120}.
  std::string metadata = "{\"route\":";
  common::append_json_string(metadata, route);
  metadata += ",\"dim\":";
  common::append_json_string(metadata, dimension);
  metadata += ",\"retry_after_seconds\":" + std::to_string(retry_after_secs) + "}";
  NewSecurityEvent event{
      .organization_id = std::move(organization_id),
      .request_id = std::move(request_id),
      .user_id = std::move(user_id),
      .event_kind = "auth.rate_limited",
      .severity = domain::Severity::Medium,
      .decision = domain::SecurityDecision::Block,
      .metadata = std::move(metadata),
  };
  co_await emit_auth_security_event(ports, std::move(event));
}

// These overloads pick the sinks out of the bundle by dereferencing its shared pointers, so the
// bundle must hold both audit and security_events.
Awaitable<void> emit_auth_audit(const AuthPorts& ports, NewAuditLogEntry entry) {
  co_await emit_auth_audit(*ports.audit, std::move(entry));
}

Awaitable<void> emit_auth_security_event(const AuthPorts& ports, NewSecurityEvent event) {
  co_await emit_auth_security_event(*ports.security_events, std::move(event));
}

// Each text carries a prefix naming its backend, so the log shows which port failed.
std::string repository_error_text(const RepositoryError& error) {
  return "repo: " + error.display();
}
std::string totp_error_text(const TotpError& error) { return "totp: " + error.display(); }
std::string envelope_error_text(const EnvelopeCipherError& error) {
  return "envelope: " + error.display();
}
std::string backup_code_hasher_error_text(const PasswordHasherError& error) {
  return "hasher: " + error.display();
}
std::string password_hasher_error_text(const PasswordHasherError& error) {
  // A stored hash that the hasher cannot parse gets a fixed text instead of the hasher's own
  // display.
  if (error.kind == PasswordHasherError::Kind::MalformedHash) return "password_hash corrupto en DB";
  return "password hasher: " + error.display();
}
std::string challenge_store_error_text(const MfaChallengeStoreError& error) {
  return "mfa challenge store: " + error.display();
}

// Escapes the reason, so "no_match" gives {"reason":"no_match"}.
std::string reason_details_json(std::string_view reason) {
  std::string out = "{\"reason\":";
  common::append_json_string(out, reason);
  out.push_back('}');
  return out;
}

// The check counts bytes, not code points. "123456" passes, while "12345a" and "1234567" fail.
// Full-width digits fail on length, since each takes three bytes.
bool is_six_digit_code(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string email_rate_limit_subject(std::string_view email) {
  std::string hex = domain::blake3_hex(unicode_lower(email));
  hex.resize(32);
  return hex;
}

std::string address_rate_limit_subject(const domain::IpAddress& address) {
  const domain::IpAddress ip = address.unmapped();
  if (!ip.is_v6) return ip.to_string();
  domain::IpAddress network = ip;
  // Keeps the first 8 bytes (64 bits) and zeroes bytes 8 to 15, so every address in one /64 shares
  // a subject. For example, 2001:db8:1:2:aa:bb:cc:dd and 2001:db8:1:2::1 both become the network
  // 2001:db8:1:2::/64.
  for (std::size_t i = 8; i < network.bytes.size(); ++i) network.bytes[i] = 0;
  return domain::IpNetwork{network, 64}.to_string();
}

std::optional<std::string> printable_user_agent(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  // Any byte outside 0x20..0x7E other than a tab, such as a newline or any byte of a multi-byte
  // UTF-8 sequence, drops the whole header rather than being filtered out. An empty header passes
  // as an empty string.
  for (char c : *header) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  return std::string(*header);
}

Awaitable<PasswordHasher::VerifyResult> verify_secret_off_thread(const AuthPorts& ports,
                                                                 const PasswordHasher& hasher,
                                                                 std::string_view secret,
                                                                 std::string_view stored) {
  // Without a CPU pool, the check runs inline on the calling thread.
  if (!ports.cpu_pool) co_return hasher.verify(secret, stored);
  // The lambda captures the views, not copies of the text. The caller must keep secret and stored
  // alive across this co_await, until the pool task finishes.
  auto check = [&hasher, secret, stored] { return hasher.verify(secret, stored); };
  auto verified = co_await runtime::run_on(*ports.cpu_pool, std::move(check));
  co_return verified;
}

Awaitable<std::expected<LoginSession, std::string>> issue_console_session(
    const AuthPorts& ports, NewConsoleSession request, domain::Timestamp now) {
  // Both tokens are issued before the insert, and only their hashes go into the session row. The
  // plain tokens go back to the caller and are simply dropped if the insert fails.
  IssuedToken access = ports.token_issuer->issue_access();
  IssuedToken refresh = ports.token_issuer->issue_refresh();
  // kAccessLifetime is 1800 s, so the access token expires 30 minutes after now. The refresh
  // window of 2,592,000 s is 30 days.
  const domain::Timestamp expires_at = now + kAccessLifetime;
  // user_id and user_agent are copied, not moved, because the audit entry, the last-login stamp
  // and the returned session still need them.
  NewUserSession session{
      .user_id = request.user_id,
      .access_token_hash = std::move(access.hash),
      .refresh_token_hash = std::move(refresh.hash),
      .user_agent = request.user_agent,
      .expires_at = expires_at,
      .refresh_expires_at = now + kRefreshWindow,
  };
  auto inserted = co_await ports.sessions->insert(std::move(session));
  // After a failed insert nothing else runs: there is no last-login stamp and no audit entry for a
  // session that was never stored.
  if (!inserted) co_return std::unexpected(repository_error_text(inserted.error()));
  NewAuditLogEntry entry{
      .organization_id = request.organization_id,
      .actor_principal_id = request.user_id.str(),
      .actor_type = domain::AuditActorType::User,
      .action = "session.created",
      .resource_type = "user_session",
      .request_id = std::move(request.request_id),
      .user_agent = std::move(request.user_agent),
  };
  // Both only record the session that now exists: neither waits for the other.
  co_await runtime::all_of(touch_last_login(ports, request.user_id, now),
                           emit_auth_audit(ports, std::move(entry)));
  // The request's fields are moved only here, after all_of has completed, because touch_last_login
  // and the audit entry took their own copies.
  co_return LoginSession{std::move(access.token), std::move(refresh.token),
                         std::move(request.user_id), std::move(request.organization_id),
                         std::move(request.email), request.role, expires_at};
}

}  // namespace kestro::app
