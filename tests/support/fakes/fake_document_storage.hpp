#pragma once

// In-memory document storage: the bytes by (knowledge space id, document id), with the real digest
// and a "mem://" uri. fail_next() makes the next call fail once.

#include <openssl/evp.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "application/ports/document_storage.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeDocumentStorage final : public app::DocumentStorage,
                                  public FailableFake<app::DocumentStorageError> {
 public:
  std::optional<std::vector<std::uint8_t>> stored(const std::string& space,
                                                  const std::string& document) const {
    std::lock_guard lock(mu_);
    auto it = files_.find({space, document});
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return files_.size();
  }
  // Where the bytes of the last put were when they reached the storage.
  const std::uint8_t* last_put_data() const {
    std::lock_guard lock(mu_);
    return last_put_data_;
  }

  // Hex-encodes the SHA-256 digest in lowercase, high nibble first; a 32-byte digest gives 64
  // characters, and a digest byte 0xA3 becomes "a3".
  static std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
      hex.push_back(kHex[digest[i] >> 4]);
      hex.push_back(kHex[digest[i] & 0x0f]);
    }
    return hex;
  }

  // app::DocumentStorage
  app::Awaitable<PutResult> put(std::string space, std::string document,
                                app::DocumentBytes bytes) override {
    co_return do_put(std::move(space), std::move(document), bytes.view());
  }
  app::Awaitable<GetResult> get(std::string space, std::string document) override {
    co_return do_get(space, document);
  }
  app::Awaitable<RemoveResult> remove(std::string space, std::string document) override {
    co_return do_remove(space, document);
  }

 private:
  using Key = std::pair<std::string, std::string>;

  PutResult do_put(std::string space, std::string document, std::span<const std::uint8_t> view) {
    std::lock_guard lock(mu_);
    // The address is recorded before the failure check, so even a failed put shows which buffer it
    // was given; tests can compare it with their own buffer.
    last_put_data_ = view.data();
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    // The bytes are copied here, so the stored entry does not depend on the caller's buffer
    // staying alive.
    std::vector<std::uint8_t> bytes(view.begin(), view.end());
    app::StoredDocument stored{"mem://" + space + "/" + document, sha256_hex(bytes), bytes.size()};
    // A second put to the same space and document replaces the earlier bytes.
    files_.insert_or_assign(Key{std::move(space), std::move(document)}, std::move(bytes));
    return stored;
  }
  GetResult do_get(const std::string& space, const std::string& document) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    auto it = files_.find({space, document});
    // An absent key is reported as not_found, unlike remove, which accepts it.
    if (it == files_.end()) return std::unexpected(app::DocumentStorageError::not_found());
    return it->second;
  }
  RemoveResult do_remove(const std::string& space, const std::string& document) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    // Removing an absent entry still succeeds.
    files_.erase({space, document});
    return {};
  }

  std::map<Key, std::vector<std::uint8_t>> files_;
  const std::uint8_t* last_put_data_ = nullptr;
};

}  // namespace kestro::testing_support
