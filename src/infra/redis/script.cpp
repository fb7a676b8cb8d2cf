/*
 * Hashes a Lua script's text with SHA-1 once, at construction, and stores the text and its
 * lower-case hex digest together in one shared const block that every copy of the Script reuses.
 */
#include "infra/redis/script.hpp"

#include <openssl/evp.h>

#include <array>
#include <new>

namespace kestro::infra::redis {

Script::Script(std::string text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Only an allocation failure inside OpenSSL can make this fail.
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned i = 0; i < length; ++i) {
    const unsigned char b = digest[i];
    // High nibble first: byte 0xa3 gives 'a' and then '3'.
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0f]);
  }
  data_ = std::make_shared<const Data>(Data{std::move(text), std::move(hex)});
}

}  // namespace kestro::infra::redis
