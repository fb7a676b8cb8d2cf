#pragma once

// The client's address as allow-lists see it: the connection's peer, or, behind `trusted_hops`
// reverse proxies, the address the outermost trusted proxy saw and appended to x-forwarded-for.
// Entries left of that one were written by the client itself and are never believed.

#include <cstdint>
#include <optional>

#include "api/http/http_request.hpp"
#include "domain/net.hpp"

namespace kestro::api {

inline constexpr std::string_view kForwardedForHeader = "x-forwarded-for";

// With hops > 0, the hops-th plain IP entry from the right of the first x-forwarded-for header
// (the leftmost when there are fewer); otherwise, or when that entry is not a plain address, the
// peer. nullopt for a request the server recorded no peer for. IPv4-mapped IPv6 addresses come
// back as IPv4, so a dual-stack listener's IPv4 clients match IPv4 networks.
std::optional<domain::IpAddress> client_ip_from_headers(const HttpRequest& req,
                                                        std::uint8_t trusted_hops);

}  // namespace kestro::api
