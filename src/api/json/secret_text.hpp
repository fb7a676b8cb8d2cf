#pragma once

// Secrets that a response hands to the client exactly once: a new API key, a webhook signing
// secret, a temporary password, session tokens, TOTP enrolment data. They travel in SecretText,
// which wipes its bytes when the body is done and cannot be copied by accident, and only the
// bodies that create or rotate the secret have such a member: `kCarriesSecret<T>` tells, for any
// described body, whether a SecretText sits anywhere inside it, so tests can pin that listings
// and reads never do.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "api/json/codec.hpp"
#include "application/ports/secret_bytes.hpp"
#include "common/json_text.hpp"

namespace kestro::api::json {

class SecretText {
 public:
  explicit SecretText(app::SecretBytes bytes) : bytes_(std::move(bytes)) {}
  static SecretText copy_of(std::string_view text) {
    return SecretText(app::SecretBytes::copy_of(text));
  }

  std::string_view view() const { return bytes_.view(); }

 private:
  app::SecretBytes bytes_;
};

template <>
struct Codec<SecretText> {
  static void write(Writer& w, const SecretText& v) {
    common::append_json_string(w.out(), v.view());
  }
};

namespace detail {

template <typename T>
constexpr bool carries_secret();

template <bool Closed, typename... Ms>
constexpr bool schema_carries_secret(const ObjectSchema<Closed, Ms...>&) {
  return (carries_secret<typename Ms::field_type>() || ...);
}

template <typename Owner, typename... Forms>
constexpr bool schema_carries_secret(const ChoiceSchema<Owner, std::variant<Forms...>>&) {
  return (carries_secret<Forms>() || ...);
}

template <typename T>
struct Unwrap {
  using type = void;
};
template <typename X>
struct Unwrap<std::optional<X>> {
  using type = X;
};
template <typename X>
struct Unwrap<std::vector<X>> {
  using type = X;
};

template <typename T>
constexpr bool carries_secret() {
  if constexpr (std::is_same_v<T, SecretText>) {
    return true;
  } else if constexpr (!std::is_void_v<typename Unwrap<T>::type>) {
    return carries_secret<typename Unwrap<T>::type>();
  } else if constexpr (Described<T>) {
    return schema_carries_secret(kSchema<T>);
  } else {
    return false;
  }
}

}  // namespace detail

template <typename T>
inline constexpr bool kCarriesSecret = detail::carries_secret<T>();

}  // namespace kestro::api::json
