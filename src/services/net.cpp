// Network services over POSIX sockets. The HTTP client resolves the host once (on the
// blocking pool), judges every address it got, connects to exactly those, speaks TLS for
// https, and opens, uses and closes one connection per call, bounded in size and in time; the
// server's listeners and connections live in the VM's NetTables. Every socket is non-blocking and
// watched by the runtime's poller: an operation that would block asks the VM to wait for the socket
// (the actor parks meanwhile) and goes on in the service's step function, which finds
// what it was doing in the VM's NetWait. Each step arms the socket before it tries, so
// readiness that arrives between the try and the park is never lost.
#include "services/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "protect/address.hpp"
#include "protect/engine.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/poller.hpp"
#include "services/guard.hpp"
#include "services/handlers.hpp"
#include "services/tls.hpp"
#include "support/file_io.hpp"
#include "support/utf8.hpp"
#include "vm/value.hpp"
#include "vm/vm.hpp"

namespace vantorel {

// Where a host name's resolution stands: written by the blocking pool's thread, read by
// the actor once it is woken or its wait has timed out. Shared by both, so a resolver
// that answers after the actor gave up (or ended) writes into memory that still exists.
struct Resolution {
  std::mutex mutex;  // guards the fields below
  bool done = false;
  std::string error;
  std::vector<IpAddress> addresses;
};

// One HTTP request and its response, from resolving the host to the peer's close.
struct HttpExchange {
  enum class Phase { Resolving, Connecting, Handshaking, Sending, Receiving };
  Phase phase = Phase::Connecting;
  std::string url;   // as the program gave it, for refusals
  std::string host;  // a name, or an address without brackets
  std::uint16_t port = 0;
  bool https = false;
  std::string address_text;  // "host:port" as the URL writes them, for errors
  std::shared_ptr<Resolution> resolution;
  std::vector<IpAddress> addresses;  // every one checked; tried in order
  std::size_t next_address = 0;
  std::int64_t connect_deadline_us = 0;
  int connect_error = 0;  // of the last address tried
  UniqueFd fd;
  UniqueSsl ssl;  // after fd: freed before the socket closes
  std::string request;
  std::size_t sent = 0;
  std::string response;
  std::int64_t deadline_us = 0;  // of the whole exchange
  // The read wait under way ends where the exchange's own limit does (its time-out then
  // names that limit rather than the read's).
  bool read_wait_is_last = false;
};

NetWait::NetWait() = default;
NetWait::NetWait(NetWait&&) noexcept = default;
NetWait& NetWait::operator=(NetWait&&) noexcept = default;
NetWait::~NetWait() = default;

namespace {

// Connecting, and each read of an HTTP response, may wait this long.
constexpr std::uint64_t kConnectTimeoutMs = 10'000;
constexpr std::uint64_t kReadTimeoutMs = 10'000;
// The whole HTTP exchange (connect, send, the entire response) ends after this long: the
// per-read limit alone lets a server that drips a byte every few seconds hold the actor
// for ever. Three read time-outs' worth leaves honest slow servers plenty of room.
constexpr std::uint64_t kExchangeLimitMs = 30'000;
constexpr const char* kExchangeLimitText = "the exchange took longer than 30 seconds";
// Largest HTTP response read: the response is held whole in memory, and a hostile or
// broken server would otherwise send until memory runs out.
constexpr std::size_t kMaxResponseBytes = std::size_t{64} << 20;
constexpr const char* kResponseTooLargeText = "response larger than 64 MiB";
// One `net.recv` reads at most this much.
constexpr std::size_t kRecvBufferBytes = 8192;
// Connections the kernel queues before `net.accept` takes them (it caps this at its own
// limit): a burst of clients beyond the queue has its connects dropped and retried a
// second later.
constexpr int kListenBacklog = 4096;
// When the process is out of descriptors, `net.accept` waits this long and tries again:
// connections that close meanwhile make room, and the server neither spins nor ends.
constexpr std::uint64_t kAcceptBackoffMs = 50;

// ---- sockets ----

std::string errno_text() { return os_error_text(errno); }

NetTables& tables(VM& vm) { return service_state(vm).net; }

// Takes a new non-blocking socket into the poller's watch, or closes it.
Result<UniqueFd> watched(int fd) {
  UniqueFd owned(fd);
  if (Result<void> w = Poller::instance().watch(fd); !w) {
    ::close(owned.release());
    return std::move(w).take_error();
  }
  return owned;
}

// Waits for the socket in direction `d` and runs `step` again; `deadline_us` ends the wait
// with a time-out.
Result<void> wait_for(VM& vm, int fd, Direction d, ServiceResume step,
                      std::int64_t deadline_us = kNoDeadline) {
  const WaitKind kind = d == Direction::Read ? WaitKind::Readable : WaitKind::Writable;
  vm.request_wait(WaitRequest{kind, fd, deadline_us}, step);
  return {};
}

bool is_refused_url_char(char32_t cp) {
  // Controls would go raw into the request line: a CR LF there adds headers or a second
  // request. Blanks would end the request target early.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || u_isUWhiteSpace(static_cast<UChar32>(cp));
}

// The socket address of `a` with `port`.
socklen_t socket_address(const IpAddress& a, std::uint16_t port, sockaddr_storage& storage) {
  storage = {};
  if (a.v4) {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    std::memcpy(&a4->sin_addr, a.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
  a6->sin6_family = AF_INET6;
  a6->sin6_port = htons(port);
  std::memcpy(&a6->sin6_addr, a.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

// A host name as DNS spells one: letters, digits, '-', '_' and dots, at most 253
// characters. Anything else would reach the resolver as something it reads otherwise.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

// ---- the HTTP client ----

Result<void> push_response(VM& vm, Result<std::string> body, std::string_view from);
Result<void> http_step(VM& vm, WaitOutcome outcome);

// Resolving a name may take this long: the same bound as connecting, the other step
// before anything is sent. The resolver's own retries (resolv.conf) may take longer;
// its thread then finishes in the background and its answer is dropped.
constexpr std::uint64_t kResolveTimeoutMs = 10'000;
// Addresses of one name kept at most: the answer comes from outside.
constexpr std::size_t kMaxAddresses = 16;

// Runs on a blocking pool thread: the system's resolver (the hosts file, then DNS).
void resolve_into(Resolution& r, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  const int saved_errno = errno;
  std::string error;
  std::vector<IpAddress> addresses;
  if (rc != 0) {
    error = rc == EAI_SYSTEM ? os_error_text(saved_errno) : ::gai_strerror(rc);
  } else {
    for (addrinfo* at = found; at != nullptr && addresses.size() < kMaxAddresses;
         at = at->ai_next) {
      IpAddress a;
      if (at->ai_family == AF_INET) {
        std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(at->ai_addr)->sin_addr, 4);
      } else if (at->ai_family == AF_INET6) {
        a.v4 = false;
        std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(at->ai_addr)->sin6_addr, 16);
      } else {
        continue;
      }
      if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) {
        addresses.push_back(a);
      }
    }
    ::freeaddrinfo(found);
    if (addresses.empty()) error = "no address";
  }
  std::lock_guard<std::mutex> lock(r.mutex);
  r.done = true;
  r.error = std::move(error);
  r.addresses = std::move(addresses);
}

// Waits for the socket in direction `d` within the exchange's limits: a read (or a
// handshake step) waits at most the read time-out, and nothing beyond the exchange's end.
Result<void> wait_in_exchange(VM& vm, HttpExchange& x, Direction d) {
  const std::int64_t left_us = x.deadline_us - steady_now_us();
  const auto read_us = static_cast<std::int64_t>(kReadTimeoutMs) * 1000;
  x.read_wait_is_last = left_us <= read_us;
  return wait_for(vm, x.fd.get(), d, &http_step,
                  steady_now_us() + std::max<std::int64_t>(0, std::min(left_us, read_us)));
}

Result<void> fail_exchange(VM& vm, std::string text) {
  tables(vm).wait.http.reset();
  return make_error(std::move(text));
}

// Connects to the next checked address; the connect time is shared by all of them.
Result<void> connect_next(VM& vm) {
  HttpExchange& x = *tables(vm).wait.http;
  while (x.next_address < x.addresses.size()) {
    if (steady_now_us() >= x.connect_deadline_us) {
      x.connect_error = ETIMEDOUT;
      break;
    }
    const IpAddress& a = x.addresses[x.next_address++];
    sockaddr_storage storage;
    const socklen_t len = socket_address(a, x.port, storage);
    int raw = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (raw < 0) {
      x.connect_error = errno;
      continue;
    }
    Result<UniqueFd> fd = watched(raw);
    if (!fd) return fail_exchange(vm, fd.error());
    x.fd = std::move(*fd);
    const int s = x.fd.get();
    // TLS writes its last handshake message and the request as two small segments: with
    // Nagle's algorithm the second waits for the server's delayed acknowledgement of the
    // first (40 ms on Linux, per request).
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Poller::instance().arm(s, Direction::Write);
    x.phase = HttpExchange::Phase::Connecting;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&storage), len) == 0) {
      return http_step(vm, WaitOutcome::Ready);  // finds the connection made
    }
    if (errno == EINPROGRESS) {
      return wait_for(vm, s, Direction::Write, &http_step, x.connect_deadline_us);
    }
    x.connect_error = errno;
  }
  return fail_exchange(
      vm, "net: connection to " + x.address_text + " failed: " + os_error_text(x.connect_error));
}

