#pragma once

// The ports console authentication works with, as one bundle of shared handles: the console
// routes build it from the application state per request (a reference count each). Argon2 work
// runs on `cpu_pool`, inline when it is null (unit tests).

#include <memory>

namespace kestro::runtime {
class CpuPool;
}  // namespace kestro::runtime

namespace kestro::app {

class AuditLogRepo;
class Clock;
class EnvelopeCipher;
class MfaChallengeStore;
class MfaRepo;
class OrgMemberRepo;
class PasswordHasher;
class RateLimiter;
class SecurityEventRepo;
class SessionRepo;
class TokenIssuer;
class TotpService;
class UserRepo;

struct AuthPorts {
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<const PasswordHasher> password_hasher;  // console passwords
  std::shared_ptr<const TokenIssuer> token_issuer;
  std::shared_ptr<UserRepo> users;
  std::shared_ptr<OrgMemberRepo> members;
  std::shared_ptr<SessionRepo> sessions;
  std::shared_ptr<MfaRepo> mfa;
  std::shared_ptr<const TotpService> totp;
  std::shared_ptr<const EnvelopeCipher> mfa_cipher;
  std::shared_ptr<MfaChallengeStore> challenge_store;
  std::shared_ptr<const PasswordHasher> secret_hasher;  // backup codes
  std::shared_ptr<AuditLogRepo> audit;
  std::shared_ptr<SecurityEventRepo> security_events;
  std::shared_ptr<RateLimiter> rate_limiter;
  std::shared_ptr<runtime::CpuPool> cpu_pool;
};

}  // namespace kestro::app
