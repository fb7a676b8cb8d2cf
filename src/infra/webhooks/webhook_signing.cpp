/*
 * Builds the signature header value by computing HMAC-SHA256 over the decimal timestamp, a dot and
 * the body, then writing "t=", the stamp, ",v1=" and the tag in lower-case hex; timestamp 42 signs
 * "42.<body>" and yields "t=42,v1=" followed by 64 hex digits.
 */
#include "infra/webhooks/webhook_signing.hpp"

#include <array>
#include <cassert>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace kestro::infra {

std::string sign_webhook_payload(std::span<const std::uint8_t> secret, std::int64_t timestamp,
                                 std::string_view body) {
  const std::string stamp = std::to_string(timestamp);
  std::array<unsigned char, EVP_MAX_MD_SIZE> tag{};
  unsigned int tag_len = 0;
  std::string message;
  message.reserve(stamp.size() + 1 + body.size());
  message += stamp;
  message += '.';
  message += body;
  // An empty key still needs a valid pointer.
  static const unsigned char kNoKey = 0;
  const void* key = secret.empty() ? static_cast<const void*>(&kNoKey) : secret.data();
  const unsigned char* done =
      HMAC(EVP_sha256(), key, static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), tag.data(),
           &tag_len);
  // SHA-256 gives a 32-byte tag, so the loop below emits exactly 64 hex digits, as the reserve
  // above counts.
  assert(done != nullptr && tag_len == 32);
  (void)done;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 + stamp.size() + 4 + 64);
  out += "t=";
  out += stamp;
  out += ",v1=";
  for (unsigned int i = 0; i < tag_len; ++i) {
    out += kHex[tag[i] >> 4];
    out += kHex[tag[i] & 0x0f];
  }
  // Overwrites the raw tag bytes before returning; only the hex text leaves the function.
  OPENSSL_cleanse(tag.data(), tag.size());
  return out;
}

}  // namespace kestro::infra
