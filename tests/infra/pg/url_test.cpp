// Connection URLs are checked without connecting, and a refusal never echoes the URL.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/pg/url.hpp"

namespace kestro::infra::pg {
namespace url_test {
namespace {

TEST(CheckConnectionUrl, AcceptsPostgresUrlsAndRefusesTheRest) {
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"postgres://user:pw@localhost:5432/kestro", true},
      {"postgresql://user@127.0.0.1/kestro?sslmode=disable&application_name=x", true},
      {"postgres://%2Fvar%2Frun%2Fpostgresql/kestro", true},
      {"postgres://[::1]:5432/kestro", true},
      {"not a url", false},
      {"host=localhost dbname=kestro", false},
      {"mysql://user@localhost/kestro", false},
      {"", false},
      {"postgres://user@localhost/kestro?nosuchoption=1", false},
      {"postgres://user:p%zzword@localhost/kestro", false},
      {"postgres://[::1/kestro", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto checked = check_connection_url(c.url);
    EXPECT_EQ(checked.has_value(), c.ok) << (checked ? "" : checked.error());
  }
}

TEST(CheckConnectionUrl, RefusalDoesNotQuoteThePassword) {
  for (const char* url : {"postgres://user:s3cr%zzet@localhost/kestro",
                          "postgres://user:s3cr%00et@localhost/kestro",
                          "postgres://user:s3cret@localhost/kestro?bad=1=2"}) {
    SCOPED_TRACE(url);
    const auto checked = check_connection_url(url);
    ASSERT_FALSE(checked.has_value());
    EXPECT_FALSE(checked.error().empty());
    EXPECT_EQ(checked.error().find("s3cr"), std::string::npos) << checked.error();
  }
}

}  // namespace
}  // namespace url_test
}  // namespace kestro::infra::pg
