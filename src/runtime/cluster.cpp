// Named actors in this process, the message encoding shared with the NATS transport, and
// the reading of the cluster configuration. Embedded (nothing configured), a name's
// messages go round robin to the actors registered under it here, through the same
// enqueue-and-wake path as `send`; configured, every message goes through the server,
// which shares a name's messages among its subscribers in every process.
#include "runtime/cluster.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vantorel {

// Checks happen in order (empty, then length, then each byte), so a name that is both too long and
// holds a space reports the length. Only ASCII letters, digits, '_' and '-' pass; "a b" fails on
// the space.
Result<void> check_cluster_name(std::string_view service, std::string_view name) {
  auto bad = [&](const std::string& why) {
    // The name shown in the error is cut to the byte limit and its control bytes (below 0x20, and
    // 0x7f) become '?', so the message stays bounded and printable.
    std::string shown(name.substr(0, kMaxClusterNameBytes));
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return make_error(std::string(service) + ": invalid name '" + shown + "': " + why);
  };
  if (name.empty()) return bad("a name is not empty");
  if (name.size() > kMaxClusterNameBytes) {
    return bad("a name has at most " + std::to_string(kMaxClusterNameBytes) + " bytes");
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return bad("only letters, digits, '_' and '-' may appear in a name");
  }
  return {};
}

// Adds no checking; callers are expected to pass a name already accepted by check_cluster_name.
std::string cluster_subject(std::string_view name) {
  std::string s(kClusterSubjectPrefix);
  s += name;
  return s;
}

// Only the first answer or refusal takes effect; any later call finds the state no longer Waiting
// and returns false. The waker is copied under the lock and woken after it is released, so the
// wake runs without holding the mutex.
bool PendingReply::answer(MessagePayload v, bool from_outside) {
  Waker w;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (state != State::Waiting) return false;
    state = State::Answered;
    value = std::move(v);
    remote = from_outside;
    w = waker;
  }
  w.wake();
  return true;
}

bool PendingReply::refuse(std::string why) {
  Waker w;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (state != State::Waiting) return false;
    state = State::Refused;
    error = std::move(why);
    w = waker;
  }
  w.wake();
  return true;
}

// Ownership of the delivery moves into the handover; the deleter casts back to ClusterDelivery so
// an undelivered message still destroys it as the right type.
MessagePayload cluster_delivery_message(std::unique_ptr<ClusterDelivery> delivery) {
  auto handover = std::make_unique<Handover>();
  handover->kind = Handover::Kind::ClusterMessage;
  handover->thing = std::unique_ptr<void, void (*)(void*)>(
      delivery.release(), [](void* p) { delete static_cast<ClusterDelivery*>(p); });
  return MessagePayload::handover(std::move(handover));
}

// The wire format.

