// The user routes (list, create, read, update, delete) through the whole router over PostgreSQL
// and Redis: one table per route, then what a table row cannot show (sessions and API keys after
// delete or disable, the cache after a role change, the temporary password never logged).

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <functional>
#include <string>
#include <vector>

#include "api/routes/admin_access/admin_access_harness.hpp"
#include "application/ports/api_key_repo.hpp"
#include "application/ports/capability_override_repo.hpp"
#include "application/ports/org_member_repo.hpp"
#include "application/ports/password_hasher.hpp"
#include "application/ports/session_repo.hpp"
#include "application/ports/token_issuer.hpp"
#include "application/ports/user_repo.hpp"
#include "domain/api_key.hpp"
#include "support/log_capture.hpp"

namespace kestro::api::admin_access_test {
namespace user_routes_pgtest {
namespace {

using testing_support::must;
using testing_support::records_of;
using testing_support::run_blocking;

// Keys come out in the object's own order, so comparing against a vector pins the response's
// member order as well as its members.
std::vector<std::string> keys_of(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// The order every user object is expected to serialise its members in.
const std::vector<std::string> kUserKeys{"id",           "email",      "role",      "status",
                                         "last_login_at", "created_at", "updated_at"};

// Unlike the transfer test's helper, this one returns an empty optional for a missing membership
// instead of throwing. The id must parse, because it is dereferenced unchecked.
std::optional<domain::Role> role_in_db(ConsoleBackend& b, const domain::OrgId& org,
                                       const std::string& user_id) {
  auto role = run_blocking(b.state.auth.member_repo->role_of(org, *domain::UserId::parse(user_id)));
  return must(std::move(role), "role_of");
}

// Whether the member's console session (by its refresh token) is still unrevoked.
bool session_alive(ConsoleBackend& b, const Seeded& who) {
  // Sessions are looked up by the hash of the refresh token, so the seeded token is hashed with
  // the same issuer first.
  const std::string hash = b.state.auth.token_issuer->hash(who.refresh_token);
  auto found = run_blocking(b.state.auth.session_repo->find_by_refresh_hash(hash));
  return must(std::move(found), "find session").has_value();
}

// ---- GET /v1/admin/users ----

struct ListCase {
  std::string name;
  // Besides {N}, the marks NEW, ORG and UPPER are replaced in the test body with an id above every
  // member, the organization id and an id with one letter upper-cased.
  std::string query;  // "{N}" stands for the N-th member id, newest first
  Expect expect{};
  // For example, {0, 1} with three members means the newest and the second newest.
  std::vector<int> page{};     // indexes into the members, newest first
  int next_cursor = -1;        // index, or -1 for null
  Who actor = Who::Owner;
  // Adds a user to the organization without a membership, which the list must leave out.
  bool memberless_user = false;
  // The query is rejected before the route runs, with a plain-text body instead of the JSON error.
  bool plain_text_error = false;
};

const Expect kBadCursor{400, "INVALID_FIELD", "Cursor inválido.", "cursor"};

// Worked example with three members: limit=2 returns ids 0 and 1 with next_cursor set to id 1, and
// cursor={1} then returns id 2 with a null cursor. A limit of 0 behaves like 1 and still offers a
// cursor.
const std::vector<ListCase> kListCases = {
    {"NoQuery", "", {}, {0, 1, 2}},
    {"LimitEqualsWhatIsLeft", "?limit=3", {}, {0, 1, 2}},
    {"OneMoreThanTheLimit", "?limit=2", {}, {0, 1}, 1},
    {"NextPageStartsAfterTheCursor", "?limit=2&cursor={1}", {}, {2}},
    {"CursorAtTheLastMember", "?cursor={2}", {}, {}},
    {"LimitZeroCountsAsOne", "?limit=0", {}, {0}, 0},
    {"LimitAboveTheMaximum", "?limit=1000", {}, {0, 1, 2}},
    {"UnknownCursorPagesBelowIt", "?cursor=NEW", {}, {0, 1, 2}},
    {"MemberlessUserLeftOut", "?limit=5", {}, {0, 1, 2}, -1, Who::Owner, true},
    {"EmptyCursor", "?cursor=", kBadCursor},
    {"ShortCursor", "?cursor=abc", kBadCursor},
    {"OrganizationIdAsCursor", "?cursor=ORG", kBadCursor},
    {"UpperCaseCursor", "?cursor=UPPER", kBadCursor},
    {"LimitNotANumber", "?limit=abc", {400}, {}, -1, Who::Owner, false, true},
    {"NegativeLimit", "?limit=-1", {400}, {}, -1, Who::Owner, false, true},
    {"AdminLists", "", {}, {0, 1, 2}, -1, Who::Admin},
    {"ViewerLacksManageMembers", "", kCapabilityMissing, {}, -1, Who::Viewer},
};

class ListUsers : public AdminRouteTest<ListCase> {};

// Each case seeds a fresh organization, so its member list holds exactly these three users.
TEST_P(ListUsers, PagesNewestFirst) {
  const ListCase& c = GetParam();
  auto& b = env_->backend;
  // A small organization of its own: owner, admin and viewer, and nobody else.
  const Seeded owner = run_blocking(testing_support::seed_member(b, {.role = Role::Owner}));
  const Seeded admin =
      run_blocking(testing_support::seed_member_in(b, owner.org, {.role = Role::Admin}));
  const Seeded viewer = run_blocking(testing_support::seed_member_in(b, owner.org, {}));
  if (c.memberless_user) {
    run_blocking(testing_support::seed_member_in(b, owner.org, {.member = false}));
  }
  std::vector<std::string> ids{owner.user.str(), admin.user.str(), viewer.user.str()};
  // Newest first is taken as descending id order, so the reversed sort gives the expected page
  // order.
  std::sort(ids.rbegin(), ids.rend());

  std::string query = c.query;
  // Replaces only the first occurrence of a mark. Every query in the table uses each mark at most
  // once.
  const auto put = [&](const std::string& mark, const std::string& text) {
    const auto at = query.find(mark);
    if (at != std::string::npos) query.replace(at, mark.size(), text);
  };
  for (int i = 0; i < 3; ++i) put("{" + std::to_string(i) + "}", ids[i]);
  // An id made of the largest letter compares above every real id, so paging below it lists
  // everyone.
  put("NEW", "usr_" + std::string(26, 'z'));  // above every id
  put("ORG", owner.org.str());
  std::string upper = ids[0];
  // Skips the four-character prefix and upper-cases the first lowercase letter of the newest id.
  // The cursor then differs from a real id only in case, and the route must reject it.
  const auto letter = upper.find_first_of("abcdefghijklmnopqrstuvwxyz", 4);
  upper[letter] = static_cast<char>(std::toupper(upper[letter]));
  put("UPPER", upper);

  // Owner is the fallback for every other Who value.
  const Seeded& actor = c.actor == Who::Admin ? admin : c.actor == Who::Viewer ? viewer : owner;
  const auto res = call(*env_, "GET", "/v1/admin/users" + query, actor.token);
  if (c.plain_text_error) {
    EXPECT_EQ(res.status, 400U);
    // The framework's query deserialiser rejects non-numeric and negative limits before the route
    // runs.
    EXPECT_TRUE(res.body.starts_with("Failed to deserialize query string")) << res.body;
    return;
  }
  expect_answer(res, c.expect);
  if (c.expect.status != 200) return;
  const auto body = json_of(res).as_object();
  // The page object has exactly these two members, in this order.
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"data", "next_cursor"}));
  std::vector<std::string> listed;
  for (const auto& u : body.at("data").as_array()) {
    EXPECT_EQ(keys_of(u.as_object()), kUserKeys);
    listed.emplace_back(u.at("id").as_string());
  }
  std::vector<std::string> expected;
  for (int i : c.page) expected.push_back(ids[i]);
  EXPECT_EQ(listed, expected);
  // -1 in the table means the cursor must be JSON null. Otherwise the cursor is the id at that
  // index.
  if (c.next_cursor < 0) {
    EXPECT_TRUE(body.at("next_cursor").is_null());
  } else {
    EXPECT_EQ(body.at("next_cursor").as_string(), ids[c.next_cursor]);
  }
}

INSTANTIATE_TEST_SUITE_P(All, ListUsers, testing::ValuesIn(kListCases), case_name<ListCase>);

// ---- POST /v1/admin/users ----

using EmailOf = std::function<std::string(const World&)>;

struct CreateCase {
  std::string name;
  EmailOf email;        // the raw JSON text of the e-mail member's value
  // Also raw JSON, which lets a row send the number 1 instead of a string.
  std::string role = R"("viewer")";
  // Spliced after the role member, so it must start with a comma.
  std::string extra{};  // more members
  Expect expect{201};
  Who actor = Who::Admin;
};

// Ignores the world and sends the same text every time.
EmailOf literal(std::string json_text) {
  return [json_text](const World&) { return json_text; };
}
// The unique suffix keeps each created e-mail distinct across cases that share one database.
EmailOf fresh(std::string local_prefix = "new", std::string domain = "@example.test") {
  return [local_prefix, domain](const World&) {
    return "\"" + local_prefix + "-" + testing_support::unique_suffix() + domain + "\"";
  };
}
std::string upper_case(std::string s) {
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::toupper(ch); });
  return s;
}

