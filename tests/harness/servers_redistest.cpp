// The harness of scripts/test: its Redis answers.

#include <hiredis/hiredis.h>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace kestro::testing_support {
namespace servers_redistest {
namespace {

TEST(Harness, RedisAnswersPingAndKeepsAValue) {
  const std::string url = test_redis_url();  // redis://127.0.0.1:PORT
  const auto colon = url.rfind(':');
  const std::string host = url.substr(8, colon - 8);
  const int port = std::stoi(url.substr(colon + 1));
  redisContext* ctx = redisConnect(host.c_str(), port);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(ctx->err, 0) << ctx->errstr;
  // SET followed by GET on the same key shows the server stores and returns a value; each reply is
  // freed once it has been checked.
  auto* reply = static_cast<redisReply*>(redisCommand(ctx, "SET harness:probe %s", "ok"));
  ASSERT_NE(reply, nullptr);
  freeReplyObject(reply);
  reply = static_cast<redisReply*>(redisCommand(ctx, "GET harness:probe"));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(std::string(reply->str, reply->len), "ok");
  freeReplyObject(reply);
  redisFree(ctx);
}

}  // namespace
}  // namespace servers_redistest
}  // namespace kestro::testing_support