namespace {

// Little-endian, low byte first: 0x0102 is written as 02 01 followed by six zero bytes.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads the first 8 bytes of `in`, with in[7] as the most significant; callers must pass at least
// 8 bytes.
std::uint64_t get_u64(std::string_view in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

}  // namespace

// Layout: a version byte, a kind byte, node and sequence as 8-byte little-endian integers, then
// the body: 8 bytes for Float, the raw text for String and Refusal, nothing for the other kinds.
std::string encode_wire(const WireMessage& m) {
  std::string out;
  out.reserve(kWireHeaderBytes + 8 + m.text.size());
  out.push_back(static_cast<char>(kWireVersion));
  out.push_back(static_cast<char>(m.kind));
  put_u64(out, m.node);
  put_u64(out, m.sequence);
  switch (m.kind) {
    case WireMessage::Kind::Float: {
      std::uint64_t bits = 0;
      // Copies the double's bit pattern, so the number comes back bit for bit on decode.
      std::memcpy(&bits, &m.number, sizeof bits);
      put_u64(out, bits);
      break;
    }
    case WireMessage::Kind::String:
    case WireMessage::Kind::Refusal: out += m.text; break;
    case WireMessage::Kind::Vacuum:
    case WireMessage::Kind::False:
    case WireMessage::Kind::True: break;
  }
  return out;
}

// Decoding mirrors encode_wire: node is read at offset 2 and sequence at offset 10, and the body
// starts after the header. A Float body must be exactly 8 bytes, the empty kinds allow no trailing
// bytes, and String or Refusal take whatever remains, including nothing.
Result<WireMessage> decode_wire(std::string_view bytes) {
  if (bytes.size() < kWireHeaderBytes) return make_error("message too short");
  if (static_cast<std::uint8_t>(bytes[0]) != kWireVersion) {
    return make_error("unknown message version " +
                      std::to_string(static_cast<unsigned char>(bytes[0])));
  }
  WireMessage m;
  const auto kind = static_cast<std::uint8_t>(bytes[1]);
  // Rejects any kind byte numerically above Refusal, so this check assumes Refusal is the highest
  // Kind value.
  if (kind > static_cast<std::uint8_t>(WireMessage::Kind::Refusal)) {
    return make_error("unknown value kind " + std::to_string(kind));
  }
  m.kind = static_cast<WireMessage::Kind>(kind);
  m.node = get_u64(bytes.substr(2));
  m.sequence = get_u64(bytes.substr(10));
  std::string_view rest = bytes.substr(kWireHeaderBytes);
  switch (m.kind) {
    case WireMessage::Kind::Float: {
      if (rest.size() != 8) return make_error("a number takes 8 bytes");
      const std::uint64_t bits = get_u64(rest);
      std::memcpy(&m.number, &bits, sizeof bits);
      break;
    }
    case WireMessage::Kind::String:
    case WireMessage::Kind::Refusal: m.text.assign(rest); break;
    case WireMessage::Kind::Vacuum:
    case WireMessage::Kind::False:
    case WireMessage::Kind::True:
      if (!rest.empty()) return make_error("trailing bytes");
      break;
  }
  return m;
}

// Only floats, strings and booleans are mapped; any other value leaves m.kind at WireMessage's
// default.
WireMessage wire_from_payload(const MessagePayload& payload) {
  WireMessage m;
  const Value& v = payload.value();
  if (v.is_float()) {
    m.kind = WireMessage::Kind::Float;
    m.number = v.as_float();
  } else if (v.is_string()) {
    m.kind = WireMessage::Kind::String;
    m.text.assign(v.as_string());
  } else if (v.is_boolean()) {
    m.kind = v.as_bool() ? WireMessage::Kind::True : WireMessage::Kind::False;
  }
  return m;
}

// A Refusal carries no value and yields nullopt, as does any value that MessagePayload::from_value
// rejects. Vacuum leaves `v` default-constructed.
std::optional<MessagePayload> payload_from_wire(const WireMessage& m) {
  Value v;
  switch (m.kind) {
    case WireMessage::Kind::Vacuum: break;
    case WireMessage::Kind::False: v = Value::boolean(false); break;
    case WireMessage::Kind::True: v = Value::boolean(true); break;
    case WireMessage::Kind::Float: v = Value::number(m.number); break;
    case WireMessage::Kind::String: v = Value::string(m.text); break;
    case WireMessage::Kind::Refusal: return std::nullopt;
  }
  Result<MessagePayload> p = MessagePayload::from_value(v);
  if (!p) return std::nullopt;
  return std::move(*p);
}

// The configuration.

namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

Result<std::optional<ClusterConfig>> cluster_config_from_env() {
  const std::string list = env_text("VANTOREL_CLUSTER");
  if (list.empty()) return std::optional<ClusterConfig>();
  ClusterConfig config;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string url = list.substr(start, comma - start);
    const bool tls = url.rfind("tls://", 0) == 0;
    if (url.rfind("nats://", 0) != 0 && !tls) {
      return make_error("VANTOREL_CLUSTER: '" + url +
                        "' is not a server address (nats://host:port or tls://host:port)");
    }
    const std::string rest = url.substr(tls ? 6 : 7);
    // The last colon splits host from port. A colon at index 0 means an empty host and is
    // rejected.
    const std::size_t colon = rest.rfind(':');
    const std::string port = colon == std::string::npos ? "" : rest.substr(colon + 1);
    // The length and all-digits tests come before stoul, so short-circuiting ensures stoul only
    // sees up to five digits and cannot throw.
    const bool port_ok =
        !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        std::stoul(port) >= 1 && std::stoul(port) <= 65535;
    if (colon == 0 || colon == std::string::npos || !port_ok ||
        rest.find_first_of("/?#@ ") != std::string::npos) {
      return make_error("VANTOREL_CLUSTER: '" + url + "' is not of the form nats://host:port");
    }
    config.servers.push_back(std::move(url));
    start = comma + 1;
  }
  // These settings are read whatever the scheme. A client certificate needs both its cert and key
  // files, and a password needs a user.
  config.ca_file = env_text("VANTOREL_CLUSTER_CA");
  config.cert_file = env_text("VANTOREL_CLUSTER_CERT");
  config.key_file = env_text("VANTOREL_CLUSTER_KEY");
  config.creds_file = env_text("VANTOREL_CLUSTER_CREDS");
  config.user = env_text("VANTOREL_CLUSTER_USER");
  config.password = env_text("VANTOREL_CLUSTER_PASSWORD");
  config.token = env_text("VANTOREL_CLUSTER_TOKEN");
  if (config.cert_file.empty() != config.key_file.empty()) {
    return make_error(
        "VANTOREL_CLUSTER_CERT and VANTOREL_CLUSTER_KEY: a client certificate needs both");
  }
  if (!config.password.empty() && config.user.empty()) {
    return make_error("VANTOREL_CLUSTER_PASSWORD: a password needs VANTOREL_CLUSTER_USER");
  }
  return std::optional<ClusterConfig>(std::move(config));
}