const Expect kBadEmail{400, "INVALID_FIELD", "Email inválido.", "email"};
const Expect kUnknownRole{400, "INVALID_FIELD", "Rol desconocido.", "role"};
// The same answer is reused below for any attempt to change the owner's role or status.
const Expect kOwnerRole{422, "OWNER_TRANSFER_REQUIRED",
                        "Cambiar el rol del owner requiere transferir ownership primero."};

// Uniqueness ignores letter case but the stored e-mail keeps its capitals. Uniqueness is per
// organization, and a deleted user's e-mail is free. A bad e-mail is reported before a bad role.
const std::vector<CreateCase> kCreateCases = {
    {"AdminCreatesViewer", fresh()},
    {"OwnerCreatesAdmin", fresh(), R"("admin")", "", {201}, Who::Owner},
    {"CapitalsAreKept", fresh("New.User", "@Example.TEST")},
    {"DomainWithoutDot", fresh("a", "@localhost")},
    {"Email254Bytes", [](const World&) {
       // Pads the local part so the whole address is exactly 254 bytes. With the 13-byte domain,
       // the local part becomes 241 bytes. The 255-byte row below is rejected, so 254 is the
       // largest accepted length.
       const std::string domain = "@example.test";
       std::string local = "l" + testing_support::unique_suffix();
       local += std::string(254 - domain.size() - local.size(), 'x');
       return "\"" + local + domain + "\"";
     }},
    {"Email255Bytes", [](const World&) {
       const std::string domain = "@example.test";
       std::string local = "l" + testing_support::unique_suffix();
       local += std::string(255 - domain.size() - local.size(), 'x');
       return "\"" + local + domain + "\"";
     }, R"("viewer")", "", kBadEmail},
    {"SendInvitationTrue", fresh(), R"("viewer")", R"(,"send_invitation":true)"},
    {"SendInvitationNull", fresh(), R"("viewer")", R"(,"send_invitation":null)"},
    {"SendInvitationString", fresh(), R"("viewer")", R"(,"send_invitation":"yes")", kInvalidJson},
    {"EmailTakenInOtherLetterCase",
     [](const World& w) { return "\"" + upper_case(w.viewer.email) + "\""; }, R"("viewer")", "",
     {409, "RESOURCE_CONFLICT", "Ya existe un usuario con ese email."}},
    {"SameEmailInAnotherOrganization",
     [](const World& w) { return "\"" + w.other_org.email + "\""; }},
    {"EmailOfADeletedUserIsFree", [](const World& w) { return "\"" + w.deleted.email + "\""; }},
    {"LeadingSpace", literal(R"(" a@b.test")"), R"("viewer")", "", kBadEmail},
    {"TrailingSpace", literal(R"("a@b.test ")"), R"("viewer")", "", kBadEmail},
    {"InnerSpace", literal(R"("a b@c.test")"), R"("viewer")", "", kBadEmail},
    {"InnerTab", literal(R"("a\tb@c.test")"), R"("viewer")", "", kBadEmail},
    {"InnerUnicodeSpace", literal(R"("a@b\u2003c.test")"), R"("viewer")", "", kBadEmail},
    {"TwoAtSigns", literal(R"("a@b@c.test")"), R"("viewer")", "", kBadEmail},
    {"NothingBeforeAt", literal(R"("@b.test")"), R"("viewer")", "", kBadEmail},
    {"NothingAfterAt", literal(R"("a@")"), R"("viewer")", "", kBadEmail},
    {"NoAt", literal(R"("a.test")"), R"("viewer")", "", kBadEmail},
    {"NulInEmail", literal(R"("a\u0000@b.test")"), R"("viewer")", "", kBadEmail},
    {"CapitalisedRole", fresh(), R"("Admin")", "", kUnknownRole},
    {"SpacedRole", fresh(), R"(" admin")", "", kUnknownRole},
    {"OwnerRole", fresh(), R"("owner")", "", kOwnerRole},
    {"EmailErrorBeforeRoleError", literal(R"("nope")"), R"("boss")", "", kBadEmail},
    {"RoleNotAString", fresh(), "1", "", kInvalidJson},
    {"ViewerLacksManageMembers", fresh(), R"("viewer")", "", kCapabilityMissing, Who::Viewer},
};