// Every address the host has is judged before any is connected to: a name that also
// leads into this machine's networks is refused, whichever address would be tried first.
Result<void> check_and_connect(VM& vm) {
  HttpExchange& x = *tables(vm).wait.http;
  for (const IpAddress& a : x.addresses) {
    if (Result<void> r = check_address(x.url, a, installed_net_allow()); !r) {
      return fail_exchange(vm, r.error());
    }
  }
  x.connect_deadline_us = deadline_after_ms(kConnectTimeoutMs);
  return connect_next(vm);
}

// The phase after the connection is made.
Result<void> connected(VM& vm, HttpExchange& x) {
  if (!x.https) {
    x.phase = HttpExchange::Phase::Sending;
    return http_step(vm, WaitOutcome::Ready);
  }
  Result<UniqueSsl> ssl = tls_client(x.fd.get(), x.host, x.port);
  if (!ssl)
    return fail_exchange(vm,
                         "net: TLS handshake with " + x.address_text + " failed: " + ssl.error());
  x.ssl = std::move(*ssl);
  x.phase = HttpExchange::Phase::Handshaking;
  return http_step(vm, WaitOutcome::Ready);
}

// The direction a TLS step waits in.
Direction tls_wait(TlsStatus status) {
  return status == TlsStatus::WantWrite ? Direction::Write : Direction::Read;
}

