// The address check of the HTTP client: literal addresses and ranges, the classes of
// addresses that lead back into this machine or its networks, and the operator's
// allow-list. Judged on bytes, never on text, so that no spelling of an address slips by.
#include "protect/address.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>

#include "protect/engine.hpp"
#include "protect/policy.hpp"

namespace vantorel {

namespace {

// Strips only spaces and tabs from both ends; parse_allow_list uses it on each entry and to treat
// an all-blank list as empty.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Reads the first four bytes as one big-endian value, so bytes 10, 1, 0, 5 give 0x0A010005, the
// form that in_v4 and v4_class compare against.
std::uint32_t v4_value(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

bool in_v4(std::uint32_t a, std::uint32_t base, unsigned prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a & mask) == base;
}

// Whether the first `prefix` bits of two 16-byte addresses agree.
bool same_prefix(const std::uint8_t* a, const std::uint8_t* b, unsigned prefix) {
  // Whole bytes are compared first; the leftover bits go through a mask on the next byte. For
  // prefix 10, byte 0 is compared whole, then byte 1 under mask 0xC0.
  unsigned i = 0;
  for (; prefix >= 8; prefix -= 8, ++i) {
    if (a[i] != b[i]) return false;
  }
  // When the prefix is a whole number of bytes, including 128, this returns before byte i is read,
  // which for 128 would lie past the sixteenth byte.
  if (prefix == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - prefix));
  return (a[i] & mask) == (b[i] & mask);
}

// The IPv4 address an IPv6 address carries, where the network delivers it there:
// ::ffff:a.b.c.d (mapped), ::a.b.c.d (compatible), 64:ff9b::a.b.c.d (NAT64) and
// 2002:AABB:CCDD::/48 (6to4).
std::optional<IpAddress> embedded_v4(const IpAddress& a) {
  // An IPv4 address carries nothing further, so only IPv6 addresses are unpacked.
  if (a.v4) return std::nullopt;
  const std::uint8_t* b = a.bytes.data();
  auto zero = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  // `out` keeps the default v4 flag, so the four copied bytes form an IPv4 address.
  IpAddress out;
  if (zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF) {
    std::copy(b + 12, b + 16, out.bytes.begin());
  } else if (zero(0, 12) && !zero(12, 15)) {  // ::a.b.c.d, but neither :: nor ::1
    std::copy(b + 12, b + 16, out.bytes.begin());
  } else if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zero(4, 12)) {
    std::copy(b + 12, b + 16, out.bytes.begin());
  } else if (b[0] == 0x20 && b[1] == 0x02) {
    std::copy(b + 2, b + 6, out.bytes.begin());
  } else {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string_view> v4_class(std::uint32_t a) {
  if (a == 0xFFFFFFFFu) return "broadcast";
  if (in_v4(a, 0x00000000u, 8)) return "unspecified";
  if (in_v4(a, 0x7F000000u, 8)) return "loopback";
  if (in_v4(a, 0x0A000000u, 8) || in_v4(a, 0xAC100000u, 12) || in_v4(a, 0xC0A80000u, 16)) {
    return "private";
  }
  // 169.254.169.254, the cloud providers' metadata service, lies here.
  if (in_v4(a, 0xA9FE0000u, 16)) return "link-local";
  // Carrier-grade NAT; one provider's metadata service (100.100.100.200) lies here too.
  if (in_v4(a, 0x64400000u, 10)) return "shared";
  if (in_v4(a, 0xE0000000u, 4)) return "multicast";
  if (in_v4(a, 0xF0000000u, 4)) return "reserved";
  return std::nullopt;
}

// Null until install_net_allow runs. The release store and acquire load pair up so that a reader
// sees the list fully built.
std::atomic<const NetAllowList*> g_allowed{nullptr};

}  // namespace

// Only the first four bytes are set; the rest stay zero and v4 stays true.
IpAddress IpAddress::ipv4(std::uint32_t host_order) {
  IpAddress a;
  a.bytes[0] = static_cast<std::uint8_t>(host_order >> 24);
  a.bytes[1] = static_cast<std::uint8_t>(host_order >> 16);
  a.bytes[2] = static_cast<std::uint8_t>(host_order >> 8);
  a.bytes[3] = static_cast<std::uint8_t>(host_order);
  return a;
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  // inet_pton wants a terminated string; anything longer than the longest IPv6 text
  // (45 characters) is no address.
  if (text.empty() || text.size() > 45) return std::nullopt;
  // The copy supplies the terminating null that inet_pton needs.
  const std::string s(text);
  IpAddress a;
  // IPv4 is tried first and fills only the first four bytes. The v4 flag is cleared before the
  // IPv6 attempt, so the returned flag always names the form that parsed.
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a.v4 = false;
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string ip_text(const IpAddress& address) {
  // The buffer is sized for the longest IPv6 text and zero-filled, so the result is empty if
  // nothing is written.
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.v4 ? AF_INET : AF_INET6, address.bytes.data(), buffer, sizeof buffer);
  return buffer;
}

bool AddressRange::contains(const IpAddress& address) const {
  // The families must match, so an IPv4 range never contains an IPv6 address here;
  // NetAllowList::allows handles the embedded forms.
  return address.v4 == base.v4 && same_prefix(address.bytes.data(), base.bytes.data(), prefix);
}

std::string AddressRange::text() const { return ip_text(base) + "/" + std::to_string(prefix); }

Result<AddressRange> parse_address_range(std::string_view text) {
  const std::string shown = "'" + escape_controls(text) + "'";
  const std::size_t slash = text.find('/');
  // Without a slash, `find` gives npos and `substr` keeps the whole text, so the result is a
  // single-address range with the longest prefix.
  std::optional<IpAddress> base = parse_ip_literal(text.substr(0, slash));
  if (!base) {
    return make_error(shown + " is not an address range (such as 10.1.0.0/16 or fd00::/8)");
  }
  const unsigned longest = base->v4 ? 32 : 128;
  unsigned prefix = longest;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    // At most three digits keeps the sum from overflowing. A non-digit only clears `ok`; the value
    // built so far is then thrown away.
    bool ok = !digits.empty() && digits.size() <= 3;
    prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') ok = false;
      prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    if (!ok || prefix > longest) {
      return make_error(shown + " has no prefix length from 0 to " + std::to_string(longest));
    }
  }
  AddressRange range{*base, prefix};
  // Bits beyond the prefix are most likely a typing mistake in the prefix: say so rather
  // than open a range nobody meant.
  IpAddress masked = *base;
  for (unsigned bit = prefix; bit < longest; ++bit) {
    masked.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  if (!(masked == *base)) {
    return make_error(shown + " has bits set beyond its prefix (the range would be " +
                      AddressRange{masked, prefix}.text() + ")");
  }
  return range;
}

bool NetAllowList::allows(const IpAddress& address) const {
  const std::optional<IpAddress> inner = embedded_v4(address);
  for (const AddressRange& range : ranges) {
    if (range.contains(address) || (inner && range.contains(*inner))) return true;
  }
  return false;
}

std::string NetAllowList::text() const {
  std::string out;
  for (const AddressRange& range : ranges) {
    if (!out.empty()) out += ", ";
    out += range.text();
  }
  return out;
}

Result<NetAllowList> parse_allow_list(std::string_view text) {
  NetAllowList list;
  if (trimmed(text).empty()) return list;
  for (;;) {
    const std::size_t comma = text.find(',');
    Result<AddressRange> range = parse_address_range(trimmed(text.substr(0, comma)));
    if (!range) return std::move(range).take_error();
    list.ranges.push_back(*range);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return list;
}

std::optional<std::string_view> restricted_class(const IpAddress& address) {
  if (address.v4) return v4_class(v4_value(address.bytes.data()));
  // Embedded forms are tested before the IPv6 classes, so 2002:0a00:0001:: is reported "private"
  // by way of 10.0.0.1.
  if (std::optional<IpAddress> inner = embedded_v4(address)) {
    return v4_class(v4_value(inner->bytes.data()));
  }
  const std::uint8_t* b = address.bytes.data();
  static constexpr std::array<std::uint8_t, 16> kAny{};
  static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  if (address.bytes == kAny) return "unspecified";
  if (address.bytes == kLoopback) return "loopback";
  // Masking the low bit accepts both 0xFC and 0xFD as the first byte.
  if ((b[0] & 0xFE) == 0xFC) return "private";                     // fc00::/7, unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return "private";     // fec0::/10, site-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return "link-local";  // fe80::/10
  if (b[0] == 0xFF) return "multicast";
  return std::nullopt;
}

Result<void> check_address(std::string_view url, const IpAddress& address,
                           const NetAllowList* allowed) {
  const std::optional<std::string_view> why = restricted_class(address);
  // An unrestricted address passes without consulting the list. A restricted one passes only when
  // a list is given and allows it.
  if (!why || (allowed != nullptr && allowed->allows(address))) return {};
  return make_error("RASP BLOCKED [Ssrf]: URL '" + redact_url(url) + "' resolves to " +
                    ip_text(address) + " (" + std::string(*why) + ")");
}

Result<NetAllowList> net_allow_for_run(const std::vector<AddressRange>& from_policy) {
  NetAllowList list;
  // If the variable is unset, the list holds only the policy ranges; if it fails to parse, the
  // policy ranges are not used at all.
  if (const char* text = std::getenv(kNetAllowVariable); text != nullptr) {
    Result<NetAllowList> parsed = parse_allow_list(text);
    if (!parsed) {
      return make_error(std::string("[X] Invalid ") + kNetAllowVariable + ": " + parsed.error());
    }
    list = std::move(*parsed);
  }
  list.ranges.insert(list.ranges.end(), from_policy.begin(), from_policy.end());
  return list;
}

void install_net_allow(NetAllowList allowed) {
  // The list is copied to the heap and published with a release store.
  g_allowed.store(new NetAllowList(std::move(allowed)), std::memory_order_release);
}

// Null when nothing has been installed, which check_address treats as nothing opened.
const NetAllowList* installed_net_allow() { return g_allowed.load(std::memory_order_acquire); }

}  // namespace vantorel
