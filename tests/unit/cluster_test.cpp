// Named actors below the services: which names are accepted, the message encoding that
// other processes (and peers we did not write) read, and the configuration read from the
// environment.
#include "runtime/cluster.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace vantorel {
namespace {

TEST(ClusterNames, OnlyOneSubjectTokenOfAFixedAlphabet) {
  struct Case {
    std::string name;
    bool ok;
  };
  // These cases accept letters, digits, '_' and '-' up to kMaxClusterNameBytes, and refuse the
  // empty name, dots, wildcards, whitespace, NUL, non-ASCII bytes and '/'.
  const Case cases[] = {
      {"orders", true},
      {"Orders_2-b", true},
      {std::string(kMaxClusterNameBytes, 'x'), true},
      {std::string(kMaxClusterNameBytes + 1, 'x'), false},
      {"", false},
      {"a.b", false},  // a second subject token
      {"*", false},    // wildcards
      {">", false},
      {"a b", false},
      {"a\tb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"caf\xc3\xa9", false},
      {"a/b", false},
  };
  for (const Case& c : cases) {
    // The first argument names the operation that is reported in the error text.
    EXPECT_EQ(check_cluster_name("cluster.send", c.name).ok(), c.ok) << c.name;
  }
  // A refused name containing a newline must not split the error message across lines.
  Result<void> refused = check_cluster_name("cluster.send", "a\nb");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().find('\n'), std::string::npos) << "one line: " << refused.error();
  // An accepted name becomes the last token of a fixed subject prefix.
  EXPECT_EQ(cluster_subject("orders"), "vrl.actor.orders");
}

// Turns a Value into a payload for the round-trip cases; every value used there converts.
MessagePayload payload(const Value& v) {
  Result<MessagePayload> p = MessagePayload::from_value(v);
  return std::move(*p);
}

TEST(ClusterWire, EveryValueRoundTrips) {
  // One value of each kind: Vacuum (the default Value), both booleans, zero, a very large negative
  // number, infinity, the empty string, and a string built with an explicit length of 16. That
  // length keeps the NUL and the non-ASCII bytes that follow it.
  const Value values[] = {Value(),
                          Value::boolean(false),
                          Value::boolean(true),
                          Value::number(0),
                          Value::number(-2.5e300),
                          Value::number(std::numeric_limits<double>::infinity()),
                          Value::string(""),
                          Value::string(std::string("nul\0inside \xf0\x9f\x9a\x80", 16))};
  for (const Value& v : values) {
    WireMessage m = wire_from_payload(payload(v));
    // node and sequence are set after the conversion, so the round trip checks them apart from the
    // value.
    m.node = 0x0102030405060708u;
    m.sequence = 42;
    const std::string bytes = encode_wire(m);
    Result<WireMessage> back = decode_wire(bytes);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->node, m.node);
    EXPECT_EQ(back->sequence, 42u);
    std::optional<MessagePayload> p = payload_from_wire(*back);
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->value().kind(), v.kind());
    // Exactly the same number (values_equal's tolerance would hide a lost bit).
    if (v.is_float()) {
      EXPECT_EQ(p->value().as_float(), v.as_float());
    } else {
      EXPECT_TRUE(values_equal(p->value(), v));
    }
  }
  // NaN is checked apart because it never compares equal, even to itself; isnan is the only test
  // that a NaN came back.
  WireMessage nan = wire_from_payload(payload(Value::number(std::nan(""))));
  Result<WireMessage> back = decode_wire(encode_wire(nan));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(std::isnan(back->number));
}

// The layout is fixed: a peer in another language builds these bytes by hand.
TEST(ClusterWire, LayoutIsVersionKindNodeSequenceValue) {
  WireMessage m;
  m.kind = WireMessage::Kind::String;
  m.text = "hi";
  m.node = 1;
  m.sequence = 2;
  // Two header bytes, then node 1 and sequence 2 as eight bytes each with the lowest byte first,
  // then the text with no length prefix: 2 + 8 + 8 + 2 = 20 bytes.
  EXPECT_EQ(encode_wire(m), std::string("\x01\x04\x01\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0hi", 20));
}

TEST(ClusterWire, MalformedBytesAreRefused) {
  // A full 18-byte header: two leading bytes and sixteen bytes for node and sequence.
  const std::string header = std::string("\x01\x03", 2) + std::string(16, '\0');
  const std::string cases[] = {
      "",
      std::string("\x01\x00", 2),                                // shorter than a header
      std::string("\x02\x00", 2) + std::string(16, '\0'),        // unknown version
      std::string("\x01\x09", 2) + std::string(16, '\0'),        // unknown kind
      header,                                                    // a Float without its bytes
      header + std::string(9, '\0'),                             // a Float too long
      std::string("\x01\x00", 2) + std::string(16, '\0') + "x",  // Vacuum with trailing bytes
  };
  for (const std::string& bytes : cases) {
    EXPECT_FALSE(decode_wire(bytes).ok()) << testing::PrintToString(bytes);
  }
  // A Refusal carries no value, so it yields no payload.
  WireMessage refusal;
  refusal.kind = WireMessage::Kind::Refusal;
  EXPECT_FALSE(payload_from_wire(refusal).has_value());
}

TEST(ClusterConfig, ReadFromTheEnvironment) {
  struct Case {
    const char* servers;
    const char* cert;
    const char* key;
    bool ok;
    std::size_t count;
  };
  // An empty server list is accepted with no configuration (count 0). A certificate without a key,
  // a scheme other than nats or tls, a missing or invalid port, credentials in the URL and a
  // trailing comma are all refused.
  const Case cases[] = {
      {"", "", "", true, 0},  // embedded
      {"nats://127.0.0.1:4222", "", "", true, 1},
      {"nats://a:1,nats://b:2,tls://c:4443", "", "", true, 3},
      {"nats://host:4222", "c.pem", "k.pem", true, 1},
      {"nats://host:4222", "c.pem", "", false, 0},  // a certificate without its key
      {"http://host:4222", "", "", false, 0},
      {"nats://host", "", "", false, 0},
      {"nats://host:99999", "", "", false, 0},
      {"nats://host:42x", "", "", false, 0},
      {"nats://u:p@host:4222", "", "", false, 0},
      {"nats://a:1,", "", "", false, 0},
  };
  // Each case overwrites all three variables, so no value is left over from the previous case.
  for (const Case& c : cases) {
    ::setenv("VANTOREL_CLUSTER", c.servers, 1);
    ::setenv("VANTOREL_CLUSTER_CERT", c.cert, 1);
    ::setenv("VANTOREL_CLUSTER_KEY", c.key, 1);
    Result<std::optional<ClusterConfig>> config = cluster_config_from_env();
    EXPECT_EQ(config.ok(), c.ok) << c.servers;
    if (config.ok()) {
      // A count of 0 is expected whenever no configuration is returned.
      EXPECT_EQ(config->has_value() ? (*config)->servers.size() : 0u, c.count) << c.servers;
    } else {
      // Every refusal names the environment variable, so a user can find the setting to change.
      EXPECT_NE(config.error().find("VANTOREL_CLUSTER"), std::string::npos) << config.error();
    }
  }
  ::unsetenv("VANTOREL_CLUSTER");
  ::unsetenv("VANTOREL_CLUSTER_CERT");
  ::unsetenv("VANTOREL_CLUSTER_KEY");
}

}  // namespace
}  // namespace vantorel