// Before a TLS step: the step may read or write whatever the protocol needs.
void arm_both(int fd) {
  Poller::instance().arm(fd, Direction::Read);
  Poller::instance().arm(fd, Direction::Write);
}

// Goes on with the exchange in the VM's NetWait from where it stopped; `outcome` is how
// the wait it stopped for ended.
Result<void> http_step(VM& vm, WaitOutcome outcome) {
  NetWait& wait = tables(vm).wait;
  HttpExchange& x = *wait.http;
  auto fail = [&](std::string text) { return fail_exchange(vm, std::move(text)); };
  if (x.phase == HttpExchange::Phase::Resolving) {
    {
      std::lock_guard<std::mutex> lock(x.resolution->mutex);
      if (!x.resolution->done) {
        return fail("net: cannot resolve '" + x.host + "': no answer within " +
                    std::to_string(kResolveTimeoutMs / 1000) + " seconds");
      }
      if (!x.resolution->error.empty()) {
        return fail("net: cannot resolve '" + x.host + "': " + x.resolution->error);
      }
      x.addresses = std::move(x.resolution->addresses);
    }
    x.resolution.reset();
    return check_and_connect(vm);
  }
  const int fd = x.fd.get();
  if (x.phase == HttpExchange::Phase::Connecting) {
    if (outcome == WaitOutcome::TimedOut) {
      x.connect_error = ETIMEDOUT;
      return connect_next(vm);
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 0) {
      // Woken before the connection is made: wait on, within the connect time.
      return wait_for(vm, fd, Direction::Write, &http_step, x.connect_deadline_us);
    }
    int error = 0;
    socklen_t error_len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_len) != 0) error = errno;
    if (error != 0) {
      x.connect_error = error;
      return connect_next(vm);
    }
    return connected(vm, x);
  }
  if (x.phase == HttpExchange::Phase::Handshaking) {
    const std::string failed = "net: TLS handshake with " + x.address_text + " failed: ";
    if (outcome == WaitOutcome::TimedOut) {
      return fail(failed + (x.read_wait_is_last ? kExchangeLimitText : os_error_text(ETIMEDOUT)));
    }
    arm_both(fd);
    std::string error;
    switch (const TlsStatus status = tls_handshake(x.ssl.get(), error)) {
      case TlsStatus::Done: break;
      case TlsStatus::WantRead:
      case TlsStatus::WantWrite: return wait_in_exchange(vm, x, tls_wait(status));
      case TlsStatus::Closed: return fail(failed + "the peer closed the connection");
      case TlsStatus::Failed: return fail(failed + error);
    }
    x.phase = HttpExchange::Phase::Sending;
    outcome = WaitOutcome::Ready;
  }
  if (x.phase == HttpExchange::Phase::Sending) {
    // A peer that never reads holds the request back until the exchange's limit.
    if (outcome == WaitOutcome::TimedOut)
      return fail("net: write failed: " + os_error_text(EAGAIN));
    while (x.sent < x.request.size()) {
      if (x.ssl) {
        arm_both(fd);
        std::size_t n = 0;
        std::string error;
        switch (const TlsStatus status = tls_write(x.ssl.get(), x.request.data() + x.sent,
                                                   x.request.size() - x.sent, n, error)) {
          case TlsStatus::Done: x.sent += n; continue;
          case TlsStatus::WantRead:
          case TlsStatus::WantWrite:
            return wait_for(vm, fd, tls_wait(status), &http_step, x.deadline_us);
          case TlsStatus::Closed: return fail("net: write failed: the peer closed the connection");
          case TlsStatus::Failed: return fail("net: write failed: " + error);
        }
      }
      Poller::instance().arm(fd, Direction::Write);
      // MSG_NOSIGNAL: a peer that went away must give an error, not a SIGPIPE that ends
      // the whole process.
      ssize_t n = ::send(fd, x.request.data() + x.sent, x.request.size() - x.sent, MSG_NOSIGNAL);
      if (n >= 0) {
        x.sent += static_cast<std::size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return wait_for(vm, fd, Direction::Write, &http_step, x.deadline_us);
      } else if (errno != EINTR) {
        return fail("net: write failed: " + errno_text());
      }
    }
    std::string().swap(x.request);
    x.phase = HttpExchange::Phase::Receiving;
    outcome = WaitOutcome::Ready;
  }
  if (outcome == WaitOutcome::TimedOut) {
    return fail(std::string("net: read failed: ") +
                (x.read_wait_is_last ? kExchangeLimitText : os_error_text(EAGAIN)));
  }
  char buffer[16384];
  for (;;) {
    std::size_t got = 0;
    if (x.ssl) {
      arm_both(fd);
      std::string error;
      const TlsStatus status = tls_read(x.ssl.get(), buffer, sizeof buffer, got, error);
      if (status == TlsStatus::Closed) break;
      if (status == TlsStatus::Failed) return fail("net: read failed: " + error);
      if (status != TlsStatus::Done) {
        if (x.deadline_us <= steady_now_us()) {
          return fail(std::string("net: read failed: ") + kExchangeLimitText);
        }
        return wait_in_exchange(vm, x, tls_wait(status));
      }
    } else {
      Poller::instance().arm(fd, Direction::Read);
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          return fail("net: read failed: " + errno_text());
        }
        if (x.deadline_us <= steady_now_us()) {
          return fail(std::string("net: read failed: ") + kExchangeLimitText);
        }
        return wait_in_exchange(vm, x, Direction::Read);
      }
      if (n == 0) break;
      got = static_cast<std::size_t>(n);
    }
    if (x.response.size() + got > kMaxResponseBytes) {
      return fail(std::string("net: read failed: ") + kResponseTooLargeText);
    }
    x.response.append(buffer, got);
  }
  std::string response = std::move(x.response);
  const std::string from = std::move(x.address_text);
  wait.http.reset();
  if (!utf8_valid(response)) return make_error(std::string("net: read failed: ") + kNotUtf8Text);
  std::size_t blank = response.find("\r\n\r\n");
  if (blank != std::string::npos) response.erase(0, blank + 4);
  return push_response(vm, std::move(response), from);
}

