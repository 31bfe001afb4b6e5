// The cluster transport over a NATS server, with the C client libnats. A registered actor
// holds one queue subscription on its name's subject (the queue group is the subject), so
// the server gives each message of a name to one of its actors, in whichever process.
// Requests carry a reply subject under this process's inbox, on which one wildcard
// subscription takes every answer; a server with no subscriber for a request's subject
// answers at once with "no responders", which ends the request without waiting.
//
// The client's threads only decode a message, hand it to the actor's mailbox through the
// runtime's send path (which wakes the actor), or fill a pending answer and end the
// requester's wait through its Waker. Nothing here blocks a worker: publishing only
// buffers (the client's own thread writes), and connecting, at the first cluster service,
// is bounded by kConnectTimeoutMs.
//
// Built without libnats (VRL_WITH_NATS undefined: compiled programs), connecting fails
// with a message saying so and the embedded transport still works.
#include "runtime/cluster.hpp"

#ifdef VRL_WITH_NATS

#include <nats/nats.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unordered_map>

#include "runtime/mailbox.hpp"
#include "support/output.hpp"

namespace vantorel {

namespace {

// How long the first connection may take before a run gives up: long enough for a TLS
// handshake to a distant server, short enough that a wrong address is reported promptly.
constexpr std::int64_t kConnectTimeoutMs = 3000;
// Reconnecting: every 250 ms, without end (a cluster whose servers come back is joined
// again); what is published meanwhile waits in the client's buffer of this size.
constexpr std::int64_t kReconnectWaitMs = 250;
constexpr int kReconnectBufferBytes = 8 * 1024 * 1024;
// Messages (and bytes) a subscription may hold before the client drops them as a slow
// consumer: an actor's mailbox is unbounded, so the client's queue only buffers between
// its socket and the hand-over.
constexpr int kPendingMessages = 1 << 20;
constexpr int kPendingBytes = 256 * 1024 * 1024;

std::string status_text(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  std::string text = natsStatus_GetText(s);
  if (last != nullptr && *last != '\0' && text != last) text += std::string(" (") + last + ")";
  return text;
}

struct Registration;

}  // namespace

struct NatsTransport {
  natsConnection* conn = nullptr;
  std::uint64_t node = 0;  // this process's id in sequence numbers
  std::string inbox;       // "<inbox>.<token>" are this process's reply subjects
  std::atomic<std::uint64_t> next_token{1};
  std::atomic<std::uint64_t> lost{0};

  std::mutex mutex;  // guards everything below
  std::unordered_map<std::uint64_t, std::shared_ptr<PendingReply>> pending;
  std::unordered_map<std::string, std::uint64_t> sent;  // name -> last sequence number
  std::vector<Registration*> registrations;
  natsSubscription* answers = nullptr;  // made at the first request
};

namespace {

// One actor's subscription on one name; freed when the client is done with it.
struct Registration {
  NatsTransport* transport = nullptr;
  SchedulerHandle actor;
  std::string name;
  natsSubscription* sub = nullptr;
  std::mutex mutex;  // guards `last`: the client may deliver on more than one thread
  std::unordered_map<std::uint64_t, std::uint64_t> last;  // sender node -> last sequence
};

void count_gap(Registration& r, const WireMessage& m) {
  std::uint64_t missing = 0;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    std::uint64_t& last = r.last[m.node];
    if (last != 0 && m.sequence > last + 1) missing = m.sequence - last - 1;
    if (m.sequence > last) last = m.sequence;
  }
  if (missing == 0) return;
  r.transport->lost.fetch_add(missing);
  write_diagnostic("[Vantorel] cluster: " + std::to_string(missing) + " message(s) to '" + r.name +
                   "' lost (a gap in a sender's sequence numbers)\n");
}

void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto& r = *static_cast<Registration*>(closure);
  Result<WireMessage> m =
      decode_wire(std::string_view(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)));
  const char* reply = natsMsg_GetReply(msg);
  std::optional<MessagePayload> value;
  if (m) value = payload_from_wire(*m);
  if (!value) {
    write_diagnostic("[Vantorel] cluster: a message to '" + r.name +
                     "' was dropped: " + (m ? std::string("not a value") : m.error()) + "\n");
    natsMsg_Destroy(msg);
    return;
  }
  if (m->node != 0) count_gap(r, *m);
  auto d = std::make_unique<ClusterDelivery>();
  d->name = r.name;
  d->value = std::move(*value);
  d->remote = true;
  if (reply != nullptr && *reply != '\0') d->reply = ReplyRoute{nullptr, reply};
  natsMsg_Destroy(msg);
  MessagePayload message = cluster_delivery_message(std::move(d));
  // An actor that ended meanwhile loses the message (at most once).
  r.actor.deliver(r.actor.pid, message);
}

