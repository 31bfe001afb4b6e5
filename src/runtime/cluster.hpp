// Named actors: the process's table of names, and the transport that carries a name's
// messages. With nothing configured the transport is this process (a name reaches the
// actors registered under it here); with VANTOREL_CLUSTER it is a NATS server, and a name
// reaches its actors in every process connected to it.
//
// Tests: tests/programs/cluster/ (embedded), tests/cluster/ (NATS peers),
// tests/unit/cluster_test.cpp (names, the message encoding).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "vm/scheduler_handle.hpp"
#include "vm/waiting.hpp"

namespace vantorel {

// A name is at most this long: a subject a server accepts with room to spare, and short
// enough that error messages quoting it stay one readable line.
inline constexpr std::size_t kMaxClusterNameBytes = 128;
// Every name lives under this subject prefix, so a program's subjects never meet the
// server's own (`$SYS`, `_INBOX`) or another application's.
inline constexpr std::string_view kClusterSubjectPrefix = "vrl.actor.";
// Answers to requests come back under this prefix (then the node's own token), so that a
// server's permissions can allow them without opening the server's default inboxes.
inline constexpr std::string_view kClusterInboxPrefix = "vrl.inbox";

// Letters, digits, `_` and `-`, 1 to kMaxClusterNameBytes bytes: no `.`, `*`, `>` or white
// space, so a name is always exactly one subject token and can never widen into a
// wildcard or reach another subject.
Result<void> check_cluster_name(std::string_view service, std::string_view name);
std::string cluster_subject(std::string_view name);

// The answer to one request, filled by whoever replies (an actor of this process or the
// transport's thread) and read by the requester once its wait is over.
struct PendingReply {
  enum class State : std::uint8_t { Waiting, Answered, Refused };
  std::mutex mutex;  // guards everything below
  State state = State::Waiting;
  MessagePayload value;  // Answered
  bool remote = false;   // the answer came from another process: outside text
  std::string error;     // Refused: why (no one registered, refused by the receiver)
  Waker waker;
  std::string name;         // the name asked (set before the request is sent)
  std::uint64_t token = 0;  // its reply subject's token on a server
  // Fills the answer and ends the requester's wait; false when it was answered before.
  bool answer(MessagePayload v, bool from_outside);
  bool refuse(std::string why);
};

// Where the answer to a request goes.
struct ReplyRoute {
  std::shared_ptr<PendingReply> local;  // a requester in this process (embedded)
  std::string subject;                  // a reply subject on the server
};

// One message of a name on its way into an actor's mailbox, as a handover: the receiving
// actor's services unpack it (taint, checks, the reply route for `cluster.reply`).
struct ClusterDelivery {
  std::string name;
  MessagePayload value;
  bool remote = false;  // from another process: outside text
  std::optional<ReplyRoute> reply;
};
MessagePayload cluster_delivery_message(std::unique_ptr<ClusterDelivery> delivery);

// The byte form of a message on the wire: version, kind, the sender's node id and its
// sequence number for the pair (sender, name), then the value. Strings are UTF-8 as they
// are; a Float is its 8 bytes, little-endian.
struct WireMessage {
  enum class Kind : std::uint8_t {
    Vacuum = 0,
    False = 1,
    True = 2,
    Float = 3,
    String = 4,
    Refusal = 5
  };
  Kind kind = Kind::Vacuum;
  double number = 0;
  std::string text;  // String, Refusal
  std::uint64_t node = 0;
  std::uint64_t sequence = 0;
};
inline constexpr std::uint8_t kWireVersion = 1;
inline constexpr std::size_t kWireHeaderBytes = 18;
std::string encode_wire(const WireMessage& m);
Result<WireMessage> decode_wire(std::string_view bytes);
// A value as a wire message, and back (a Refusal gives nothing).
WireMessage wire_from_payload(const MessagePayload& value);
std::optional<MessagePayload> payload_from_wire(const WireMessage& m);

// What the NATS transport is told to connect with, from the environment.
struct ClusterConfig {
  std::vector<std::string> servers;  // nats://host:port, in order
  std::string ca_file, cert_file, key_file;
  std::string creds_file;  // a NATS credentials file (JWT and seed)
  std::string user, password, token;
};
// Reads VANTOREL_CLUSTER and its companions; nothing set: no configuration (embedded).
// A malformed value is an error naming the variable.
Result<std::optional<ClusterConfig>> cluster_config_from_env();

struct NatsTransport;  // runtime/cluster_nats.cpp

// The process's names. Made on first use of a cluster service; configured then, once.
class ClusterNode {
 public:
  static ClusterNode& instance();

  // Ready for use: the configuration read and, for NATS, connected. The first call does
  // the work (bounded in time); the result is kept for every later one.
  Result<void> ready();
  bool remote() const { return nats_.load() != nullptr; }

  // `actor` receives what is sent to `name` from now on (again: nothing changes).
  Result<void> register_actor(const SchedulerHandle& actor, const std::string& name);
  // At most once: no one registered, or a receiver gone, loses the message silently.
  Result<void> send(const std::string& name, MessagePayload value);
  // Sends a request whose answer `pending` receives; fails at once when no one is
  // registered (embedded; a server tells the same through `pending`).
  Result<void> request(const std::string& name, MessagePayload value,
                       const std::shared_ptr<PendingReply>& pending);
  Result<void> reply(const ReplyRoute& route, MessagePayload value);
  // A request that a receiver refused to take (its text failed the checks).
  void refuse(const ReplyRoute& route, const std::string& why);
  // The request's wait is over (answered or timed out): a late answer finds nothing.
  void forget(const PendingReply& pending);
  // Drops the actor's registrations.
  void actor_ended(const SchedulerHandle& actor);
  // Messages detected as lost (gaps in a sender's sequence numbers).
  std::uint64_t lost() const;

 private:
  ClusterNode() = default;
  struct Member {
    std::uint64_t pid;
    SchedulerHandle handle;
  };
  struct Name {
    std::string name;
    std::vector<Member> members;
    std::size_t next = 0;  // round robin
  };
  // One member of `name`, round robin; nullopt when none is registered.
  std::optional<Member> pick(const std::string& name);
  bool deliver_embedded(const std::string& name, std::unique_ptr<ClusterDelivery> delivery);

  std::once_flag once_;
  Result<void> ready_;
  // Set once by ready(); read by services on any thread. Lives until the process ends.
  std::atomic<NatsTransport*> nats_{nullptr};
  std::mutex mutex_;  // guards names_
  std::vector<Name> names_;
};

// The transport over a NATS server (runtime/cluster_nats.cpp). Built without the client
// library, connect fails with a message saying so.
Result<NatsTransport*> nats_connect(const ClusterConfig& config);
Result<void> nats_subscribe(NatsTransport& t, const SchedulerHandle& actor,
                            const std::string& name);
Result<void> nats_send(NatsTransport& t, const std::string& name, const MessagePayload& value,
                       const std::shared_ptr<PendingReply>& pending);
Result<void> nats_reply(NatsTransport& t, const std::string& subject, const WireMessage& m);
void nats_forget(NatsTransport& t, std::uint64_t token);
void nats_actor_ended(NatsTransport& t, const SchedulerHandle& actor);
std::uint64_t nats_lost(const NatsTransport& t);

}  // namespace vantorel