// Starts one request to the URL's host (an address, or a name resolved first); the
// response body (after the first blank line) is pushed when the peer has closed.
Result<void> http_start(VM& vm, std::string_view url, const ParsedUrl& u, std::string request) {
  auto x = std::make_unique<HttpExchange>();
  x->url = std::string(url);
  x->port = u.port;
  x->https = u.https;
  x->address_text = u.host + ":" + std::to_string(u.port);
  x->deadline_us = deadline_after_ms(kExchangeLimitMs);
  x->request = std::move(request);
  Result<UrlHost> where = url_host(u);
  if (!where) return std::move(where).take_error();
  x->host = std::move(where->host);
  const std::optional<IpAddress> literal = where->address;
  NetWait& wait = tables(vm).wait;
  if (literal) {
    x->addresses.push_back(*literal);
    wait.http = std::move(x);
    return check_and_connect(vm);
  }
  x->phase = HttpExchange::Phase::Resolving;
  auto resolution = std::make_shared<Resolution>();
  x->resolution = resolution;
  std::string host = x->host;
  wait.http = std::move(x);
  // The actor parks (within the bound) while a pool thread asks the resolver; the
  // thread holds only the shared Resolution and the Waker, never the VM.
  Waker waker = vm.request_wait(
      WaitRequest{WaitKind::Woken, -1, deadline_after_ms(kResolveTimeoutMs)}, &http_step);
  Result<void> queued =
      BlockingPool::instance().submit("net", [resolution, waker, host = std::move(host)]() mutable {
        resolve_into(*resolution, host);
        // Let go before waking: the actor, once woken, is then the one that frees it.
        resolution.reset();
        waker.wake();
      });
  if (!queued) {
    {
      std::lock_guard<std::mutex> lock(resolution->mutex);
      resolution->done = true;
      resolution->error = queued.error();
    }
    waker.wake();
  }
  return {};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    UniqueFd old(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ < 0) return;
  Poller::instance().unwatch(fd_);
  ::close(fd_);
}