void on_complete(void* closure) { delete static_cast<Registration*>(closure); }

void on_answer(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto& t = *static_cast<NatsTransport*>(closure);
  const std::string subject = natsMsg_GetSubject(msg);
  const std::size_t dot = subject.rfind('.');
  std::uint64_t token = 0;
  for (std::size_t i = dot + 1; i < subject.size(); ++i) {
    const char c = subject[i];
    if (c < '0' || c > '9') {
      token = 0;
      break;
    }
    token = token * 10 + static_cast<std::uint64_t>(c - '0');
  }
  std::shared_ptr<PendingReply> p;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.pending.find(token);
    if (it != t.pending.end()) {
      p = std::move(it->second);
      t.pending.erase(it);
    }
  }
  if (p) {
    if (natsMsg_IsNoResponders(msg)) {
      p->refuse("no actor is registered as '" + p->name + "'");
    } else {
      Result<WireMessage> m =
          decode_wire(std::string_view(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)));
      std::optional<MessagePayload> value;
      if (m) value = payload_from_wire(*m);
      if (value) {
        p->answer(std::move(*value), true);
      } else if (m && m->kind == WireMessage::Kind::Refusal) {
        p->refuse("the receiver refused the request: " + m->text);
      } else {
        p->refuse("the answer was not a value: " + (m ? std::string("refusal") : m.error()));
      }
    }
  }
  natsMsg_Destroy(msg);
}

// The server refuses what a node's permissions do not allow (a publish on a name the
// program never declared) after the fact, on the connection: said on standard error.
void on_error(natsConnection* nc, natsSubscription*, natsStatus s, void*) {
  const char* text = nullptr;
  natsConnection_GetLastError(nc, &text);
  write_diagnostic("[Vantorel] cluster: " +
                   std::string(text != nullptr && *text != '\0' ? text : natsStatus_GetText(s)) +
                   "\n");
}

void on_disconnected(natsConnection*, void*) {
  write_diagnostic("[Vantorel] cluster: disconnected from the server, reconnecting\n");
}

void on_reconnected(natsConnection* nc, void*) {
  char url[256] = {};
  natsConnection_GetConnectedUrl(nc, url, sizeof url);
  write_diagnostic("[Vantorel] cluster: reconnected to " + std::string(url) + "\n");
}

// What was published last (an answer, a message sent just before the program ends) is
// still in the client's buffer when the process exits: written out first, for a bounded
// time.
NatsTransport* g_connected = nullptr;
void flush_at_exit() {
  if (g_connected != nullptr) natsConnection_FlushTimeout(g_connected->conn, kConnectTimeoutMs);
}

std::uint64_t random_node_id() {
  std::random_device rd;
  std::uint64_t id =
      (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ static_cast<std::uint64_t>(::getpid());
  return id == 0 ? 1 : id;
}

}  // namespace