class CreateUser : public AdminRouteTest<CreateCase> {};

TEST_P(CreateUser, CreatesAnInvitedMemberWithATemporaryPassword) {
  const CreateCase& c = GetParam();
  const World w = seed();
  const std::string email_json = c.email(w);
  // The body is assembled from raw JSON pieces, so invalid values reach the server exactly as
  // written in the table.
  const std::string body = R"({"email":)" + email_json + R"(,"role":)" + c.role + c.extra + "}";
  const auto res = call(*env_, "POST", "/v1/admin/users", w.member(c.actor).token, body);
  expect_answer(res, c.expect);
  const auto audit = route_records(env_->backend, w.org).audit;
  // A rejected create must leave no audit entry.
  if (c.expect.status != 201) {
    EXPECT_TRUE(audit.empty());
    return;
  }
  const auto answer = json_of(res).as_object();
  // The create answer is a user object with temporary_password appended as its last member.
  std::vector<std::string> keys = kUserKeys;
  keys.emplace_back("temporary_password");
  EXPECT_EQ(keys_of(answer), keys);
  // Parsing the raw JSON yields the decoded e-mail and role, so escaped text in the table is
  // compared as the server reads it.
  const std::string email = std::string(boost::json::parse(email_json).as_string());
  const std::string role = std::string(boost::json::parse(c.role).as_string());
  EXPECT_EQ(answer.at("email").as_string(), email);
  EXPECT_EQ(answer.at("role").as_string(), role);
  EXPECT_EQ(answer.at("status").as_string(), "invited");
  EXPECT_TRUE(answer.at("last_login_at").is_null());
  const std::string password(answer.at("temporary_password").as_string());
  // 24 characters drawn only from letters, digits, '-' and '_'.
  ASSERT_EQ(password.size(), 24U);
  EXPECT_EQ(password.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  const std::string id(answer.at("id").as_string());
  EXPECT_EQ(role_in_db(env_->backend, w.org, id), domain::Role::parse(role));
  auto stored =
      run_blocking(env_->backend.state.auth.user_repo->find_by_id(*domain::UserId::parse(id)));
  auto user = must(std::move(stored), "find user");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->email, email);
  // A created user's display name is its e-mail.
  EXPECT_EQ(user->display_name, email);
  // The password must not appear inside the stored hash, yet it must verify against that hash.
  EXPECT_EQ(user->password_hash.find(password), std::string::npos);
  EXPECT_EQ(env_->backend.state.auth.password_hasher->verify(password, user->password_hash), true);

  ASSERT_EQ(audit.size(), 1U);
  EXPECT_EQ(audit.front().action, "user.invited");
  EXPECT_EQ(audit.front().resource_type, "user");
  EXPECT_EQ(audit.front().resource_id, id);
  ASSERT_TRUE(audit.front().new_value.has_value());
  // The audit value holds only the e-mail and role, never the password.
  EXPECT_EQ(boost::json::parse(*audit.front().new_value),
            (boost::json::object{{"email", email}, {"role", role}}));
}