// The node.

ClusterNode& ClusterNode::instance() {
  // Never destroyed: the transport's threads may still deliver while the process exits.
  static ClusterNode* node = new ClusterNode();
  return *node;
}

// Runs the setup once per process; every later call returns the same cached result, so a bad
// configuration or a failed connect stays failed. Without configuration nats_ stays null and the
// node works embedded.
Result<void> ClusterNode::ready() {
  std::call_once(once_, [this] {
    Result<std::optional<ClusterConfig>> config = cluster_config_from_env();
    if (!config) {
      ready_ = std::move(config).take_error();
      return;
    }
    if (!*config) return;
    Result<NatsTransport*> t = nats_connect(**config);
    if (!t) {
      ready_ = std::move(t).take_error();
      return;
    }
    nats_.store(*t);
  });
  return ready_;
}

// With a transport, registration goes to the server. Embedded, it creates the name's entry on
// first use, and registering the same mailbox twice under one name does nothing.
Result<void> ClusterNode::register_actor(const SchedulerHandle& actor, const std::string& name) {
  if (NatsTransport* t = nats_.load()) return nats_subscribe(*t, actor, name);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it =
      std::find_if(names_.begin(), names_.end(), [&](const Name& n) { return n.name == name; });
  if (it == names_.end()) {
    names_.push_back(Name{name, {}, 0});
    it = names_.end() - 1;
  }
  for (const Member& m : it->members) {
    if (m.handle.mailbox == actor.mailbox) return {};
  }
  it->members.push_back(Member{actor.pid, actor});
  return {};
}

// Round robin: `next` grows on every pick and is taken modulo the current member count. With 3
// members, picks 0,1,2,3 choose 0,1,2,0; removing a member shifts later choices.
std::optional<ClusterNode::Member> ClusterNode::pick(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it =
      std::find_if(names_.begin(), names_.end(), [&](const Name& n) { return n.name == name; });
  if (it == names_.end() || it->members.empty()) return std::nullopt;
  const std::size_t i = it->next++ % it->members.size();
  return it->members[i];
}

