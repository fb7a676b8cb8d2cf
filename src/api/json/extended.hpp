#pragma once

// A body that is another body plus a few members, written flat: the derived struct inherits the
// base and its table is the base's table followed by its own members.
//
//   struct CreatedUserDto : UserDto { json::SecretText temporary_password; };
//   constexpr auto describe(json::Tag<CreatedUserDto>) {
//     return json::extended(json::kSchema<UserDto>,
//                           json::member("temporary_password",
//                           &CreatedUserDto::temporary_password));
//   }

#include <tuple>

#include "api/json/codec.hpp"

namespace kestro::api::json {

template <bool Closed, typename... Base, typename... More>
constexpr ObjectSchema<Closed, Base..., More...> extended(const ObjectSchema<Closed, Base...>& base,
                                                          More... more) {
  return {std::tuple_cat(base.members, std::tuple<More...>(more...))};
}

}  // namespace kestro::api::json