INSTANTIATE_TEST_SUITE_P(All, CreateUser, testing::ValuesIn(kCreateCases), case_name<CreateCase>);

// ---- GET /v1/admin/users/{user_id} ----

struct GetCase {
  std::string name;
  Who actor;
  Who target;
  Expect expect{};
  // The role the answer must carry, as text.
  std::string role{};
  // Status expected in the answer when the row does not say otherwise.
  std::string status = "active";
};

const std::vector<GetCase> kGetCases = {
    {"AdminReadsDeveloper", Who::Admin, Who::Developer, {}, "developer"},
    {"OwnerReadsItself", Who::Owner, Who::Owner, {}, "owner"},
    {"InvitedUser", Who::Admin, Who::Invited, {}, "viewer", "invited"},
    {"DisabledUser", Who::Admin, Who::Disabled, {}, "viewer", "disabled"},
    {"MalformedId", Who::Admin, Who::Malformed, kNotFound},
    {"UnknownId", Who::Admin, Who::Unknown, kNotFound},
    {"OtherOrganization", Who::Admin, Who::OtherOrg, kNotFound},
    {"NoMembership", Who::Admin, Who::NoMembership, kNotFound},
    {"DeletedUser", Who::Admin, Who::Deleted, kNotFound},
    {"ViewerLacksManageMembers", Who::Viewer, Who::Developer, kCapabilityMissing},
};

