// Which addresses may receive signed webhook requests.

#include "domain/webhook_target.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestro::domain {
namespace webhook_target_test {
namespace {

// Each address is judged twice, with loopback refused and with loopback allowed. Loopback, in
// every spelling including the IPv4-mapped form, is the only class the flag frees. Private,
// shared, link-local, unique-local, multicast, broadcast, reserved and unspecified addresses stay
// blocked either way, as do their IPv4-mapped forms. Addresses under 64:ff9b::/96 are judged by
// the embedded IPv4 address, except that an embedded loopback stays blocked. All of 64:ff9b:1::/48
// is blocked. Rows just past a range edge must pass.
TEST(WebhookTarget, RefusesEveryNonPublicAddressInEveryForm) {
  struct Case {
    std::string address;
    bool blocked;
    bool blocked_with_loopback_allowed;
  };
  const std::vector<Case> cases = {
      {"93.184.216.34", false, false},
      {"8.8.8.8", false, false},
      {"2606:4700::1111", false, false},
      {"127.0.0.1", true, false},
      {"127.255.255.254", true, false},
      {"::1", true, false},
      {"::ffff:127.0.0.1", true, false},
      {"0.0.0.0", true, true},
      {"::", true, true},
      {"10.0.0.1", true, true},
      {"172.16.0.1", true, true},
      {"172.31.255.255", true, true},
      {"172.32.0.1", false, false},
      {"192.168.1.1", true, true},
      {"100.64.0.1", true, true},
      {"100.127.255.255", true, true},
      {"100.128.0.1", false, false},
      {"169.254.169.254", true, true},
      {"169.254.0.1", true, true},
      {"fe80::1", true, true},
      {"febf::1", true, true},
      {"fec0::1", false, false},
      {"fc00::1", true, true},
      {"fd12:3456::1", true, true},
      {"224.0.0.1", true, true},
      {"239.255.255.250", true, true},
      {"ff02::1", true, true},
      {"255.255.255.255", true, true},
      {"240.0.0.1", true, true},
      {"::ffff:10.0.0.1", true, true},
      {"::ffff:169.254.169.254", true, true},
      {"::ffff:8.8.8.8", false, false},
      {"64:ff9b::a9fe:a9fe", true, true},  // 169.254.169.254 through NAT64
      {"64:ff9b::7f00:1", true, true},     // loopback of the translator, not ours
      {"64:ff9b::808:808", false, false},
      {"64:ff9b:1::a00:1", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // ASSERT ends the whole test at the first address that fails to parse, since the blocking
    // checks below need a parsed value.
    auto ip = IpAddress::parse(c.address);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(is_blocked_webhook_address(*ip, false), c.blocked);
    EXPECT_EQ(is_blocked_webhook_address(*ip, true), c.blocked_with_loopback_allowed);
  }
}

}  // namespace
}  // namespace webhook_target_test
}  // namespace kestro::domain