// Each refused attempt removes that member through actor_ended, so the loop ends once a delivery
// is accepted or no member is left.
bool ClusterNode::deliver_embedded(const std::string& name,
                                   std::unique_ptr<ClusterDelivery> delivery) {
  // A member that has ended without being dropped yet refuses the message: try the next
  // one, at most once round.
  for (;;) {
    std::optional<Member> m = pick(name);
    if (!m) return false;
    MessagePayload message = cluster_delivery_message(std::move(delivery));
    if (m->handle.deliver(m->pid, message)) return true;
    actor_ended(m->handle);
    // Recovers the delivery from the refused message so the next member gets the same delivery,
    // reply route included.
    std::unique_ptr<Handover> back = std::move(message).take_handover();
    delivery.reset(static_cast<ClusterDelivery*>(back->thing.release()));
  }
}

// An embedded send to a name with no member drops the message and still returns success; request,
// by contrast, reports an error.
Result<void> ClusterNode::send(const std::string& name, MessagePayload value) {
  if (NatsTransport* t = nats_.load()) return nats_send(*t, name, value, nullptr);
  auto d = std::make_unique<ClusterDelivery>();
  d->name = name;
  d->value = std::move(value);
  deliver_embedded(name, std::move(d));
  return {};
}

Result<void> ClusterNode::request(const std::string& name, MessagePayload value,
                                  const std::shared_ptr<PendingReply>& pending) {
  if (NatsTransport* t = nats_.load()) return nats_send(*t, name, value, pending);
  auto d = std::make_unique<ClusterDelivery>();
  d->name = name;
  d->value = std::move(value);
  d->reply = ReplyRoute{pending, {}};
  // The pending reply learns its name before delivery, while the caller still holds it.
  pending->name = name;
  if (!deliver_embedded(name, std::move(d))) {
    return make_error("cluster.request: no actor is registered as '" + name + "'");
  }
  return {};
}

// A local route answers in this process, and a repeated answer is ignored quietly. A remote route
// with no transport does nothing and returns success.
Result<void> ClusterNode::reply(const ReplyRoute& route, MessagePayload value) {
  if (route.local) {
    route.local->answer(std::move(value), false);
    return {};
  }
  NatsTransport* t = nats_.load();
  if (t == nullptr) return {};
  return nats_reply(*t, route.subject, wire_from_payload(value));
}

// A remote refusal is sent as a Refusal wire message, and any failure to send it is discarded.
void ClusterNode::refuse(const ReplyRoute& route, const std::string& why) {
  if (route.local) {
    route.local->refuse(why);
    return;
  }
  NatsTransport* t = nats_.load();
  if (t == nullptr) return;
  WireMessage m;
  m.kind = WireMessage::Kind::Refusal;
  m.text = why;
  (void)nats_reply(*t, route.subject, m);
}

// Removes the actor, matched by mailbox, from every name, then drops names left without members,
// so pick never sees an emptied entry.
void ClusterNode::actor_ended(const SchedulerHandle& actor) {
  if (NatsTransport* t = nats_.load()) {
    nats_actor_ended(*t, actor);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (Name& n : names_) {
    std::erase_if(n.members, [&](const Member& m) { return m.handle.mailbox == actor.mailbox; });
  }
  std::erase_if(names_, [](const Name& n) { return n.members.empty(); });
}

// Only has an effect with a transport and a nonzero token.
void ClusterNode::forget(const PendingReply& pending) {
  NatsTransport* t = nats_.load();
  if (t != nullptr && pending.token != 0) nats_forget(*t, pending.token);
}

// Embedded mode always reports zero.
std::uint64_t ClusterNode::lost() const {
  NatsTransport* t = nats_.load();
  return t == nullptr ? 0 : nats_lost(*t);
}

}  // namespace vantorel