class GetUser : public AdminRouteTest<GetCase> {};

TEST_P(GetUser, ReadsAMemberOfTheOrganization) {
  const GetCase& c = GetParam();
  const World w = seed();
  const std::string id = w.id_of(c.target);
  const auto res = call(*env_, "GET", "/v1/admin/users/" + id, w.member(c.actor).token);
  expect_answer(res, c.expect);
  if (c.expect.status != 200) return;
  const auto body = json_of(res).as_object();
  EXPECT_EQ(keys_of(body), kUserKeys);
  EXPECT_EQ(body.at("id").as_string(), id);
  EXPECT_EQ(body.at("email").as_string(), w.member(c.target).email);
  EXPECT_EQ(body.at("role").as_string(), c.role);
  EXPECT_EQ(body.at("status").as_string(), c.status);
}

INSTANTIATE_TEST_SUITE_P(All, GetUser, testing::ValuesIn(kGetCases), case_name<GetCase>);

// ---- PATCH /v1/admin/users/{user_id} ----

struct UpdateCase {
  std::string name;
  Who actor;
  Who target;
  std::string body;
  Expect expect{};
  // Empty role or status is fine in rows that expect an error, because those fields are read only
  // after a 200.
  std::string role{};    // answered and stored after a 200
  std::string status{};
  // Order counts: StatusThenRole sends role first but expects ["status","role"], so the fields are
  // recorded in a fixed order, not in body order.
  std::vector<std::string> audited{};  // changed fields; empty: no entry
  bool sessions_revoked = false;
};

const Expect kSelf{409, "RESOURCE_CONFLICT",
                   "El admin no puede modificar ni eliminar su propia cuenta desde este endpoint."};

// The order of checks shows in the rows. A role of owner is refused even for an unknown target, so
// it is checked before the lookup. Self is refused even for an empty body. A malformed id beats an
// invalid role.
const std::vector<UpdateCase> kUpdateCases = {
    {"RoleChange", Who::Admin, Who::Developer, R"({"role":"operator"})", {}, "operator", "active",
     {"role"}},
    {"StatusThenRole", Who::Admin, Who::Invited, R"({"role":"admin","status":"active"})", {},
     "admin", "active", {"status", "role"}},
    {"DisableRevokesSessions", Who::Admin, Who::Developer, R"({"status":"disabled"})", {},
     "developer", "disabled", {"status"}, true},
    {"InvitedKeepsSessions", Who::Admin, Who::Developer, R"({"status":"invited"})", {},
     "developer", "invited", {"status"}},
    {"EmptyBodyChangesNothing", Who::Admin, Who::Developer, "{}", {}, "developer", "active"},
    {"NullMembersChangeNothing", Who::Admin, Who::Developer, R"({"role":null,"status":null})", {},
     "developer", "active"},
    {"OwnerMayBeSetActive", Who::Admin, Who::Owner, R"({"status":"active"})", {}, "owner",
     "active", {"status"}},
    {"OwnerCannotBeDisabled", Who::Admin, Who::Owner, R"({"status":"disabled"})", kOwnerRole},
    {"OwnerCannotBeInvited", Who::Admin, Who::Owner, R"({"status":"invited"})", kOwnerRole},
    {"OwnerRoleCannotChange", Who::Admin, Who::Owner, R"({"role":"viewer"})", kOwnerRole},
    {"OwnerRequestedBeforeLookup", Who::Admin, Who::Unknown, R"({"role":"owner"})", kOwnerRole},
    {"SelfEvenWhenEmpty", Who::Admin, Who::Admin, "{}", kSelf},
    {"CapitalisedRole", Who::Admin, Who::Developer, R"({"role":"Admin"})", kUnknownRole},
    {"CapitalisedStatus", Who::Admin, Who::Developer, R"({"status":"Active"})",
     {400, "INVALID_FIELD", "Estado desconocido.", "status"}},
    {"OtherOrganization", Who::Admin, Who::OtherOrg, R"({"role":"viewer"})", kNotFound},
    {"NoMembership", Who::Admin, Who::NoMembership, R"({"role":"viewer"})", kNotFound},
    {"MalformedId", Who::Admin, Who::Malformed, R"({"role":"Nope"})", kNotFound},
    {"UnreadableBody", Who::Admin, Who::Developer, R"({"role":1})", kInvalidJson},
    {"ViewerLacksManageMembers", Who::Viewer, Who::Developer, R"({"role":"viewer"})",
     kCapabilityMissing},
};

