// The idempotency store's reading of script replies, including replies Redis itself cannot be
// made to give, and the scripts it sends.

#include "infra/cache/idempotency.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestro::infra {
namespace idempotency_test {
namespace {

using app::IdempotencyBegin;
using app::IdempotencyStoreError;
using redis::Reply;

// Builds the three-element reply of the begin script: status, id and value, each a bulk string.
Reply texts(std::string status, std::string id, std::string value) {
  return Reply::array({Reply::string(std::move(status)), Reply::string(std::move(id)),
                       Reply::string(std::move(value))});
}

TEST(IdempotencyBeginReply, MapsStatusIdAndValue) {
  struct Case {
    std::string name;
    Reply reply;
    IdempotencyBegin expected;
  };
  // The completed value must be plain decimal digits within 16 bits: leading zeros are read, while
  // two signs, a minus or a space give the default 200. An in-progress value of 0 is raised to 1.
  // Values up to 4294967295 are kept, and anything larger or unreadable, like an unknown status,
  // means waiting the lifetime argument.
  const std::vector<Case> cases = {
      {"started", texts("started", "", "0"), IdempotencyBegin::started()},
      {"conflict", texts("conflict", "", "0"), IdempotencyBegin::conflict()},
      {"completed", texts("completed", "req_1", "404"), IdempotencyBegin::completed("req_1", 404)},
      {"completed with leading zeros", texts("completed", "r", "0201"),
       IdempotencyBegin::completed("r", 201)},
      {"completed status at the top", texts("completed", "r", "65535"),
       IdempotencyBegin::completed("r", 65535)},
      {"completed status with two signs", texts("completed", "r", "++201"),
       IdempotencyBegin::completed("r", 200)},
      {"completed status negative", texts("completed", "r", "-1"),
       IdempotencyBegin::completed("r", 200)},
      {"completed status with a space", texts("completed", "r", " 201"),
       IdempotencyBegin::completed("r", 200)},
      {"in progress", texts("in_progress", "", "42"), IdempotencyBegin::in_progress(42)},
      {"in progress zero asks for one second", texts("in_progress", "", "0"),
       IdempotencyBegin::in_progress(1)},
      {"in progress at the top", texts("in_progress", "", "4294967295"),
       IdempotencyBegin::in_progress(4294967295u)},
      {"in progress beyond 32 bits uses the lifetime", texts("in_progress", "", "4294967296"),
       IdempotencyBegin::in_progress(120)},
      {"in progress unreadable uses the lifetime", texts("in_progress", "", "-2"),
       IdempotencyBegin::in_progress(120)},
      {"unknown status waits a whole lifetime", texts("paused", "", "5"),
       IdempotencyBegin::in_progress(120)},
      {"status replies are texts too",
       Reply::array({Reply::status("started"), Reply::string(""), Reply::string("0")}),
       IdempotencyBegin::started()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 120 is the lifetime argument that the fallback cases expect back.
    EXPECT_EQ(idempotency_begin_from_reply(c.reply, 120), c.expected);
  }
}

TEST(IdempotencyBeginReply, AnythingButThreeTextsIsAnUnexpectedReply) {
  // Not an array, nil, two or four elements, a nil element or an integer element: each shape gives
  // the same unexpected-reply error.
  const std::vector<Reply> replies = {
      Reply::string("started"),
      Reply::nil(),
      Reply::array({Reply::string("started"), Reply::string("")}),
      Reply::array(
          {Reply::string("started"), Reply::string(""), Reply::string("0"), Reply::string("")}),
      Reply::array({Reply::string("started"), Reply::nil(), Reply::string("0")}),
      Reply::array({Reply::string("in_progress"), Reply::string(""), Reply::of_integer(5)}),
  };
  for (const auto& reply : replies) {
    auto r = idempotency_begin_from_reply(reply, 120);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().adapter_text(), "redis: unexpected reply");
  }
}

TEST(IdempotencyCompleteReply, MapsTheScriptsCodes) {
  // The script answers 1 for recorded, 0 for the entry gone and -1 for another hash.
  EXPECT_TRUE(idempotency_complete_from_reply(Reply::of_integer(1)));
  EXPECT_EQ(idempotency_complete_from_reply(Reply::of_integer(0)),
            std::unexpected(IdempotencyStoreError::completion_row_lost()));
  EXPECT_EQ(idempotency_complete_from_reply(Reply::of_integer(-1)),
            std::unexpected(IdempotencyStoreError::completion_hash_conflict()));
  // Any other integer is reported with its number in the text, even one beyond 32 bits.
  EXPECT_EQ(
      idempotency_complete_from_reply(Reply::of_integer(7)),
      std::unexpected(IdempotencyStoreError::backend("redis complete returned unexpected code 7")));
  EXPECT_EQ(idempotency_complete_from_reply(Reply::of_integer(-9000000000)),
            std::unexpected(IdempotencyStoreError::backend(
                "redis complete returned unexpected code -9000000000")));
  // A text "1" is not an integer reply, so it is an unexpected reply and not success.
  EXPECT_EQ(idempotency_complete_from_reply(Reply::string("1")),
            std::unexpected(IdempotencyStoreError::backend("redis: unexpected reply")));
}

// Other processes and versions run the same scripts under the same digests: any edit to a text
// shows here.
TEST(RedisIdempotencyStore, ScriptsAreTheFixedTexts) {
  // The digests come from static accessors, so no server is needed to check all four scripts.
  EXPECT_EQ(RedisIdempotencyStore::begin_script().sha1(),
            "69168986e2769b9f59908b731ccbc7fbdd26cea6");
  EXPECT_EQ(RedisIdempotencyStore::complete_script().sha1(),
            "c8b24b6d58b2ebba3c8381f33f91557e89275c9f");
  EXPECT_EQ(RedisIdempotencyStore::release_script().sha1(),
            "196a0f5e5271aba69d33a3700987baa2013ad0ce");
  EXPECT_EQ(RedisIdempotencyStore::renew_script().sha1(),
            "ce76278430d0b9f7c9e137a0da0dd925667dc3ec");
}

}  // namespace
}  // namespace idempotency_test
}  // namespace kestro::infra