Result<NatsTransport*> nats_connect(const ClusterConfig& config) {
  natsOptions* opts = nullptr;
  auto fail = [&](const std::string& what, natsStatus s) -> Result<NatsTransport*> {
    if (opts != nullptr) natsOptions_Destroy(opts);
    return make_error("cluster: " + what + ": " + status_text(s));
  };
  natsStatus s = natsOptions_Create(&opts);
  if (s != NATS_OK) return fail("cannot set up the client", s);
  std::vector<const char*> servers;
  for (const std::string& url : config.servers) servers.push_back(url.c_str());
  s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, kConnectTimeoutMs);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, kReconnectWaitMs);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(opts, kReconnectBufferBytes);
  if (s == NATS_OK) s = natsOptions_SetMaxPendingMsgs(opts, kPendingMessages);
  if (s == NATS_OK) s = natsOptions_SetName(opts, "vantorel");
  // A publish is written at once rather than left to the client's flusher thread, which
  // batches for about a millisecond: measured, that millisecond per hop was most of a
  // request's round trip on loopback.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, &on_error, nullptr);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, &on_disconnected, nullptr);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, &on_reconnected, nullptr);
  if (s == NATS_OK) {
    s = natsOptions_SetCustomInboxPrefix(opts, std::string(kClusterInboxPrefix).c_str());
  }
  if (s != NATS_OK) return fail("cannot set up the client", s);
  const bool tls = !config.ca_file.empty() || !config.cert_file.empty() ||
                   config.servers.front().rfind("tls://", 0) == 0;
  if (tls) {
    s = natsOptions_SetSecure(opts, true);
    if (s != NATS_OK) return fail("cannot use TLS", s);
  }
  if (!config.ca_file.empty()) {
    s = natsOptions_LoadCATrustedCertificates(opts, config.ca_file.c_str());
    if (s != NATS_OK) return fail("VANTOREL_CLUSTER_CA '" + config.ca_file + "'", s);
  }
  if (!config.cert_file.empty()) {
    s = natsOptions_LoadCertificatesChain(opts, config.cert_file.c_str(), config.key_file.c_str());
    if (s != NATS_OK) {
      return fail("VANTOREL_CLUSTER_CERT/KEY '" + config.cert_file + "'", s);
    }
  }
  if (!config.creds_file.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(opts, config.creds_file.c_str(), nullptr);
    if (s != NATS_OK) return fail("VANTOREL_CLUSTER_CREDS '" + config.creds_file + "'", s);
  }
  if (!config.user.empty()) {
    s = natsOptions_SetUserInfo(opts, config.user.c_str(), config.password.c_str());
    if (s != NATS_OK) return fail("VANTOREL_CLUSTER_USER", s);
  }
  if (!config.token.empty()) {
    s = natsOptions_SetToken(opts, config.token.c_str());
    if (s != NATS_OK) return fail("VANTOREL_CLUSTER_TOKEN", s);
  }
  auto t = std::make_unique<NatsTransport>();
  t->node = random_node_id();
  s = natsConnection_Connect(&t->conn, opts);
  natsOptions_Destroy(opts);
  opts = nullptr;
  std::string list;
  for (const std::string& url : config.servers) list += (list.empty() ? "" : ",") + url;
  if (s != NATS_OK) return fail("cannot connect to " + list, s);
  natsInbox* inbox = nullptr;
  s = natsInbox_Create(&inbox);
  if (s != NATS_OK) return fail("cannot make an inbox", s);
  // The client's own inbox names start with _INBOX; ours with the cluster's prefix.
  t->inbox = std::string(kClusterInboxPrefix) + "." + std::string(inbox).substr(7);
  natsInbox_Destroy(inbox);
  // The server has the connection (and its credentials) accepted before the run goes on.
  s = natsConnection_FlushTimeout(t->conn, kConnectTimeoutMs);
  if (s != NATS_OK) return fail("cannot reach " + list, s);
  g_connected = t.get();
  std::atexit(&flush_at_exit);
  return t.release();
}

Result<void> nats_subscribe(NatsTransport& t, const SchedulerHandle& actor,
                            const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    for (Registration* r : t.registrations) {
      if (r->actor.mailbox == actor.mailbox && r->name == name) return {};
    }
  }
  auto r = std::make_unique<Registration>();
  r->transport = &t;
  r->actor = actor;
  r->name = name;
  const std::string subject = cluster_subject(name);
  natsStatus s = natsConnection_QueueSubscribe(&r->sub, t.conn, subject.c_str(), subject.c_str(),
                                               &on_message, r.get());
  if (s == NATS_OK) s = natsSubscription_SetPendingLimits(r->sub, kPendingMessages, kPendingBytes);
  if (s == NATS_OK) s = natsSubscription_SetOnCompleteCB(r->sub, &on_complete, r.get());
  if (s != NATS_OK) {
    if (r->sub != nullptr) natsSubscription_Destroy(r->sub);
    return make_error("cluster.register: cannot subscribe to '" + name + "': " + status_text(s));
  }
  {
    // Reachable from other processes from now on: never taken for a deadlock.
    std::lock_guard<std::mutex> lock(actor.mailbox->mutex);
    actor.mailbox->outside_reachable = true;
  }
  std::lock_guard<std::mutex> lock(t.mutex);
  t.registrations.push_back(r.release());
  return {};
}