class UpdateUser : public AdminRouteTest<UpdateCase> {};

TEST_P(UpdateUser, ChangesRoleAndStatus) {
  const UpdateCase& c = GetParam();
  const World w = seed();
  const std::string id = w.id_of(c.target);
  const auto res = call(*env_, "PATCH", "/v1/admin/users/" + id, w.member(c.actor).token, c.body);
  expect_answer(res, c.expect);
  const auto audit = route_records(env_->backend, w.org).audit;
  if (c.expect.status != 200) {
    EXPECT_TRUE(audit.empty());
    return;
  }
  const auto body = json_of(res).as_object();
  EXPECT_EQ(keys_of(body), kUserKeys);
  EXPECT_EQ(body.at("role").as_string(), c.role);
  EXPECT_EQ(body.at("status").as_string(), c.status);
  // Compared as optionals, so a lost membership would show as a mismatch instead of throwing.
  EXPECT_EQ(role_in_db(env_->backend, w.org, id), domain::Role::parse(c.role));
  // Only disabling revokes the target's session. Moving the target to invited leaves it alive.
  EXPECT_EQ(session_alive(env_->backend, w.member(c.target)), !c.sessions_revoked);
  // A request that changes nothing still answers 200 but writes no audit entry.
  if (c.audited.empty()) {
    EXPECT_TRUE(audit.empty());
    return;
  }
  ASSERT_EQ(audit.size(), 1U);
  EXPECT_EQ(audit.front().action, "user.updated");
  EXPECT_EQ(audit.front().resource_id, id);
  boost::json::array fields;
  // The expected fields, in order, as the audit value's "fields" array.
  for (const auto& f : c.audited) fields.emplace_back(f);
  ASSERT_TRUE(audit.front().new_value.has_value());
  EXPECT_EQ(boost::json::parse(*audit.front().new_value),
            (boost::json::object{{"fields", fields}}));
}

INSTANTIATE_TEST_SUITE_P(All, UpdateUser, testing::ValuesIn(kUpdateCases), case_name<UpdateCase>);

// ---- DELETE /v1/admin/users/{user_id} ----

struct DeleteCase {
  std::string name;
  Who actor;
  Who target;
  // A successful delete answers 204 with no body.
  Expect expect{204};
};

const std::vector<DeleteCase> kDeleteCases = {
    {"AdminDeletesDeveloper", Who::Admin, Who::Developer},
    {"OwnerDeletesAdmin", Who::Owner, Who::Admin},
    {"InvitedUser", Who::Admin, Who::Invited},
    {"Self", Who::Admin, Who::Admin, kSelf},
    {"TheOwner", Who::Admin, Who::Owner,
     {409, "RESOURCE_CONFLICT", "No se puede borrar al owner; transferí ownership primero."}},
    {"MalformedId", Who::Admin, Who::Malformed, kNotFound},
    {"UnknownId", Who::Admin, Who::Unknown, kNotFound},
    {"OtherOrganization", Who::Admin, Who::OtherOrg, kNotFound},
    {"NoMembership", Who::Admin, Who::NoMembership, kNotFound},
    {"AlreadyDeleted", Who::Admin, Who::Deleted, kNotFound},
    {"ViewerLacksManageMembers", Who::Viewer, Who::Developer, kCapabilityMissing},
};

class DeleteUser : public AdminRouteTest<DeleteCase> {};