Result<UrlHost> url_host(const ParsedUrl& u) {
  auto invalid = [&](const char* why) {
    return make_error("Invalid address '" + u.host + ":" + std::to_string(u.port) + "': " + why);
  };
  const bool bracketed = u.host.size() >= 2 && u.host.front() == '[' && u.host.back() == ']';
  UrlHost out;
  out.host = bracketed ? u.host.substr(1, u.host.size() - 2) : u.host;
  out.address = parse_ip_literal(out.host);
  const bool has_bracket = u.host.find_first_of("[]") != std::string::npos;
  const bool ipv6 = out.address && !out.address->v4;
  // IPv6 only in brackets, and brackets only around IPv6.
  if (bracketed ? !ipv6 : (has_bracket || ipv6)) return invalid("invalid socket address syntax");
  if (!out.address && !is_host_name(out.host)) return invalid("invalid host name");
  return out;
}

Result<ParsedUrl> parse_url(std::string_view url) {
  std::string_view text = trim_white_space(url);
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_refused_url_char(utf8_decode(text, pos))) {
      return make_error("net: invalid character in URL '" + std::string(text) + "'");
    }
  }
  ParsedUrl parsed;
  std::string_view rest;
  if (text.starts_with("https://")) {
    parsed.https = true;
    parsed.port = 443;
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    parsed.port = 80;
    rest = text.substr(7);
  } else {
    return make_error("net: unsupported URL scheme in '" + std::string(text) + "'");
  }
  std::size_t slash = rest.find('/');
  std::string_view host_port = rest.substr(0, slash);
  parsed.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // An IPv6 address stands in brackets, which its colons need; the port follows them.
  std::size_t colon = host_port.find(':');
  if (host_port.starts_with('[')) {
    const std::size_t close = host_port.find(']');
    colon = close == std::string_view::npos ? std::string_view::npos : host_port.find(':', close);
    if (close != std::string_view::npos && colon != close + 1) colon = std::string_view::npos;
  }
  if (colon == std::string_view::npos) {
    parsed.host = std::string(host_port);
    return parsed;
  }
  parsed.host = std::string(host_port.substr(0, colon));
  std::string_view port_text = host_port.substr(colon + 1);
  // A decimal unsigned 16-bit number, read like the standard parser (one optional '+').
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  std::uint32_t port = 0;
  bool ok = !port_text.empty();
  for (char c : port_text) {
    if (c < '0' || c > '9' || (port = port * 10 + static_cast<std::uint32_t>(c - '0')) > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok) return make_error("net: invalid port in '" + std::string(host_port) + "'");
  parsed.port = static_cast<std::uint16_t>(port);
  return parsed;
}

