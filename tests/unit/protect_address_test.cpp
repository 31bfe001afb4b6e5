// The address check of the HTTP client: literal addresses, ranges and allow-lists as an
// operator writes them, and which addresses are restricted, IPv6 forms that carry an IPv4
// address included. End to end: tests/programs/net/address_*.vrl, tests/net/net_tls.py.
#include <gtest/gtest.h>

#include <string>

#include "protect/address.hpp"

namespace vantorel {
namespace {

std::string class_of(const char* text) {
  std::optional<IpAddress> a = parse_ip_literal(text);
  if (!a) return "not an address";
  std::optional<std::string_view> c = restricted_class(*a);
  return c ? std::string(*c) : "public";
}

TEST(Address, Classes) {
  struct Case {
    const char* address;
    const char* expected;
  };
  const Case cases[] = {
      // Each range at both edges, and the public addresses just beside it.
      {"0.0.0.0", "unspecified"},
      {"0.255.255.255", "unspecified"},
      {"1.0.0.0", "public"},
      {"126.255.255.255", "public"},
      {"127.0.0.0", "loopback"},
      {"127.255.255.255", "loopback"},
      {"128.0.0.0", "public"},
      {"10.0.0.0", "private"},
      {"10.255.255.255", "private"},
      {"11.0.0.0", "public"},
      {"172.15.255.255", "public"},
      {"172.16.0.0", "private"},
      {"172.31.255.255", "private"},
      {"172.32.0.0", "public"},
      {"192.168.0.0", "private"},
      {"192.168.255.255", "private"},
      {"192.169.0.0", "public"},
      {"169.254.169.254", "link-local"},
      {"169.254.0.0", "link-local"},
      {"169.255.0.0", "public"},
      {"100.63.255.255", "public"},
      {"100.64.0.0", "shared"},
      {"100.100.100.200", "shared"},
      {"100.127.255.255", "shared"},
      {"100.128.0.0", "public"},
      {"223.255.255.255", "public"},
      {"224.0.0.0", "multicast"},
      {"239.255.255.255", "multicast"},
      {"240.0.0.1", "reserved"},
      {"255.255.255.255", "broadcast"},
      {"203.0.113.5", "public"},
      {"8.8.8.8", "public"},
      // IPv6, and the forms that carry an IPv4 address.
      {"::", "unspecified"},
      {"::1", "loopback"},
      {"::2", "public"},
      {"2001:db8::1", "public"},
      {"fc00::", "private"},
      {"fdff:ffff::1", "private"},
      {"fec0::1", "private"},
      {"fe80::1", "link-local"},
      {"febf::1", "link-local"},
      {"ff02::1", "multicast"},
      {"::ffff:127.0.0.1", "loopback"},
      {"::ffff:10.1.2.3", "private"},
      {"::ffff:8.8.8.8", "public"},
      {"::127.0.0.2", "loopback"},
      {"::169.254.169.254", "link-local"},
      {"64:ff9b::192.168.0.1", "private"},
      {"64:ff9b::8.8.8.8", "public"},
      {"2002:7f00:1::", "loopback"},
      {"2002:808:808::1", "public"},
      // Not literal addresses: spellings the resolver reads, which the client resolves
      // and then judges by what they resolve to.
      {"2130706433", "not an address"},
      {"0x7f000001", "not an address"},
      {"0177.0.0.1", "not an address"},
      {"127.1", "not an address"},
      {"127.0.0.1 ", "not an address"},
      {"[::1]", "not an address"},
      {"", "not an address"},
  };
  for (const Case& c : cases) EXPECT_EQ(class_of(c.address), c.expected) << c.address;
}

TEST(Address, TextRoundTrip) {
  for (const char* text : {"127.0.0.1", "::1", "::ffff:127.0.0.1", "fd00::1:1", "0.0.0.0"}) {
    std::optional<IpAddress> a = parse_ip_literal(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(ip_text(*a), text);
  }
}

TEST(Address, AllowLists) {
  struct Case {
    const char* list;
    const char* address;
    const char* expected;  // "allowed", "refused" or the list's error
  };
  const Case cases[] = {
      {"127.0.0.0/8", "127.9.9.9", "allowed"},
      {"127.0.0.0/8", "128.0.0.1", "refused"},
      {" 127.0.0.0/8 , 10.1.0.0/16 ", "10.1.255.255", "allowed"},
      {"127.0.0.0/8,10.1.0.0/16", "10.2.0.0", "refused"},
      {"127.0.0.0/8", "::ffff:127.0.0.1", "allowed"},  // the IPv4 range covers mapped forms
      {"127.0.0.0/8", "::1", "refused"},               // but IPv6 loopback is not IPv4
      {"::1", "::1", "allowed"},
      {"::1/128", "127.0.0.1", "refused"},
      {"fd00::/8", "fdff::1", "allowed"},
      {"fd00::/8", "fc00::1", "refused"},
      {"10.1.2.3", "10.1.2.3", "allowed"},  // a lone address is a range of one
      {"10.1.2.3", "10.1.2.4", "refused"},
      {"0.0.0.0/0", "192.168.1.1", "allowed"},
      {"", "127.0.0.1", "refused"},
      {"10.0.0.0/33", "", "'10.0.0.0/33' has no prefix length from 0 to 32"},
      {"::/129", "", "'::/129' has no prefix length from 0 to 128"},
      {"10.0.0.0/", "", "'10.0.0.0/' has no prefix length from 0 to 32"},
      {"10.0.0.0/+8", "", "'10.0.0.0/+8' has no prefix length from 0 to 32"},
      {"10.0.0.0/0008", "", "'10.0.0.0/0008' has no prefix length from 0 to 32"},
      {"10.1.2.0/16", "",
       "'10.1.2.0/16' has bits set beyond its prefix (the range would be "
       "10.1.0.0/16)"},
      {"127.0.0.0/8,", "", "'' is not an address range (such as 10.1.0.0/16 or fd00::/8)"},
      {"localhost", "", "'localhost' is not an address range (such as 10.1.0.0/16 or fd00::/8)"},
      {"127.1/8", "", "'127.1/8' is not an address range (such as 10.1.0.0/16 or fd00::/8)"},
      {"a\nb", "", "'a\\u{a}b' is not an address range (such as 10.1.0.0/16 or fd00::/8)"},
  };
  for (const Case& c : cases) {
    Result<NetAllowList> list = parse_allow_list(c.list);
    std::string got;
    if (!list) {
      got = list.error();
    } else {
      std::optional<IpAddress> a = parse_ip_literal(c.address);
      ASSERT_TRUE(a) << c.address;
      got = list->allows(*a) ? "allowed" : "refused";
    }
    EXPECT_EQ(got, c.expected) << c.list << " / " << c.address;
  }
}

TEST(Address, Refusal) {
  const IpAddress loopback = *parse_ip_literal("127.0.0.1");
  Result<void> r = check_address("http://u:pw@x.test/?token=abcdefghij", loopback, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "RASP BLOCKED [Ssrf]: URL 'http://u:***@x.test/?token=***' resolves to 127.0.0.1 "
            "(loopback)");
  EXPECT_TRUE(check_address("http://x.test/", *parse_ip_literal("203.0.113.5"), nullptr));
  Result<NetAllowList> open = parse_allow_list("127.0.0.0/8");
  ASSERT_TRUE(open);
  EXPECT_TRUE(check_address("http://x.test/", loopback, &*open));
}

}  // namespace
}  // namespace vantorel
