// The network services: a minimal HTTP/1.1 client (`net.fetch`, `net.post`, over TLS for
// https; host names resolved and every address judged before connecting), and a TCP server
// (`net.listen`, `net.accept`, `net.recv`, `net.send`, `net.close`) whose listeners and connections
// belong to one VM and close with it. Every text that crosses the network passes the protection
// engine; an actor whose socket is not ready parks until the poller finds it ready.
//
// Tests: tests/unit/net_test.cpp (URLs, addresses, UTF-8 across reads), tests/net/
// (real peers: an HTTP fixture, an https server with a test authority, curl and a Python
// client against a Vantorel server).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protect/address.hpp"
#include "support/result.hpp"
#include "vm/scheduler_handle.hpp"

namespace vantorel {

class VM;

// The service handlers (see handlers.cpp).
Result<void> service_net_fetch(VM& vm);
Result<void> service_net_post(VM& vm);
Result<void> service_net_listen(VM& vm);
Result<void> service_net_accept(VM& vm);
Result<void> service_net_recv(VM& vm);
Result<void> service_net_send(VM& vm);
Result<void> service_net_close(VM& vm);
// Moves a connection to another actor, which receives its handle there as a message.
Result<void> service_net_handoff(VM& vm);
// Takes a connection handed to this VM into its table; the value is its handle here.
Result<bool> adopt_connection(VM& vm, Handover& handover);

// A socket descriptor that closes itself. Sockets are non-blocking and registered with
// the runtime's poller for as long as they are open, so an actor waiting on one parks.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct NetStream {
  UniqueFd fd;
  // The start of a UTF-8 sequence whose remaining bytes have not arrived yet: decoded
  // with the next read, so a character split across reads stays whole.
  std::string pending;
};

struct HttpExchange;

// What a network service that waits keeps until it goes on.
struct NetWait {
  std::uint64_t handle = 0;  // the listener or connection
  std::string text;          // what `net.send` still has to send
  std::size_t sent = 0;
  std::unique_ptr<HttpExchange> http;
  NetWait();
  NetWait(NetWait&&) noexcept;
  NetWait& operator=(NetWait&&) noexcept;
  ~NetWait();
};

// A VM's listeners and connections. Handles count up from 0 and are never reused; a
// closed handle's entry is dropped, so a long-running server holds only its open sockets.
struct NetTables {
  std::uint64_t listener_count = 0;  // handles given out so far
  std::uint64_t stream_count = 0;
  std::unordered_map<std::uint64_t, UniqueFd> listeners;
  std::unordered_map<std::uint64_t, NetStream> streams;
  NetWait wait;
};

struct ParsedUrl {
  bool https = false;
  std::string host;
  std::uint16_t port = 80;
  std::string path;
};

// http:// or https://, host (an IPv6 address with its brackets), optional port, path
// (query and fragment included).
Result<ParsedUrl> parse_url(std::string_view url);

// Where a URL's host leads: an address written in it (IPv6 in brackets), or a name to
// resolve (`address` empty), spelled as DNS spells names. The error is "Invalid address
// '{host}:{port}': {why}".
struct UrlHost {
  std::string host;  // without brackets
  std::optional<IpAddress> address;
};
Result<UrlHost> url_host(const ParsedUrl& url);

}  // namespace vantorel
