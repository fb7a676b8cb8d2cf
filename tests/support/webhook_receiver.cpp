#include "support/webhook_receiver.hpp"

#include <cctype>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace kestro::testing_support {

// A failed listen is thrown rather than returned, so a test cannot go on without a receiver.
std::unique_ptr<WebhookReceiver> WebhookReceiver::start() {
  auto identity = make_test_certificate({"DNS:localhost", "IP:127.0.0.1"});
  MockProvider::Options options;
  options.tls = identity;
  auto server = MockProvider::start(std::move(options));
  if (!server) throw std::runtime_error("webhook receiver: " + server.error());
  return std::unique_ptr<WebhookReceiver>(
      new WebhookReceiver(std::move(identity), std::move(*server)));
}

std::string WebhookReceiver::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
}

// Starts after the first CRLF to skip the request line, then walks header lines until it reaches
// the blank line that ends the head; the first matching header wins.
std::string header_of(const RecordedRequest& request, std::string_view name) {
  const std::string_view raw = request.raw;
  const std::size_t head_end = raw.find("\r\n\r\n");
  std::size_t at = raw.find("\r\n");
  while (at != std::string_view::npos && at < head_end) {
    const std::size_t line_start = at + 2;
    const std::size_t line_end = raw.find("\r\n", line_start);
    const std::string_view line = raw.substr(line_start, line_end - line_start);
    const std::size_t colon = line.find(':');
    // A name of the same length as the text before the colon is the only candidate, so a shorter
    // prefix such as "X-Sig" never matches "X-Signature".
    if (colon == name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < colon; ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) !=
            std::tolower(static_cast<unsigned char>(name[i]))) {
          same = false;
        }
      }
      if (same) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return std::string(value);
      }
    }
    at = line_end;
  }
  return {};
}

bool signature_verifies(std::string_view header, std::string_view secret, std::string_view body) {
  if (!header.starts_with("t=")) return false;
  const std::size_t tag_at = header.find(",v1=");
  if (tag_at == std::string_view::npos) return false;
  // For "t=42,v1=ab…" the stamp is "42", so the signed message is "42.<body>".
  const std::string_view stamp = header.substr(2, tag_at - 2);
  const std::string_view tag = header.substr(tag_at + 4);
  std::string message(stamp);
  message += '.';
  message += body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[mac[i] >> 4];
    hex += kHex[mac[i] & 0x0f];
  }
  // The tag must equal lowercase hex exactly, so an uppercase tag or any text after it fails.
  return hex == tag;
}

}  // namespace kestro::testing_support