TEST_P(DeleteUser, SoftDeletesAndRevokesSessions) {
  const DeleteCase& c = GetParam();
  const World w = seed();
  const std::string id = w.id_of(c.target);
  const auto res = call(*env_, "DELETE", "/v1/admin/users/" + id, w.member(c.actor).token);
  expect_answer(res, c.expect);
  const auto audit = route_records(env_->backend, w.org).audit;
  if (c.expect.status != 204) {
    EXPECT_TRUE(audit.empty());
    // A refused delete leaves the target's session alive. Malformed, unknown and deleted targets
    // are skipped because they have no live session to check.
    if (c.target != Who::Malformed && c.target != Who::Unknown && c.target != Who::Deleted) {
      EXPECT_TRUE(session_alive(env_->backend, w.member(c.target)));
    }
    return;
  }
  EXPECT_TRUE(res.body.empty());
  EXPECT_FALSE(session_alive(env_->backend, w.member(c.target)));
  ASSERT_EQ(audit.size(), 1U);
  EXPECT_EQ(audit.front().action, "user.deleted");
  EXPECT_EQ(audit.front().resource_type, "user");
  EXPECT_EQ(audit.front().resource_id, id);
  // A delete entry records no new value.
  EXPECT_EQ(audit.front().new_value, std::nullopt);
  // Gone for every read, a second delete included; its e-mail is free again.
  expect_answer(call(*env_, "GET", "/v1/admin/users/" + id, w.owner.token), kNotFound);
  expect_answer(call(*env_, "DELETE", "/v1/admin/users/" + id, w.owner.token), kNotFound);
  // Creating a user with the deleted user's e-mail succeeds, because soft deletion frees the
  // address.
  const std::string again =
      R"({"email":")" + w.member(c.target).email + R"(","role":"viewer"})";
  expect_answer(call(*env_, "POST", "/v1/admin/users", w.owner.token, again), {201});
}

INSTANTIATE_TEST_SUITE_P(All, DeleteUser, testing::ValuesIn(kDeleteCases), case_name<DeleteCase>);

// ---- What the tables cannot show ----

// An API key the member created, as the API-key layer reads it.
std::string seed_api_key(ConsoleBackend& b, const Seeded& owner) {
  // Only the hash of the secret is stored. The returned token is the only place the secret
  // remains.
  const std::string secret = "s-" + testing_support::unique_suffix();
  auto hash = b.state.auth.api_key_hasher->hash(secret);
  if (!hash) throw std::runtime_error("hash");
  domain::ApiKey key{.id = domain::ApiKeyId::new_id(),
                     .organization_id = owner.org,
                     .owner_user_id = owner.user,
                     .label = "app",
                     .prefix = "ak_" + testing_support::unique_suffix().substr(0, 24),
                     .secret_hash = std::move(*hash),
                     .scopes = {"chat:write"}};
  // The token is the key's prefix and its secret joined by a dot.
  const std::string token = key.prefix + "." + secret;
  must(run_blocking(b.state.api_keys->insert(std::move(key))), "insert key");
  return token;
}

// The empty JSON body may well fail validation. Callers only compare statuses and test for 401,
// which tells whether the key authenticated.
unsigned public_status(const AdminAccessEnv& env, const std::string& api_key) {
  testing_support::TestRequest req{"POST", "/v1/images/generations",
                                   {{"authorization", "Bearer " + api_key},
                                    {"content-type", "application/json"}},
                                   "{}"};
  auto client =
      testing_support::connect_client(testing_support::Protocol::Http1, env.server->port());
  return client->send(req).status;
}

struct CutOffCase {
  std::string name;
  std::string method;
  std::optional<std::string> body;
};

class UserCutOff : public AdminRouteTest<CutOffCase> {};

// After delete or disable the member's access token is refused at once and its session cannot be
// refreshed, while the API keys it made keep authenticating: they act for the organization.
TEST_P(UserCutOff, SessionsEndApiKeysStay) {
  const CutOffCase& c = GetParam();
  const World w = seed();
  const std::string api_key = seed_api_key(env_->backend, w.developer);
  const unsigned key_status = public_status(*env_, api_key);
  // The key must authenticate, and the same key with one extra character must not. This shows that
  // the status really reflects authentication.
  ASSERT_NE(key_status, 401U);
  ASSERT_EQ(public_status(*env_, api_key + "x"), 401U);
  ASSERT_EQ(call(*env_, "GET", "/v1/admin/organization", w.developer.token).status, 200U);

  const auto res = call(*env_, c.method, "/v1/admin/users/" + w.developer.user.str(),
                        w.admin.token, c.body);
  // Delete answers 204 and disable answers 200, so any 2xx counts here.
  ASSERT_LT(res.status, 300U) << res.body;

  expect_answer(call(*env_, "GET", "/v1/admin/organization", w.developer.token),
                {401, "SESSION_INVALID"});
  EXPECT_FALSE(session_alive(env_->backend, w.developer));
  // The key's status is unchanged after the member is cut off.
  EXPECT_EQ(public_status(*env_, api_key), key_status);
}

INSTANTIATE_TEST_SUITE_P(All, UserCutOff,
                         testing::Values(CutOffCase{"Delete", "DELETE", std::nullopt},
                                         CutOffCase{"Disable", "PATCH",
                                                    R"({"status":"disabled"})"}),
                         case_name<CutOffCase>);

