// Which addresses the HTTP client may connect to. A URL's spelling says little about where
// a request goes (a name, a decimal or mapped form of 127.0.0.1), so the client judges the
// address it is about to connect to: loopback, private, link-local and the other ranges
// that reach this machine or its network are refused unless whoever runs the program
// allows them (VANTOREL_NET_ALLOW, or the policy file's `net_allow`).
//
// Tests: tests/unit/protect_address_test.cpp; tests/net/net_tls.py; the security fuzzer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vantorel {

// An IPv4 address (the first 4 bytes) or an IPv6 address (all 16), in network order.
struct IpAddress {
  bool v4 = true;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress ipv4(std::uint32_t host_order);
  bool operator==(const IpAddress&) const = default;
};

// A literal address: dotted-quad IPv4 (four decimal parts, nothing else) or IPv6 text
// without brackets. Nothing when the text is neither.
std::optional<IpAddress> parse_ip_literal(std::string_view text);
// "127.0.0.1", "::1", "::ffff:127.0.0.1".
std::string ip_text(const IpAddress& address);

// An address range written as "10.1.0.0/16" or "fd00::/8"; a lone address is a range of
// one ("127.0.0.1" as /32).
struct AddressRange {
  IpAddress base;
  unsigned prefix = 0;

  bool contains(const IpAddress& address) const;
  std::string text() const;
};

Result<AddressRange> parse_address_range(std::string_view text);

// The ranges an operator opened. An IPv4 range also covers the IPv6 forms that carry one
// of its addresses (::ffff:127.0.0.1 is in 127.0.0.0/8).
struct NetAllowList {
  std::vector<AddressRange> ranges;

  bool allows(const IpAddress& address) const;
  // "127.0.0.0/8, 10.1.0.0/16".
  std::string text() const;
};

// A comma-separated list of ranges, blanks around each allowed; an empty text is an
// empty list. The error names the first entry that is no range.
Result<NetAllowList> parse_allow_list(std::string_view text);

// Why a request must not go to `address` unless allowed: "loopback", "private",
// "link-local", "unspecified", "shared", "multicast", "broadcast", "reserved". Nothing for
// an address on the public internet. IPv6 forms that carry an IPv4 address (mapped,
// compatible, NAT64, 6to4) are judged by that address, since that is where they lead.
std::optional<std::string_view> restricted_class(const IpAddress& address);

// The verdict on connecting to `address` for `url` under `allowed` (none: nothing
// opened): the refusal "RASP BLOCKED [Ssrf]: URL '{url}' resolves to {address} ({class})",
// with the URL's secrets masked.
Result<void> check_address(std::string_view url, const IpAddress& address,
                           const NetAllowList* allowed);

// The environment variable with the ranges an operator opens for a run.
inline constexpr const char* kNetAllowVariable = "VANTOREL_NET_ALLOW";

// The list a run starts with: VANTOREL_NET_ALLOW's ranges and then `from_policy`'s. The
// error is the whole line "[X] Invalid VANTOREL_NET_ALLOW: {what}".
Result<NetAllowList> net_allow_for_run(const std::vector<AddressRange>& from_policy);

// The list every later address check of the process consults; installed once before
// the program runs and never changed or freed afterwards.
void install_net_allow(NetAllowList allowed);
const NetAllowList* installed_net_allow();

}  // namespace vantorel