namespace {

Result<void> http_get(VM& vm, std::string_view url) {
  Result<ParsedUrl> u = parse_url(url);
  if (!u) return std::move(u).take_error();
  std::string request = "GET " + u->path + " HTTP/1.1\r\nHost: " + u->host +
                        "\r\nConnection: close\r\nUser-Agent: Vantorel/0.7\r\n\r\n";
  return http_start(vm, url, *u, std::move(request));
}

Result<void> http_post(VM& vm, std::string_view url, std::string_view body) {
  Result<ParsedUrl> u = parse_url(url);
  if (!u) return std::move(u).take_error();
  std::string request = "POST " + u->path + " HTTP/1.1\r\nHost: " + u->host +
                        "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "User-Agent: Vantorel/0.7\r\n\r\n";
  request += body;
  return http_start(vm, url, *u, std::move(request));
}

}  // namespace

// ---- the services ----

namespace {

// The check of a URL in its check form.
Inspection url_check(std::string_view form) {
  return {.point = CheckPoint::Url,
          .set = RuleSetId::Url,
          .text = form,
          .inspected = form,
          .subject = form,
          .subject_is_url = true};
}

// The check of text sent or received; reports name the URL, the peer or the connection.
Inspection payload_check(CheckPoint point, std::string_view text, std::string_view subject,
                         bool subject_is_url = false) {
  return {.point = point,
          .set = RuleSetId::Payload,
          .text = text,
          .subject = subject,
          .subject_is_url = subject_is_url};
}

std::string connection_name(std::uint64_t handle) { return "connection " + std::to_string(handle); }

// Checks a response body (always in normalised form) and pushes it tainted; `from` is the
// server's address, for report lines.
Result<void> push_response(VM& vm, Result<std::string> body, std::string_view from) {
  if (!body) return std::move(body).take_error();
  Inspection check = payload_check(CheckPoint::Receive, *body, from);
  check.incoming = true;
  if (auto r = guard(check); !r) return r;
  vm.push_external_string(Value::string(*body));
  return {};
}

// A handle operand: a Float, converted by saturating truncation.
Result<std::uint64_t> pop_handle(VM& vm, std::string_view expected) {
  Result<double> v = vm.pop_float(expected);
  if (!v) return std::move(v).take_error();
  return index_from_float(*v);
}

Result<void> accept_step(VM& vm, WaitOutcome) {
  NetTables& net = tables(vm);
  auto it = net.listeners.find(net.wait.handle);
  if (it == net.listeners.end()) {
    return make_error("net.accept: invalid listener handle " + std::to_string(net.wait.handle));
  }
  const int listener = it->second.get();
  for (;;) {
    Poller::instance().arm(listener, Direction::Read);
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      Result<UniqueFd> conn = watched(fd);
      if (!conn) return make_error("net.accept: " + conn.error());
      const std::uint64_t handle = net.stream_count++;
      net.streams.emplace(handle, NetStream{std::move(*conn), {}});
      vm.push(Value::number(static_cast<double>(handle)));
      return {};
    }
    switch (errno) {
      case EINTR:
      case ECONNABORTED: continue;  // that one gave up while queued: take the next
      case EAGAIN: return wait_for(vm, listener, Direction::Read, &accept_step);
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        vm.request_wait(WaitRequest{WaitKind::Timer, -1, deadline_after_ms(kAcceptBackoffMs)},
                        &accept_step);
        return {};
      default: return make_error("net.accept: " + errno_text());
    }
  }
}

