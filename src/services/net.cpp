// Network services over POSIX sockets. The HTTP client opens, uses and closes one
// connection per call, bounded in size and in time; the server's listeners and
// connections live in the VM's NetTables. Every socket is non-blocking and watched by the
// runtime's poller: an operation that would block asks the VM to wait for the socket
// (the actor parks meanwhile) and goes on in the service's step function, which finds
// what it was doing in the VM's NetWait. Each step arms the socket before it tries, so
// readiness that arrives between the try and the park is never lost.
#include "services/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protect/engine.hpp"
#include "runtime/poller.hpp"
#include "services/guard.hpp"
#include "services/handlers.hpp"
#include "support/file_io.hpp"
#include "support/utf8.hpp"
#include "vm/value.hpp"
#include "vm/vm.hpp"

namespace vantorel {

// One HTTP request and its response, from connecting to the peer's close.
struct HttpExchange {
  enum class Phase { Connecting, Sending, Receiving };
  Phase phase = Phase::Connecting;
  UniqueFd fd;
  std::string address_text;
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

// "203.0.113.5:80" or "[2001:db8::1]:80"; host names are not resolved.
Result<sockaddr_storage> parse_socket_address(const std::string& text, socklen_t& len) {
  sockaddr_storage storage{};
  auto fail = [&] {
    return make_error("Invalid address '" + text + "': invalid socket address syntax");
  };
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return fail();
  std::string host = text.substr(0, colon);
  std::string port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return fail();
  }
  unsigned long port = std::stoul(port_text);
  if (port > 65535) return fail();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1) {
      return fail();
    }
    len = sizeof(sockaddr_in6);
    return storage;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return fail();
  len = sizeof(sockaddr_in);
  return storage;
}

// ---- the HTTP client ----

Result<void> push_response(VM& vm, Result<std::string> body, std::string_view from);

// Goes on with the exchange in the VM's NetWait from where it stopped; `outcome` is how
// the wait it stopped for ended.
Result<void> http_step(VM& vm, WaitOutcome outcome) {
  NetWait& wait = tables(vm).wait;
  HttpExchange& x = *wait.http;
  auto fail = [&](std::string text) -> Result<void> {
    wait.http.reset();
    return make_error(std::move(text));
  };
  const int fd = x.fd.get();
  if (x.phase == HttpExchange::Phase::Connecting) {
    auto connect_failed = [&](int error) {
      return fail("net: connection to " + x.address_text + " failed: " + os_error_text(error));
    };
    if (outcome == WaitOutcome::TimedOut) return connect_failed(ETIMEDOUT);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 0) {
      // Woken before the connection is made: wait on, within the connect time.
      return wait_for(vm, fd, Direction::Write, &http_step, vm.wait_request().deadline_us);
    }
    int error = 0;
    socklen_t error_len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_len) != 0) error = errno;
    if (error != 0) return connect_failed(error);
    x.phase = HttpExchange::Phase::Sending;
    outcome = WaitOutcome::Ready;
  }
  if (x.phase == HttpExchange::Phase::Sending) {
    // A peer that never reads holds the request back until the exchange's limit.
    if (outcome == WaitOutcome::TimedOut)
      return fail("net: write failed: " + os_error_text(EAGAIN));
    while (x.sent < x.request.size()) {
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
    Poller::instance().arm(fd, Direction::Read);
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail("net: read failed: " + errno_text());
      const std::int64_t left_us = x.deadline_us - steady_now_us();
      if (left_us <= 0) return fail(std::string("net: read failed: ") + kExchangeLimitText);
      const auto read_us = static_cast<std::int64_t>(kReadTimeoutMs) * 1000;
      x.read_wait_is_last = left_us <= read_us;
      return wait_for(vm, fd, Direction::Read, &http_step,
                      steady_now_us() + std::min(left_us, read_us));
    }
    if (n == 0) break;
    if (x.response.size() + static_cast<std::size_t>(n) > kMaxResponseBytes) {
      return fail(std::string("net: read failed: ") + kResponseTooLargeText);
    }
    x.response.append(buffer, static_cast<std::size_t>(n));
  }
  std::string response = std::move(x.response);
  const std::string from = std::move(x.address_text);
  wait.http.reset();
  if (!utf8_valid(response)) return make_error(std::string("net: read failed: ") + kNotUtf8Text);
  std::size_t blank = response.find("\r\n\r\n");
  if (blank != std::string::npos) response.erase(0, blank + 4);
  return push_response(vm, std::move(response), from);
}

// Starts one request; the response body (after the first blank line) is pushed when the
// peer has closed.
Result<void> http_start(VM& vm, const std::string& host, std::uint16_t port, std::string request) {
  const std::string address_text = host + ":" + std::to_string(port);
  socklen_t len = 0;
  Result<sockaddr_storage> addr = parse_socket_address(address_text, len);
  if (!addr) return std::move(addr).take_error();
  auto fail = [&](int error) {
    return make_error("net: connection to " + address_text + " failed: " + os_error_text(error));
  };
  auto x = std::make_unique<HttpExchange>();
  x->deadline_us = deadline_after_ms(kExchangeLimitMs);
  x->address_text = address_text;
  x->request = std::move(request);
  int raw = ::socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (raw < 0) return fail(errno);
  Result<UniqueFd> fd = watched(raw);
  if (!fd) return std::move(fd).take_error();
  x->fd = std::move(*fd);
  const int s = x->fd.get();
  Poller::instance().arm(s, Direction::Write);
  WaitOutcome outcome = WaitOutcome::Ready;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&*addr), len) == 0) {
    x->phase = HttpExchange::Phase::Sending;
  } else if (errno != EINPROGRESS) {
    return fail(errno);
  }
  const bool connecting = x->phase == HttpExchange::Phase::Connecting;
  tables(vm).wait.http = std::move(x);
  if (connecting) {
    return wait_for(vm, s, Direction::Write, &http_step, deadline_after_ms(kConnectTimeoutMs));
  }
  return http_step(vm, outcome);
}

bool is_refused_url_char(char32_t cp) {
  // Controls would go raw into the request line: a CR LF there adds headers or a second
  // request. Blanks would end the request target early.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || u_isUWhiteSpace(static_cast<UChar32>(cp));
}

Result<ParsedUrl> parse_http_url(std::string_view url) {
  Result<ParsedUrl> parsed = parse_url(url);
  if (!parsed) return parsed;
  // No TLS here: an https URL would send the request, credentials and body included, in
  // clear to a peer nobody authenticated.
  if (parsed->https) {
    return make_error("net: https is not supported: the request would be sent unencrypted");
  }
  return parsed;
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
  std::size_t colon = host_port.find(':');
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
  Result<ParsedUrl> u = parse_http_url(url);
  if (!u) return std::move(u).take_error();
  std::string request = "GET " + u->path + " HTTP/1.1\r\nHost: " + u->host +
                        "\r\nConnection: close\r\nUser-Agent: Vantorel/0.7\r\n\r\n";
  return http_start(vm, u->host, u->port, std::move(request));
}

Result<void> http_post(VM& vm, std::string_view url, std::string_view body) {
  Result<ParsedUrl> u = parse_http_url(url);
  if (!u) return std::move(u).take_error();
  std::string request = "POST " + u->path + " HTTP/1.1\r\nHost: " + u->host +
                        "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "User-Agent: Vantorel/0.7\r\n\r\n";
  request += body;
  return http_start(vm, u->host, u->port, std::move(request));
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