// The int parameter is unused. The fixture is only reused for its environment, through TEST_F.
class UserLifecycle : public AdminRouteTest<int> {};

// A created user signs in only once an admin activates it; the password it signs in with is the
// one answered at creation (checked against the stored hash as login does).
TEST_F(UserLifecycle, CreateActivateAndSignInWithTheTemporaryPassword) {
  const World w = seed();
  const std::string email = "life-" + testing_support::unique_suffix() + "@example.test";
  // Capture starts before the create call, so every log event from creation and activation is
  // inspected below.
  testing_support::LogCapture logs;
  const auto created = call(*env_, "POST", "/v1/admin/users", w.admin.token,
                            R"({"email":")" + email + R"(","role":"developer"})");
  ASSERT_EQ(created.status, 201U) << created.body;
  const auto answer = json_of(created);
  const std::string id(answer.at("id").as_string());
  const std::string password(answer.at("temporary_password").as_string());

  const auto activated =
      call(*env_, "PATCH", "/v1/admin/users/" + id, w.admin.token, R"({"status":"active"})");
  ASSERT_EQ(activated.status, 200U) << activated.body;
  EXPECT_EQ(json_of(activated).at("status").as_string(), "active");

  auto found = run_blocking(env_->backend.state.auth.user_repo->find_by_email_any_org(email));
  auto user = must(std::move(found), "find by email");
  ASSERT_TRUE(user.has_value());
  // Activation through the route must show in the stored user.
  EXPECT_EQ(user->status, domain::UserStatus::Active);
  EXPECT_EQ(env_->backend.state.auth.password_hasher->verify(password, user->password_hash), true);
  // The wrong-password check proves that verify actually compares and does not accept anything.
  EXPECT_EQ(env_->backend.state.auth.password_hasher->verify(password + "x", user->password_hash),
            false);

  // Neither the log nor the audit trail ever holds the password.
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find(password), std::string::npos) << e.message;
    for (const auto& [name, value] : e.fields) {
      EXPECT_EQ(value.find(password), std::string::npos) << name;
    }
  }
  const auto records = route_records(env_->backend, w.org);
  for (const auto& entry : records.audit) {
    // Entries without a new value are searched as empty text.
    EXPECT_EQ(entry.new_value.value_or("").find(password), std::string::npos);
  }
}

// The capability cache holds a set per user and role; a role change forgets them all, so a user
// returning to an earlier role does not get the set cached for it before.
TEST_F(UserLifecycle, RoleChangeForgetsCachedSets) {
  const World w = seed();
  const std::string id = w.developer.user.str();
  const std::string path = "/v1/admin/users/" + id + "/capabilities";
  // Reads the developer's effective capabilities through the route as the owner. Each call can
  // fill or hit the cache.
  const auto effective = [&] {
    const auto body = json_of(call(*env_, "GET", path, w.owner.token));
    std::vector<std::string> out;
    for (const auto& v : body.at("effective_capabilities").as_array()) {
      out.emplace_back(v.as_string());
    }
    return out;
  };
  // This first call caches the set under the developer role.
  const auto cached = effective();  // cached under developer
  // A deny written behind the routes' back: the cached set does not know it.
  app::NewCapabilityOverride deny{w.org, w.developer.user, domain::Capability::ManageOwnMfa,
                                  domain::CapabilityEffect::Deny, "direct", w.owner.user};
  must(run_blocking(env_->backend.overrides->insert(std::move(deny))), "insert");
  // Still the old set, so this answer came from the cache and not from the database.
  ASSERT_EQ(effective(), cached);

  const std::string user_path = "/v1/admin/users/" + id;
  ASSERT_EQ(call(*env_, "PATCH", user_path, w.admin.token, R"({"role":"viewer"})").status, 200U);
  // Changes the role to viewer and back to developer. The set cached under developer earlier would
  // still lack the deny if it had survived.
  ASSERT_EQ(call(*env_, "PATCH", user_path, w.admin.token, R"({"role":"developer"})").status, 200U);
  const auto now = effective();
  // manage_own_mfa is now absent, so the set was rebuilt with the direct deny instead of being
  // reused from before.
  EXPECT_EQ(std::find(now.begin(), now.end(), "manage_own_mfa"), now.end());
}

}  // namespace
}  // namespace user_routes_pgtest
}  // namespace kestro::api::admin_access_test