Result<void> recv_step(VM& vm, WaitOutcome) {
  NetTables& net = tables(vm);
  auto it = net.streams.find(net.wait.handle);
  if (it == net.streams.end()) {
    return make_error("net.recv: invalid connection handle " + std::to_string(net.wait.handle));
  }
  NetStream& stream = it->second;
  const int fd = stream.fd.get();
  std::string text;
  // Reads until at least one whole character (or the end of the stream) is there: a read
  // that brought only the start of a character must not look like the end of the stream.
  for (;;) {
    char buffer[kRecvBufferBytes];
    Poller::instance().arm(fd, Direction::Read);
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return wait_for(vm, fd, Direction::Read, &recv_step);
      }
      return make_error("net.recv: " + errno_text());
    }
    std::string bytes = std::move(stream.pending);
    stream.pending.clear();
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (got > 0) {
      std::size_t tail = utf8_incomplete_tail(bytes);
      stream.pending = bytes.substr(bytes.size() - tail);
      bytes.resize(bytes.size() - tail);
    }
    utf8_append_lossy(text, bytes);
    if (got == 0 || !text.empty()) break;
  }
  const std::string form = engine().normalize(text);
  const std::string connection = connection_name(net.wait.handle);
  if (auto r = guard(payload_check(CheckPoint::Receive, form, connection)); !r) return r;
  Inspection header = payload_check(CheckPoint::Header, form, connection);
  header.set = RuleSetId::Header;
  if (auto r = guard(header); !r) return r;
  vm.push_external_string(Value::string(text));
  return {};
}

Result<void> send_step(VM& vm, WaitOutcome) {
  NetTables& net = tables(vm);
  NetWait& wait = net.wait;
  auto it = net.streams.find(wait.handle);
  if (it == net.streams.end()) {
    return make_error("net.send: invalid connection handle " + std::to_string(wait.handle));
  }
  const int fd = it->second.fd.get();
  while (wait.sent < wait.text.size()) {
    Poller::instance().arm(fd, Direction::Write);
    const ssize_t n =
        ::send(fd, wait.text.data() + wait.sent, wait.text.size() - wait.sent, MSG_NOSIGNAL);
    if (n >= 0) {
      wait.sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The peer reads slower than this side writes: wait until it has made room.
      return wait_for(vm, fd, Direction::Write, &send_step);
    } else if (errno != EINTR) {
      std::string().swap(wait.text);
      return make_error("net.send: " + errno_text());
    }
  }
  std::string().swap(wait.text);
  vm.push(Value());
  return {};
}

}  // namespace

Result<void> service_net_fetch(VM& vm) {
  Result<VM::PoppedString> url = vm.pop_string();
  if (!url) return std::move(url).take_error();
  if (auto r = guard(url_check(check_form(url->text, url->tainted))); !r) return r;
  return http_get(vm, url->text);
}

Result<void> service_net_post(VM& vm) {
  Result<VM::PoppedString> body = vm.pop_string();
  if (!body) return std::move(body).take_error();
  Result<VM::PoppedString> url = vm.pop_string();
  if (!url) return std::move(url).take_error();
  const std::string url_form = check_form(url->text, url->tainted);
  const std::string body_form = check_form(body->text, body->tainted);
  if (auto r = guard(url_check(url_form)); !r) return r;
  if (auto r = guard(payload_check(CheckPoint::Send, body_form, url->text, true)); !r) return r;
  return http_post(vm, url->text, body->text);
}

Result<void> service_net_listen(VM& vm) {
  Result<double> v = vm.pop_float("net.listen: expected port number");
  if (!v) return std::move(v).take_error();
  auto port = static_cast<std::uint16_t>(std::min<std::uint64_t>(index_from_float(*v), 65535));
  auto fail = [&] {
    return make_error("net.listen: cannot bind port " + std::to_string(port) + ": " + errno_text());
  };
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail();
  // A server restarted on its port must not wait for the old connections' TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail();
  if (::listen(fd.get(), kListenBacklog) != 0) return fail();
  Result<UniqueFd> listener = watched(fd.release());
  if (!listener) {
    return make_error("net.listen: cannot bind port " + std::to_string(port) + ": " +
                      listener.error());
  }
  NetTables& net = tables(vm);
  std::uint64_t handle = net.listener_count++;
  net.listeners.emplace(handle, std::move(*listener));
  vm.push(Value::number(static_cast<double>(handle)));
  return {};
}

