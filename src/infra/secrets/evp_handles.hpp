/*
 * Gives OpenSSL handles unique_ptr ownership: each deleter is an empty struct that calls the
 * matching free function, so the aliases add no size and every early return releases its handle.
 */
#pragma once

// Owners of OpenSSL handles: stateless deleters, so each owner stays pointer-sized.

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

namespace kestro::infra {

struct EvpCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
// envelope.cpp keeps its fetched HKDF algorithm in a static EvpKdf, freed when that static is
// destroyed.
struct EvpKdfFree {
  void operator()(EVP_KDF* kdf) const noexcept { EVP_KDF_free(kdf); }
};
struct EvpKdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

using EvpCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;
using EvpKdf = std::unique_ptr<EVP_KDF, EvpKdfFree>;
using EvpKdfCtx = std::unique_ptr<EVP_KDF_CTX, EvpKdfCtxFree>;
using EvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;

}  // namespace kestro::infra
