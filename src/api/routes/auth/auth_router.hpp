#pragma once

// The console authentication routes under /v1/auth: login, refresh, logout, TOTP enrolment and
// verification, the MFA challenge, backup-code regeneration and the MFA reset of a member. The
// console session policy decides which of them need a session; the handlers check none of their
// own.

#include <memory>

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "application/usecases/auth/auth_ports.hpp"

namespace kestro::api {

Router auth_router(std::shared_ptr<const AppState> state);

// The ports of the authentication flows, from the state's bundle and its CPU pool.
app::AuthPorts auth_ports(const AppState& state);

app::Awaitable<HttpResponse> login_handler(std::shared_ptr<const AppState> state, HttpRequest req);
app::Awaitable<HttpResponse> refresh_session(std::shared_ptr<const AppState> state,
                                             HttpRequest req);
app::Awaitable<HttpResponse> logout(std::shared_ptr<const AppState> state, HttpRequest req);
app::Awaitable<HttpResponse> enroll_mfa(std::shared_ptr<const AppState> state, HttpRequest req);
app::Awaitable<HttpResponse> verify_mfa(std::shared_ptr<const AppState> state, HttpRequest req);
app::Awaitable<HttpResponse> answer_mfa_challenge(std::shared_ptr<const AppState> state,
                                                  HttpRequest req);
app::Awaitable<HttpResponse> regenerate_backup_codes(std::shared_ptr<const AppState> state,
                                                     HttpRequest req);
// DELETE /v1/auth/mfa/users/{user_id}
app::Awaitable<HttpResponse> reset_user_mfa(std::shared_ptr<const AppState> state,
                                            HttpRequest req);
// POST /v1/admin/users/{user_id}/mfa/reset: the same reset, logged under the admin routes.
app::Awaitable<HttpResponse> admin_reset_user_mfa(std::shared_ptr<const AppState> state,
                                                  HttpRequest req);

}  // namespace kestro::api