Result<void> nats_send(NatsTransport& t, const std::string& name, const MessagePayload& value,
                       const std::shared_ptr<PendingReply>& pending) {
  WireMessage m = wire_from_payload(value);
  m.node = t.node;
  std::uint64_t token = 0;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    if (pending && t.answers == nullptr) {
      // Answers are subscribed to at the first request, so that a node that never asks
      // needs no permission for them. The subscription goes out before the request on the
      // same connection, so the server knows it when the answer comes.
      const std::string wildcard = t.inbox + ".*";
      natsStatus s = natsConnection_Subscribe(&t.answers, t.conn, wildcard.c_str(), &on_answer, &t);
      if (s == NATS_OK) {
        s = natsSubscription_SetPendingLimits(t.answers, kPendingMessages, kPendingBytes);
      }
      if (s != NATS_OK) {
        if (t.answers != nullptr) natsSubscription_Destroy(t.answers);
        t.answers = nullptr;
        return make_error("cluster.request: cannot subscribe to answers: " + status_text(s));
      }
    }
    m.sequence = ++t.sent[name];
    if (pending) {
      token = t.next_token.fetch_add(1);
      pending->token = token;
      pending->name = name;
      t.pending.emplace(token, pending);
    }
  }
  const std::string bytes = encode_wire(m);
  const std::string subject = cluster_subject(name);
  natsStatus s = NATS_OK;
  if (pending) {
    const std::string reply = t.inbox + "." + std::to_string(token);
    s = natsConnection_PublishRequest(t.conn, subject.c_str(), reply.c_str(), bytes.data(),
                                      static_cast<int>(bytes.size()));
  } else {
    s = natsConnection_Publish(t.conn, subject.c_str(), bytes.data(),
                               static_cast<int>(bytes.size()));
  }
  if (s != NATS_OK) {
    if (pending) nats_forget(t, token);
    return make_error(std::string(pending ? "cluster.request" : "cluster.send") +
                      ": cannot publish to '" + name + "': " + status_text(s));
  }
  return {};
}

void nats_forget(NatsTransport& t, std::uint64_t token) {
  std::lock_guard<std::mutex> lock(t.mutex);
  t.pending.erase(token);
}

Result<void> nats_reply(NatsTransport& t, const std::string& subject, const WireMessage& m) {
  WireMessage out = m;
  out.node = t.node;
  const std::string bytes = encode_wire(out);
  natsStatus s =
      natsConnection_Publish(t.conn, subject.c_str(), bytes.data(), static_cast<int>(bytes.size()));
  if (s != NATS_OK)
    return make_error("cluster.reply: cannot publish the answer: " + status_text(s));
  return {};
}

void nats_actor_ended(NatsTransport& t, const SchedulerHandle& actor) {
  std::vector<Registration*> gone;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    std::erase_if(t.registrations, [&](Registration* r) {
      if (r->actor.mailbox != actor.mailbox) return false;
      gone.push_back(r);
      return true;
    });
  }
  // The client frees each registration (on_complete, on its own thread) once no callback
  // can use it, which may be as soon as the unsubscribe: the subscription is taken first.
  for (Registration* r : gone) {
    natsSubscription* sub = r->sub;
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }
}

std::uint64_t nats_lost(const NatsTransport& t) { return t.lost.load(); }

}  // namespace vantorel

#else  // built without the NATS client

namespace vantorel {

struct NatsTransport {};

Result<NatsTransport*> nats_connect(const ClusterConfig&) {
  return make_error(
      "cluster: this executable was built without the NATS client, so it runs named actors "
      "within one process only; unset VANTOREL_CLUSTER, or run the program with `vantorel "
      "launch`");
}
Result<void> nats_subscribe(NatsTransport&, const SchedulerHandle&, const std::string&) {
  return {};
}
Result<void> nats_send(NatsTransport&, const std::string&, const MessagePayload&,
                       const std::shared_ptr<PendingReply>&) {
  return {};
}
void nats_forget(NatsTransport&, std::uint64_t) {}
Result<void> nats_reply(NatsTransport&, const std::string&, const WireMessage&) { return {}; }
void nats_actor_ended(NatsTransport&, const SchedulerHandle&) {}
std::uint64_t nats_lost(const NatsTransport&) { return 0; }

}  // namespace vantorel

#endif
