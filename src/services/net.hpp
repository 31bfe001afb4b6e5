// The network services: a minimal HTTP/1.1 client (`net.fetch`, `net.post`) for numeric
// addresses, and a TCP server (`net.listen`, `net.accept`, `net.recv`, `net.send`,
// `net.close`) whose listeners and connections belong to one VM and close with it. Every
// text that crosses the network passes the protection engine; every wait happens inside a
// blocking section.
//
// Tests: tests/unit/net_test.cpp (URLs, addresses, UTF-8 across reads), tests/net/
// (real peers: an HTTP fixture, curl and a Python client against a Vantorel server).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/result.hpp"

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

// A socket descriptor that closes itself.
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

// A VM's listeners and connections. Handles count up from 0 and are never reused; a
// closed handle's entry is dropped, so a long-running server holds only its open sockets.
struct NetTables {
  std::uint64_t listener_count = 0;  // handles given out so far
  std::uint64_t stream_count = 0;
  std::unordered_map<std::uint64_t, UniqueFd> listeners;
  std::unordered_map<std::uint64_t, NetStream> streams;
};

struct ParsedUrl {
  bool https = false;
  std::string host;
  std::uint16_t port = 80;
  std::string path;
};

// http:// or https://, host, optional port, path (query and fragment included).
Result<ParsedUrl> parse_url(std::string_view url);

// The response body (after the first blank line), or the error text.
Result<std::string> http_get(std::string_view url);
Result<std::string> http_post(std::string_view url, std::string_view body);

}  // namespace vantorel