Result<void> service_net_accept(VM& vm) {
  Result<std::uint64_t> handle = pop_handle(vm, "net.accept: expected handle");
  if (!handle) return std::move(handle).take_error();
  tables(vm).wait.handle = *handle;
  return accept_step(vm, WaitOutcome::Ready);
}

Result<void> service_net_recv(VM& vm) {
  Result<std::uint64_t> handle = pop_handle(vm, "net.recv: expected handle");
  if (!handle) return std::move(handle).take_error();
  tables(vm).wait.handle = *handle;
  return recv_step(vm, WaitOutcome::Ready);
}

Result<void> service_net_send(VM& vm) {
  Result<VM::PoppedString> text = vm.pop_string();
  if (!text) return std::move(text).take_error();
  Result<std::uint64_t> handle = pop_handle(vm, "net.send: expected handle");
  if (!handle) return std::move(handle).take_error();
  const std::string form = check_form(text->text, text->tainted);
  if (auto r = guard(payload_check(CheckPoint::Send, form, connection_name(*handle))); !r) {
    return r;
  }
  NetTables& net = tables(vm);
  if (!net.streams.contains(*handle)) {
    return make_error("net.send: invalid connection handle " + std::to_string(*handle));
  }
  net.wait.handle = *handle;
  net.wait.text = std::move(text->text);
  net.wait.sent = 0;
  return send_step(vm, WaitOutcome::Ready);
}

Result<void> service_net_handoff(VM& vm) {
  Result<double> pid_value = vm.pop_float("net.handoff: expected pid Float");
  if (!pid_value) return std::move(pid_value).take_error();
  Result<std::uint64_t> handle = pop_handle(vm, "net.handoff: expected handle");
  if (!handle) return std::move(handle).take_error();
  const std::uint64_t pid = index_from_float(*pid_value);
  NetTables& net = tables(vm);
  auto it = net.streams.find(*handle);
  if (it == net.streams.end()) {
    return make_error("net.handoff: invalid connection handle " + std::to_string(*handle));
  }
  auto no_actor = [&] {
    return make_error("net.handoff: no live actor with pid " + std::to_string(pid));
  };
  if (!vm.scheduler()) return no_actor();
  auto handover = std::make_unique<Handover>();
  handover->thing = std::unique_ptr<void, void (*)(void*)>(
      new NetStream(std::move(it->second)), [](void* p) { delete static_cast<NetStream*>(p); });
  net.streams.erase(it);
  MessagePayload message = MessagePayload::handover(std::move(handover));
  if (!vm.scheduler()->deliver(pid, message)) {
    // Nobody to take it: the connection stays where it was, under its handle.
    std::unique_ptr<Handover> back = std::move(message).take_handover();
    net.streams.emplace(*handle, std::move(*static_cast<NetStream*>(back->thing.get())));
    return no_actor();
  }
  vm.push(Value());
  return {};
}

Result<bool> adopt_connection(VM& vm, Handover& handover) {
  auto* stream = static_cast<NetStream*>(handover.thing.get());
  NetTables& net = tables(vm);
  const std::uint64_t handle = net.stream_count++;
  net.streams.emplace(handle, std::move(*stream));
  vm.push(Value::number(static_cast<double>(handle)));
  return true;
}

Result<void> service_net_close(VM& vm) {
  Result<std::uint64_t> handle = pop_handle(vm, "net.close: expected handle");
  if (!handle) return std::move(handle).take_error();
  NetTables& net = tables(vm);
  // Connections first: a number valid for both closes the connection.
  if (*handle < net.stream_count) {
    net.streams.erase(*handle);
  } else if (*handle < net.listener_count) {
    net.listeners.erase(*handle);
  }
  vm.push(Value());
  return {};
}

}  // namespace vantorel
