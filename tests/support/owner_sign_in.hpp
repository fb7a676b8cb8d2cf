#pragma once

// The first owner of a server process, signed in through the routes as a person would: the
// password from the file the server wrote, TOTP enrolled and verified, then the MFA challenge.

#include <string>

#include "support/http/test_client.hpp"

namespace kestro::testing_support {

// Returns the access token, or an empty text after a test failure. A non-empty
// `forwarded_for` is sent as X-Forwarded-For with both logins (for a server that trusts one
// proxy hop): logins are counted per address in the Redis every test program shares.
std::string sign_in_owner_with_totp(TestClient& client, const std::string& email,
                                    const std::string& password_file,
                                    const std::string& forwarded_for = {});

}  // namespace kestro::testing_support
